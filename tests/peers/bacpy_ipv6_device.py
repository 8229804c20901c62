"""A bac-py device on BACnet/IPv6, run with the Python of .venv-bacpy in a
network namespace of its own by the IPv6 tests.

    python bacpy_ipv6_device.py ADDRESS PORT INSTANCE

It binds [ADDRESS]:PORT, is a member of ff05::bac0 (where our port sends
its broadcasts), holds ANALOG_VALUE 1 "av-1" (commandable, present value
72.5, COV increment 0.5), prints "ready" once it listens and runs until
stdin closes or 60 seconds have passed.
"""

import asyncio
import logging
import sys
import threading

from bac_py import BACnetApplication, DefaultServerHandlers, DeviceConfig, DeviceObject
from bac_py.objects.analog import AnalogValueObject
from bac_py.types.enums import EngineeringUnits, Segmentation


async def main(host, port, instance):
    name = f"bacpy-{instance}"
    config = DeviceConfig(instance_number=instance, name=name, vendor_id=999, interface=host, port=port,
                          ipv6=True, multicast_address="ff05::bac0", max_apdu_length=1476)
    async with BACnetApplication(config) as app:
        device = DeviceObject(instance, object_name=name, vendor_identifier=999, max_apdu_length_accepted=1476,
                              segmentation_supported=Segmentation.BOTH)
        app.object_db.add(device)
        app.object_db.add(AnalogValueObject(1, commandable=True, object_name="av-1", present_value=72.5,
                                            relinquish_default=0.0, cov_increment=0.5,
                                            units=EngineeringUnits.NO_UNITS))
        DefaultServerHandlers(app, app.object_db, device).register()
        print("ready", flush=True)
        loop = asyncio.get_running_loop()
        closed = asyncio.Event()

        def read():
            sys.stdin.read()
            loop.call_soon_threadsafe(closed.set)

        threading.Thread(target=read, daemon=True).start()
        try:
            await asyncio.wait_for(closed.wait(), 60)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR)
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
