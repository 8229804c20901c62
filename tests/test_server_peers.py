"""Clients of two independent stacks, bacpypes3 and bac-py, against our
Python BACnetServer: read and write, ReadPropertyMultiple ALL, a COV
subscription notified of a local Present_Value change and listed by the
Device, ReadRange of a Trend Log, stream AtomicWriteFile / AtomicReadFile of
a File registered with contents, CreateObject and DeleteObject, the
refusals of a write to a property the object lacks, of a type the device
does not create and of a list element that is not there, the vendor and
the timeout the Device states, GetEventInformation without a Notification
Class object, and DeviceCommunicationControl with the server's password.
Each peer script
(tests/peers/bacpypes3_server_client.py, tests/peers/bacpy_server_client.py)
runs the steps in order and prints one JSON line per step; each step is
checked by a test of its own."""

import asyncio
import json
import os
import sys

import pytest

from varno_bacnet import BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import BACPY_PYTHON, PEERS, has_bacpy

HOST = "127.0.0.141"
INSTANCE = 6941
PASSWORD = "peer-secret"
P = PropertyIdentifier
VENDOR_ID = 555
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
AI2 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 2)
AV1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
MSV1 = ObjectIdentifier(ObjectType.MULTI_STATE_VALUE, 1)
TL1 = ObjectIdentifier(ObjectType.TREND_LOG, 1)
FILE1 = ObjectIdentifier(ObjectType.FILE, 1)
NOTIFIED_VALUE = 30.5  # what the test sets once the peer has subscribed

# library -> the script, its Python and its own address
PEER_RUNS = {
    "bacpypes3": (os.path.join(PEERS, "bacpypes3_server_client.py"), sys.executable, "127.0.0.142/8:47942"),
    "bac-py": (os.path.join(PEERS, "bacpy_server_client.py"), BACPY_PYTHON, "127.0.0.143/8:47943"),
}
STEPS = ["read", "write", "read_multiple_all", "cov", "read_range", "files", "create_delete", "refusals", "identity",
         "event_information", "dcc"]
RUN_LIMIT_S = 90


def server():
    s = BACnetServer(INSTANCE, "peer-device", HOST, 0, "127.255.255.255", dcc_password=PASSWORD,
                     vendor_id=VENDOR_ID)
    s.add_analog_input(1, "zone temperature", units=62, present_value=21.5)
    s.add_analog_input(2, "supply temperature", units=62, present_value=80.0)
    s.add_analog_value(1, "setpoint")
    s.add_multistate_value(1, "mode", 3)
    s.add_trend_log(1, "zone log")
    s.add_file(1, "stream file")
    s.set_file_data(1, b"hello world")
    return s


async def raise_the_alarm(s):
    """AI 2 above its high limit, reported to Notification Class 0, which the
    device does not have."""
    await s.write_property_local(AI2, P.HIGH_LIMIT, PropertyValue.real(50.0))
    await s.write_property_local(AI2, P.EVENT_ENABLE, PropertyValue.bit_string(5, b"\xe0"))
    await s.write_property_local(AI2, P.LIMIT_ENABLE, PropertyValue.bit_string(6, b"\x40"))
    assert await s.read_property(AI2, P.EVENT_STATE) == PropertyValue.enumerated(3)  # high-limit


