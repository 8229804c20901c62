"""A bac-py device for the loopback tests and the benchmark, run with the
Python of .venv-bacpy (bac-py needs Python 3.13).

    python bacpy_device.py ADDRESS/PREFIX:PORT INSTANCE [LIFETIME_S] [--analog-values N]

It binds ADDRESS:PORT, takes the broadcast address from PREFIX and holds:

- ANALOG_VALUE 1 "av-1": commandable (priority array, relinquish default
  0.0), COV increment 0.5, present value 72.5 until someone commands it;
- ANALOG_INPUT 1 "ai-1" (21.5 degrees Celsius) and BINARY_INPUT 1 "bi-1"
  (active);
- BINARY_VALUE 1 "bv-1": commandable, inactive;
- FILLER analog-inputs 100 up, so that the device's object-list is longer
  than one 1476-octet APDU holds and reading it whole needs a segmented
  answer;
- with --analog-values N, analog-values 2 to N too, each at 72.5 (the
  server benchmark reads them in turn).

ReadProperty, WriteProperty, ReadPropertyMultiple and the COV services are
bac-py's own server handlers. It prints "ready" once it listens, and runs
until stdin closes, it is killed, or LIFETIME_S (default 300) have passed.
"""

import argparse
import asyncio
import ipaddress
import logging

from bac_py.objects.analog import AnalogInputObject, AnalogValueObject
from bac_py.objects.binary import BinaryInputObject, BinaryValueObject
from bac_py.types.enums import BinaryPV, EngineeringUnits

from bacpy_common import serve_device

# An object identifier takes 5 octets of the object-list: 400 of them are
# 2000 octets, past one 1476-octet APDU.
FILLER = 400


def parse(address):
    """ADDRESS/PREFIX:PORT as (address, broadcast address, port)."""
    network, _, port = address.rpartition(":")
    interface = ipaddress.ip_interface(network)
    return str(interface.ip), str(interface.network.broadcast_address), int(port)


def objects(analog_values):
    yield AnalogValueObject(1, commandable=True, object_name="av-1", present_value=72.5,
                            relinquish_default=0.0, cov_increment=0.5, units=EngineeringUnits.NO_UNITS)
    yield AnalogInputObject(1, object_name="ai-1", present_value=21.5,
                            units=EngineeringUnits.DEGREES_CELSIUS)
    yield BinaryInputObject(1, object_name="bi-1", present_value=BinaryPV.ACTIVE)
    yield BinaryValueObject(1, commandable=True, object_name="bv-1", present_value=BinaryPV.INACTIVE,
                            relinquish_default=BinaryPV.INACTIVE)
    for instance in range(2, analog_values + 1):
        yield AnalogValueObject(instance, object_name=f"av-{instance}", present_value=72.5,
                                units=EngineeringUnits.NO_UNITS)
    for n in range(FILLER):
        yield AnalogInputObject(100 + n, object_name=f"filler-{n}", present_value=float(n),
                                units=EngineeringUnits.NO_UNITS)


async def main(address, instance, lifetime, analog_values):
    host, broadcast, port = parse(address)
    await serve_device(instance, objects(analog_values), lifetime, interface=host, port=port, broadcast_address=broadcast)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("address", help="ADDRESS/PREFIX:PORT, e.g. 127.0.0.81/8:47808")
    parser.add_argument("instance", type=int)
    parser.add_argument("lifetime", type=float, nargs="?", default=300.0)
    parser.add_argument("--analog-values", type=int, default=1)
    args = parser.parse_args()
    # Nobody reads our stderr while the test runs: only what is grave.
    logging.basicConfig(level=logging.ERROR)
    try:
        asyncio.run(main(args.address, args.instance, args.lifetime, args.analog_values))
    except KeyboardInterrupt:
        pass
