"""BACnet/IPv6 between our client and our server, each in a network
namespace of its own joined by a veth pair (multicast needs a real link),
both run as subprocesses with `ip netns exec`. Skipped where namespaces
cannot be made."""

import os
import select
import subprocess
import sys
import time

import pytest

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers")
BACPY_PYTHON = os.path.normpath(os.path.join(PEERS, os.pardir, os.pardir, ".venv-bacpy", "bin", "python"))
SERVER = ("fd42:7::2", 4071)


def sh(*args):
    return subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@pytest.fixture
def link():
    a, b = f"varno-py6-{os.getpid()}-a", f"varno-py6-{os.getpid()}-b"
    steps = [
        ("ip", "netns", "add", a), ("ip", "netns", "add", b),
        ("ip", "link", "add", "veth0", "netns", a, "type", "veth", "peer", "name", "veth0", "netns", b),
        ("ip", "-n", a, "link", "set", "lo", "up"), ("ip", "-n", b, "link", "set", "lo", "up"),
        ("ip", "-n", a, "-6", "addr", "add", "fd42:7::1/64", "dev", "veth0", "nodad"),
        ("ip", "-n", b, "-6", "addr", "add", "fd42:7::2/64", "dev", "veth0", "nodad"),
        ("ip", "-n", a, "link", "set", "veth0", "up"), ("ip", "-n", b, "link", "set", "veth0", "up"),
    ]
    try:
        if os.geteuid() != 0 or not all(sh(*step) for step in steps):
            pytest.skip("network namespaces are not permitted here (ip netns add failed)")
        # The link carries multicast once both ends report carrier.
        for _ in range(50):
            states = [subprocess.run(["ip", "-n", ns, "link", "show", "veth0"], capture_output=True,
                                     text=True).stdout for ns in (a, b)]
            if all("state UP" in state for state in states):
                break
            time.sleep(0.1)
        yield a, b
    finally:
        sh("ip", "netns", "del", a)
        sh("ip", "netns", "del", b)


def in_namespace(name, script, *args, python=sys.executable, **kwargs):
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    return subprocess.Popen(["ip", "netns", "exec", name, python, os.path.join(PEERS, script), *args],
                            env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def first_line(process, seconds=20):
    """The process's first line of output, or '' when none came in time."""
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    return process.stdout.readline() if ready else ""


def add_address(namespace, address):
    assert sh("ip", "-n", namespace, "-6", "addr", "add", address, "dev", "veth0", "nodad")


def stop(server):
    server.stdin.close()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


# "ours" and "bac-py-client" give the server's namespace a second address,
# added after the server's own, which the host would otherwise pick as the
# source of what the server sends; "ours" the client's too.
@pytest.mark.parametrize("peer", ["ours", "ours-wildcard", "bac-py", "bac-py-client"])
def test_client_and_device_across_the_link(link, peer):
    a, b = link
    client_bind = "fd42:7::1"
    if peer.startswith("bac-py") and not os.path.exists(BACPY_PYTHON):
        pytest.skip("bac-py's Python 3.13 venv is missing (make bacpy-venv)")
    if peer in ("ours", "bac-py-client"):
        add_address(b, "fd42:7::3/64")
    if peer == "ours":
        add_address(a, "fd42:7::11/64")
    if peer != "bac-py":
        # On :: (the Python default) both ends work through their link address.
        bind = "::" if peer == "ours-wildcard" else SERVER[0]
        if peer == "ours-wildcard":
            client_bind = "::"
        server = in_namespace(b, "ipv6_server.py", bind, str(SERVER[1]), stdin=subprocess.PIPE)
        name, value, expected_ready = "IPv6 Device", "0.0", f"ready [{SERVER[0]}]:47808\n"
    else:
        # bac-py bound to one address hears no multicast: it listens on every address.
        server = in_namespace(b, "bacpy_ipv6_device.py", "::", "47808", str(SERVER[1]), python=BACPY_PYTHON,
                              stdin=subprocess.PIPE)
        name, value, expected_ready = f"bacpy-{SERVER[1]}", "72.5", "ready\n"
    try:
        ready = first_line(server)
        assert ready == expected_ready, server.stderr.read() if not ready else ready
        if peer == "bac-py-client":
            client = in_namespace(a, "bacpy_ipv6_client.py", str(SERVER[1]), python=BACPY_PYTHON)
            expected = [f"discovered {SERVER[1]}", f"name {name}", f"present value {value}", "written 30.0"]
        else:
            client = in_namespace(a, "ipv6_client.py", client_bind, str(SERVER[1]))
            expected = [
                f"discovered {SERVER[1]} at [{SERVER[0]}]:47808",
                f"name {name}",
                f"present value {value}",
                f"initial cov {value}",
                "changed cov 30.0",
            ]
        out, err = client.communicate(timeout=60)
        assert client.returncode == 0, out + err
        assert out.splitlines() == expected
    finally:
        stop(server)
