"""COV subscriptions and the notification iterator: request octets against a
scripted peer, notifications from a bacpypes3 device."""

import asyncio

import pytest

import varno_bacnet as v
from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import UdpPeer, answer_frame, loopback_client, running_peer

NOT_STARTED = "client not started \u2014 use 'async with'"
AV1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
BV1 = ObjectIdentifier(ObjectType.BINARY_VALUE, 1)
PV = PropertyIdentifier.PRESENT_VALUE
SCRIPTED = ("127.0.0.23", 47833)
SCRIPTED_TEXT = "127.0.0.23:47833"
PEER_TEXT = "127.0.0.2:47808"


METHOD_TEXTS = {
    "subscribe_cov": (
        "($self, address, subscriber_process_identifier, monitored_object_identifier, confirmed, lifetime=None)",
        "Subscribe to COV notifications for an object."),
    "unsubscribe_cov": (
        "($self, address, subscriber_process_identifier, monitored_object_identifier)",
        "Unsubscribe from COV notifications for an object."),
    "subscribe_cov_property_multiple": (
        "($self, address, subscriber_process_identifier, specs, issue_confirmed_notifications, "
        "max_notification_delay=None, lifetime=None)",
        "Subscribe to COV notifications for multiple properties on multiple objects.\n\n"
        "`specs` is a list of `(ObjectIdentifier, [(PropertyIdentifier, array_index, cov_increment, timestamped), "
        "...])`.\n"
        "`cov_increment` is an optional float; `timestamped` is a bool.\n"
        "`issue_confirmed_notifications` is required, including for cancellations.\n"
        "For subscriptions and re-subscriptions, `lifetime` and `max_notification_delay` are both required.\n"
        "A whole-context cancellation uses an empty `specs` list and omits both timing fields."),
    "cov_notifications": (
        "($self)",
        "Get an async iterator yielding incoming COV notifications.\n\n"
        "Each iterator is a reader of its own: it yields every notification\n"
        "that arrives after it was made and holds up to the client's\n"
        "`cov_channel_capacity` of them (10000 by default) until it takes them.\n"
        "While it is full it loses the unconfirmed notifications that come, and\n"
        "confirmed ones are not acknowledged, so that their devices send them\n"
        "again; a warning on the `varno_bacnet.client` logger names the reader\n"
        "(numbered from 1 in the order they were made, as its repr shows) when\n"
        "it becomes full, and how many it lost once it has room again."),
}


@pytest.mark.parametrize("name", sorted(METHOD_TEXTS))
def test_method_texts(name):
    method = getattr(BACnetClient, name)
    assert (method.__text_signature__, method.__doc__) == METHOD_TEXTS[name]


REF = (PV, None, 0.5, False)
BOTH = "lifetime and max_notification_delay must be both present or both absent"
NON_ZERO = "lifetime must be non-zero"
DELAY = "max_notification_delay must be <= 3600 and less than lifetime"


