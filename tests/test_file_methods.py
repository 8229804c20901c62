"""BACnetClient.atomic_read_file and atomic_write_file: the checks at the
call, the requests on the wire against a scripted peer, and a bacpypes3
device that serves a file."""


import pytest

import varno_bacnet as v
from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType

from support import assert_confirmed, client, complex_ack, scripted_peer_fixture, services_device_fixture

NOT_STARTED = "client not started \u2014 use 'async with'"
ADDRESS = "127.0.0.1:47808"
FILE = ObjectIdentifier(ObjectType.FILE, 1)
FILE_ID = "c4 02 80 00 01"


# ---- a scripted peer ----


peer = scripted_peer_fixture("127.0.0.14")


# ---- at the call ----

ACCESS_LINE = '`access_method` is `"stream"` or `"record"`.'
METHOD_TEXTS = {
    "atomic_read_file": ("($self, address, file_identifier, access_method, start_position=0, "
                         "requested_octet_count=0, start_record=0, requested_record_count=0)",
                         "Read from a file object (stream or record access).\n\n" + ACCESS_LINE),
    "atomic_write_file": ("($self, address, file_identifier, access_method, start_position=0, file_data=..., "
                          "start_record=0, record_count=0, file_record_data=None)",
                          "Write to a file object (stream or record access).\n\n" + ACCESS_LINE),
}


@pytest.mark.parametrize("name", sorted(METHOD_TEXTS))
def test_signature_and_doc(name):
    method = getattr(BACnetClient, name)
    assert (method.__text_signature__, method.__doc__) == METHOD_TEXTS[name]


