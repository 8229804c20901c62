"""Scripted BACnet/IPv4 devices whose answers come in segments: `--count`
devices in one process, one UDP socket each on loopback addresses from
`--first` upwards. Each answers a ReadProperty of its Device object's
Object_List, read whole, with `--objects` Analog Values, segmented as the
request's Max-APDU-Length-Accepted requires, as a device's transaction
state machine sends a segmented Complex-ACK (135 clause 5.4.5): the first
segment alone, then window by window as the client's Segment-ACKs say, a
window sent again when its Segment-ACK is `--segment-timeout-ms` late, at
most `--retries` times before the device gives up on the answer. Each
device takes `--delay-ms` to send its first segment and each window after
the Segment-ACK that asks for it, so that the answers of a site overlap.

Prints each device's address ("ip:port"), one a line, then "ready". A line
"stop" on standard input (or its end, or `--limit` seconds) ends it: it
prints one JSON object, "answers" (answers begun), "resent" (windows sent
again) and "given_up" (answers given up), and exits."""

import argparse
import heapq
import json
import selectors
import struct
import sys
import time

from site_sockets import announce, open_devices

READ_PROPERTY = 12
OBJECT_LIST = 76
DEVICE, ANALOG_VALUE = 8, 2
MAX_APDU = {0: 50, 1: 128, 2: 206, 3: 480, 4: 1024, 5: 1476}
SEGMENTED_COMPLEX_ACK_HEADER = 5


def bvlc(npdu):
    return b"\x81\x0a" + (len(npdu) + 4).to_bytes(2, "big") + npdu


def object_list(device, objects):
    """The ReadProperty-ACK service data of Device `device`'s Object_List."""
    values = b"".join(b"\xc4" + ((ANALOG_VALUE << 22) | i).to_bytes(4, "big") for i in range(objects))
    return (b"\x0c" + ((DEVICE << 22) | device).to_bytes(4, "big") + bytes([0x19, OBJECT_LIST])
            + b"\x3e" + values + b"\x3f")


class Answer:
    """One segmented Complex-ACK on its way to a client."""

    def __init__(self, sock, destination, invoke, segments):
        self.sock, self.destination, self.invoke, self.segments = sock, destination, invoke, segments
        self.start = 0  # the first segment of the window not yet acknowledged
        self.window = 1
        self.tries = 0
        self.due = 0.0

    def send_window(self, now, timeout):
        for seq in range(self.start, min(self.start + self.window, len(self.segments))):
            more = seq + 1 < len(self.segments)
            header = bytes([0x38 | (0x04 if more else 0), self.invoke, seq, 16, READ_PROPERTY])
            self.sock.sendto(bvlc(b"\x01\x00" + header + self.segments[seq]), self.destination)
        self.due = now + timeout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--first", default="127.73.0.1")
    parser.add_argument("--objects", type=int, default=800)
    parser.add_argument("--segment-timeout-ms", type=float, default=500)
    parser.add_argument("--retries", type=int, default=10)
    parser.add_argument("--delay-ms", type=float, default=0)
    parser.add_argument("--limit", type=float, default=120)
    args = parser.parse_args()
    timeout = args.segment_timeout_ms / 1000
    delay = args.delay_ms / 1000

    selector = selectors.DefaultSelector()
    sockets = open_devices(args.count, args.first, selector)
    announce(sockets, selector)

    answers = {}  # (device, client, invoke) -> Answer
    timers = []  # (due, sequence, key, the window's start then, or None for a time-out)
    sequence = 0
    begun = resent = given_up = 0

    def later(due, key, start=None):
        nonlocal sequence
        sequence += 1
        heapq.heappush(timers, (due, sequence, key, start))

    def send(answer, key, now):
        answer.send_window(now, timeout)
        later(answer.due, key)

    deadline = time.monotonic() + args.limit
    running = True
    while running and time.monotonic() < deadline:
        now = time.monotonic()
        while timers and timers[0][0] <= now:
            due, _, key, start = heapq.heappop(timers)
            answer = answers.get(key)
            if answer is None:
                continue
            if start is not None:
                if start == answer.start:
                    send(answer, key, now)  # the window asked for, after the device's delay
                continue
            if answer.due != due:
                continue  # acknowledged meanwhile
            if answer.tries >= args.retries:
                del answers[key]
                given_up += 1
                continue
            answer.tries += 1
            send(answer, key, now)
            resent += 1
        wait = min(0.01, max(timers[0][0] - time.monotonic(), 0)) if timers else 0.01
        for key, _ in selector.select(wait):
            if key.data is None:
                line = sys.stdin.readline()
                running = bool(line) and line.strip() != "stop"
                continue
            device, sock = key.data, key.fileobj
            for _ in range(64):
                try:
                    data, source = sock.recvfrom(2048)
                except BlockingIOError:
                    break
                apdu = data[6:]
                if len(apdu) >= 4 and apdu[0] >> 4 == 0 and apdu[3] == READ_PROPERTY:
                    body = apdu[4:]
                    asked = struct.unpack(">I", body[1:5])[0]
                    if asked >> 22 != DEVICE or body[5:7] != bytes([0x19, OBJECT_LIST]) or len(body) != 7:
                        continue
                    size = MAX_APDU.get(apdu[1] & 0x0F, 50) - SEGMENTED_COMPLEX_ACK_HEADER
                    ack = object_list(asked & 0x3FFFFF, args.objects)
                    segments = [ack[i:i + size] for i in range(0, len(ack), size)]
                    key_ = (device, source, apdu[2])
                    answer = Answer(sock, source, apdu[2], segments)
                    answers[key_] = answer
                    begun += 1
                    answer.due = float("inf")
                    later(time.monotonic() + delay, key_, 0)
                elif len(apdu) >= 4 and apdu[0] & 0xF1 == 0x40:
                    key_ = (device, source, apdu[1])
                    answer = answers.get(key_)
                    if answer is None:
                        continue
                    if apdu[2] + 1 >= len(answer.segments):
                        del answers[key_]
                        continue
                    if answer.start <= apdu[2] < answer.start + answer.window:
                        answer.start, answer.window, answer.tries = apdu[2] + 1, max(apdu[3], 1), 0
                        answer.due = float("inf")
                        later(time.monotonic() + delay, key_, answer.start)
    print(json.dumps({"answers": begun, "resent": resent, "given_up": given_up}), flush=True)
    for sock in sockets:
        sock.close()


if __name__ == "__main__":
    main()