@pytest.mark.parametrize(
    "name, args, kwargs, error, text",
    [
        ("subscribe_cov", (PEER_TEXT, 1, AV1, 1), {}, TypeError, "confirmed"),
        ("subscribe_cov", (PEER_TEXT, 1, AV1), {}, TypeError, "confirmed"),
        ("subscribe_cov", (PEER_TEXT, 1, 5, True), {}, TypeError, "monitored_object_identifier"),
        ("subscribe_cov", (PEER_TEXT, 2**32, AV1, True), {}, OverflowError, "subscriber_process_identifier"),
        ("subscribe_cov", (PEER_TEXT, 1, AV1, True, -1), {}, OverflowError, "lifetime"),
        ("unsubscribe_cov", (PEER_TEXT, 1, AV1, True), {}, TypeError, None),
        ("subscribe_cov_property_multiple", ("x", 1, "specs", True), {}, TypeError, "specs"),
        ("subscribe_cov_property_multiple", ("x", 1, [(AV1, [(PV, None, 0.5)])], True), {}, TypeError, "specs"),
        ("subscribe_cov_property_multiple", ("x", 1, [(AV1, [(PV, None, 0.5, 1)])], True), {}, TypeError,
         "specs"),
        ("subscribe_cov_property_multiple", ("x", 1, [(AV1, [(85, None, 0.5, True)])], True), {}, TypeError,
         "specs"),
        ("subscribe_cov_property_multiple", ("x", 1, [(AV1, [(PV, None, "0.5", True)])], True), {}, TypeError,
         "specs"),
        ("subscribe_cov_property_multiple", ("x", 1, [(AV1, [(PV, -1, None, True)])], True), {}, OverflowError,
         "specs"),
        ("subscribe_cov_property_multiple", ("x", 1, [(AV1, [(PV, None, 1e39, True)])], True), {},
         OverflowError, "specs"),
        ("subscribe_cov_property_multiple", ("x", 1, [], 0), {}, TypeError, "issue_confirmed_notifications"),
        # The timing checks come before the address is looked at.
        ("subscribe_cov_property_multiple", ("x", 1, [], True), {"lifetime": 60}, ValueError, BOTH),
        ("subscribe_cov_property_multiple", ("x", 1, [], True), {"max_notification_delay": 1}, ValueError, BOTH),
        ("subscribe_cov_property_multiple", ("x", 1, [], True, 0, 0), {}, ValueError, NON_ZERO),
        ("subscribe_cov_property_multiple", ("x", 1, [], True, 3601, 7200), {}, ValueError, DELAY),
        ("subscribe_cov_property_multiple", ("x", 1, [], True, 60, 60), {}, ValueError, DELAY),
        ("cov_notifications", (1,), {}, TypeError, None),
    ],
)
@pytest.mark.asyncio
async def test_argument_errors_at_the_call(name, args, kwargs, error, text):
    with pytest.raises(error) as caught:
        getattr(loopback_client(), name)(*args, **kwargs)
    if error is ValueError:
        assert str(caught.value) == text
    elif text:
        assert text in str(caught.value)


