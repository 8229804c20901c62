"""A site of scripted BACnet/IPv4 devices that report changes of value in
bursts: `--count` devices, one UDP socket each on loopback addresses from
`--first` upwards, each with `--objects` Analog Values, all subscribed by
one client at `--client` (ip:port). Every `--gap-ms` it changes every point
at once (the values 1.0, 2.0, ... `--bursts`) and sends the burst of
notifications, all of them within a few milliseconds.

Unconfirmed: each change is one UnconfirmedCOVNotification. Confirmed: as a
device does, each point has at most one ConfirmedCOVNotification in flight;
one not acknowledged within `--timeout-ms` is sent again, at most
`--retries` times, and a change that comes meanwhile waits and replaces an
older one still waiting (the point's latest value goes next).

With `--copies-after-ms`, the link between the devices and the client
duplicates every confirmed notification and holds the copy back that long,
behind the notifications sent meanwhile.

Prints "ready", then, once every burst is sent and every confirmed
notification acknowledged or given up (or after `--limit` seconds), one
JSON object: "sent" (notifications sent, repeats not counted), "unsent"
(datagrams the socket refused at once, repeats too), "repeats", "copies",
"acked" and "gave_up" (lists of [device, object, value]) and
"unanswered" (a list of [device, invoke id, datagrams, Simple-ACKs] for
each confirmed notification that got fewer Simple-ACKs than datagrams
reached the client: its first transmission, repeats and copies), and
exits. With copies, once the rest is over it waits up to a second for
those answers."""

import argparse
import heapq
import ipaddress
import json
import selectors
import socket
import struct
import sys
import time

CONFIRMED_COV_NOTIFICATION = 1
UNCONFIRMED_COV_NOTIFICATION = 2
SIMPLE_ACK = 0x20
DEVICE, ANALOG_VALUE = 8, 2


def bvlc(npdu):
    return b"\x81\x0a" + (len(npdu) + 4).to_bytes(2, "big") + npdu


def service_data(device, obj, value):
    """Process 1, the device, Analog Value `obj`, 300 s left, Present_Value."""
    return (b"\x09\x01"
            + b"\x1c" + ((DEVICE << 22) | device).to_bytes(4, "big")
            + b"\x2c" + ((ANALOG_VALUE << 22) | obj).to_bytes(4, "big")
            + b"\x3a\x01\x2c"
            + b"\x4e\x09\x55\x2e\x44" + struct.pack(">f", value) + b"\x2f\x4f")


def confirmed(invoke, device, obj, value):
    return bvlc(b"\x01\x04" + bytes([0x00, 0x05, invoke, CONFIRMED_COV_NOTIFICATION])
                + service_data(device, obj, value))


def unconfirmed(device, obj, value):
    return bvlc(b"\x01\x00" + bytes([0x10, UNCONFIRMED_COV_NOTIFICATION]) + service_data(device, obj, value))


class Point:
    def __init__(self):
        self.flight = None   # (invoke, value, due, tries)
        self.waiting = None  # the latest value not yet sent


