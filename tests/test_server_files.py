"""The File configuration methods of BACnetServer: their argument checks and
refusals, the payloads of a pending File object, and the configured files
read over the wire by our own client once the server runs."""

import pytest

import varno_bacnet as v
from varno_bacnet import BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import client, conversion_note

HOST = "127.0.0.95"
P = PropertyIdentifier
FILE1 = ObjectIdentifier(ObjectType.FILE, 1)
FILE2 = ObjectIdentifier(ObjectType.FILE, 2)
STARTED = r"^cannot configure files after start\(\) \u2014 server is already running$"


def server():
    s = BACnetServer(6401, "file-device", HOST, 0, "127.255.255.255")
    s.add_file(1, "stream file")
    s.add_analog_input(7, "not a file")
    return s


@pytest.mark.parametrize(
    "name, args, error, text, noted",
    [
        ("get_file_data", ("1",), TypeError, "'str' object cannot be interpreted as an integer", "instance"),
        ("get_file_data", (-1,), OverflowError, "^-1 is outside 0..=4294967295", "instance"),
        ("get_file_data", (), TypeError, "missing 1 required argument: 'instance'", None),
        ("set_file_data", (1, bytearray(b"x")), TypeError, "^expected bytes, not 'bytearray'", "data"),
        ("set_file_data", (1, "x"), TypeError, "^expected bytes, not 'str'", "data"),
        ("set_file_data", (1,), TypeError, "missing 1 required argument: 'data'", None),
        ("set_file_records", (1, (b"a",)), TypeError, "^expected list, not 'tuple'", "records"),
        # An item that is not bytes: the conversion's error alone.
        ("set_file_records", (1, [b"a", 1]), TypeError, r"^'int' object cannot be converted to 'bytes'$", None),
        ("set_file_records", (1, [bytearray(b"a")]), TypeError, "cannot be converted to 'bytes'", None),
        ("set_max_file_size", (1, -1), OverflowError, "outside 0..=", "max_octets"),
        ("set_max_record_count", (1, 2**64), OverflowError, "outside 0..=", "max_records"),
        ("set_file_access_method", (1, "Stream"), ValueError, r"^access_method must be 'stream' or 'record'$", None),
        ("set_file_access_method", (1, " record"), ValueError, r"^access_method must be 'stream' or 'record'$",
         None),
        # The text is checked before the object is looked for.
        ("set_file_access_method", (99, "STREAM"), ValueError, r"^access_method must be 'stream' or 'record'$",
         None),
        ("set_file_access_method", (1, 1), TypeError, "^expected str, not 'int'", "access_method"),
        ("get_file_data", (4194304,), v.BacnetError,
         r"^value out of range: instance number 4194304 exceeds max 4194303$", None),
        ("set_max_file_size", (4194304, 1), v.BacnetError, "instance number 4194304 exceeds max 4194303", None),
        # An Analog Input with the instance is not a File.
        ("get_file_data", (7,), ValueError, r"^no pending File object with instance 7$", None),
        ("set_file_records", (99, []), ValueError, r"^no pending File object with instance 99$", None),
    ],
)
def test_refusals(name, args, error, text, noted):
    s = server()
    with pytest.raises(error, match=text) as raised:
        getattr(s, name)(*args)
    assert conversion_note(raised) == noted
    assert s.get_file_data(1) == b""


@pytest.mark.parametrize("name, args", [("get_file_records", (1,)), ("set_file_records", (1, [b"a"]))])
def test_payload_of_the_other_access_method(name, args):
    s = server()
    s.set_file_data(1, b"kept")
    with pytest.raises(v.BacnetProtocolError, match=r"^BACnet error: class=5 code=10$") as caught:
        getattr(s, name)(*args)
    assert (caught.value.error_class, caught.value.error_code) == (5, 10)
    assert s.get_file_data(1) == b"kept"


def test_stream_and_record_payloads():
    s = server()
    assert s.get_file_data(1) == b""
    assert s.set_file_data(1, b"abc") is None
    first = s.get_file_data(1)
    s.set_file_data(1, b"changed")
    assert first == b"abc" and s.get_file_data(1) == b"changed"

    class Octets(bytes):
        pass

    s.set_file_data(1, Octets(b"sub"))
    assert type(s.get_file_data(1)) is bytes and s.get_file_data(1) == b"sub"

    # Each access method keeps its own payload; switching converts nothing.
    assert s.set_file_access_method(1, "record") is None
    with pytest.raises(v.BacnetProtocolError):
        s.get_file_data(1)
    assert s.get_file_records(1) == []
    s.set_file_records(1, [b"a", b"bc"])
    with pytest.raises(TypeError):
        s.set_file_records(1, [b"x", 1])
    records = s.get_file_records(1)
    assert records == [b"a", b"bc"] and type(records) is list
    s.set_file_records(1, [])
    assert s.get_file_records(1) == []
    s.set_file_access_method(1, "stream")
    assert s.get_file_data(1) == b"sub"


