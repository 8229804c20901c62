"""BACnetClient.create_object, delete_object, add_list_element and
remove_list_element: the checks at the call, the requests on the wire
against a scripted peer, and a bacpypes3 device that decodes them."""


import pytest

import varno_bacnet as v
from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import (
    assert_confirmed,
    client,
    complex_ack,
    error,
    scripted_peer_fixture,
    services_device_fixture,
    simple_ack,
)

NOT_STARTED = "client not started \u2014 use 'async with'"
AV5 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 5)
NC1 = ObjectIdentifier(ObjectType.NOTIFICATION_CLASS, 1)
PV = PropertyIdentifier.PRESENT_VALUE
RECIPIENTS = PropertyIdentifier.RECIPIENT_LIST
ADDRESS = "127.0.0.1:47808"


# ---- a scripted peer ----


peer = scripted_peer_fixture("127.0.0.9")


# ---- at the call ----

METHOD_TEXTS = {
    "create_object": ("($self, address, object_specifier, initial_values=None)",
                      "Create an object on a remote device.\n\n"
                      "`object_specifier` accepts either an `ObjectType` (server picks instance)\n"
                      "or an `ObjectIdentifier` (specific instance).\n"
                      "`initial_values` is an optional list of `(PropertyIdentifier, PropertyValue, priority, "
                      "array_index)` tuples."),
    "delete_object": ("($self, address, object_id)", "Delete an object on a remote device."),
    "add_list_element": ("($self, address, object_id, property_id, list_of_elements, array_index=None)",
                         "Add elements to a list property."),
    "remove_list_element": ("($self, address, object_id, property_id, list_of_elements, array_index=None)",
                            "Remove elements from a list property."),
}


@pytest.mark.parametrize("name", sorted(METHOD_TEXTS))
def test_signature_and_doc(name):
    method = getattr(BACnetClient, name)
    assert (method.__text_signature__, method.__doc__) == METHOD_TEXTS[name]


REAL = PropertyValue.real(1.5)
SPECIFIER = "object_specifier must be ObjectType or ObjectIdentifier"


@pytest.mark.parametrize(
    "name, args, error, text",
    [
        ("create_object", (ADDRESS, 2), ValueError, SPECIFIER),
        ("create_object", (ADDRESS, "ANALOG_VALUE"), ValueError, SPECIFIER),
        ("create_object", (ADDRESS, PV), ValueError, SPECIFIER),
        # The initial values are read before the specifier is judged.
        ("create_object", (ADDRESS, 2, "values"), TypeError, "initial_values"),
        ("create_object", (ADDRESS, ObjectType.ANALOG_VALUE, [[PV, REAL, None, None]]), TypeError, "initial_values"),
        ("create_object", (ADDRESS, ObjectType.ANALOG_VALUE, [(PV, REAL, None)]), TypeError, "initial_values"),
        ("create_object", (ADDRESS, ObjectType.ANALOG_VALUE, [(85, REAL, None, None)]), TypeError, "property_id"),
        ("create_object", (ADDRESS, ObjectType.ANALOG_VALUE, [(PV, 1.5, None, None)]), TypeError, "value"),
        ("create_object", (ADDRESS, ObjectType.ANALOG_VALUE, [(PV, REAL, 256, None)]), OverflowError, "priority"),
        ("create_object", (ADDRESS, ObjectType.ANALOG_VALUE, [(PV, REAL, None, -1)]), OverflowError, "array_index"),
        ("create_object", (1, ObjectType.ANALOG_VALUE), TypeError, "address"),
        ("delete_object", (ADDRESS, 5), TypeError, "object_id"),
        ("delete_object", (ADDRESS,), TypeError, "object_id"),
        ("add_list_element", (ADDRESS, NC1, RECIPIENTS, "\x21\x05"), TypeError, "list_of_elements"),
        ("add_list_element", (ADDRESS, NC1, RECIPIENTS, [1, 256]), OverflowError, "list_of_elements"),
        ("add_list_element", (ADDRESS, NC1, 102, b""), TypeError, "property_id"),
        ("remove_list_element", (ADDRESS, NC1, RECIPIENTS, None), TypeError, "list_of_elements"),
        ("remove_list_element", (ADDRESS, NC1, RECIPIENTS, b"", 2**32), OverflowError, "array_index"),
    ],
)
@pytest.mark.asyncio
async def test_refused_at_the_call(name, args, error, text):
    with pytest.raises(error, match=text):
        getattr(client(), name)(*args)


@pytest.mark.parametrize(
    "name, args",
    [
        ("create_object", (ObjectType.ANALOG_VALUE,)),
        ("delete_object", (AV5,)),
        ("add_list_element", (NC1, RECIPIENTS, b"")),
        ("remove_list_element", (NC1, RECIPIENTS, b"")),
    ],
)
@pytest.mark.asyncio
async def test_unstarted_client_reads_the_address_first(name, args):
    with pytest.raises(RuntimeError) as caught:
        await getattr(client(), name)(ADDRESS, *args)
    assert str(caught.value) == NOT_STARTED
    with pytest.raises(ValueError):
        await getattr(client(), name)("not an address", *args)


# ---- on the wire ----


