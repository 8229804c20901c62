"""read_range against a scripted peer: the request octets of each kind of
range, and the acknowledgements that do or do not answer the request."""

import asyncio
import time

import pytest

import varno_bacnet as v
from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, PropertyIdentifier

from support import UdpPeer, answer_frame, loopback_client

NOT_STARTED = "client not started \u2014 use 'async with'"
PEER = ("127.0.0.20", 47830)
PEER_TEXT = "127.0.0.20:47830"
TREND_LOG = ObjectIdentifier(ObjectType.TREND_LOG, 1)
LOG_BUFFER = PropertyIdentifier.LOG_BUFFER
HEAD = bytes.fromhex("0c05000001" "1983")          # TREND_LOG 1, LOG_BUFFER


class ScriptedPeer(UdpPeer):
    """A UDP socket that records the service data of each confirmed request
    and answers it with the APDU that `answer(invoke_id, service_data)`
    gives."""

    def __init__(self, address, answer):
        self.answer = answer
        self.requests = []
        super().__init__(address)

    def received(self, data, source):
        # BVLC Original-Unicast-NPDU, NPDU 01 04 (expecting a reply).
        assert data[:2] == b"\x81\x0a" and data[4:6] == b"\x01\x04", data.hex()
        apdu = data[6:]
        self.requests.append((apdu[3], apdu[4:]))
        self.sock.sendto(answer_frame(self.answer(apdu[2], apdu[4:])), source)


def ack(invoke_id, body):
    return bytes([0x30, invoke_id, 26]) + body


def flags_and_items(count, items, first=None):
    body = bytes.fromhex("3a05c0") + bytes([0x49, count]) + b"\x5e" + items + b"\x5f"
    return body + (bytes([0x69, first]) if first is not None else b"")


@pytest.fixture
def peer():
    """A peer answering with the acknowledgement `peer.reply` (a function of
    the request's service data), by default one without items, which fits
    every kind of range."""
    holder = {"reply": lambda data: HEAD + flags_and_items(0, b"")}
    with ScriptedPeer(PEER, lambda invoke_id, data: ack(invoke_id, holder["reply"](data))) as scripted:
        scripted.set_reply = lambda reply: holder.__setitem__("reply", reply)
        yield scripted


@pytest.mark.parametrize(
    "kwargs, range_data",
    [
        ({}, ""),
        ({"count": 9, "reference_index": 4}, ""),                       # no range: all ignored
        ({"range_type": "position", "reference_index": 5, "count": -3}, "3e 2105 31fd 3f"),
        ({"range_type": "position"}, "3e 2100 3100 3f"),                # the device judges a zero count
        ({"range_type": "sequence", "reference_index": 7, "count": 300}, "6e 2100 32012c 6f"),
        ({"range_type": "sequence", "reference_seq": 70000, "count": -32768}, "6e 2301 1170 328000 6f"),
    ],
)
@pytest.mark.asyncio
async def test_request_octets(peer, kwargs, range_data):
    async with loopback_client() as client:
        await client.read_range(PEER_TEXT, TREND_LOG, LOG_BUFFER, **kwargs)
    assert peer.requests == [(26, HEAD + bytes.fromhex(range_data))]


@pytest.mark.asyncio
async def test_result_dict(peer):
    peer.set_reply(lambda data: HEAD + b"\x29\x03" + bytes.fromhex("3a05a0") + b"\x49\x02"
                   + b"\x5e\x21\x01\x21\x02\x5f" + b"\x69\x0c")
    async with loopback_client() as client:
        result = await client.read_range(PEER_TEXT, TREND_LOG, LOG_BUFFER, 3, "sequence", reference_seq=12,
                                         count=2)
        assert peer.requests[-1][1] == HEAD + bytes.fromhex("2903 6e 210c 3102 6f")
        assert list(result) == ["object_id", "property_id", "array_index", "result_flags", "item_count",
                                "item_data", "first_sequence_number"]
        assert result == {"object_id": TREND_LOG, "property_id": LOG_BUFFER, "array_index": 3,
                          "result_flags": (True, False, True), "item_count": 2,
                          "item_data": b"\x21\x01\x21\x02", "first_sequence_number": 12}
        assert type(result["property_id"]) is PropertyIdentifier

        # Items of the whole list, and of a window by position, come without
        # a first sequence number.
        peer.set_reply(lambda data: HEAD + flags_and_items(1, b"\x21\x07"))
        assert (await client.read_range(PEER_TEXT, TREND_LOG, LOG_BUFFER, range_type="position",
                                        count=1))["item_data"] == b"\x21\x07"

        # An empty answer by sequence number carries no first sequence number.
        peer.set_reply(lambda data: HEAD + flags_and_items(0, b""))
        empty = await client.read_range(PEER_TEXT, TREND_LOG, LOG_BUFFER, range_type="sequence")
        assert (empty["item_count"], empty["item_data"], empty["first_sequence_number"]) == (0, b"", None)
        assert empty["array_index"] is None


MISMATCH = "decoding error at offset 0: "


