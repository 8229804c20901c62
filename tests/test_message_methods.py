"""Text messages, private transfers, virtual terminals and WriteGroup: the
checks at the call, the request octets on the wire and the decoded answers."""


import pytest

from varno_bacnet import (
    BACnetClient,
    BacnetError,
    BacnetProtocolError,
    BacnetRejectError,
    MessagePriority,
    ObjectIdentifier,
    ObjectType,
)

from support import complex_ack_to, service_peer_fixture, simple_ack_to, started_client_fixture

NOT_STARTED = "client not started \u2014 use 'async with'"
DEVICE_5 = ObjectIdentifier(ObjectType.DEVICE, 5)
AV_1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
NOBODY = "127.0.0.63:47999"  # nothing listens here


# ---- a scripted peer ----


peer = service_peer_fixture("127.0.0.61")
client = started_client_fixture(2000)


# ---- at the call ----


ADDR = "127.0.0.61:47808"


def text_message(*tail):
    return ("confirmed_text_message", (ADDR, DEVICE_5, MessagePriority.NORMAL, "hi") + tail, {})


@pytest.mark.parametrize(
    "call, error, text",
    [
        (text_message("Numeric", 5), ValueError,
         "^message_class_type must be 'numeric', 'text', or None, got 'Numeric'$"),
        (text_message("other", None), ValueError, "got 'other'$"),
        (text_message("numeric", None), ValueError, "^message_class_value required for numeric class$"),
        (text_message("numeric"), ValueError, "^message_class_value required for numeric class$"),
        (text_message("text", None), ValueError, "^message_class_value required for text class$"),
        # The class value's conversions are not tied to an argument.
        (text_message("numeric", -1), OverflowError, "^(?!argument)"),
        (text_message("numeric", 2**32), OverflowError, "^(?!argument)"),
        (text_message("numeric", "5"), TypeError, "^(?!argument)"),
        (text_message("text", 5), TypeError, "^(?!argument)"),
        (text_message(5), TypeError, "message_class_type"),
        (("unconfirmed_text_message", (ADDR, (8, 5), MessagePriority.NORMAL, "hi"), {}), TypeError,
         "source_device"),
        (("unconfirmed_text_message", (ADDR, DEVICE_5, 0, "hi"), {}), TypeError, "message_priority"),
        (("confirmed_text_message", (ADDR, DEVICE_5, MessagePriority.NORMAL, b"hi"), {}), TypeError, "message"),
        (("confirmed_private_transfer", (ADDR, -1, 1), {}), OverflowError, "vendor_id"),
        (("unconfirmed_private_transfer", (ADDR, 1, 2**32), {}), OverflowError, "service_number"),
        (("confirmed_private_transfer", (ADDR, 1, 1, "ab"), {}), TypeError, "service_parameters"),
        (("confirmed_private_transfer", (ADDR, 1, 1, [1, 256]), {}), OverflowError, "service_parameters"),
        (("vt_open", (ADDR, 2**32), {}), OverflowError, "vt_class"),
        (("vt_open", (ADDR, "1"), {}), TypeError, "vt_class"),
        (("vt_data", (ADDR, 256, b"", True), {}), OverflowError, "session_id"),
        (("vt_data", (ADDR, 1, "x", True), {}), TypeError, "data"),
        (("vt_data", (ADDR, 1, b"x", 1), {}), TypeError, "data_flag"),
        (("vt_close", (ADDR, [1, 256]), {}), OverflowError, "session_ids"),
        (("vt_close", (ADDR, "ab"), {}), TypeError, "session_ids"),
        (("write_group", (ADDR, 1, 0, []), {}), ValueError, "^write_priority must be 1-16, got 0$"),
        (("write_group", (ADDR, 1, 17, []), {}), ValueError, "^write_priority must be 1-16, got 17$"),
        (("write_group", (ADDR, 1, 300, []), {}), OverflowError, "write_priority"),
        (("write_group", (ADDR, 2**32, 1, []), {}), OverflowError, "group_number"),
        # The change list is read before the priority is checked.
        (("write_group", (ADDR, 1, 0, [[None, None, b""]]), {}), TypeError, "change_list"),
        (("write_group", (ADDR, 1, 8, [(None, b"")]), {}), TypeError, "change_list"),
        (("write_group", (ADDR, 1, 8, "abc"), {}), TypeError, "change_list"),
        (("write_group", (ADDR, 1, 8, [(1, None, b"")]), {}), TypeError, "change_list"),
        (("write_group", (ADDR, 1, 8, [(None, 256, b"")]), {}), OverflowError, "change_list"),
        (("write_group", (ADDR, 1, 8, [(None, None, "x")]), {}), TypeError, "change_list"),
        (("write_group", (ADDR, 1, 8, []), {"inhibit_delay": 1}), TypeError, "inhibit_delay"),
        (("vt_close", (ADDR,), {}), TypeError, "session_ids"),
        (("vt_open", (ADDR, 1), {"local_session": 1}), TypeError, "local_session"),
    ],
)
@pytest.mark.asyncio
async def test_refusals_at_the_call(call, error, text):
    name, args, kwargs = call
    with pytest.raises(error, match=text):
        getattr(BACnetClient(), name)(*args, **kwargs)


