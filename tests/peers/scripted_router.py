"""A scripted BACnet/IPv4 router with devices behind it, on a thread of its
own: one UDP socket on a loopback address, a device of the router's own
(instance `own_instance`) and `count` devices on network 5, station i + 1
being instance `first_instance` + i.

A directed Who-Is is answered with an I-Am of every device, the routed ones
naming their network and station. A ReadProperty of an Analog Value k is
answered with the value k for the router's own device and 1000 * (i + 1) + k
for routed device i; a WriteProperty with a Simple-ACK, but by the router's
own device with an Error (property, write-access-denied). Each answer to a
confirmed request goes `delay_s` after its request came, and none before
`hold_for` of them came (or `hold_limit_s` passed). `silent` routed devices never answer;
with `strip_source` the routed answers name no remote source, as a faulty
router sends them. `most_in_hand` is the largest number of requests the
router had received and not yet answered at once.
It counts the confirmed requests it received (`received`, of which
`routed_received` for the routed devices). It serves for at most `limit_s`
seconds."""

import heapq
import select
import socket
import struct
import threading
import time

NETWORK = 5
READ_PROPERTY = 12
WRITE_PROPERTY = 15
WHO_IS = 8
ANALOG_VALUE = 2


def bvlc(npdu):
    return b"\x81\x0a" + (len(npdu) + 4).to_bytes(2, "big") + npdu


def i_am(instance):
    # Device `instance`, max APDU 1476, segmentation none, vendor 7.
    return bytes.fromhex("1000 c4") + struct.pack(">I", (8 << 22) | instance) + bytes.fromhex("2205c4 9103 2107")


def routed_source(station):
    """The NPCI of a message the router forwards from `station` on network 5."""
    return bytes([0x01, 0x08]) + struct.pack(">H", NETWORK) + bytes([1, station])


class ScriptedRouter:
    def __init__(self, host, count, own_instance=900, first_instance=1000, delay_s=0.0, silent=(),
                 strip_source=False, hold_for=0, hold_limit_s=10.0, limit_s=120.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.bind((host, 0))
        self.address = f"{host}:{self.sock.getsockname()[1]}"
        self.count = count
        self.own_instance = own_instance
        self.first_instance = first_instance
        self.delay_s = delay_s
        self.silent = set(silent)
        self.strip_source = strip_source
        self.hold_for = hold_for
        self.hold_limit_s = hold_limit_s
        self.limit_s = limit_s
        self.received = 0
        self.routed_received = 0
        self.in_hand = 0
        self.most_in_hand = 0
        self.writes = []  # (station or None for the router's own device, instance, value)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.sock.close()

    def instance_of(self, station):
        return self.first_instance + station - 1

    def serve(self):
        started = time.monotonic()
        deadline = started + self.limit_s
        later = []  # (due, sequence, datagram, destination)
        sequence = 0
        while not self.stopping.is_set() and time.monotonic() < deadline:
            now = time.monotonic()
            held = self.received < self.hold_for and now < started + self.hold_limit_s
            while later and later[0][0] <= now and not held:
                _, _, datagram, destination = heapq.heappop(later)
                self.sock.sendto(datagram, destination)
                self.in_hand -= 1
            wait = min(0.01, max(later[0][0] - now, 0)) if later and not held else 0.01
            ready, _, _ = select.select([self.sock], [], [], wait)
            if not ready:
                continue
            for _ in range(256):
                try:
                    data, source = self.sock.recvfrom(2048, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                for answer, confirmed in self.answers(data):
                    if not confirmed:
                        self.sock.sendto(bvlc(answer), source)
                        continue
                    self.received += 1
                    self.in_hand += 1
                    self.most_in_hand = max(self.most_in_hand, self.in_hand)
                    if answer is None:
                        continue
                    sequence += 1
                    heapq.heappush(later, (time.monotonic() + self.delay_s, sequence, bvlc(answer), source))

    def answers(self, data):
        """(NPDU or None, whether it answers a confirmed request) for each
        answer `data` calls for."""
        if len(data) < 8 or data[4] != 0x01:
            return []
        control, at = data[5], 6
        if control & 0x80:
            return []  # a network-layer message
        station = None
        if control & 0x20:
            network, length = struct.unpack(">H", data[at:at + 2])[0], data[at + 2]
            if network != NETWORK or length != 1:
                return []
            station = data[at + 3]
            at += 3 + length + 1  # DNET, DLEN, DADR, hop count
            if not 1 <= station <= self.count:
                return []
        apdu = data[at:]
        if apdu and apdu[0] >> 4 == 1 and len(apdu) >= 2 and apdu[1] == WHO_IS:
            own = [(b"\x01\x00" + i_am(self.own_instance), False)]
            return own + [(routed_source(s) + i_am(self.instance_of(s)), False) for s in range(1, self.count + 1)]
        if len(apdu) < 4 or apdu[0] >> 4 != 0:
            return []
        if station is not None:
            self.routed_received += 1
        if station is not None and station - 1 in self.silent:
            return [(None, True)]
        reply = self.reply(station, apdu[2], apdu[3], apdu[4:])
        if reply is None:
            return [(None, True)]
        if station is None or self.strip_source:
            return [(b"\x01\x00" + reply, True)]
        return [(routed_source(station) + reply, True)]

    def reply(self, station, invoke, service, body):
        if len(body) < 5 or body[0] != 0x0C:
            return None
        instance = struct.unpack(">I", body[1:5])[0] & 0x3FFFFF
        if service == READ_PROPERTY:
            value = instance if station is None else 1000 * station + instance
            return bytes([0x30, invoke, service]) + body + b"\x3e\x44" + struct.pack(">f", float(value)) + b"\x3f"
        if service == WRITE_PROPERTY:
            # After the property (context 1, one octet): the opening tag of
            # context 3 and an application-tagged Real.
            self.writes.append((station, instance, struct.unpack(">f", body[9:13])[0]))
            if station is None:
                return bytes([0x50, invoke, service, 0x91, 0x02, 0x91, 0x28])
            return bytes([0x20, invoke, service])
        return None