@pytest.mark.parametrize(
    "kwargs, reply",
    [
        ({}, bytes.fromhex("0c05000002" "1983") + flags_and_items(1, b"\x21\x01")),
        ({}, bytes.fromhex("0c05000001" "1984") + flags_and_items(1, b"\x21\x01")),
        ({"array_index": 7}, HEAD + flags_and_items(1, b"\x21\x01")),
        ({}, HEAD + b"\x29\x07" + flags_and_items(1, b"\x21\x01")),
    ],
)
@pytest.mark.asyncio
async def test_acknowledgements_naming_another_object_property_or_index_are_not_the_answer(peer, kwargs, reply):
    # Another request's answer, arriving late: the request goes on waiting
    # for its own, and with no other answer times out, saying what came.
    peer.set_reply(lambda data: reply)
    async with BACnetClient(interface="127.0.0.1", port=47808, broadcast_address="127.255.255.255",
                            apdu_timeout_ms=100) as client:
        with pytest.raises(v.BacnetTimeoutError) as caught:
            await client.read_range(PEER_TEXT, TREND_LOG, LOG_BUFFER, **kwargs)
    assert str(caught.value).startswith("request timed out after 400ms: the device answered only for another "
                                        "request (TREND_LOG,")
    # The last one was sent before the last time-out; the peer takes it on a
    # thread of its own.
    deadline = time.monotonic() + 10
    while len(peer.requests) < 4 and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    assert len(peer.requests) == 4, "sent again after every time-out"


@pytest.mark.parametrize(
    "kwargs, reply, message",
    [
        ({"range_type": "position", "count": 1}, HEAD + flags_and_items(1, b"\x21\x01", first=4),
         MISMATCH + "ReadRange ACK first sequence number is invalid for the request range"),
        ({}, HEAD + flags_and_items(1, b"\x21\x01", first=4),
         MISMATCH + "ReadRange ACK first sequence number is invalid for the request range"),
        ({"range_type": "sequence", "count": 1}, HEAD + flags_and_items(1, b"\x21\x01"),
         MISMATCH + "nonempty ReadRange By Sequence/Time ACK requires a nonzero first sequence number"),
        ({"range_type": "sequence", "count": 1}, HEAD + flags_and_items(1, b"\x21\x01", first=0),
         MISMATCH + "nonempty ReadRange By Sequence/Time ACK requires a nonzero first sequence number"),
    ],
)
@pytest.mark.asyncio
async def test_acknowledgements_that_do_not_answer_the_request(peer, kwargs, reply, message):
    peer.set_reply(lambda data: reply)
    async with loopback_client() as client:
        with pytest.raises(v.BacnetError) as caught:
            await client.read_range(PEER_TEXT, TREND_LOG, LOG_BUFFER, **kwargs)
    assert type(caught.value) is v.BacnetError
    assert str(caught.value) == message


@pytest.mark.asyncio
async def test_the_whole_list_without_a_first_sequence_number(peer):
    peer.set_reply(lambda data: HEAD + flags_and_items(2, b"\x21\x01\x21\x02"))
    async with loopback_client() as client:
        result = await client.read_range(PEER_TEXT, TREND_LOG, LOG_BUFFER)
    assert (result["item_count"], result["first_sequence_number"]) == (2, None)


@pytest.mark.asyncio
async def test_an_undecodable_acknowledgement(peer):
    # Items announced but none sent: refused by the decoder, not the checks.
    peer.set_reply(lambda data: HEAD + flags_and_items(2, b""))
    async with loopback_client() as client:
        with pytest.raises(v.BacnetError, match="^decoding error at offset"):
            await client.read_range(PEER_TEXT, TREND_LOG, LOG_BUFFER)


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((), {"range_type": "Position"}, ValueError,
         "range_type must be 'position', 'sequence', or None, got 'Position'"),
        ((), {"range_type": ""}, ValueError, "range_type must be 'position', 'sequence', or None, got ''"),
        ((), {"range_type": 1}, TypeError, "range_type"),
        ((), {"count": 2**31}, OverflowError, "count"),
        ((), {"range_type": "position", "count": 40000}, OverflowError, "count"),
        ((), {"reference_index": -1}, OverflowError, "reference_index"),
        ((), {"reference_seq": 2**32}, OverflowError, "reference_seq"),
        ((), {"array_index": "1"}, TypeError, "array_index"),
    ],
)
@pytest.mark.asyncio
async def test_argument_errors_at_the_call(args, kwargs, error, text):
    with pytest.raises(error) as caught:
        loopback_client().read_range(PEER_TEXT, TREND_LOG, LOG_BUFFER, *args, **kwargs)
    assert text in str(caught.value)
    if error is ValueError:
        assert str(caught.value) == text


@pytest.mark.asyncio
async def test_class_arguments_and_texts():
    client = loopback_client()
    with pytest.raises(TypeError, match="object_id"):
        client.read_range(PEER_TEXT, 5, LOG_BUFFER)
    with pytest.raises(TypeError, match="property_id"):
        client.read_range(PEER_TEXT, TREND_LOG, 131)
    # A count beyond the request's width is ignored without a range.
    with pytest.raises(RuntimeError, match=NOT_STARTED):
        await client.read_range(PEER_TEXT, TREND_LOG, LOG_BUFFER, count=40000)
    with pytest.raises(ValueError):
        await client.read_range("not an address", TREND_LOG, LOG_BUFFER)
    assert BACnetClient.read_range.__text_signature__ == (
        "($self, address, object_id, property_id, array_index=None, range_type=None, reference_index=None, "
        "reference_seq=None, count=None)")
    assert BACnetClient.read_range.__doc__.startswith("Read a range of items from a list or log object.\n\n")
