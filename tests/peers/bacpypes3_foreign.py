"""A bacpypes3 foreign device for the BBMD namespace test: it registers with
the BBMD it is given, sends one Who-Is through it and reports the I-Am
answers that come back the same way.

    python bacpypes3_foreign.py ADDRESS/PREFIX BBMD TTL INSTANCE

It prints "registered" once the BBMD accepted the registration (or
"registration status N" when it did not within 5 s), then "i-am N" for each
device that answered within 3 s, then "done", and exits.
"""

import asyncio
import sys

from bacpypes3.app import Application
from bacpypes3.argparse import SimpleArgumentParser


async def main() -> None:
    address, bbmd, ttl, instance = sys.argv[1:5]
    args = SimpleArgumentParser().parse_args(
        ["--address", address, "--foreign", bbmd, "--ttl", ttl, "--instance", instance, "--name", "fd"]
    )
    app = Application.from_args(args)
    link = next(iter(app.link_layers.values()))
    for _ in range(100):
        if link.bbmdRegistrationStatus == 0:
            break
        await asyncio.sleep(0.05)
    if link.bbmdRegistrationStatus != 0:
        print(f"registration status {link.bbmdRegistrationStatus}", flush=True)
    else:
        print("registered", flush=True)
        for i_am in await app.who_is(timeout=3):
            print(f"i-am {i_am.iAmDeviceIdentifier[1]}", flush=True)
    print("done", flush=True)
    app.close()


if __name__ == "__main__":
    asyncio.run(main())
