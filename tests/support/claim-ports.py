#!/usr/bin/python3
"""Claims ports for scripts and the browser tests, the way the C++ tests' PortClaim does.

    claim-ports.py [COUNT]

Prints COUNT (default 1) ports on one line, then holds them until its standard input reaches
end of file, so a caller keeps a pipe open to it and the claims end when the caller does.
Ports come from a range outside the kernel's range for ports bound as 0, so the kernel never
hands the number to a socket of its own choosing; among processes the claim is a lock file per
port in /tmp/vt-test-ports, shared by every test run on the machine. A port is handed out only
when it binds on 0.0.0.0 and 127.0.0.1 for both TCP and UDP. VT_TEST_PORT_RANGE=LOW-HIGH
narrows the range. Exit status 1 when not enough ports could be claimed.
"""
import fcntl
import os
import random
import socket
import sys
import time

LOCK_DIRECTORY = "/tmp/vt-test-ports"


def claim_range():
    given = os.environ.get("VT_TEST_PORT_RANGE")
    if given:
        low, high = (int(part) for part in given.split("-"))
        return low, high
    first, last = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as kernel:
            first, last = (int(part) for part in kernel.read().split())
    except OSError:
        pass
    low, high = 20000, 32767
    if first > high or last < low:
        return low, high
    if first - 1 - low >= 999:
        return low, first - 1
    if 65535 - last >= 1000:
        return last + 1, 65535
    return 1024, first - 1


def binds_everywhere(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        for address in ("0.0.0.0", "127.0.0.1"):
            with socket.socket(socket.AF_INET, kind) as probe:
                try:
                    probe.bind((address, port))
                except OSError:
                    return False
    return True


def lock_port(port):
    """The open lock file of the port, or None when another claim holds it."""
    # Read-only: a lock file another user's run created can still be locked.
    handle = os.open(os.path.join(LOCK_DIRECTORY, str(port)), os.O_RDONLY | os.O_CREAT, 0o666)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(handle)
        return None
    return handle


def claim(count):
    low, high = claim_range()
    try:
        os.mkdir(LOCK_DIRECTORY, 0o1777)
        os.chmod(LOCK_DIRECTORY, 0o1777)
    except FileExistsError:
        pass
    size = high - low + 1
    start = random.Random(os.getpid() * 2654435761 ^ time.monotonic_ns()).randrange(size)
    claimed = []
    for step in range(size):
        if len(claimed) == count:
            break
        port = low + (start + step) % size
        handle = lock_port(port)
        if handle is None:
            continue
        if binds_everywhere(port):
            claimed.append(port)
        else:
            os.close(handle)
    return claimed


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    ports = claim(count)
    if len(ports) < count:
        print(f"claim-ports: only {len(ports)} of {count} ports free", file=sys.stderr)
        return 1
    print(" ".join(str(port) for port in ports), flush=True)
    # The locks are held by this process's open files until the caller closes the pipe.
    while sys.stdin.buffer.read(65536):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
