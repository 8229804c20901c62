"""What the scripted sites share: a UDP socket for each device, on loopback
addresses of their own, and the lines that announce them."""

import ipaddress
import selectors
import socket
import sys


def open_devices(count, first, selector):
    """Non-blocking UDP sockets for `count` devices, on the addresses from
    `first` upwards, each on a port of its own, registered with `selector`
    under the device's index."""
    start = ipaddress.IPv4Address(first)
    sockets = []
    for i in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        sock.bind((str(start + i), 0))
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, i)
        sockets.append(sock)
    return sockets


def announce(sockets, selector, marked=frozenset(), mark=""):
    """Prints each device's address ("ip:port", then " " and `mark` for the
    devices in `marked`), one a line, then "ready"; standard input is
    registered with `selector` with no data, for the "stop" line."""
    for i, sock in enumerate(sockets):
        address, port = sock.getsockname()
        print(f"{address}:{port}" + (f" {mark}" if i in marked else ""))
    selector.register(sys.stdin, selectors.EVENT_READ, None)
    print("ready", flush=True)
