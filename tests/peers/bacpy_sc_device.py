"""A bac-py device on BACnet/SC, run with the Python of .venv-bacpy (bac-py
needs Python 3.13, and its SC transport the `websockets` and `cryptography`
packages).

    python bacpy_sc_device.py node HUB_URL CA CERT KEY VMAC_HEX INSTANCE
    python bacpy_sc_device.py hub PORT CA CERT KEY HUB_CERT HUB_KEY VMAC_HEX INSTANCE

"node" dials the hub at HUB_URL; "hub" also runs bac-py's own hub function
on 127.0.0.1:PORT (TLS 1.3, client certificates from CA) and dials it. The
device holds ANALOG_INPUT 1 "ai-1" (21.5), 2 with a description of 1459
characters and 3 with one of 4000. It prints "ready" once it runs
and stops when stdin closes or after 60 seconds.
"""

import asyncio
import logging
import os
import sys

from bac_py.objects.analog import AnalogInputObject
from bac_py.transport.sc import SCTransportConfig
from bac_py.transport.sc.hub_function import SCHubConfig
from bac_py.transport.sc.tls import SCTLSConfig
from bac_py.transport.sc.vmac import SCVMAC
from bac_py.types.enums import EngineeringUnits

from bacpy_common import serve_device


def objects():
    yield AnalogInputObject(1, object_name="ai-1", present_value=21.5, units=EngineeringUnits.DEGREES_CELSIUS)
    # Descriptions whose ReadProperty-ACK is exactly 1476 octets (17 around
    # the text), and one that needs a segmented answer.
    yield AnalogInputObject(2, object_name="ai-2", description="d" * 1459, units=EngineeringUnits.DEGREES_CELSIUS)
    yield AnalogInputObject(3, object_name="ai-3", description="s" * 4000, units=EngineeringUnits.DEGREES_CELSIUS)


async def main(role, args):
    if role == "node":
        url, ca, cert, key, vmac, instance = args
        hub_config = None
    else:
        port, ca, cert, key, hub_cert, hub_key, vmac, instance = args
        url = f"wss://127.0.0.1:{port}"
        hub_config = SCHubConfig(bind_address="127.0.0.1", bind_port=int(port),
                                 tls_config=SCTLSConfig(private_key_path=hub_key, certificate_path=hub_cert,
                                                        ca_certificates_path=ca))
    sc = SCTransportConfig(primary_hub_uri=url, hub_function_config=hub_config,
                           tls_config=SCTLSConfig(private_key_path=key, certificate_path=cert,
                                                  ca_certificates_path=ca),
                           vmac=SCVMAC(bytes.fromhex(vmac)))
    await serve_device(int(instance), objects(), 60, sc_config=sc)


if __name__ == "__main__":
    # Nobody reads our stderr while the test runs: only what is grave, unless BACPY_LOG names a level.
    logging.basicConfig(level=getattr(logging, os.environ.get("BACPY_LOG", "ERROR")))
    asyncio.run(main(sys.argv[1], sys.argv[2:]))