ACCEPTED_CALLS = [
    ("confirmed_text_message", (DEVICE_5, MessagePriority.URGENT, "hi", None, 7)),
    ("unconfirmed_text_message", (DEVICE_5, MessagePriority.from_raw(7), "", "numeric", 0)),
    ("confirmed_private_transfer", (7, 2, b"\x21\x01")),
    ("unconfirmed_private_transfer", (7, 2)),
    ("vt_open", (1,)),
    ("vt_data", (1, [1, 2], False)),
    ("vt_close", (b"\x01",)),
    ("write_group", (1, 16, [(None, None, bytearray(b"\x21\x01"))], None)),
]


@pytest.mark.parametrize("name, args", ACCEPTED_CALLS)
@pytest.mark.asyncio
async def test_the_address_is_read_when_awaited_and_before_the_client(name, args):
    method = getattr(BACnetClient(), name)
    pending = method("not an address", *args)  # the call itself does not fail
    with pytest.raises(ValueError):
        await pending
    with pytest.raises(RuntimeError) as caught:
        await method(ADDR, *args)
    assert str(caught.value) == NOT_STARTED


def test_docstrings():
    assert BACnetClient.confirmed_text_message.__doc__ == (
        "Send a ConfirmedTextMessage request.\n\n"
        "`message_class_type` is `\"numeric\"` or `\"text\"` (or None for no class).\n"
        "`message_class_value` is the numeric value or text string.")
    assert BACnetClient.confirmed_private_transfer.__doc__ == (
        "Send a ConfirmedPrivateTransfer request.\n\n"
        "Returns a dict with `vendor_id`, `service_number`, and optional `result_block` (bytes).")
    assert BACnetClient.vt_data.__doc__ == (
        "Send data over a virtual terminal session.\n\n"
        "Returns a dict with optional `all_new_data_accepted` and `accepted_octet_count`.")
    assert BACnetClient.write_group.__doc__ == (
        "Send a WriteGroup request (unconfirmed).\n\n"
        "`change_list` is a list of `(channel_oid_or_none, override_priority_or_none, value_bytes)` tuples.")
    assert BACnetClient.vt_open.__doc__ == "Open a virtual terminal session. Returns the remote session identifier."


# ---- on the wire ----

# [0] device 5, then [2] the priority and [3] the message "hi" unless a case
# says otherwise; the class, when any, stands between [0] and [2].
SOURCE = b"\x0c\x02\x00\x00\x05"
NORMAL_HI = b"\x29\x00\x3b\x00hi"