class Site:
    def __init__(self, args):
        self.args = args
        host, port = args.client.rsplit(":", 1)
        self.client = (host, int(port))
        self.timeout = args.timeout_ms / 1000
        self.selector = selectors.DefaultSelector()
        first = ipaddress.IPv4Address(args.first)
        self.sockets = []
        for d in range(args.count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
            sock.bind((str(first + d), 0))
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ, d)
            self.sockets.append(sock)
        self.points = [[Point() for _ in range(args.objects)] for _ in range(args.count)]
        self.next_invoke = [0] * args.count
        self.in_flight = {}  # (device, invoke) -> object
        self.sent = self.unsent = self.repeats = self.copies = 0
        self.acked, self.gave_up = [], []
        self.copy_delay = args.copies_after_ms / 1000
        self.held = []  # (due, sequence, device, datagram): copies the link holds back
        self.datagrams = {}  # (device, invoke) -> datagrams of it sent
        self.answers = {}  # (device, invoke) -> Simple-ACKs received for it

    def send(self, device, datagram):
        try:
            self.sockets[device].sendto(datagram, self.client)
        except BlockingIOError:
            self.unsent += 1  # as a network would lose it
            return False
        return True

    def send_confirmed(self, device, invoke, datagram):
        if self.send(device, datagram):
            self.datagrams[(device, invoke)] = self.datagrams.get((device, invoke), 0) + 1

    def start(self, device, obj, value, now):
        invoke = self.next_invoke[device]
        self.next_invoke[device] = (invoke + 1) % 256
        self.points[device][obj].flight = (invoke, value, now + self.timeout, 0)
        self.in_flight[(device, invoke)] = obj
        datagram = confirmed(invoke, device, obj, value)
        self.send_confirmed(device, invoke, datagram)
        self.sent += 1
        if self.copy_delay:
            heapq.heappush(self.held, (now + self.copy_delay, self.sent, device, invoke, datagram))

    def release_copies(self, now):
        while self.held and self.held[0][0] <= now:
            _, _, device, invoke, datagram = heapq.heappop(self.held)
            self.send_confirmed(device, invoke, datagram)
            self.copies += 1

    def change(self, value, now):
        for device in range(self.args.count):
            for obj in range(self.args.objects):
                if not self.args.confirmed:
                    self.send(device, unconfirmed(device, obj, value))
                    self.sent += 1
                elif self.points[device][obj].flight is None:
                    self.start(device, obj, value, now)
                else:
                    self.points[device][obj].waiting = value

    def finished(self, device, obj, now):
        point = self.points[device][obj]
        invoke = point.flight[0]
        del self.in_flight[(device, invoke)]
        point.flight = None
        if point.waiting is not None:
            value, point.waiting = point.waiting, None
            self.start(device, obj, value, now)

    def received(self, device, data, now):
        apdu = data[6:]
        if len(apdu) < 3 or apdu[0] != SIMPLE_ACK or apdu[2] != CONFIRMED_COV_NOTIFICATION:
            return
        self.answers[(device, apdu[1])] = self.answers.get((device, apdu[1]), 0) + 1
        obj = self.in_flight.get((device, apdu[1]))
        if obj is None:
            return  # a late answer to a notification given up
        self.acked.append([device, obj, self.points[device][obj].flight[1]])
        self.finished(device, obj, now)

    def retry(self, now):
        for device, row in enumerate(self.points):
            for obj, point in enumerate(row):
                if point.flight is None or point.flight[2] > now:
                    continue
                invoke, value, _, tries = point.flight
                if tries >= self.args.retries:
                    self.gave_up.append([device, obj, value])
                    self.finished(device, obj, now)
                    continue
                point.flight = (invoke, value, now + self.timeout, tries + 1)
                self.send_confirmed(device, invoke, confirmed(invoke, device, obj, value))
                self.repeats += 1

    def run(self):
        start = time.monotonic()
        deadline = start + self.args.limit
        burst = 0
        next_retry = start
        gap = self.args.gap_ms / 1000
        over = None  # when every burst was sent and nothing more was in flight or held back
        while time.monotonic() < deadline:
            now = time.monotonic()
            if burst < self.args.bursts and now >= start + burst * gap:
                burst += 1
                self.change(float(burst), now)
            elif burst == self.args.bursts and not self.in_flight and not self.held:
                over = over or now
                if not self.copy_delay or not self.unanswered() or now > over + 1:
                    break
            self.release_copies(now)
            if now >= next_retry:
                self.retry(now)
                next_retry = now + 0.01
            for key, _ in self.selector.select(0.002):
                for _ in range(64):
                    try:
                        data = key.fileobj.recv(2048)
                    except BlockingIOError:
                        break
                    self.received(key.data, data, time.monotonic())
        print(json.dumps({"sent": self.sent, "unsent": self.unsent, "repeats": self.repeats, "copies": self.copies,
                          "acked": self.acked, "gave_up": self.gave_up, "unanswered": self.unanswered()}),
              flush=True)

    def unanswered(self):
        return [[device, invoke, count, self.answers.get((device, invoke), 0)]
                for (device, invoke), count in self.datagrams.items() if self.answers.get((device, invoke), 0) < count]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--objects", type=int, default=5)
    parser.add_argument("--first", default="127.60.0.1")
    parser.add_argument("--bursts", type=int, default=20)
    parser.add_argument("--gap-ms", type=float, default=100)
    parser.add_argument("--confirmed", action="store_true")
    parser.add_argument("--timeout-ms", type=float, default=1000)
    parser.add_argument("--retries", type=int, default=3)
    parser.add_argument("--copies-after-ms", type=float, default=0)
    parser.add_argument("--limit", type=float, default=60)
    args = parser.parse_args()
    site = Site(args)
    print("ready", flush=True)
    site.run()


if __name__ == "__main__":
    sys.exit(main())
