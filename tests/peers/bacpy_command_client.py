"""A bac-py client that runs one command per line of stdin against one
device and prints one line per command; run with the Python of .venv-bacpy
(bac-py needs Python 3.13).

    python bacpy_command_client.py OWN_ADDRESS/PREFIX:PORT DEVICE_ADDRESS

Commands:
    read      ReadProperty of analog-input,1 present-value; prints
              "value V" or "error TEXT"
    toggle N  N WriteProperty requests of the Audit Log 1 property 133
              (log-enable), FALSE, TRUE, FALSE, ... in turn; prints
              "acked K" and the text of the first failure, if any

It prints "ready" once it listens and exits when stdin closes.
"""

import asyncio
import ipaddress
import logging
import sys

from bac_py import Client, DeviceConfig
from bac_py.services.errors import BACnetBaseError
from bac_py.types.enums import ObjectType, PropertyIdentifier
from bac_py.types.primitives import ObjectIdentifier

WAIT = 5
# bac-py 1.5 has the numbers of the Audit Log (61) and the Audit Reporter
# (62) the wrong way round; the wire carries the number.
AUDIT_LOG = ObjectIdentifier(ObjectType(61), 1)
BOOLEAN = {False: b"\x10", True: b"\x11"}  # application-tagged, sent as they are


async def main(own, device):
    network, _, port = own.rpartition(":")
    interface = ipaddress.ip_interface(network)
    config = DeviceConfig(instance_number=4194299, name="bacpy-command-client", vendor_id=999,
                          interface=str(interface.ip), port=int(port),
                          broadcast_address=str(interface.network.broadcast_address))
    loop = asyncio.get_running_loop()
    async with Client(config) as client:
        print("ready", flush=True)
        while line := await loop.run_in_executor(None, sys.stdin.readline):
            command = line.split()
            if command == ["read"]:
                try:
                    value = await asyncio.wait_for(client.read(device, "analog-input,1", "present-value"), WAIT)
                    print("value", float(value), flush=True)
                except (Exception, BACnetBaseError) as error:  # the test shows the text
                    print("error", type(error).__name__, error, flush=True)
            elif command[:1] == ["toggle"]:
                acked, failure = 0, ""
                for i in range(int(command[1])):
                    try:
                        await asyncio.wait_for(
                            client.write(device, AUDIT_LOG, PropertyIdentifier.LOG_ENABLE, BOOLEAN[i % 2 == 1]), WAIT)
                        acked += 1
                    except (Exception, BACnetBaseError) as error:
                        failure = failure or f"write {i}: {type(error).__name__}: {error}"
                print("acked", acked, failure, flush=True)


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR)
    asyncio.run(main(*sys.argv[1:3]))
