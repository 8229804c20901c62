"""Our server shares UDP port 47808 with a bacpypes3 device as shipped
(which binds with SO_REUSEPORT alone), each on its own address, whichever
starts first, and both hear the broadcasts; a second server on the binding
another one holds is refused instead of taking its requests, while clients
started at once by several processes, or again and again on one binding
beside sockets that other threads bind and close, are never refused, and a
client entered again on the wildcard keeps its answers from another
application's SO_REUSEPORT socket that joins the binding."""

import contextlib
import socket
import subprocess
import sys
import threading

import pytest

import varno_bacnet as v
from varno_bacnet import BACnetClient, BACnetServer, ObjectIdentifier, ObjectType

from support import running_peer

PEER_INSTANCE = 5401
SERVER_INSTANCE = 5402
PORT = 47808


def our_server(interface):
    return BACnetServer(SERVER_INSTANCE, "shared-port", interface, PORT, "127.255.255.255")


@contextlib.asynccontextmanager
async def started(server):
    await server.start()
    try:
        yield server
    finally:
        await server.stop()


async def identifier_at(client, address, instance):
    """The Object_Identifier that the Device object `instance` at `address` reads back."""
    value = await client.read_property(f"{address}:{PORT}", ObjectIdentifier(ObjectType.DEVICE, instance),
                                       v.PropertyIdentifier.OBJECT_IDENTIFIER)
    return value.value


@pytest.mark.parametrize("interface", ["127.0.0.1", "0.0.0.0"])
@pytest.mark.parametrize("ours_first", [True, False], ids=["ours-first", "bacpypes3-first"])
@pytest.mark.asyncio
async def test_server_and_bacpypes3_share_the_port_in_either_order(interface, ours_first):
    async with contextlib.AsyncExitStack() as stack:
        if ours_first:
            await stack.enter_async_context(started(our_server(interface)))
        # The device says "ready" only once bacpypes3 has bound its sockets.
        stack.enter_context(running_peer(f"127.0.0.2/8:{PORT}", PEER_INSTANCE, 260))
        if not ours_first:
            await stack.enter_async_context(started(our_server(interface)))
        # A client on a third address of the port: its Who-Is reaches both,
        # and it hears both I-Ams.
        client = BACnetClient("127.0.0.3", PORT, "127.255.255.255", apdu_timeout_ms=1500)
        await stack.enter_async_context(client)
        devices = await client.discover(timeout_ms=1000)
        assert sorted(d.object_identifier.instance for d in devices) == [PEER_INSTANCE, SERVER_INSTANCE]
        # Each keeps its unicasts.
        for instance, address in [(PEER_INSTANCE, "127.0.0.2"), (SERVER_INSTANCE, "127.0.0.1")]:
            assert await identifier_at(client, address, instance) == ObjectIdentifier(ObjectType.DEVICE, instance)


@pytest.mark.parametrize("interface", ["127.0.0.1", "0.0.0.0"])
@pytest.mark.asyncio
async def test_a_second_server_on_the_same_binding_is_refused(interface):
    async with started(our_server(interface)) as first:
        second = BACnetServer(SERVER_INSTANCE + 1, "second", interface, PORT, "127.255.255.255")
        with pytest.raises(v.BacnetError, match="^transport error: Address already in use$"):
            await second.start()
        # The first one still answers its requests.
        async with BACnetClient("127.0.0.3", 0, "127.255.255.255", apdu_timeout_ms=1500) as client:
            assert await identifier_at(client, "127.0.0.1", SERVER_INSTANCE) == ObjectIdentifier(
                ObjectType.DEVICE, SERVER_INSTANCE)
        assert await first.local_address() is not None


STARTS = """
import asyncio, sys
import varno_bacnet as v

async def main(interface, starts):
    refusals = []
    for _ in range(starts):
        try:
            async with v.BACnetClient(interface, 0, "127.255.255.255"):
                pass
        except v.BacnetError as error:
            refusals.append(str(error))
    print(refusals)

asyncio.run(main(sys.argv[1], int(sys.argv[2])))
"""


@pytest.mark.parametrize("interface", ["127.0.0.1", "0.0.0.0"])
def test_six_processes_starting_clients_on_port_0_at_once_are_never_refused(interface):
    processes = [subprocess.Popen([sys.executable, "-c", STARTS, interface, "100"], stdout=subprocess.PIPE, text=True)
                 for _ in range(6)]
    outputs = [process.communicate(timeout=120)[0].strip() for process in processes]
    assert [process.returncode for process in processes] == [0] * 6
    assert outputs == ["[]"] * 6


@contextlib.contextmanager
def sockets_bound_and_closed_meanwhile(threads=3):
    """Threads that bind and close UDP sockets on 127.0.0.2 until the block
    ends, in a way that never conflicts with a port of ours."""
    done = threading.Event()

    def churn():
        while not done.is_set():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                s.bind(("127.0.0.2", 0))

    workers = [threading.Thread(target=churn) for _ in range(threads)]
    for worker in workers:
        worker.start()
    try:
        yield
    finally:
        done.set()
        for worker in workers:
            worker.join()


@pytest.mark.parametrize("interface", ["127.0.0.1", "0.0.0.0"])
@pytest.mark.asyncio
async def test_a_fixed_binding_started_again_and_again_beside_other_sockets_is_never_refused(interface):
    refusals = []
    with sockets_bound_and_closed_meanwhile():
        for _ in range(100):
            try:
                async with BACnetClient(interface, 47809, "127.255.255.255"):
                    pass
            except v.BacnetError as error:
                refusals.append(str(error))
    assert refusals == []


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


async def reads_answered(client, address, count):
    """How many of `count` reads of the Device object at `address` are answered."""
    answered = 0
    for _ in range(count):
        with contextlib.suppress(v.BacnetError):
            value = await client.read_property(address, ObjectIdentifier(ObjectType.DEVICE, SERVER_INSTANCE),
                                               v.PropertyIdentifier.OBJECT_IDENTIFIER)
            answered += value.value == ObjectIdentifier(ObjectType.DEVICE, SERVER_INSTANCE)
    return answered


@pytest.mark.asyncio
async def test_a_client_entered_again_on_the_wildcard_keeps_its_answers_beside_a_later_socket():
    """A client on 0.0.0.0 entered again while it runs (its second core
    client starts beside the first, which then goes), then another
    application's SO_REUSEPORT socket on the same binding at once, before
    any look at the binding: every answer reaches the client, none the
    other socket."""
    async with started(BACnetServer(SERVER_INSTANCE, "answering", "127.0.0.2", 0, "127.255.255.255")) as server:
        address = await server.local_address()
        port = free_port()
        client = BACnetClient("0.0.0.0", port, "127.255.255.255", apdu_timeout_ms=500)
        async with client:
            assert await reads_answered(client, address, 1) == 1
            async with client:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as later:
                    later.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                    later.bind(("0.0.0.0", port))
                    later.setblocking(False)
                    answered = await reads_answered(client, address, 10)
                    taken = 0
                    with contextlib.suppress(BlockingIOError):
                        while later.recv(2048):
                            taken += 1
        assert (answered, taken) == (10, 0)