@pytest.mark.parametrize(
    "name, requested, kept",
    [
        ("set_max_file_size", 5_000_000_000, 2147483647),
        ("set_max_file_size", 10, 10),
        ("set_max_file_size", 0, 0),
        ("set_max_record_count", 20000, 10000),
        ("set_max_record_count", 0, 0),
        ("set_max_record_count", 3, 3),
    ],
)
def test_caps_are_clamped(name, requested, kept):
    s = server()
    assert getattr(s, name)(1, requested) == kept
    assert getattr(s, name)(instance=1, **{"max_octets" if "size" in name else "max_records": requested}) == kept


def test_a_cap_does_not_truncate_loaded_content():
    s = server()
    s.set_file_data(1, bytes(1000))
    assert s.set_max_file_size(1, 10) == 10
    assert len(s.get_file_data(1)) == 1000
    s.set_file_data(1, bytes(500))
    assert len(s.get_file_data(1)) == 500
    s.set_file_access_method(1, "record")
    assert s.set_max_record_count(1, 1) == 1
    s.set_file_records(1, [b"a", b"b", b"c"])
    assert len(s.get_file_records(1)) == 3


@pytest.mark.asyncio
async def test_configured_files_served_after_start():
    s = server()
    s.add_file(2, "record file", "text/plain")
    s.set_file_data(1, b"hello world")
    s.set_file_access_method(2, "record")
    s.set_file_records(2, [b"rec1", b"rec22"])
    await s.start()
    try:
        for call in (lambda: s.get_file_data(1), lambda: s.set_file_data(1, b"x"),
                     lambda: s.get_file_records(2), lambda: s.set_file_records(2, []),
                     lambda: s.set_max_file_size(1, 5), lambda: s.set_max_record_count(2, 5),
                     lambda: s.set_file_access_method(1, "record"), lambda: s.get_file_data(99)):
            with pytest.raises(RuntimeError, match=STARTED):
                call()
        # The argument checks still come first.
        with pytest.raises(ValueError, match="access_method must be"):
            s.set_file_access_method(1, "Stream")
        with pytest.raises(v.BacnetError, match="instance number 4194304 exceeds max 4194303"):
            s.get_file_data(4194304)

        assert await s.read_property(FILE1, P.FILE_SIZE) == PropertyValue.unsigned(11)
        assert await s.read_property(FILE2, P.FILE_SIZE) == PropertyValue.unsigned(9)
        assert await s.read_property(FILE2, P.RECORD_COUNT) == PropertyValue.unsigned(2)
        address = await s.local_address()
        async with client(timeout_ms=1500) as c:
            stream = await c.atomic_read_file(address, FILE1, "stream", 0, 100)
            records = await c.atomic_read_file(address, FILE2, "record", start_record=0, requested_record_count=5)
        # End of file, then the stream access part: start 0 and the octets.
        assert stream == bytes.fromhex("11 0e 31 00 65 0b") + b"hello world" + b"\x0f"
        # End of file, then the record access part: start 0, two records.
        assert records == bytes.fromhex("11 1e 31 00 21 02 64") + b"rec1" + b"\x65\x05" + b"rec22" + b"\x1f"
    finally:
        await s.stop()
    # The running server took the objects; nothing is pending any more.
    with pytest.raises(ValueError, match=r"^no pending File object with instance 1$"):
        s.get_file_data(1)


@pytest.mark.asyncio
async def test_a_failed_start_gives_the_file_back_as_configured():
    s = server()
    s.add_binary_value(3, "stream file")  # the File's name again: the start fails
    s.set_file_data(1, b"kept")
    with pytest.raises(ValueError, match="duplicate object name"):
        await s.start()
    # The registration stays with its object, content and all.
    assert s.get_file_data(1) == b"kept"
    s.set_file_data(1, b"again")
    assert s.get_file_data(1) == b"again"
