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

from bac_py.objects.analog import AnalogValueObject
from bac_py.types.enums import EngineeringUnits

from bacpy_common import serve_device


async def main(host, port, instance):
    setpoint = AnalogValueObject(1, commandable=True, object_name="av-1", present_value=72.5, relinquish_default=0.0,
                                 cov_increment=0.5, units=EngineeringUnits.NO_UNITS)
    await serve_device(instance, [setpoint], 60, interface=host, port=port, ipv6=True, multicast_address="ff05::bac0")


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR)
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
