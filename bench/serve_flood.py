#!/usr/bin/env python3
"""A page's requests to `quillery-helper --serve` while silent clients hold
every connection it may take: SILENT clients connect, send nothing and
connect again as soon as the server closes them; meanwhile a page asks for
/v1/hello 20 times, each on a fresh connection, and then 20 times on one
kept-alive connection with a pause of a second between requests (a request
whose connection was closed is sent again on a new one, as a browser does).

    bench/serve_flood.py build/release/quillery-helper --silent 400
    bench/serve_flood.py build/release/quillery-helper --silent 2000 --nofile 256
    bench/serve_flood.py build/release/quillery-helper --file-burst 150

With --file-burst N there is no flood: N kept-alive connections each ask at
once for the largest of the first faces of the catalogue (the machine's
fonts) and read nothing of it; it prints the most descriptors the program
held meanwhile and the statuses the N answers began with.

Otherwise it prints each kind's latencies (median and worst), its failures (no answer
within --timeout) and, for the kept-alive connection, how many of its
requests found it closed. The program runs under `prlimit --nofile`, with a
fontconfig that knows no folder.
"""
import argparse
import json
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time


def hello(port):
    return f"GET /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


def read_answer(sock, deadline):
    """The whole answer on `sock`, or None when it closes first or the deadline passes."""
    data = b""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = 0
            for line in data[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(data) >= head_end + 4 + length:
                return data
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            more = sock.recv(65536)
        except (socket.timeout, OSError):
            return None
        if not more:
            return None
        data += more


class Flood(threading.Thread):
    """Silent connections, each made again when the server closes it."""

    def __init__(self, port, count):
        super().__init__(daemon=True)
        self.port, self.count = port, count
        self.sel = selectors.DefaultSelector()
        self.stopping = False
        self.closed = 0

    def connect(self):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            return False
        self.sel.register(sock, selectors.EVENT_READ)
        return True

    def run(self):
        pending = self.count
        while not self.stopping:
            while pending and self.connect():
                pending -= 1
            for key, _ in self.sel.select(timeout=0.05):
                sock = key.fileobj
                try:
                    gone = sock.recv(4096) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    self.sel.unregister(sock)
                    sock.close()
                    self.closed += 1
                    pending += 1


def fresh_requests(port, rounds, timeout):
    times, failures = [], 0
    for _ in range(rounds):
        start = time.monotonic()
        deadline = start + timeout
        answered = False
        while not answered and time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
                    sock.sendall(hello(port))
                    answered = read_answer(sock, deadline) is not None
            except OSError:
                time.sleep(0.01)
        if answered:
            times.append(time.monotonic() - start)
        else:
            failures += 1
        time.sleep(0.2)
    return times, failures


def kept_alive(port, rounds, timeout, pause):
    times, failures, found_closed = [], 0, 0
    sock = None
    for _ in range(rounds):
        start = time.monotonic()
        deadline = start + timeout
        answered = False
        reused = sock is not None
        while not answered and time.monotonic() < deadline:
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                sock.sendall(hello(port))
                answered = read_answer(sock, deadline) is not None
            except OSError:
                pass
            if not answered:
                if reused:
                    found_closed += 1
                    reused = False
                if sock is not None:
                    sock.close()
                    sock = None
        if answered:
            times.append(time.monotonic() - start)
        else:
            failures += 1
        time.sleep(pause)
    if sock is not None:
        sock.close()
    return times, failures, found_closed


def get(port, target, method="GET"):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        if method == "HEAD":
            data = b""
            while b"\r\n\r\n" not in data:
                data += sock.recv(4096)
            return data
        return read_answer(sock, time.monotonic() + 30)


def file_burst(port, pid, count):
    body = get(port, "/v1/fonts")
    fonts = json.loads(body[body.find(b"\r\n\r\n") + 4:])
    ids = [face["id"] for family in fonts["families"] for face in family["faces"]][:40]

    def length(face):
        head = get(port, f"/v1/file/{face}", "HEAD").decode("latin-1").lower()
        return int(head.split("content-length:")[1].split("\r\n")[0])

    largest = max(ids, key=length)
    conns = []
    for _ in range(count):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the answers stay under way
        sock.connect(("127.0.0.1", port))
        sock.sendall(hello(port))
        read_answer(sock, time.monotonic() + 30)
        conns.append(sock)
    before = len(os.listdir(f"/proc/{pid}/fd"))
    for sock in conns:
        sock.sendall(f"GET /v1/file/{largest} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    peak = before
    end = time.monotonic() + 4
    while time.monotonic() < end:
        try:
            peak = max(peak, len(os.listdir(f"/proc/{pid}/fd")))
        except OSError:
            pass
        time.sleep(0.005)
    statuses = {}
    for sock in conns:
        sock.settimeout(15)
        try:
            first = sock.recv(12).decode("latin-1")
        except OSError:
            first = ""
        key = first[9:12] if first.startswith("HTTP/1.1 ") else "closed"
        statuses[key] = statuses.get(key, 0) + 1
        sock.close()
    print(f"{count} file answers at once ({length(largest)} bytes each): descriptors {before} before, "
          f"{peak} at most; answers {dict(sorted(statuses.items()))}")


def summary(times):
    if not times:
        return "no answer"
    ordered = sorted(times)
    return f"median {ordered[len(ordered) // 2] * 1000:.0f} ms, worst {ordered[-1] * 1000:.0f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--silent", type=int, default=400)
    parser.add_argument("--nofile", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--settle", type=float, default=3.0, help="seconds of flood before the page asks")
    parser.add_argument("--file-burst", type=int, default=0, help="no flood: this many file answers at once")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.silent + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    with tempfile.TemporaryDirectory(prefix="quillery-flood-") as home:
        conf = os.path.join(home, "fonts.conf")
        with open(conf, "w") as out:
            out.write('<?xml version="1.0"?>\n<fontconfig></fontconfig>\n')
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/share", XDG_STATE_HOME=home + "/state",
                   FONTCONFIG_FILE=conf)
        env.pop("XDG_CONFIG_HOME", None)
        proc = subprocess.Popen(["prlimit", f"--nofile={args.nofile}:{args.nofile}", args.binary, "--serve",
                                 "--port", str(port)], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            up = time.monotonic() + 20
            while time.monotonic() < up:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
                        sock.sendall(hello(port))
                        if read_answer(sock, time.monotonic() + 2):
                            break
                except OSError:
                    time.sleep(0.1)
            else:
                sys.exit("the program did not answer")
            if args.file_burst:
                file_burst(port, proc.pid, args.file_burst)
                return
            flood = Flood(port, args.silent)
            flood.start()
            time.sleep(args.settle)
            fresh, fresh_failed = fresh_requests(port, args.rounds, args.timeout)
            kept, kept_failed, found_closed = kept_alive(port, args.rounds, args.timeout, 1.0)
            flood.stopping = True
            print(f"{args.silent} silent clients, nofile {args.nofile}, {flood.closed} of their connections closed")
            print(f"fresh connections: {summary(fresh)}, {fresh_failed} of {args.rounds} failed")
            print(f"kept-alive connection: {summary(kept)}, {kept_failed} of {args.rounds} failed, "
                  f"found closed {found_closed} of {args.rounds - 1}")
            if proc.poll() is not None:
                print(f"the program ended with {proc.returncode}")
        finally:
            if proc.poll() is None:
                proc.terminate()
                proc.wait(10)


if __name__ == "__main__":
    main()
