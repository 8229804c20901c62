"""What the bac-py peer scripts share: their arguments and main, the client on
its address, the bounded steps, refusals, and values as JSON carries them.

The scripts run as `python script.py` from this folder with the Python of
.venv-bacpy, so this module is imported from beside them.
"""

import argparse
import asyncio
import json
import logging

from bac_py import Client
from bac_py.services.errors import BACnetBaseError
from bac_py.types.enums import ObjectType
from bac_py.types.primitives import ObjectIdentifier


def plain(value):
    """A value as JSON can carry it: numbers, texts, lists, else its text."""
    if isinstance(value, bool) or value is None:
        return value
    for kind in (int, float, str):
        if isinstance(value, kind):
            return kind(value)
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, ObjectIdentifier):
        return [int(value.object_type), value.instance_number]
    return str(value)


def identifier(value):
    """An object identifier as [type, instance]."""
    return [int(value.object_type), value.instance_number]


def object_identifier(text):
    """The object identifier that TYPE,INSTANCE names."""
    object_type, _, instance = text.partition(",")
    return ObjectIdentifier(ObjectType(int(object_type)), int(instance))


def refused(refusal):
    """A refusal as {"error": its text, "class": n, "code": n}; the numbers
    only of an Error PDU."""
    out = {"error": f"{type(refusal).__name__}: {refusal}"}
    for name, key in (("error_class", "class"), ("error_code", "code")):
        value = getattr(refusal, name, None)
        if value is not None:
            out[key] = int(value)
    return out


async def step(result, name, timeout, body):
    """result[name] is what `body` gave within `timeout` seconds, or the
    failure as {"error": text}."""
    try:
        result[name] = await asyncio.wait_for(body(), timeout)
    except Exception as err:  # any failure is reported, not raised
        result[name] = {"error": f"{type(err).__name__}: {err}"}


async def step_with_refusals(result, name, timeout, body):
    """step(), with a refusal of the device reported as refused() gives it."""
    try:
        result[name] = await asyncio.wait_for(body(), timeout)
    except BACnetBaseError as refusal:
        result[name] = refused(refusal)
    except Exception as err:  # any failure is reported, not raised
        result[name] = {"error": f"{type(err).__name__}: {err}"}


def client(args):
    """bac-py's Client on --address (address:port) as --client-instance."""
    host, _, port = args.address.rpartition(":")
    return Client(instance_number=args.client_instance, interface=host, port=int(port),
                  broadcast_address="127.255.255.255")


def parser(doc, role="client"):
    """The arguments every script takes first: --address and --server."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--address", required=True, help=f"address:port of this {role}")
    parser.add_argument("--server", required=True, help="address:port of the device")
    return parser


def main(parser, run, client_instance, timeout_help="seconds for each exchange"):
    """Adds the arguments every script takes last, --client-instance and
    --timeout, runs `run` with them and prints its result as one JSON
    document on stdout."""
    parser.add_argument("--client-instance", type=int, default=client_instance)
    parser.add_argument("--timeout", type=float, default=10.0, help=timeout_help)
    args = parser.parse_args()
    # Nobody reads our stderr while the test runs: only what is grave.
    logging.basicConfig(level=logging.ERROR)
    print(json.dumps(asyncio.run(run(args))), flush=True)
    return 0