@pytest.mark.asyncio
async def test_unstarted_client_when_awaited():
    client = loopback_client()
    calls = [
        client.subscribe_cov(PEER_TEXT, 1, AV1, True),
        client.unsubscribe_cov(PEER_TEXT, 1, AV1),
        # Timing fields that pass the checks.
        client.subscribe_cov_property_multiple(PEER_TEXT, 1, [], False, 3600, 3601),
        client.subscribe_cov_property_multiple(PEER_TEXT, 1, [], False, 0, 1),
        client.subscribe_cov_property_multiple(PEER_TEXT, 1, [], False),
        client.cov_notifications(),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as caught:
            await call
        assert str(caught.value) == NOT_STARTED
    with pytest.raises(ValueError):
        await client.subscribe_cov("not an address", 1, AV1, True)


# ---- request octets ----


class ScriptedPeer(UdpPeer):
    """Records the service choice and data of every confirmed request and
    answers each with a SimpleACK."""

    def __init__(self, address):
        self.requests = []
        super().__init__(address)

    def received(self, data, source):
        apdu = data[6:]
        self.requests.append((apdu[3], apdu[4:].hex()))
        self.sock.sendto(answer_frame(bytes([0x20, apdu[2], apdu[3]])), source)


@pytest.fixture
def scripted():
    with ScriptedPeer(SCRIPTED) as peer:
        yield peer


def hexes(text):
    return text.replace(" ", "")


@pytest.mark.asyncio
async def test_subscription_requests(scripted):
    async with loopback_client() as client:
        assert await client.subscribe_cov(SCRIPTED_TEXT, 7, AV1, False) is None
        await client.subscribe_cov(SCRIPTED_TEXT, 7, AV1, True, 0)
        await client.subscribe_cov(SCRIPTED_TEXT, 7, AV1, True, lifetime=300)
        assert await client.unsubscribe_cov(SCRIPTED_TEXT, 7, AV1) is None
        assert await client.subscribe_cov_property_multiple(
            SCRIPTED_TEXT, 9, [(AV1, [(PV, None, 0.5, True), (PropertyIdentifier.STATUS_FLAGS, 2, None, False)]),
                               (BV1, [(PV, None, None, False)])],
            True, 10, 600) is None
        # A whole-context cancellation.
        await client.subscribe_cov_property_multiple(SCRIPTED_TEXT, 9, [], False)
    assert scripted.requests == [
        (5, hexes("0907 1c00800001 2900")),                   # issue-confirmed FALSE, no lifetime
        (5, hexes("0907 1c00800001 2901 3900")),              # lifetime 0 goes out
        (5, hexes("0907 1c00800001 2901 3a012c")),
        (5, hexes("0907 1c00800001")),                        # the cancellation form
        (30, hexes("0909 1901 2a0258 390a 4e"
                   "0c00800001 1e 0e0955 0f 1c3f000000 2901 0e096f 1902 0f 2900 1f"
                   "0c01400001 1e 0e0955 0f 2900 1f 4f")),
        (30, hexes("0909 1900 4e4f")),
    ]


@pytest.mark.parametrize(
    "specs, message",
    [
        ([(AV1, [])], "encoding error: SubscribeCOVPropertyMultiple COV-reference list must not be empty"),
        ([(AV1, [(PV, None, None, False)]), (BV1, [(PropertyIdentifier.ALL, None, None, False)])],
         "encoding error: SubscribeCOVPropertyMultiple monitored property cannot be ALL, OPTIONAL, or REQUIRED"),
        ([(AV1, [(PV, i, None, False) for i in range(10001)])],
         "encoding error: SubscribeCOVPropertyMultiple exceeds 10000 COV references"),
    ],
)
@pytest.mark.asyncio
async def test_refused_by_the_encoder_and_not_sent(scripted, specs, message):
    async with loopback_client() as client:
        with pytest.raises(v.BacnetError) as caught:
            await client.subscribe_cov_property_multiple(SCRIPTED_TEXT, 1, specs, True, 10, 60)
        assert str(caught.value) == message
        await asyncio.sleep(0.1)
    assert scripted.requests == []


# ---- a bacpypes3 device ----


@pytest.fixture(scope="module")
def peer():
    with running_peer("127.0.0.2/8:47808", 1234, 260, "--objects") as process:
        yield process


async def next_of(iterator, timeout=10):
    return await asyncio.wait_for(iterator.__anext__(), timeout)


async def write(client, value):
    await client.write_property(PEER_TEXT, AV1, PV, PropertyValue.real(value), 8)


@pytest.mark.asyncio
async def test_notifications_after_a_write(peer):
    async with loopback_client() as client:
        first = await client.cov_notifications()
        second = await client.cov_notifications()
        await client.subscribe_cov(PEER_TEXT, 11, AV1, False, 60)
        await write(client, 42.0)
        for iterator in (first, second):
            initial, changed = await next_of(iterator), await next_of(iterator)
            for n in (initial, changed):
                assert (n.subscriber_process_identifier, n.delivery) == (11, "unconfirmed")
                assert n.initiating_device_identifier == ObjectIdentifier(ObjectType.DEVICE, 1234)
                assert n.monitored_object_identifier == AV1
                assert 0 < n.time_remaining <= 60
                assert n.source_mac == bytes([127, 0, 0, 2, 0xBA, 0xC0])
            values = {entry["property_id"]: entry["value"] for entry in changed.values}
            assert values[PV] == PropertyValue.real(42.0)
            assert PropertyIdentifier.STATUS_FLAGS in values

        # A reader made now sees only what comes next.
        await client.unsubscribe_cov(PEER_TEXT, 11, AV1)
        late = await client.cov_notifications()
        await client.subscribe_cov(PEER_TEXT, 12, AV1, True, 60)
        await write(client, 50.0)
        got = [await next_of(late), await next_of(late)]
        assert [(n.subscriber_process_identifier, n.delivery) for n in got] == [(12, "confirmed")] * 2
        # The earlier readers kept everything too.
        assert [(await next_of(first)).subscriber_process_identifier for _ in range(2)] == [12, 12]

        await client.unsubscribe_cov(PEER_TEXT, 12, AV1)
        await write(client, 60.0)
        with pytest.raises(asyncio.TimeoutError):
            await next_of(late, 0.5)


@pytest.mark.asyncio
async def test_a_slow_reader_keeps_what_its_room_holds(peer, capfd):
    async with loopback_client() as client:
        fast = await client.cov_notifications()
        slow = await client.cov_notifications()
        await client.subscribe_cov(PEER_TEXT, 21, AV1, False, 60)
        seen = [await next_of(fast)]
        for step in range(1, 71):
            await write(client, 100.0 + step)
            seen.append(await next_of(fast))
        assert len(seen) == 71
        # The slow reader did not hold the fast one back, and lost nothing.
        kept = [await next_of(slow) for _ in range(71)]
        assert [n.values for n in kept] == [n.values for n in seen]
        assert capfd.readouterr().err == ""
        await client.unsubscribe_cov(PEER_TEXT, 21, AV1)
