#!/usr/bin/env python3
"""The resident size of `quillery-helper --serve` over a large catalogue of
distinct faces (bench/make_distinct_fonts.py): idle after the first scan,
then ROUNDS `?fresh` scans, each followed by one /v1/fonts that its client
keeps open and reads slowly, then 10 s after those readers closed.

    bench/serve_memory.py build/release/quillery-helper
    bench/serve_memory.py build/release/quillery-helper --rounds 20 MALLOC_ARENA_MAX=2

The faces are made once in FOLDER (default /tmp/quillery-serve-memory) and
kept; NAME=VALUE arguments are added to the program's environment. The
program walks its folders (a fontconfig that knows none), so the machine's
font folders count too.
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("env", nargs="*", help="NAME=VALUE for the program's environment")
    parser.add_argument("--faces", type=int, default=50000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--folder", default="/tmp/quillery-serve-memory")
    args = parser.parse_intermixed_args()

    home = os.path.join(args.folder, f"home-{args.faces}")
    fonts = os.path.join(home, ".fonts")
    if not os.path.isdir(fonts):
        subprocess.check_call([sys.executable, os.path.join(HERE, "make_distinct_fonts.py"), fonts, str(args.faces)])
    conf = os.path.join(args.folder, "fonts.conf")
    with open(conf, "w") as out:
        out.write('<?xml version="1.0"?>\n<fontconfig></fontconfig>\n')
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/.local/share", XDG_STATE_HOME=home + "/.local/state",
               FONTCONFIG_FILE=conf)
    env.pop("XDG_CONFIG_HOME", None)
    env.update(kv.split("=", 1) for kv in args.env)
    proc = subprocess.Popen([args.binary, "--serve", "--port", str(port)], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def mb(key):
        with open(f"/proc/{proc.pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) // 1024
        return -1

    def ask(target):
        conn = socket.create_connection(("127.0.0.1", port))
        conn.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        return conn

    def read_whole(target):
        with ask(target) as conn:
            data = b""
            while True:
                head, sep, rest = data.partition(b"\r\n\r\n")
                if sep:
                    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                                  if line.lower().startswith(b"content-length:"))
                    if len(rest) >= length:
                        return length
                chunk = conn.recv(1 << 20)
                if not chunk:
                    raise OSError("closed mid-answer")
                data += chunk

    stop = threading.Event()

    def slow(conn):
        conn.settimeout(30)
        with conn:
            while not stop.is_set():
                try:
                    if not conn.recv(2048):
                        return
                except OSError:
                    return
                time.sleep(0.5)

    try:
        deadline = time.time() + 300
        while True:
            try:
                read_whole("/v1/hello")
                break
            except OSError:
                if time.time() > deadline or proc.poll() is not None:
                    sys.exit("the program never answered hello")
                time.sleep(0.2)
        size = read_whole("/v1/fonts")
        time.sleep(3)
        idle = mb("VmRSS")
        print(f"idle {idle} MB (catalogue {size // 1024} KiB)", flush=True)
        readers, scans = [], []
        for i in range(args.rounds):
            started = time.time()
            read_whole("/v1/fonts?fresh")
            scans.append(time.time() - started)
            conn = ask("/v1/fonts")
            conn.recv(1024)
            reader = threading.Thread(target=slow, args=(conn,))
            reader.start()
            readers.append(reader)
            print(f"  scan {i + 1}: {scans[-1]:.2f} s, {mb('VmRSS')} MB", flush=True)
        time.sleep(2)
        held = mb("VmRSS")
        parts = " ".join(f"{key} {mb(key)} MB" for key in ("RssAnon", "RssFile", "RssShmem"))
        stop.set()
        for reader in readers:
            reader.join()
        time.sleep(10)
        after = mb("VmRSS")
        print(f"idle {idle} MB; after {args.rounds} fresh scans with {args.rounds} slow readers {held} MB ({parts}); "
              f"peak {mb('VmHWM')} MB; 10 s after the readers closed {after} MB; "
              f"scans {min(scans):.2f}-{max(scans):.2f} s, mean {sum(scans) / len(scans):.2f} s")
    finally:
        proc.terminate()
        proc.wait(timeout=30)


if __name__ == "__main__":
    main()
