"""What the bacpypes3 peer scripts share: their arguments and main, the
application on its address, the bounded steps, and values as JSON carries
them.

The scripts run as `python script.py` from this folder, so this module is
imported from beside them.
"""

import argparse
import asyncio
import json

from bacpypes3.local.device import DeviceObject
from bacpypes3.primitivedata import Boolean


def plain(value):
    """A value as JSON can carry it: numbers, texts, lists, else its text."""
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, Boolean):
        return bool(value)
    for kind in (int, float, str):
        if isinstance(value, kind):
            return kind(value)
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return str(value)


def identifier(value):
    """An object identifier as [type, instance]."""
    return [int(value[0]), int(value[1])]


async def step(result, name, timeout, body):
    """result[name] is what `body` gave within `timeout` seconds, or the
    failure as {"error": text}."""
    try:
        result[name] = await asyncio.wait_for(body(), timeout)
    except Exception as err:  # any failure, refusals included, is reported, not raised
        result[name] = {"error": f"{type(err).__name__}: {err}"}


def client_device(instance):
    """The local device of a client script: segmented both ways."""
    return DeviceObject(
        objectIdentifier=("device", instance),
        objectName=f"bacpypes3 client {instance}",
        vendorIdentifier=999,
        maxApduLengthAccepted=1476,
        segmentationSupported="segmented-both",
        maxSegmentsAccepted=64,
    )


async def started(app, timeout):
    """`app` once its transport is open, within `timeout` seconds."""
    await asyncio.wait_for(asyncio.gather(*app.normal.server._transport_tasks), timeout)
    return app


def parser(doc, role="client"):
    """The arguments every script takes first: --address and --server."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--address", required=True, help=f"address/mask:port of this {role}")
    parser.add_argument("--server", required=True, help="address:port of the device")
    return parser


def main(parser, run, client_instance, timeout_help="seconds for each exchange"):
    """Adds the arguments every script takes last, --client-instance and
    --timeout, runs `run` with them and prints its result as one JSON
    document on stdout."""
    parser.add_argument("--client-instance", type=int, default=client_instance)
    parser.add_argument("--timeout", type=float, default=10.0, help=timeout_help)
    args = parser.parse_args()
    print(json.dumps(asyncio.run(run(args))), flush=True)
    return 0
