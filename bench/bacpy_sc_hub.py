"""bac-py's BACnet/SC hub function alone, for bench/sc_hub_bench.py; run
with the Python of .venv-bacpy.

    python bacpy_sc_hub.py PORT HUB_CERT HUB_KEY CA

Listens on 127.0.0.1:PORT (TLS 1.3, client certificates from CA), prints
"ready" once it listens and stops when stdin closes or after 600 seconds.
"""

import asyncio
import logging
import os
import sys

from bac_py.transport.sc.hub_function import SCHubConfig, SCHubFunction
from bac_py.transport.sc.tls import SCTLSConfig
from bac_py.transport.sc.vmac import SCVMAC, DeviceUUID

LIFETIME_S = 600


async def main(port, cert, key, ca):
    config = SCHubConfig(bind_address="127.0.0.1", bind_port=int(port),
                         tls_config=SCTLSConfig(private_key_path=key, certificate_path=cert,
                                                ca_certificates_path=ca))
    hub = SCHubFunction(SCVMAC(bytes([0x02, 0, 0, 0, 0, 0x01])), DeviceUUID(bytes(16)), config)
    await hub.start()
    print("ready", flush=True)
    loop = asyncio.get_running_loop()
    closed = asyncio.Event()
    stdin = sys.stdin.fileno()
    loop.add_reader(stdin, lambda: os.read(stdin, 4096) or closed.set())
    try:
        await asyncio.wait_for(closed.wait(), LIFETIME_S)
    except asyncio.TimeoutError:
        pass
    finally:
        loop.remove_reader(stdin)
        await hub.stop()


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR)
    asyncio.run(main(*sys.argv[1:]))
