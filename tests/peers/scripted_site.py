"""Many scripted BACnet/IPv4 devices in one process, as a site of them: one
UDP socket on each of `--count` loopback addresses from `--first` upwards,
each on a port of its own. A ReadProperty of an Analog Value is answered
with the instance number as its value, a WriteProperty with a Simple-ACK,
after `--delay-ms`; every write received is recorded. `--silent` of the
devices, spread evenly among them, never answer. With `--together` n, no
device answers before n devices have a request each: then every answer
held goes (after its delay), and later ones as they come. The process raises its
limit of open files to the hard limit, for a site of thousands of sockets.

Prints each device's address ("ip:port", then " silent" for one that never
answers), one a line, then "ready". A line
"stop" on standard input (or its end, or `--limit` seconds) ends it: it
prints the writes it received as one JSON list of [device, instance, value]
and exits."""

import argparse
import heapq
import json
import resource
import selectors
import struct
import sys
import time

from site_sockets import announce, open_devices

READ_PROPERTY = 12
WRITE_PROPERTY = 15


def bvlc(npdu):
    return b"\x81\x0a" + (len(npdu) + 4).to_bytes(2, "big") + npdu


def answer(data, device, written):
    """The answer to the datagram `data`, or None."""
    # BVLL (4), NPDU version and control with a reply expected (2), then
    # the unsegmented Confirmed-Request header.
    if len(data) < 10 or data[6] >> 4 != 0:
        return None
    invoke, service, body = data[8], data[9], data[10:]
    if service == READ_PROPERTY:
        instance = struct.unpack(">I", body[1:5])[0] & 0x3FFFFF
        value = b"\x44" + struct.pack(">f", float(instance))
        apdu = bytes([0x30, invoke, service]) + body + b"\x3e" + value + b"\x3f"
    elif service == WRITE_PROPERTY:
        instance = struct.unpack(">I", body[1:5])[0] & 0x3FFFFF
        # After the property (context 1, one octet): the opening tag of
        # context 3 and an application-tagged Real.
        written.append([device, instance, struct.unpack(">f", body[9:13])[0]])
        apdu = bytes([0x20, invoke, service])
    else:
        return None
    return bvlc(b"\x01\x00" + apdu)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--first", default="127.57.0.1")
    parser.add_argument("--delay-ms", type=float, default=0)
    parser.add_argument("--limit", type=float, default=120)
    parser.add_argument("--silent", type=int, default=0)
    parser.add_argument("--together", type=int, default=0)
    args = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    silent = {k * args.count // args.silent for k in range(args.silent)} if args.silent else set()

    selector = selectors.DefaultSelector()
    sockets = open_devices(args.count, args.first, selector)
    announce(sockets, selector, silent, "silent")

    written = []
    later = []  # (due, sequence, socket, datagram, destination)
    sequence = 0
    delay = args.delay_ms / 1000
    asked = set() if args.together else None  # the devices asked so far, until --together
    held = []  # (socket, datagram, destination) until then
    deadline = time.monotonic() + args.limit
    running = True
    while running and time.monotonic() < deadline:
        now = time.monotonic()
        while later and later[0][0] <= now:
            _, _, sock, datagram, destination = heapq.heappop(later)
            sock.sendto(datagram, destination)
        wait = min(0.05, later[0][0] - now) if later else 0.05
        for key, _ in selector.select(max(wait, 0)):
            if key.data is None:
                line = sys.stdin.readline()
                running = bool(line) and line.strip() != "stop"
                continue
            sock = key.fileobj
            for _ in range(64):
                try:
                    data, source = sock.recvfrom(2048)
                except BlockingIOError:
                    break
                reply = None if key.data in silent else answer(data, key.data, written)
                if reply is not None:
                    held.append((sock, reply, source))
                if asked is not None:
                    asked.add(key.data)
                    if len(asked) < args.together:
                        continue
                    asked = None
                for replying, reply, destination in held:
                    if delay:
                        sequence += 1
                        heapq.heappush(later, (time.monotonic() + delay, sequence, replying, reply, destination))
                    else:
                        replying.sendto(reply, destination)
                held.clear()
    print(json.dumps(written), flush=True)
    for sock in sockets:
        sock.close()


if __name__ == "__main__":
    main()