@pytest.mark.parametrize(
    "args, data",
    [
        ((DEVICE_5, MessagePriority.NORMAL, "hi"), SOURCE + NORMAL_HI),
        # No class: the value is ignored, whatever it holds.
        ((DEVICE_5, MessagePriority.NORMAL, "hi", None, 7), SOURCE + NORMAL_HI),
        ((DEVICE_5, MessagePriority.NORMAL, "hi", "numeric", 0), SOURCE + b"\x1e\x09\x00\x1f" + NORMAL_HI),
        ((DEVICE_5, MessagePriority.NORMAL, "hi", "numeric", 4294967295),
         SOURCE + b"\x1e\x0c\xff\xff\xff\xff\x1f" + NORMAL_HI),
        ((DEVICE_5, MessagePriority.NORMAL, "hi", "text", ""), SOURCE + b"\x1e\x19\x00\x1f" + NORMAL_HI),
        ((DEVICE_5, MessagePriority.NORMAL, "hi", "text", "abc"), SOURCE + b"\x1e\x1c\x00abc\x1f" + NORMAL_HI),
        ((DEVICE_5, MessagePriority.URGENT, ""), SOURCE + b"\x29\x01\x39\x00"),
        ((DEVICE_5, MessagePriority.from_raw(7), "hi"), SOURCE + b"\x29\x07\x3b\x00hi"),
        ((AV_1, MessagePriority.NORMAL, "hi"), b"\x0c\x00\x80\x00\x01" + NORMAL_HI),
    ],
)
@pytest.mark.asyncio
async def test_text_messages_on_the_wire(client, peer, args, data):
    peer.answers[19] = simple_ack_to(19)
    assert await client.confirmed_text_message(peer.address, *args) is None
    assert peer.confirmed(19) == data
    assert await client.unconfirmed_text_message(peer.address, *args) is None
    assert peer.unconfirmed(5) == data


@pytest.mark.asyncio
async def test_a_text_message_answered_with_data_still_gives_none(client, peer):
    peer.answers[19] = complex_ack_to(19, b"\x21\x01")
    assert await client.confirmed_text_message(peer.address, DEVICE_5, MessagePriority.NORMAL, "hi") is None


@pytest.mark.parametrize(
    "parameters, data",
    [
        (None, b"\x09\x07\x19\x02"),
        (b"", b"\x09\x07\x19\x02\x2e\x2f"),
        ([0x21, 0x05], b"\x09\x07\x19\x02\x2e\x21\x05\x2f"),
    ],
)
@pytest.mark.asyncio
async def test_private_transfers_on_the_wire(client, peer, parameters, data):
    # The result comes from the acknowledgement, which names the vendor's
    # service it answers.
    peer.answers[18] = complex_ack_to(18, b"\x09\x07\x19\x02")
    result = await client.confirmed_private_transfer(peer.address, 7, 2, parameters)
    assert peer.confirmed(18) == data
    assert list(result.items()) == [("vendor_id", 7), ("service_number", 2), ("result_block", None)]
    assert await client.unconfirmed_private_transfer(peer.address, 7, 2, parameters) is None
    assert peer.unconfirmed(4) == data


@pytest.mark.asyncio
async def test_private_transfer_answers(client, peer):
    peer.answers[18] = complex_ack_to(18, b"\x09\x07\x19\x02\x2e\x21\x09\x2f")
    result = await client.confirmed_private_transfer(peer.address, 7, 2)
    assert result == {"vendor_id": 7, "service_number": 2, "result_block": b"\x21\x09"}
    assert type(result["result_block"]) is bytes

    peer.answers[18] = simple_ack_to(18)
    with pytest.raises(BacnetError, match="^decoding error at offset"):
        await client.confirmed_private_transfer(peer.address, 7, 2)

    peer.answers[18] = lambda invoke: bytes([0x50, invoke, 18, 0x91, 0x05, 0x91, 0x1f])
    with pytest.raises(BacnetProtocolError) as caught:
        await client.confirmed_private_transfer(peer.address, 7, 2)
    assert (caught.value.error_class, caught.value.error_code) == (5, 31)

    peer.answers[18] = lambda invoke: bytes([0x60, invoke, 0x09])
    with pytest.raises(BacnetRejectError) as rejected:
        await client.confirmed_private_transfer(peer.address, 7, 2)
    assert rejected.value.reason == 9


@pytest.mark.asyncio
async def test_text_message_refusals_by_the_peer(client, peer):
    peer.answers[19] = lambda invoke: bytes([0x60, invoke, 0x08])
    with pytest.raises(BacnetRejectError):
        await client.confirmed_text_message(peer.address, DEVICE_5, MessagePriority.NORMAL, "hi")
    peer.answers[19] = lambda invoke: bytes([0x50, invoke, 19, 0x91, 0x05, 0x91, 0x05])
    with pytest.raises(BacnetProtocolError):
        await client.confirmed_text_message(peer.address, DEVICE_5, MessagePriority.NORMAL, "hi")


