"""Each pytest-xdist worker runs in a network namespace of its own, with
only its loopback up, so the workers' tests (and the peer processes they
start, which inherit the namespace) can bind the same addresses and ports
side by side. `make py-test` runs workers only where a namespace can be
made; a worker that cannot make one stops the run rather than let its
tests collide with the other workers'."""

import ctypes
import os
import subprocess

import pytest

CLONE_NEWNET = 0x40000000


def enter_private_network():
    """Moves this process into a new network namespace and brings its
    loopback up. Must run before any thread is started: only the calling
    thread moves, and threads started later follow it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)


def pytest_configure(config):
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if worker is None:
        return
    try:
        enter_private_network()
    except (OSError, subprocess.SubprocessError) as error:
        pytest.exit(f"worker {worker}: no network namespace of its own ({error}); run pytest without -n",
                    returncode=3)