async def run_peer(library):
    """The steps the peer reported (name -> its JSON object), what the
    server holds afterwards, and the tail of the peer's stderr."""
    script, python, own = PEER_RUNS[library]
    s = server()
    await s.start()
    steps, after = {}, {}
    try:
        address = await s.local_address()
        # Polled every second; the Python server gives a Trend Log no
        # monitored property, so the log stays empty whatever the interval.
        await s.write_property_local(TL1, P.LOG_INTERVAL, PropertyValue.unsigned(1))
        await s.write_property_local(MSV1, P.ALARM_VALUES, PropertyValue.list([PropertyValue.unsigned(2)]))
        await raise_the_alarm(s)
        process = await asyncio.create_subprocess_exec(
            python, script, own, address, str(INSTANCE), PASSWORD,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        try:
            async with asyncio.timeout(RUN_LIMIT_S):
                while line := await process.stdout.readline():
                    report = json.loads(line)
                    if report["step"] == "subscribed":
                        await s.set_present_value_local(AI1, PropertyValue.real(NOTIFIED_VALUE))
                        process.stdin.write(b"go\n")
                        await process.stdin.drain()
                    else:
                        steps[report["step"]] = report
                await process.wait()
        except TimeoutError:
            process.kill()
            await process.wait()
        err = (await process.stderr.read()).decode()[-2000:]
        after["av1"] = await s.read_property(AV1, P.PRESENT_VALUE)
        after["file_size"] = await s.read_property(FILE1, P.FILE_SIZE)
        after["comm_state"] = await s.comm_state()
        after["alarm_values"] = await s.read_property(MSV1, P.ALARM_VALUES)
    finally:
        await s.stop()
    return steps, after, err


@pytest.fixture(scope="module", params=list(PEER_RUNS))
def run(request):
    library = request.param
    if library == "bac-py" and not has_bacpy():
        pytest.skip("no .venv-bacpy (bac-py needs Python 3.13; `make bacpy-venv` makes it)")
    return (library, *asyncio.run(run_peer(library)))


def step(run, name):
    library, steps, _, err = run
    report = steps.get(name)
    assert report is not None, f"{library}: step {name} never reported; stderr: {err}"
    assert report["ok"], f"{library}: step {name} failed: {report['error']}"
    return report


def test_read(run):
    report = step(run, "read")
    assert (report["present_value"], report["device_name"]) == (21.5, "peer-device"), f"step read: {report}"


def test_write(run):
    report = step(run, "write")
    assert report["present_value"] == 42.5, f"step write: {report}"
    assert run[2]["av1"] == PropertyValue.real(42.5), "step write: the server does not hold the written value"


def test_read_multiple_all(run):
    report = step(run, "read_multiple_all")
    names = {name.lower().replace("_", "-") for name in report["properties"]}
    required = {"object-identifier", "object-name", "object-type", "present-value", "status-flags",
                "event-state", "out-of-service", "units"}
    assert required <= names, f"step read_multiple_all: missing {sorted(required - names)}"
    assert not report.get("errors"), f"step read_multiple_all: {report['errors']}"


def test_cov_notified_of_the_local_change(run):
    report = step(run, "cov")
    # The subscription's first notification, then the local change.
    assert report["notified"][0] == 21.5, f"step cov: {report}"
    assert report["notified"][-1] == NOTIFIED_VALUE, f"step cov: {report}"
    # While it ran the Device listed it: on AI 1's Present_Value, for the
    # 60 s it asked (59 once a second has gone by).
    if run[0] == "bacpypes3":
        (active,) = report["active"]
        assert (active["process"], active["confirmed"]) == (7, False), f"step cov: {report}"
        assert active["property"] == "present-value", f"step cov: {report}"
        assert active["object"] == "analog-input,1" and active["time_remaining"] in (59, 60), f"step cov: {report}"
    else:
        # bac-py's octets: process 9 at its own MAC (127.0.0.143:47943) on the
        # local network, on AI 1's Present_Value, confirmed.
        listed = ("0e0e1e2100 65067f00008fbb47 1f0f 1909 0f 1e0c0000000119551f 2901 39".replace(" ", ""))
        assert report["active"] in (listed + "3c", listed + "3b"), f"step cov: {report}"


def test_read_range_of_the_trend_log(run):
    report = step(run, "read_range")
    # Nothing sets a Trend Log's monitored property, so no record is ever
    # taken: the answer is a well-formed empty range.
    assert (report["record_count"], report["item_count"]) == (0, 0), f"step read_range: {report}"


def test_atomic_write_then_read_file(run):
    report = step(run, "files")
    assert report == {"step": "files", "ok": True, "written_at": 6, "end_of_file": True,
                      "data": "hello peers"}, f"step files: {report}"
    assert run[2]["file_size"] == PropertyValue.unsigned(11), "step files: File_Size after the write"


def test_create_and_delete_object(run):
    report = step(run, "create_delete")
    library = run[0]
    # bacpypes3 names the identifier, bac-py only the type.
    instance = 77 if library == "bacpypes3" else 1
    assert report["name"] == f"ObjectType::BINARY_VALUE-{instance}", f"step create_delete: {report}"
    assert "unknown-object" in report["after_delete"].lower().replace("_", "-"), f"step create_delete: {report}"


def test_refusals_name_what_is_refused(run):
    report = step(run, "refusals")
    library = run[0]
    expected = {"write_absent_property": "unknown-property",
                "create_analog_value": "dynamic-creation-not-supported",
                "remove_absent_element": "list-element-not-found"}
    if library == "bacpypes3":
        del expected["remove_absent_element"]  # bacpypes3 cannot decode the list services' errors
    for name, code in expected.items():
        text = report[name].lower().replace("_", "-")
        if library == "bac-py" and name != "write_absent_property":
            # bac-py reads the error form of CreateObject and the list
            # services as a plain Error PDU, so it sees no code there.
            assert text != "accepted", f"step refusals: {name}: {report[name]}"
        else:
            assert code in text, f"step refusals: {name}: {report[name]}"
    # The refused removal took nothing away.
    assert run[2]["alarm_values"] == PropertyValue.list([PropertyValue.unsigned(2)])


def test_the_device_states_the_vendor_and_the_timeout_of_the_server(run):
    report = step(run, "identity")
    assert (report["vendor"], report["apdu_timeout"]) == (VENDOR_ID, 3000), f"step identity: {report}"


def test_event_information_without_a_notification_class(run):
    report = step(run, "event_information")
    # AI 2 in high-limit, at the lowest priorities: its class is missing.
    if run[0] == "bacpypes3":
        (summary,) = report["summaries"]
        assert summary == ["analog-input,2", 3, [255, 255, 255]], f"step event_information: {report}"
        assert report["more"] is False, f"step event_information: {report}"
    else:
        ack = report["ack"]
        assert ack.startswith("0e0c0000000219 03".replace(" ", "")), f"step event_information: {report}"
        assert ack.endswith("6e21ff21ff21ff6f0f1900"), f"step event_information: {report}"


def test_device_communication_control(run):
    report = step(run, "dcc")
    assert "password-failure" in report["wrong_password"].lower().replace("_", "-"), f"step dcc: {report}"
    assert run[2]["comm_state"] == 0, "step dcc: communication not enabled again"


def test_every_step_reported(run):
    library, steps, _, err = run
    assert list(steps) == STEPS, f"{library}: steps reported {list(steps)}; stderr: {err}"