@pytest.mark.asyncio
async def test_vt_open(client, peer):
    peer.answers[21] = complex_ack_to(21, b"\x21\x09")
    assert await client.vt_open(peer.address, 5) == 9
    assert peer.confirmed(21) == b"\x91\x05"
    assert await client.vt_open(peer.address, 4294967295) == 9
    assert peer.confirmed(21) == b"\x94\xff\xff\xff\xff"

    peer.answers[21] = simple_ack_to(21)
    with pytest.raises(BacnetError, match="^decoding error at offset"):
        await client.vt_open(peer.address, 1)
    peer.answers[21] = complex_ack_to(21, b"\x22\x01\x00")  # session 256
    with pytest.raises(BacnetError, match="^decoding error at offset"):
        await client.vt_open(peer.address, 1)


@pytest.mark.parametrize(
    "answer, result",
    [
        (complex_ack_to(23, b"\x09\x01"), {"all_new_data_accepted": True, "accepted_octet_count": None}),
        (complex_ack_to(23, b"\x09\x00\x19\x0c"), {"all_new_data_accepted": False, "accepted_octet_count": 12}),
        (complex_ack_to(23, b""), {"all_new_data_accepted": None, "accepted_octet_count": None}),
        (simple_ack_to(23), {"all_new_data_accepted": None, "accepted_octet_count": None}),
    ],
)
@pytest.mark.asyncio
async def test_vt_data_answers(client, peer, answer, result):
    peer.answers[23] = answer
    got = await client.vt_data(peer.address, 3, b"hello", True)
    assert list(got.items()) == list(result.items())
    assert peer.confirmed(23) == b"\x21\x03\x65\x05hello\x11"


@pytest.mark.asyncio
async def test_vt_data_with_empty_data_and_a_bad_count(client, peer):
    peer.answers[23] = complex_ack_to(23, b"\x1d\x05\x01\x00\x00\x00\x00")  # five octets: above 32 bits
    with pytest.raises(BacnetError, match="^decoding error at offset"):
        await client.vt_data(peer.address, 0, b"", False)
    assert peer.confirmed(23) == b"\x21\x00\x60\x10"


@pytest.mark.parametrize(
    "sessions, data",
    [(b"", b""), ([1, 2], b"\x21\x01\x21\x02"), (bytearray(b"\xff"), b"\x21\xff")],
)
@pytest.mark.asyncio
async def test_vt_close_on_the_wire(client, peer, sessions, data):
    peer.answers[22] = complex_ack_to(22, b"\x21\x01")  # answer data is not read
    assert await client.vt_close(peer.address, sessions) is None
    assert peer.confirmed(22) == data


@pytest.mark.parametrize(
    "args, data",
    [
        ((5, 8, []), b"\x09\x05\x19\x08\x2e\x2f"),
        ((5, 8, [], False), b"\x09\x05\x19\x08\x2e\x2f\x39\x00"),
        ((5, 1, [(None, None, b"\x21\x01")], True), b"\x09\x05\x19\x01\x2e\x2e\x21\x01\x2f\x2f\x39\x01"),
        # The overriding priority goes out as given, 0 and 200 included.
        ((70000, 16, [(AV_1, 0, [0x44, 0x42, 0x28, 0, 0]), (None, 200, b"")]),
         b"\x0b\x01\x11\x70\x19\x10\x2e"
         b"\x0c\x00\x80\x00\x01\x19\x00\x2e\x44\x42\x28\x00\x00\x2f"
         b"\x19\xc8\x2e\x2f"
         b"\x2f"),
    ],
)
@pytest.mark.asyncio
async def test_write_group_on_the_wire(client, peer, args, data):
    assert await client.write_group(peer.address, *args) is None
    assert peer.unconfirmed(10) == data


@pytest.mark.asyncio
async def test_unconfirmed_methods_need_nobody_at_the_address(client):
    assert await client.unconfirmed_text_message(NOBODY, DEVICE_5, MessagePriority.NORMAL, "hi") is None
    assert await client.unconfirmed_private_transfer(NOBODY, 1, 2) is None
    assert await client.write_group(NOBODY, 1, 8, []) is None
    with pytest.raises(ValueError):
        await client.write_group("not an address", 1, 8, [])
