"""varno_bacnet demo: both sides of BACnet/IPv4 on loopback, no outside device.

This process hosts a small air handler with our BACnetServer on 127.0.0.2.
Two clients in processes of their own then use it, each on an address of
its own at the same UDP port: our BACnetClient on 127.0.0.1 discovers it
with a Who-Is, reads its objects, commands the damper and follows its
change of value; a bacpypes3 client on 127.0.0.3 discovers it, reads
and commands it, subscribes to the supply air temperature and, once the
server pushes that temperature over its high limit, receives the alarm: an
EventNotification sent to it as the recipient of the Notification Class.
Broadcasts go to 127.255.255.255; nothing leaves this machine, and every
step is bounded in time.
"""

import asyncio
import pathlib
import sys

import varno_bacnet as bacnet
from varno_bacnet import ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

HERE = pathlib.Path(__file__).resolve().parent
DEVICE_INSTANCE = 4321
SERVER_HOST = "127.0.0.2"
CLIENT_HOST = "127.0.0.1"
BACPYPES3_HOST = "127.0.0.3"
# The standard port; `demo.py PORT` picks another.
PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 47808
STEP_TIMEOUT = 20

P = PropertyIdentifier
SUPPLY_AIR = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
ALARMS = ObjectIdentifier(ObjectType.NOTIFICATION_CLASS, 1)


def say(text: str) -> None:
    print(f"server: {text}", flush=True)


def air_handler() -> bacnet.BACnetServer:
    server = bacnet.BACnetServer(DEVICE_INSTANCE, "Demo Air Handler", SERVER_HOST, PORT, "127.255.255.255")
    server.add_analog_input(1, "Supply Air Temperature", units=62, present_value=14.0)
    server.add_analog_input(2, "Outside Air Temperature", units=62, present_value=8.5)
    server.add_analog_output(1, "Outside Air Damper", units=98)
    server.add_binary_value(1, "Supply Fan Command")
    server.add_schedule(1, "Occupancy Schedule")
    server.add_trend_log(1, "Supply Air Trend", buffer_size=100)
    server.add_notification_class(1, "Air Handler Alarms", notification_class=1)
    return server


def recipient(host: str, port: int) -> PropertyValue:
    """A destination of the Recipient_List: every day, all day, by address on
    the local network, unconfirmed, for every transition."""
    mac = bytes(int(octet) for octet in host.split(".")) + port.to_bytes(2, "big")
    return PropertyValue.list([
        PropertyValue.bit_string(1, b"\xfe"),
        PropertyValue.time(0, 0, 0, 0),
        PropertyValue.time(23, 59, 59, 99),
        PropertyValue.list([PropertyValue.unsigned(0), PropertyValue.octet_string(mac)]),
        PropertyValue.unsigned(1),
        PropertyValue.boolean(False),
        PropertyValue.bit_string(5, b"\xe0"),
    ])


async def configure_alarm(server: bacnet.BACnetServer) -> None:
    """Out-of-range reporting on the supply air temperature: 5..30, both
    limits enabled, every transition reported through Notification Class 1,
    whose one recipient is the bacpypes3 client."""
    for prop, value in [
        (P.HIGH_LIMIT, PropertyValue.real(30.0)),
        (P.LOW_LIMIT, PropertyValue.real(5.0)),
        (P.LIMIT_ENABLE, PropertyValue.bit_string(6, b"\xc0")),
        (P.EVENT_ENABLE, PropertyValue.bit_string(5, b"\xe0")),
        (P.NOTIFICATION_CLASS, PropertyValue.unsigned(1)),
    ]:
        await server.write_property_local(SUPPLY_AIR, prop, value)
    await server.write_property_local(ALARMS, P.RECIPIENT_LIST,
                                      PropertyValue.list([recipient(BACPYPES3_HOST, PORT)]))
    say(f"{SUPPLY_AIR!r} reports OUT_OF_RANGE outside 5.0..30.0 to notification class 1, "
        f"recipient {BACPYPES3_HOST}:{PORT}")


async def start_process(*args: str) -> asyncio.subprocess.Process:
    return await asyncio.create_subprocess_exec(sys.executable, *args, stdout=asyncio.subprocess.PIPE)


async def relay_until(process: asyncio.subprocess.Process, marker: str | None = None) -> None:
    """Prints the process's lines until `marker` (or its end), within STEP_TIMEOUT."""
    async def relay() -> None:
        while line := await process.stdout.readline():
            text = line.decode().rstrip()
            print(text, flush=True)
            if marker is not None and text.endswith(marker):
                return

    await asyncio.wait_for(relay(), STEP_TIMEOUT)


async def finish(process: asyncio.subprocess.Process, who: str) -> None:
    try:
        await relay_until(process)
        code = await asyncio.wait_for(process.wait(), 5)
    except asyncio.TimeoutError:
        process.kill()
        await process.wait()
        raise SystemExit(f"demo: {who} did not finish in time")
    if code != 0:
        raise SystemExit(f"demo: {who} failed (exit status {code})")


async def run() -> None:
    server = air_handler()
    await server.start()
    try:
        say(f"hosting device {DEVICE_INSTANCE} 'Demo Air Handler' at {await server.local_address()}")
        await configure_alarm(server)

        print("\n--- our BACnetClient, in a process of its own ---", flush=True)
        ours = await start_process(str(HERE / "demo_client.py"), CLIENT_HOST, str(PORT), str(DEVICE_INSTANCE))
        await finish(ours, "our client")

        print("\n--- a bacpypes3 client, in a process of its own ---", flush=True)
        peer = await start_process(str(HERE / "demo_bacpypes3_client.py"), f"{BACPYPES3_HOST}/8:{PORT}",
                                   str(DEVICE_INSTANCE))
        try:
            await relay_until(peer, "waiting for the alarm")
        except asyncio.TimeoutError:
            peer.kill()
            await peer.wait()
            raise SystemExit("demo: the bacpypes3 client did not subscribe in time")
        await server.set_present_value_local(SUPPLY_AIR, PropertyValue.real(34.5))
        state = await server.read_property(SUPPLY_AIR, P.EVENT_STATE)
        say(f"pushed {SUPPLY_AIR!r} to 34.50, over its high limit of 30.00; event state "
            f"{bacnet.EventState.from_raw(state.value)!r}")
        await finish(peer, "the bacpypes3 client")
    finally:
        await server.stop()
    say("stopped")
    print("\ndemo complete", flush=True)


def main() -> None:
    asyncio.run(run())


if __name__ == "__main__":
    main()