@pytest.mark.parametrize(
    "name, args, kwargs, error, text",
    [
        ("atomic_read_file", (ADDRESS, FILE, "Stream"), {}, ValueError,
         "^access_method must be 'stream' or 'record', got 'Stream'$"),
        ("atomic_write_file", (ADDRESS, FILE, ""), {}, ValueError,
         "^access_method must be 'stream' or 'record', got ''$"),
        ("atomic_read_file", (ADDRESS, FILE, b"stream"), {}, TypeError, "access_method"),
        ("atomic_read_file", (ADDRESS, 5, "stream"), {}, TypeError, "file_identifier"),
        ("atomic_read_file", (ADDRESS, FILE, "stream", 2**31), {}, OverflowError, "start_position"),
        ("atomic_read_file", (ADDRESS, FILE, "stream", None), {}, TypeError, "start_position"),
        ("atomic_read_file", (ADDRESS, FILE, "stream", 0, -1), {}, OverflowError, "requested_octet_count"),
        ("atomic_read_file", (ADDRESS, FILE, "record"), {"start_record": -2**31 - 1}, OverflowError, "start_record"),
        ("atomic_read_file", (ADDRESS, FILE, "record"), {"requested_record_count": 2**32}, OverflowError,
         "requested_record_count"),
        # The arguments of the access not chosen are checked all the same.
        ("atomic_read_file", (ADDRESS, FILE, "record"), {"requested_octet_count": "5"}, TypeError,
         "requested_octet_count"),
        ("atomic_write_file", (ADDRESS, FILE, "stream"), {"file_data": "abc"}, TypeError, "file_data"),
        ("atomic_write_file", (ADDRESS, FILE, "stream"), {"file_data": None}, TypeError, "file_data"),
        ("atomic_write_file", (ADDRESS, FILE, "stream"), {"file_data": [1, 256]}, OverflowError, "file_data"),
        ("atomic_write_file", (ADDRESS, FILE, "stream"), {"file_record_data": "ab"}, TypeError, "file_record_data"),
        ("atomic_write_file", (ADDRESS, FILE, "record"), {"file_record_data": [b"a", "b"]}, TypeError,
         "file_record_data"),
        ("atomic_write_file", (ADDRESS, FILE, "record"), {"file_record_data": [[-1]]}, OverflowError,
         "file_record_data"),
        ("atomic_write_file", (ADDRESS, FILE, "record"), {"record_count": -1}, OverflowError, "record_count"),
        # The access method is judged after every other argument.
        ("atomic_write_file", (ADDRESS, FILE, "x"), {"file_data": "abc"}, TypeError, "file_data"),
        ("atomic_read_file", (ADDRESS, FILE), {}, TypeError, "access_method"),
    ],
)
@pytest.mark.asyncio
async def test_refused_at_the_call(name, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        getattr(client(), name)(*args, **kwargs)


@pytest.mark.parametrize("name", ["atomic_read_file", "atomic_write_file"])
@pytest.mark.asyncio
async def test_unstarted_client_reads_the_address_first(name):
    with pytest.raises(RuntimeError) as caught:
        await getattr(client(), name)(ADDRESS, FILE, "stream")
    assert str(caught.value) == NOT_STARTED
    with pytest.raises(ValueError):
        await getattr(client(), name)("not an address", FILE, "record")


# ---- on the wire ----


@pytest.mark.parametrize(
    "args, kwargs, data",
    [
        (("stream",), {}, "0e 31 00 21 00 0f"),
        (("stream", 2**31 - 1, 2**32 - 1), {"start_record": 9}, "0e 34 7f ff ff ff 24 ff ff ff ff 0f"),
        (("stream", -1, 1476), {}, "0e 31 ff 22 05 c4 0f"),
        # Record access ignores the stream arguments.
        (("record", 100), {"start_record": 2, "requested_record_count": 3}, "1e 31 02 21 03 1f"),
        (("record",), {"start_record": -2**31}, "1e 34 80 00 00 00 21 00 1f"),
    ],
)
@pytest.mark.asyncio
async def test_read_requests(peer, args, kwargs, data):
    # The acknowledgement names the access method and the start asked for.
    asked = bytes.fromhex(data)
    start = asked[1:2 + (asked[1] & 0x07)]
    if asked[0] == 0x0E:
        read_ack = b"\x11\x0e" + start + b"\x63\x01\x02\x03\x0f"
    else:
        read_ack = b"\x11\x1e" + start + b"\x21\x01\x61\x05\x1f"
    peer.answers = [complex_ack(read_ack)]
    async with client() as c:
        result = await c.atomic_read_file(peer.address, FILE, *args, **kwargs)
    # The acknowledgement comes back as it arrived.
    assert type(result) is bytes and result == read_ack
    assert len(peer.requests) == 1
    assert_confirmed(peer.requests[0], 6, FILE_ID + " " + data)


@pytest.mark.parametrize(
    "args, kwargs, data",
    [
        (("stream", -1, b"\x01\x02\x03"), {}, "0e 31 ff 63 01 02 03 0f"),
        (("stream",), {"file_data": [1, 2, 3], "record_count": 7}, "0e 31 00 63 01 02 03 0f"),
        (("stream",), {}, "0e 31 00 60 0f"),
        (("stream", 5, bytearray(b"hello")), {}, "0e 31 05 65 05 68 65 6c 6c 6f 0f"),
        # The record count goes out as given, whatever the records.
        (("record",), {"start_record": 0, "record_count": 0, "file_record_data": [b"ab", bytearray(b"c")]},
         "1e 31 00 21 00 62 61 62 61 63 1f"),
        (("record", 5, b"ignored"), {"start_record": 3, "record_count": 2}, "1e 31 03 21 02 1f"),
        (("record",), {"record_count": 1, "file_record_data": ([0xff], b"")}, "1e 31 00 21 01 61 ff 60 1f"),
    ],
)
@pytest.mark.asyncio
async def test_write_requests(peer, args, kwargs, data):
    # The acknowledgement names where the data went: where asked, or the end
    # of the file for an append (start -1).
    asked = bytes.fromhex(data)
    start = asked[2:2 + (asked[1] & 0x07)]
    if start == b"\xff":
        start = b"\x40"
    write_ack = bytes([(0x08 if asked[0] == 0x0E else 0x18) | len(start)]) + start
    peer.answers = [complex_ack(write_ack)]
    async with client() as c:
        assert await c.atomic_write_file(peer.address, FILE, *args, **kwargs) == write_ack
    assert_confirmed(peer.requests[0], 7, FILE_ID + " " + data)


@pytest.mark.asyncio
async def test_answers_are_neither_decoded_nor_judged(peer):
    peer.answers = [complex_ack(""), complex_ack("ff ff"),
                    lambda invoke, service: bytes([0x50, invoke, service, 0x91, 5, 0x91, 0x1a])]
    async with client() as c:
        assert await c.atomic_read_file(peer.address, FILE, "stream") == b""
        assert await c.atomic_write_file(peer.address, FILE, "record") == b"\xff\xff"
        with pytest.raises(v.BacnetProtocolError) as caught:
            await c.atomic_read_file(peer.address, FILE, "record")
    assert (caught.value.error_class, caught.value.error_code) == (5, 26)


# ---- against a bacpypes3 device ----

DEVICE_ADDRESS = "127.0.0.15:47823"


device = services_device_fixture("127.0.0.15/8:47823", 4322)


@pytest.mark.asyncio
async def test_reading_the_device_file(device):
    async with client() as c:
        head = await c.atomic_read_file(DEVICE_ADDRESS, FILE, "stream", 0, 5)
        tail = await c.atomic_read_file(DEVICE_ADDRESS, FILE, "stream", start_position=7, requested_octet_count=50)
        records = await c.atomic_read_file(DEVICE_ADDRESS, FILE, "record", start_record=1, requested_record_count=5)
    assert head == bytes.fromhex("10 0e 31 00 65 05") + b"hello" + b"\x0f"
    assert tail == bytes.fromhex("11 0e 31 07 65 05") + b"world" + b"\x0f"
    assert records == bytes.fromhex("11 1e 31 01 21 02 64") + b"rec1" + b"\x64" + b"rec2" + b"\x1f"


@pytest.mark.asyncio
async def test_writing_the_device_file(device):
    async with client() as c:
        assert await c.atomic_write_file(DEVICE_ADDRESS, FILE, "stream", -1, [1, 2, 3]) == b"\x09\xff"
        assert await device.printed("write-stream") == "write-stream -1 010203"
        assert await c.atomic_write_file(DEVICE_ADDRESS, FILE, "record", start_record=4, record_count=2,
                                         file_record_data=[b"ab", b"c"]) == b"\x19\x04"
        assert await device.printed("write-record") == "write-record 4 2 6162,63"
        assert await c.atomic_write_file(DEVICE_ADDRESS, FILE, "stream") == b"\x09\x00"
        assert await device.printed("write-stream") == "write-stream 0 "
