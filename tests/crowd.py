#!/usr/bin/env python3
"""Runs a command beside busy processes, as on a crowded machine.

    tests/crowd.py [COUNT] COMMAND [ARGUMENT...]

starts COUNT processes (by default one per processor this one may use) that
spin on the processor, runs COMMAND, stops them once it ends and exits with
its status. The busy processes inherit this one's processor affinity, so
under `taskset -c 0-3` they crowd the same four processors as the command:

    taskset -c 0-3 tests/crowd.py 8 make test JOBS=4

They are stopped however the run ends: when the command exits, when this
process is interrupted or terminated (it passes the signal on to the command
and waits for it), and, should it be killed outright, by the signal the
kernel sends a child whose parent dies.
"""

import ctypes
import os
import signal
import subprocess
import sys

_PR_SET_PDEATHSIG = 1


def _busy_setup() -> None:
    # A busy process leaves an interrupt to the command and ends with this
    # process.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def main(argv: list[str]) -> int:
    count = len(os.sched_getaffinity(0))
    if argv and argv[0].isdigit():
        count = int(argv.pop(0))
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2

    busy = [
        subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=_busy_setup)
        for _ in range(count)
    ]
    processors = sorted(os.sched_getaffinity(0))
    print(f"crowd: {count} busy processes on processors {processors}", file=sys.stderr, flush=True)
    try:
        try:
            command = subprocess.Popen(argv)
        except OSError as error:
            print(f"crowd: {argv[0]}: {error.strerror}", file=sys.stderr)
            return 127
        # An interrupt from the terminal reaches the command itself (it shares
        # the process group); a termination sent to this process alone is
        # passed on. Either way the command ends first, then the crowd.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for sent in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sent, lambda number, _frame: command.send_signal(number))
        status = command.wait()
    finally:
        for process in busy:
            process.kill()
        for process in busy:
            process.wait()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