@pytest.mark.parametrize(
    "specifier, initial_values, data",
    [
        (ObjectType.ANALOG_VALUE, None, "0e 09 02 0f"),
        (ObjectType.ANALOG_VALUE, [], "0e 09 02 0f"),
        (ObjectType.from_raw(1000), (), "0e 0a 03 e8 0f"),
        (AV5, None, "0e 1c 00 80 00 05 0f"),
        # Priorities go out unchecked, the array index when given.
        (ObjectType.ANALOG_VALUE,
         [(PV, REAL, 0, None), (PropertyIdentifier.OBJECT_NAME, PropertyValue.character_string("x"), 17, 3)],
         "0e 09 02 0f 1e 09 55 2e 44 3f c0 00 00 2f 39 00 09 4d 19 03 2e 72 00 78 2f 39 11 1f"),
    ],
)
@pytest.mark.asyncio
async def test_create_object_request_and_result(peer, specifier, initial_values, data):
    # The object created is of the type asked for.
    created = bytes.fromhex("c4 fa 00 00 05" if specifier == ObjectType.from_raw(1000) else "c4 00 80 00 05")
    peer.answers = [complex_ack(created)]
    async with client() as c:
        result = await c.create_object(peer.address, specifier, initial_values)
    # The acknowledgement comes back undecoded.
    assert type(result) is bytes and result == created
    assert len(peer.requests) == 1
    assert_confirmed(peer.requests[0], 10, bytes.fromhex(data))


@pytest.mark.asyncio
async def test_delete_object_and_its_error(peer):
    peer.answers = [simple_ack, error(1, 31)]
    async with client() as c:
        assert await c.delete_object(peer.address, AV5) is None
        with pytest.raises(v.BacnetProtocolError) as caught:
            await c.delete_object(peer.address, object_id=NC1)
    assert (caught.value.error_class, caught.value.error_code) == (1, 31)
    assert_confirmed(peer.requests[0], 11, bytes.fromhex("c4 00 80 00 05"))
    assert_confirmed(peer.requests[1], 11, bytes.fromhex("c4 03 c0 00 01"))


@pytest.mark.parametrize(
    "elements, index, data",
    [
        (b"\x21\x05", None, "0c 03 c0 00 01 19 66 3e 21 05 3f"),
        (bytearray(b"\x21\x05"), 2, "0c 03 c0 00 01 19 66 29 02 3e 21 05 3f"),
        ([0x21, 0x05], None, "0c 03 c0 00 01 19 66 3e 21 05 3f"),
        (b"", None, "0c 03 c0 00 01 19 66 3e 3f"),
    ],
)
@pytest.mark.asyncio
async def test_list_element_requests(peer, elements, index, data):
    peer.answers = [simple_ack, simple_ack]
    async with client() as c:
        assert await c.add_list_element(peer.address, NC1, RECIPIENTS, elements, index) is None
        assert await c.remove_list_element(peer.address, NC1, RECIPIENTS, elements, array_index=index) is None
    # The same request, service 8 for adding, 9 for removing.
    assert_confirmed(peer.requests[0], 8, bytes.fromhex(data))
    assert_confirmed(peer.requests[1], 9, bytes.fromhex(data))


@pytest.mark.asyncio
async def test_list_element_reject(peer):
    peer.answers = [lambda invoke, service: bytes([0x60, invoke, 0x04])]
    async with client() as c:
        with pytest.raises(v.BacnetRejectError) as caught:
            await c.add_list_element(peer.address, NC1, RECIPIENTS, b"\x21")
    assert caught.value.reason == 4


# ---- against a bacpypes3 device ----

DEVICE_ADDRESS = "127.0.0.16:47824"


device = services_device_fixture("127.0.0.16/8:47824", 4323)


@pytest.mark.asyncio
async def test_objects_on_the_device(device):
    async with client() as c:
        created = await c.create_object(DEVICE_ADDRESS, ObjectType.ANALOG_VALUE, [
            (PV, REAL, 8, None), (PropertyIdentifier.OBJECT_NAME, PropertyValue.character_string("x"), None, 2)])
        assert created == bytes.fromhex("c4 00 80 00 05")
        assert await device.printed("create-object") == (
            "create-object analog-value None [('present-value', None, 8), ('object-name', 2, None)]")
        assert await c.create_object(DEVICE_ADDRESS, ObjectIdentifier(ObjectType.ANALOG_VALUE, 9)) == bytes.fromhex(
            "c4 00 80 00 09")
        assert await device.printed("create-object") == "create-object None analog-value,9 []"
        assert await c.delete_object(DEVICE_ADDRESS, AV5) is None
        assert await device.printed("delete-object") == "delete-object analog-value,5"


@pytest.mark.asyncio
async def test_list_elements_on_the_device(device):
    async with client() as c:
        assert await c.add_list_element(DEVICE_ADDRESS, NC1, RECIPIENTS, b"\x21\x05", 3) is None
        assert await device.printed("add-list-element") == "add-list-element notification-class,1 recipient-list 3"
        assert await c.remove_list_element(DEVICE_ADDRESS, NC1, RECIPIENTS, [0x21, 0x05]) is None
        assert await device.printed("remove-list-element") == (
            "remove-list-element notification-class,1 recipient-list None")
