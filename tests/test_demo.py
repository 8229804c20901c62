"""`make demo` end to end: examples/demo.py hosts the air handler, our
client and a bacpypes3 client use it, and the run ends by itself with each
step reported."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("bacpypes3", reason="the demo's second client is a bacpypes3 application")

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples", "demo.py")

PORT = 47860

# One line for each step, in the order the demo takes them.
STEPS = [
    f"server: hosting device 4321 'Demo Air Handler' at 127.0.0.2:{PORT}",
    "server: ObjectIdentifier(ANALOG_INPUT, 1) reports OUT_OF_RANGE outside 5.0..30.0 to notification class 1",
    f"client: discovered device 4321 at 127.0.0.2:{PORT} (Who-Is, I-Am)",
    "client: read device name 'Demo Air Handler'; object list holds 8 objects",
    "client: subscribed to COV of ObjectIdentifier(ANALOG_OUTPUT, 1)",
    "client: initial COV notification, present value 0.00",
    "client: wrote 65.0 to ObjectIdentifier(ANALOG_OUTPUT, 1) at priority 8; read back 65.00",
    "client: COV notification from device 4321: ObjectIdentifier(ANALOG_OUTPUT, 1) present value 65.00",
    "client: done",
    "bacpypes3: discovered device 4321 at 127.0.0.2",
    "bacpypes3: read device name 'Demo Air Handler'; analog-input,1 present value 14.00",
    "bacpypes3: wrote active to binary-value,1 at priority 8; read back active",
    "bacpypes3: subscribed to COV of analog-input,1; initial present value 14.00",
    "server: pushed ObjectIdentifier(ANALOG_INPUT, 1) to 34.50, over its high limit of 30.00; "
    "event state EventState.HIGH_LIMIT",
    "bacpypes3: COV notification: analog-input,1 present value 34.50",
    "bacpypes3: EventNotification from device,4321: analog-input,1 out-of-range normal -> high-limit, "
    "exceeding value 34.5, class 1",
    "bacpypes3: done",
    "server: stopped",
    "demo complete",
]


def test_the_demo_runs_every_step():
    try:
        # Ports of the demo's own, away from the standard one the other tests use.
        run = subprocess.run([sys.executable, DEMO, str(PORT)], capture_output=True, text=True, timeout=50)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the demo did not end within 50 s; output so far:\n{expired.stdout}")
    assert run.returncode == 0, run.stdout + run.stderr[-2000:]
    lines = run.stdout.splitlines()
    position = 0
    for step in STEPS:
        found = next((i for i in range(position, len(lines)) if lines[i].startswith(step)), None)
        assert found is not None, f"missing or out of order: {step!r}\n{run.stdout}"
        position = found + 1
    # Every object of the air handler is listed by our client.
    for name in ["Supply Air Temperature", "Outside Air Temperature", "Outside Air Damper", "Supply Fan Command",
                 "Occupancy Schedule", "Supply Air Trend", "Air Handler Alarms"]:
        assert any(line.startswith("client:   ") and name in line for line in lines), name
