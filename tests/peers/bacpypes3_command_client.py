"""A bacpypes3 client that runs one command per line of stdin against one
device and prints one line per command.

    python bacpypes3_command_client.py OWN_ADDRESS/PREFIX:PORT DEVICE_ADDRESS

Commands:
    read      ReadProperty of analog-input:1 present-value; prints
              "value V" or "error TEXT"
    toggle N  N WriteProperty requests of audit-log:1 property 133
              (enable), FALSE, TRUE, FALSE, ... in turn; prints "acked K"
              and the text of the first failure, if any

It prints "ready" once it listens and exits when stdin closes.
"""

import asyncio
import sys

from bacpypes3.apdu import ErrorRejectAbortNack
from bacpypes3.pdu import Address, IPv4Address

from bacpypes3_device import patch_bacpypes3

WAIT = 5


async def main(own, device):
    from bacpypes3.ipv4.app import NormalApplication
    from bacpypes3.local.device import DeviceObject

    patch_bacpypes3()
    app = NormalApplication(
        DeviceObject(objectIdentifier=("device", 4194300), objectName="command-client", vendorIdentifier=999),
        IPv4Address(own),
    )
    address = Address(device)
    loop = asyncio.get_running_loop()
    print("ready", flush=True)
    try:
        while line := await loop.run_in_executor(None, sys.stdin.readline):
            command = line.split()
            if command == ["read"]:
                try:
                    value = await asyncio.wait_for(
                        app.read_property(address, "analog-input:1", "present-value"), WAIT)
                    print("value", float(value), flush=True)
                except (Exception, ErrorRejectAbortNack) as error:  # the test shows the text
                    print("error", type(error).__name__, error, flush=True)
            elif command[:1] == ["toggle"]:
                acked, failure = 0, ""
                for i in range(int(command[1])):
                    try:
                        answer = await asyncio.wait_for(
                            app.write_property(address, "audit-log:1", "enable", i % 2 == 1), WAIT)
                        if answer is not None:
                            raise RuntimeError(repr(answer))
                        acked += 1
                    except (Exception, ErrorRejectAbortNack) as error:
                        failure = failure or f"write {i}: {type(error).__name__}: {error}"
                print("acked", acked, failure, flush=True)
    finally:
        app.close()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:3]))
