#!/usr/bin/env python3
"""How long a `?fresh` rescan of `quillery-helper --serve` takes against
the first scan of the same fonts, as ratios within one run of the program.

    bench/make_distinct_fonts.py /tmp/distinct/.fonts 50000
    bench/fontconfig_tree.sh /tmp/distinct/.fonts
    bench/rescan.py build/release/quillery-helper --fontconfig /tmp/distinct/.fonts.conf
    bench/rescan.py build/release/quillery-helper --walk /tmp/distinct/.fonts

Each run starts the program and times its first scan (from the start of the
process to the end of the first /v1/fonts answer, which waits for it), then
ROUNDS fresh rescans with nothing changed, then touches TOUCH of the font
files (their modification time set to now) and times one more rescan. The
rescans are asked for with curl, as a page's client would, and timed by it
(`%{time_total}`). It prints each run's figures and, over RUNS runs, the
median of each ratio. The touched files keep their new times, so only files
of one name are touched: never a symbolic link nor a file with other hard
links (bench/make_tree.sh links the system's own fonts), which would touch
the file everywhere it is linked from.

With --hello SECONDS, each run instead runs wrk (2 threads, 8 connections)
on /v1/hello for that long while fresh rescans follow one another, and
prints hello's median and 99th percentile latency and the rescans done.

--fontconfig takes the fontconfig path: FONTCONFIG_FILE names a fontconfig
that lists the folder (cache warm, as bench/fontconfig_tree.sh leaves it),
and the home folder holds no fonts. --walk takes the folder walk: the folder
becomes the home folder's .fonts and the fontconfig knows no folder.
"""
import argparse
import os
import random
import socket
import stat
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ORIGIN = "https://quillery.app"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def first_answer(port, started, deadline):
    """Seconds from `started` to the end of the first /v1/fonts answer."""
    request = f"GET /v1/fonts HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: {ORIGIN}\r\n\r\n".encode()
    while True:
        try:
            conn = socket.create_connection(("127.0.0.1", port))
            break
        except OSError:
            if time.monotonic() > deadline:
                sys.exit("the program never listened")
            time.sleep(0.001)
    with conn:
        conn.sendall(request)
        data = b""
        length = None
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                sys.exit("the first answer ended early")
            data += chunk
            if length is None:
                head, sep, rest = data.partition(b"\r\n\r\n")
                if not sep:
                    continue
                status = head.split(b" ", 2)[1]
                if status != b"200":
                    sys.exit(f"the first answer was {status.decode()}")
                length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:"))
                data = rest
            if len(data) >= length:
                return time.monotonic() - started, length


def rescan(port):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-H",
                          f"Origin: {ORIGIN}", f"http://127.0.0.1:{port}/v1/fonts?fresh"],
                         check=True, capture_output=True, text=True).stdout.split()
    if out[0] != "200":
        sys.exit(f"a rescan was answered {out[0]}")
    return float(out[1])


def hello_during_rescans(port, seconds):
    """wrk's hello latencies (ms) while rescans follow one another."""
    done = threading.Event()
    count = [0]

    def rescanning():
        while not done.is_set():
            rescan(port)
            count[0] += 1

    thread = threading.Thread(target=rescanning)
    thread.start()
    try:
        out = subprocess.run(["wrk", "-t", "2", "-c", "8", "-d", f"{seconds}s", "--latency",
                              f"http://127.0.0.1:{port}/v1/hello"], check=True, capture_output=True,
                             text=True).stdout
    finally:
        done.set()
        thread.join()
    latency = {}
    for line in out.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] in ("50%", "99%"):
            value = words[1]
            for unit, scale in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
                if value.endswith(unit):
                    latency[words[0]] = float(value[:-len(unit)]) * scale
                    break
    return latency["50%"], latency["99%"], count[0]


def font_files(folder):
    found = []
    for root, _, names in os.walk(folder):
        found.extend(os.path.join(root, name) for name in names)
    found.sort()
    return found


def touchable(path):
    status = os.lstat(path)
    return stat.S_ISREG(status.st_mode) and status.st_nlink == 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--fontconfig", metavar="CONF", help="a fontconfig listing the fonts (fontconfig_tree.sh)")
    where.add_argument("--walk", metavar="FOLDER", help="a folder of fonts, walked as the home folder's .fonts")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5, help="unchanged rescans in each run")
    parser.add_argument("--touch", type=float, default=0.01, help="share of the files touched (0: none, no rescan after)")
    parser.add_argument("--hello", type=int, metavar="SECONDS", help="hello's latency during rescans instead")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quillery-rescan-") as scratch:
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        if args.walk:
            folder = os.path.abspath(args.walk)
            os.symlink(folder, os.path.join(home, ".fonts"))
            conf = os.path.join(scratch, "fonts.conf")
            with open(conf, "w") as out:
                out.write('<?xml version="1.0"?>\n<fontconfig></fontconfig>\n')
        else:
            conf = os.path.abspath(args.fontconfig)
            folder = subprocess.run(["fc-list", "--format", "%{file}\n", ":", "file"], check=True,
                                    capture_output=True, text=True, env=dict(os.environ, FONTCONFIG_FILE=conf))
            folder = os.path.commonpath(folder.stdout.splitlines())
        files = font_files(folder)
        touched_count = max(1, round(len(files) * args.touch)) if args.touch > 0 else 0
        candidates = [path for path in files if touchable(path)]
        if len(candidates) < touched_count:
            sys.exit(f"only {len(candidates)} of the {len(files)} files have one name and no other link: "
                     "touching them would touch files elsewhere")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_STATE_HOME=home + "/state",
                   FONTCONFIG_FILE=conf)
        env.pop("XDG_CONFIG_HOME", None)
        print(f"{len(files)} files under {folder}; {touched_count} touched in each run", flush=True)

        unchanged_ratios, touched_ratios, hello = [], [], []
        rng = random.Random(1)
        for run in range(args.runs):
            port = free_port()
            started = time.monotonic()
            proc = subprocess.Popen([args.binary, "--serve", "--port", str(port)], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
            try:
                first, size = first_answer(port, started, started + 300)
                if args.hello:
                    p50, p99, scans = hello_during_rescans(port, args.hello)
                    hello.append(p99)
                    print(f"run {run + 1}: hello p50 {p50:.2f} ms, p99 {p99:.2f} ms, {scans} rescans", flush=True)
                    continue
                unchanged = statistics.median(rescan(port) for _ in range(args.rounds))
                now = time.time()
                for path in rng.sample(candidates, touched_count):
                    os.utime(path, (now, now))
                touched = rescan(port) if touched_count > 0 else float("nan")
            finally:
                proc.terminate()
                proc.wait(timeout=30)
            unchanged_ratios.append(unchanged / first)
            touched_ratios.append(touched / first)
            print(f"run {run + 1}: first {first:.3f} s ({size // 1024} KiB), unchanged {unchanged:.3f} s "
                  f"({unchanged / first:.3f}), {touched_count} touched {touched:.3f} s ({touched / first:.3f})",
                  flush=True)
        if args.hello:
            print(f"median over {args.runs} runs: hello p99 {statistics.median(hello):.2f} ms")
            return
        print(f"median over {args.runs} runs: unchanged / first {statistics.median(unchanged_ratios):.3f}, "
              f"touched / first {statistics.median(touched_ratios):.3f}")


if __name__ == "__main__":
    main()
