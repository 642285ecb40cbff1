#!/usr/bin/env python3
"""A bounded stress run of the real `quillery-helper --serve` over loopback.

    tests/stress/stress.py build/dev/quillery-helper                 # about a minute
    tests/stress/stress.py build/release/quillery-helper --duration 600 --max-rss-mb 150

The program runs under a low descriptor limit (RLIMIT_NOFILE, soft and hard)
on a temporary HOME holding a large font tree (links to generated faces and
collections outside the tree, generated faces that never change, and a pool
of generated faces that are deleted, truncated, replaced, grown, swapped for a
link to a text file and added while it serves, and one large face rewritten
in place). Its walk reads the machine's font folders too: their faces,
whatever they are, count as faces that never change, and no request asks
about one of them. The HOME holds a certificate pair that the run's trust
store (SSL_CERT_FILE) trusts, so the program serves HTTPS as well. Mixed
clients talk to it over HTTP and HTTPS meanwhile, SIGUSR1 comes now and
then, and idle connections beyond the descriptor limit, plain and TLS, come
in waves. Every answer is checked against the rules of the API; at the end the
process must be alive, back to its idle descriptors and threads, within the
memory bound, and end on SIGTERM with "Stopped." as the last log line and no
pid file. Exit status 1 on any failure, 2 on a usage error; ended by Ctrl-C,
SIGTERM or SIGHUP, it kills the program and removes its folder first.

Nothing here depends on timing: time limits only turn "never" into a failure
(an answer that takes longer than --answer-timeout counts as none) and shape
the load; no check asks how fast anything was.
"""
import argparse
import asyncio
import collections
import contextvars
import hashlib
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fonts  # noqa: E402

ORIGIN = "http://stress.test"           # passed with --allow-origin
BUILT_IN = "https://quillery.app"        # allowed without being passed
FOREIGN = "https://evil.example"
VERSION = "0.1.3"
ID = re.compile(r"^[0-9a-f]{16}$")
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.+)$")
NO_CERT = ("Asked to read the HTTPS certificate again: there is none to use (none, not trusted, "
           "or less than a month left).")
SANITIZER = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer")
FONT_MAGIC = (b"\x00\x01\x00\x00", b"OTTO", b"true", b"ttcf")
BIG_HEAD = 1024 * 1024  # the largest request head the server reads
# At its connection cap the server may close a connection that has sent
# nothing for this long since its connect (it takes it for one that holds a
# place and will not speak).
SILENT_GRACE = 0.25
TOP_KEYS = ["app", "version", "os", "read_from", "families", "skipped", "hidden"]
FAMILY_KEYS = ["name", "origin", "sources", "maker", "faces"]
MAKER_KEYS = ["code", "manufacturer", "url", "words"]
FACE_KEYS = ["id", "family", "style", "fullName", "postscriptName", "weight", "italic", "variable", "index",
             "format", "origin", "source"]
HELLO = b'{"app":"quillery-helper","background":true,"kind":"app","os":"linux","version":"0.1.3"}'
JSON_TYPE = "application/json; charset=utf-8"
BYTES_TYPE = "application/octet-stream"


# The scheme of the client that runs in this task: "http" or "https" (each
# client task sets it once; the requests it builds name its port).
SCHEME = contextvars.ContextVar("scheme", default="http")
RELOADED = re.compile(r"^Read the HTTPS certificate again: over HTTPS on port (\d+) \(Safari\) with it\.$")


def face_id(path, index):
    text = path + "#" + ("" if index is None else str(index))
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def sha(data):
    return hashlib.sha256(data).hexdigest()


# --- results ------------------------------------------------------------------------------------------


class Asked(collections.Counter):
    """Requests by kind; `tls` counts those made over TLS."""

    def __init__(self):
        super().__init__()
        self.tls = 0

    def __setitem__(self, key, value):
        if SCHEME.get() == "https":
            self.tls += value - self.get(key, 0)
        super().__setitem__(key, value)


class Results:
    """Counts of what was done and the failures, a few examples of each."""

    EXAMPLES = 3

    def __init__(self):
        self.requests = Asked()
        self.faults = collections.Counter()
        self.notes = collections.Counter()
        self.connections = 0
        self.tls_connections = 0
        self.failures = collections.Counter()
        self.examples = collections.defaultdict(list)
        self.pressure = False

    def fail(self, check, request="", answer=""):
        if SCHEME.get() == "https":
            check += " [TLS]"
        if self.pressure:
            check += " [descriptor pressure]"
        self.failures[check] += 1
        if len(self.examples[check]) < self.EXAMPLES:
            self.examples[check].append((request, answer))

    def check(self, check, problems, request, answer):
        """Files each problem under its text up to " | "; what follows goes with the example."""
        for problem in problems:
            key, _, detail = problem.partition(" | ")
            self.fail(f"{check}: {key}", request, f"{detail}\n    {answer}" if detail else answer)
        return not problems


# --- HTTP over asyncio streams ---------------------------------------------------------------------------


class Answer:
    def __init__(self, status_line, headers):
        self.status_line = status_line
        parts = status_line.split(" ", 2)
        self.version = parts[0]
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else -1
        self.headers = headers
        self.body = b""
        self.length = 0     # body bytes received
        self.digest = ""    # of the body received
        self.complete = True

    def get(self, name):
        for key, value in self.headers:
            if key == name:
                return value
        return None

    def count(self, name):
        return sum(1 for key, _ in self.headers if key == name)

    def describe(self):
        head = "\n    ".join([self.status_line] + [f"{k}: {v}" for k, v in self.headers])
        body = self.body[:200] if self.body else b""
        cut = "" if self.complete else " (cut short)"
        return f"{head}\n    [{self.length} body bytes{cut}] {body!r}"


class NoAnswer(Exception):
    """The connection ended, or nothing came in time, before a whole answer head."""


async def read_answer(reader, method, timeout, keep=8 << 20, pace=None):
    """One answer; `pace` = (bytes, seconds, times) reads the body that many
    bytes at a time with a pause after each, so many times, then the rest at once."""
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    except asyncio.TimeoutError:
        raise NoAnswer(f"no answer within {timeout:g} s")
    except asyncio.IncompleteReadError as e:
        raise NoAnswer(f"closed without an answer ({len(e.partial)} bytes of a head)")
    except (ConnectionError, OSError) as e:
        raise NoAnswer(f"connection failed before an answer: {e!r}")
    lines = head.decode("latin-1").split("\r\n")[:-2]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    answer = Answer(lines[0], headers)
    length = answer.get("content-length")
    if method == "HEAD" or answer.status == 204 or 100 <= answer.status < 200 or answer.status == 304:
        return answer
    if length is None or not length.isdigit():
        return answer  # the checks report it; nothing more is read
    todo = int(length)
    digest = hashlib.sha256()
    kept = []
    piece, pause, pauses = pace or (1 << 20, 0, 0)
    try:
        while todo > 0:
            chunk = await asyncio.wait_for(reader.read(min(todo, piece if pauses > 0 else 1 << 20)), timeout)
            if not chunk:
                answer.complete = False
                break
            digest.update(chunk)
            if answer.length < keep:
                kept.append(chunk)
            answer.length += len(chunk)
            todo -= len(chunk)
            if pauses > 0 and todo > 0:
                pauses -= 1
                await asyncio.sleep(pause)
    except (asyncio.TimeoutError, ConnectionError, OSError):
        answer.complete = False
    answer.body = b"".join(kept)
    answer.digest = digest.hexdigest()
    return answer


def request_bytes(method, target, host, headers=()):
    lines = [f"{method} {target} HTTP/1.1"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


class Conn:
    def __init__(self, reader, writer, opened):
        self.reader, self.writer = reader, writer
        self.used = 0
        self.opened = opened  # when the connect began

    def late(self):
        """Whether a request written now comes after the server's grace of
        silence: this process serves hundreds of connections on one thread,
        and on a loaded machine it can be that slow to write."""
        return time.monotonic() - self.opened >= SILENT_GRACE

    def setsockopt(self, level, option, value):
        """On the connection's socket, while it has one (a TLS transport lets
        go of its socket once the peer has closed)."""
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(level, option, value)

    def close(self):
        try:
            self.writer.transport.abort()
        except Exception:
            pass


async def open_stream(run, timeout, limit=1 << 16):
    """A connection to the port of this task's scheme (TLS trusting the run's certificate on the HTTPS one)."""
    tls = SCHEME.get() == "https"
    opened = time.monotonic()
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", run.port, ssl=run.client_tls if tls else None, limit=limit), timeout)
    run.results.connections += 1
    run.results.tls_connections += tls
    return Conn(reader, writer, opened)


async def connect(run, timeout=None, limit=1 << 16):
    """A new connection. A TLS one whose handshake the server ended is tried
    once more while every descriptor is taken: at its connection cap the
    server closes a connection that has sent nothing for its grace since the
    connect, and a client that was slow to send its hello is one (the plain
    ones meet this with their request, in closed_at_the_cap)."""
    for attempt in (0, 1):
        try:
            return await open_stream(run, timeout or run.args.answer_timeout, limit)
        except (ConnectionResetError, ssl.SSLEOFError) as e:
            if attempt == 1 or not run.pressure or SCHEME.get() != "https":
                raise
            run.results.notes["new TLS connection closed in its handshake at the connection cap, tried again"] += 1
    raise AssertionError("unreachable")


# --- the rules ---------------------------------------------------------------------------------------


def expect(answer, status, *, ctype=None, cors="none", origin=None, error=None, method="GET", length=None,
           fixed=True):
    """What is wrong with `answer` against the rules; empty when nothing.

    cors: "none" (no CORS header at all), "vary" (Vary: Origin alone) or
    "allowed" (Vary, Access-Control-Allow-Origin = origin and
    Access-Control-Allow-Private-Network)."""
    problems = []
    if answer.status != status:
        return [f"status {answer.status} where {status} was due"]
    if answer.version != "HTTP/1.1":
        problems.append(f"status line {answer.status_line!r}")
    if fixed:
        for name, value in (("cache-control", "no-store"), ("x-content-type-options", "nosniff")):
            if answer.count(name) != 1 or answer.get(name) != value:
                problems.append(f"{name} is {answer.get(name)!r} ({answer.count(name)} times)")
    if answer.count("transfer-encoding"):
        problems.append("Transfer-Encoding on an answer")
    cl = answer.get("content-length")
    if status == 204:
        if cl is not None:
            problems.append("Content-Length on a 204")
    elif cl is None or not cl.isdigit() or answer.count("content-length") != 1:
        problems.append(f"Content-Length {cl!r}")
    elif method != "HEAD":
        if not answer.complete:
            problems.append(f"body cut short: {answer.length} of Content-Length {cl}")
        elif int(cl) != answer.length:
            problems.append(f"Content-Length {cl} with a body of {answer.length}")
    elif length is not None and int(cl) != length:
        problems.append(f"HEAD Content-Length {cl} where the GET body has {length}")
    if ctype is not None and answer.get("content-type") != ctype:
        problems.append(f"Content-Type {answer.get('content-type')!r}")
    vary, acao, acapn = answer.get("vary"), answer.get("access-control-allow-origin"), answer.get(
        "access-control-allow-private-network")
    if cors == "none":
        if vary is not None or acao is not None or acapn is not None:
            problems.append(f"CORS headers where none are due (Vary {vary!r}, Allow-Origin {acao!r})")
    else:
        if vary != "Origin":
            problems.append(f"Vary {vary!r}")
        if cors == "allowed":
            if acao != origin or acapn != "true":
                problems.append(f"Allow-Origin {acao!r}, Allow-Private-Network {acapn!r} for origin {origin}")
        elif acao is not None or acapn is not None:
            problems.append(f"Allow-Origin {acao!r} for a request that is not from an allowed origin")
    if error is not None and method != "HEAD":
        want = json.dumps({"error": error}, separators=(",", ":")).encode()
        if answer.body != want:
            problems.append(f"body {answer.body[:80]!r} where {want!r} was due")
        if ctype is None and answer.get("content-type") != JSON_TYPE:
            problems.append(f"error Content-Type {answer.get('content-type')!r}")
    return problems


def closes(answer):
    return (answer.get("connection") or "").lower() == "close"


# --- the run -----------------------------------------------------------------------------------------


class Run:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.results = Results()
        self.work = tempfile.mkdtemp(prefix="quillery-stress-")
        self.home = os.path.join(self.work, "home")
        self.fonts = os.path.join(self.home, ".fonts")
        self.mutable = os.path.join(self.fonts, "a-mutable")  # walked after the stable folders
        self.foreign = os.path.join(self.work, "not-a-font.txt")
        # Where a Linux desktop keeps them (the XDG folders, given here so
        # that the person's own settings cannot move them).
        self.data_home = os.path.join(self.home, ".local/share")
        self.state_home = os.path.join(self.home, ".local/state")
        self.log = os.path.join(self.state_home, "quillery-helper/quillery-helper.log")
        self.pid_file = os.path.join(self.data_home, "quillery-helper/helper.pid")
        self.fontconfig = os.path.join(self.work, "fonts.conf")
        # The program serves HTTPS with the certificate pair in its data
        # folder once the system's store trusts it: the store is this file.
        self.certificate = os.path.join(self.data_home, "quillery-helper/https-certificate.pem")
        self.key = os.path.join(self.data_home, "quillery-helper/https-key.pem")
        self.https_port = None
        self.ids = {}          # face id -> path, for every path that may hold a face
        self.stable_paths = set()
        self.versions = collections.defaultdict(set)  # mutable path -> digests of every content it held
        self.mutable_paths = []  # every mutable path ever used
        self.generation = 0
        self.temps = 0
        self.grown = set()
        self.baseline = {}     # stable face id -> what every answer about it must be
        self.mutable_ids = []  # of the last catalogue seen
        self.rewritten = None  # the large face rewritten in place
        self.after_rss = 0
        self.stopping = False
        self.pressure = False
        self.wave_end = 0
        self.peak = {"rss_kb": 0, "fds": 0, "threads": 0, "log_bytes": 0}
        self.proc = None

    def replace_whole(self, path, data):
        """Puts `data` at `path` by a rename, so a scan sees the old file or the new one."""
        temp = self.temp_path()
        with open(temp, "wb") as out:
            out.write(data)
        os.replace(temp, path)

    def temp_path(self):
        """A name outside the scanned tree on the same file system, for files
        that are renamed into place whole."""
        self.temps += 1
        return os.path.join(self.work, "staging", f"t{self.temps}")

    @property
    def port(self):
        return self.https_port if SCHEME.get() == "https" else self.http_port

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    # --- the font tree ---

    def register(self, path):
        for index in [None] + list(range(32)):
            self.ids[face_id(path, index)] = path

    def write_mutable(self, path, pad=None):
        self.generation += 1
        pad = self.rng.randrange(0, 256 * 1024) if pad is None else pad
        data = fonts.face_bytes(f"Stress Mutable G{self.generation:06d}", self.generation, pad=pad)
        self.versions[path].add(sha(data))
        return data

    def build_tree(self):
        system = []
        for root in ("/usr/share/fonts", "/usr/local/share/fonts"):
            for folder, _, names in os.walk(root, followlinks=True):
                for name in names:
                    system.append(os.path.join(folder, name))
        for path in system:
            self.register(path)
            self.stable_paths.add(path)
        # The links' targets lie outside the walked tree, so the links are the
        # only way to them: single faces of many sizes, collections, and one
        # file large enough that its answer outlasts the socket buffers.
        targets = os.path.join(self.work, "link-targets")
        os.makedirs(targets)
        sources = []
        for i in range(24):
            family = f"Stress Linked {i:02d}"
            if i == 0:
                data = fonts.face_bytes(family, i, pad=16 << 20)
            elif i % 6 == 0:
                data = fonts.collection_bytes(family, 2 + i % 4, pad=i * 997)
            else:
                data = fonts.face_bytes(family, i, pad=(i * 7919) % 200000)
            sources.append(os.path.join(targets, f"t{i:02d}.{'ttc' if data.startswith(b'ttcf') else 'ttf'}"))
            with open(sources[-1], "wb") as out:
                out.write(data)
        for i in range(self.args.links):
            source = sources[i % len(sources)]
            folder = os.path.join(self.fonts, "z-links", f"d{i // 100:03d}")
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, f"{i:05d}-{os.path.basename(source)}")
            os.symlink(source, path)
            self.register(path)
            self.stable_paths.add(path)
        for i in range(self.args.distinct):
            folder = os.path.join(self.fonts, "y-distinct", f"{i // 100:03d}")
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, f"face{i:05d}.ttf")
            with open(path, "wb") as out:
                out.write(fonts.face_bytes(f"Stress Stable {i // 4:05d}", i, pad=(i * 37) % 3000))
            self.register(path)
            self.stable_paths.add(path)
        # A large face whose padding is rewritten in place (same size, same
        # inode) while it is sent: its tables never change, its bytes do.
        path = os.path.join(self.fonts, "x-rewritten", "rewritten.ttf")
        os.makedirs(os.path.dirname(path))
        data = fonts.face_bytes("Stress Rewritten", 0, pad=self.args.rewrite_mb << 20)
        tables = struct.unpack(">H", data[4:6])[0]
        for at in range(12, 12 + 16 * tables, 16):
            tag, _, offset, length = struct.unpack(">4sIII", data[at:at + 16])
            if tag == b"zpad":
                self.rewrite_span = (offset, length)
        offset, length = self.rewrite_span
        self.rewrite_prefix, self.rewrite_suffix = data[:offset], data[offset + length:]
        with open(path, "wb") as out:
            out.write(data)
        self.rewritten = path
        self.register(path)
        self.versions[path].add(sha(data))
        os.makedirs(self.mutable)
        os.makedirs(os.path.join(self.work, "staging"))
        for i in range(self.args.mutable):
            path = os.path.join(self.mutable, f"m{i:05d}.ttf")
            self.mutable_paths.append(path)
            self.register(path)
            data = self.write_mutable(path)
            with open(path, "wb") as out:
                out.write(data)
        text = b"root:x:0:0:this is not a font, and no page may be handed it\n" * 200
        self.foreign_digest = sha(text)
        with open(self.foreign, "wb") as out:
            out.write(text)

    def make_certificate(self):
        """A self-signed pair as the program makes its own (P-256, for
        127.0.0.1, a server's), valid for a year; the clients trust it alone."""
        os.makedirs(os.path.dirname(self.certificate), mode=0o700)
        made = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "365", "-subj", "/O=Quillery stress run/CN=127.0.0.1", "-keyout", self.key,
             "-out", self.certificate, "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=serverAuth",
             "-addext", "basicConstraints=critical,CA:FALSE"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if made.returncode != 0:
            raise SystemExit(f"openssl could not make the certificate: {made.stdout.decode()[:400]}")
        self.client_tls = ssl.create_default_context(cafile=self.certificate)
        # The certificate is its own trust anchor without being a CA.
        self.client_tls.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN

    # --- the process ---

    def start(self):
        env = dict(os.environ)
        env["HOME"] = self.home
        env["XDG_DATA_HOME"] = self.data_home
        env["XDG_STATE_HOME"] = self.state_home
        env.pop("XDG_CONFIG_HOME", None)
        # A fontconfig that knows no folder lists nothing, so the program
        # walks its folders: the catalogue is then exactly the tree this run
        # made, whereas fontconfig's cache would trail files that change
        # twenty times a second.
        with open(self.fontconfig, "w") as config:
            config.write('<?xml version="1.0"?>\n<fontconfig></fontconfig>\n')
        env["FONTCONFIG_FILE"] = self.fontconfig
        env["SSL_CERT_FILE"] = self.certificate
        env["SSL_CERT_DIR"] = os.path.join(self.work, "no-certificates")
        os.makedirs(env["SSL_CERT_DIR"])
        # A small ASan quarantine, so that the resident size shows what the
        # program holds rather than what ASan keeps of what it freed; options
        # already set come after and win.
        env["ASAN_OPTIONS"] = "quarantine_size_mb=16:" + env.get("ASAN_OPTIONS", "")
        nofile = self.args.nofile

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.http_port = probe.getsockname()[1]
        self.out = open(os.path.join(self.work, "stdout"), "wb")
        self.err = open(os.path.join(self.work, "stderr"), "wb")
        self.proc = subprocess.Popen(
            [self.args.binary, "--serve", "--port", str(self.http_port), "--allow-origin", ORIGIN],
            env=env, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err, preexec_fn=limit,
            start_new_session=True)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def counts(self):
        fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        threads = len(os.listdir(f"/proc/{self.pid}/task"))
        return fds, threads

    def status_kb(self, field):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def fd_targets(self):
        targets = collections.Counter()
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.pid}/fd/{fd}")
            except OSError:
                continue
            targets[re.sub(r"\[\d+\]", "[]", target)] += 1
        return targets

    def log_lines(self):
        try:
            with open(self.log, "rb") as log:
                return log.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return []

    def log_bytes(self):
        total = 0
        folder = os.path.dirname(self.log)
        try:
            for name in os.listdir(folder):
                total += os.path.getsize(os.path.join(folder, name))
        except OSError:
            pass
        return total


# --- checking the catalogue ----------------------------------------------------------------------------


def catalogue_problems(run, body, baseline=False):
    """Problems of one /v1/fonts body; on success also the parsed catalogue."""
    try:
        doc = json.loads(body)
    except ValueError as e:
        return [f"not JSON: {e}"], None
    if not isinstance(doc, dict) or list(doc) != TOP_KEYS:
        return [f"members {list(doc) if isinstance(doc, dict) else type(doc)}"], None
    problems = []
    if doc["app"] != "quillery-helper" or doc["version"] != VERSION or doc["os"] != "linux" \
            or doc["read_from"] != "folders":
        problems.append(f"app/version/os/read_from {doc['app']!r} {doc['version']!r} {doc['os']!r} "
                        f"{doc['read_from']!r}")
    if not isinstance(doc["skipped"], int) or list(doc["hidden"]) != ["families", "fonts"]:
        problems.append("skipped or hidden malformed")
    seen = set()
    families = doc["families"] if isinstance(doc["families"], list) else []
    for family in families:
        if not isinstance(family, dict) or list(family) != FAMILY_KEYS or list(family["maker"]) != MAKER_KEYS \
                or not family["faces"]:
            problems.append(f"family malformed: {str(family)[:120]}")
            continue
        for face in family["faces"]:
            if list(face) != FACE_KEYS or not isinstance(face["id"], str) or not ID.match(face["id"]):
                problems.append(f"face malformed: {str(face)[:120]}")
                continue
            if face["id"] in seen:
                problems.append(f"face id {face['id']} twice")
            seen.add(face["id"])
            if face["id"] not in run.ids:
                problems.append(f"face id {face['id']} of no path that was ever there")
    if baseline:
        return problems, (doc, seen)
    lost = [i for i in run.stable_ids if i not in seen]
    if lost:
        problems.append(f"faces that never changed are missing | {len(lost)} of {len(run.stable_ids)} missing "
                        f"({len(seen)} faces, {len(families)} families, {doc['skipped']} skipped), "
                        f"one of them {run.ids[lost[0]]}")
    if isinstance(doc["skipped"], int) and doc["skipped"] < run.stable_skipped:
        problems.append(f"fewer skipped files than the unchanged ones give | {doc['skipped']} skipped where "
                        f"the unchanged files alone give {run.stable_skipped}")
    if doc["hidden"] != run.hidden:
        problems.append(f"hidden {doc['hidden']} where {run.hidden} was due")
    return problems, (doc, seen)


def note_catalogue(run, parsed):
    doc, seen = parsed
    run.mutable_ids = [i for i in seen if run.ids.get(i) not in run.stable_paths]


# --- scenarios ---------------------------------------------------------------------------------------
# Each takes the run and the worker's keep-alive connection (or None) and
# gives the connection back for the next request (None when it is gone).


async def exchange(run, conn, data, method, name, keep=8 << 20, pace=None):
    """Sends `data` and reads one answer; a kept-alive connection that the
    server closed while it was idle is replaced once, as clients do."""
    run.results.requests[name] += 1
    attempt, late_tries = 0, 0
    while True:
        fresh = conn is None or conn.used == 0
        if conn is None:
            conn = await connect(run)
        late = fresh and conn.late()
        try:
            conn.writer.write(data)
            await conn.writer.drain()
            answer = await read_answer(conn.reader, method, run.args.answer_timeout, keep, pace)
            conn.used += 1
            return conn, answer
        except (NoAnswer, ConnectionError, OSError) as e:
            conn.close()
            conn = None
            if "within" not in str(e):
                if attempt == 0 and (not fresh or closed_at_the_cap(run, e)):
                    attempt += 1
                    continue
                if late and late_tries < LATE_TRIES and closed_at_the_cap(run, e, late=True):
                    late_tries += 1
                    continue
            raise NoAnswer(str(e) + (LATE if late else ""))


def origin_choice(run):
    """(headers, CORS expected) for a request that passes the gate."""
    pick = run.rng.randrange(5)
    if pick == 0:
        return [("Origin", ORIGIN)], "allowed", ORIGIN
    if pick == 1:
        return [("Origin", BUILT_IN)], "allowed", BUILT_IN
    if pick == 2:
        return [("Origin", f"{SCHEME.get()}://{run.host}")], "vary", None  # the server's own origin
    if pick == 3:
        return [("Sec-Fetch-Site", "same-origin")], "vary", None
    return [], "vary", None


async def simple(run, conn, name, method, target, judge, headers=(), host=None, keep=8 << 20, pace=None):
    data = request_bytes(method, target, host or run.host, headers)
    described = data.decode("latin-1")[:300]
    try:
        conn, answer = await exchange(run, conn, data, method, name, keep, pace)
    except NoAnswer as e:
        run.results.fail(f"{name}: {e}", described)
        return None
    problems = judge(answer)
    run.results.check(name, problems, described, answer.describe())
    if closes(answer) or problems:
        conn.close()
        return None
    return conn


async def sc_catalogue(run, conn, fresh=False, name=None, pace=None):
    headers, cors, origin = origin_choice(run)
    name = name or ("catalogue?fresh" if fresh else "catalogue")

    def judge(answer):
        problems = expect(answer, 200, ctype=JSON_TYPE, cors=cors, origin=origin)
        if problems:
            return problems
        found, parsed = catalogue_problems(run, answer.body)
        if parsed and not found:
            note_catalogue(run, parsed)
        return found

    return await simple(run, conn, name, "GET", "/v1/fonts?fresh" if fresh else "/v1/fonts", judge, headers,
                        keep=64 << 20, pace=pace)


async def sc_hello(run, conn):
    headers, cors, origin = origin_choice(run)

    def judge(answer):
        problems = expect(answer, 200, ctype=JSON_TYPE, cors=cors, origin=origin)
        if not problems and answer.body != HELLO:
            problems.append(f"hello body {answer.body[:200]!r}")
        return problems

    return await simple(run, conn, "hello", "GET", "/v1/hello", judge, headers)


def pick_face(run):
    """(id, path, stable) of a face: one of the baseline's or of the last catalogue's changing ones."""
    if run.mutable_ids and run.rng.random() < 0.4:
        face = run.rng.choice(run.mutable_ids)
        return face, run.ids.get(face), False
    face = run.rng.choice(run.sample)
    return face, run.ids[face], True


def judge_face(run, kind, face, path, stable, method="GET"):
    def judge(answer):
        if stable:
            want = run.baseline[face][kind]
            if kind == "file":
                problems = expect(answer, 200, ctype=BYTES_TYPE, cors="allowed", origin=ORIGIN, method=method,
                                  length=want[2])
                if not problems and method == "GET" and answer.digest != want[1]:
                    problems.append(f"file bytes differ from the file | {path}, {answer.length} bytes")
                return problems
            status, digest, length, error = want
            ctype = (JSON_TYPE if kind == "features" else BYTES_TYPE) if status == 200 else JSON_TYPE
            problems = expect(answer, status, ctype=ctype, cors="allowed", origin=ORIGIN, method=method,
                              length=length, error=error)
            if not problems and method == "GET" and answer.digest != digest:
                problems.append(f"{kind} differs from the one before the load")
            return problems
        # A face whose file changes: whatever it is now, within the rules.
        if answer.status == 404:
            return expect(answer, 404, cors="allowed", origin=ORIGIN, error="not_found", method=method)
        if answer.status == 422:
            codes = {"features": ["unreadable"], "record": ["no_record", "too_large"], "file": ["unreadable"]}[kind]
            problems = expect(answer, 422, cors="allowed", origin=ORIGIN, method=method)
            if not problems and method == "GET" and answer.body not in [
                    json.dumps({"error": c}, separators=(",", ":")).encode() for c in codes]:
                problems.append(f"422 body {answer.body[:80]!r}")
            return problems
        ctype = JSON_TYPE if kind == "features" else BYTES_TYPE
        problems = expect(answer, 200, ctype=ctype, cors="allowed", origin=ORIGIN, method=method)
        if method == "HEAD":
            return problems
        if kind == "file" and not answer.complete and not [p for p in problems if "cut short" not in p]:
            # Sent from a file that was truncated or rewritten under the
            # answer: the close tells the client the answer is incomplete.
            why = "an in-place rewrite" if path == run.rewritten else "a truncation"
            run.results.notes[f"file answer cut short by {why}"] += 1
            return []
        if problems:
            return problems
        if kind == "features":
            try:
                tags = json.loads(answer.body)["features"]
                if not all(isinstance(t, str) and len(t) == 4 for t in tags):
                    problems.append(f"features {answer.body[:100]!r}")
            except (ValueError, KeyError, TypeError):
                problems.append(f"features not JSON: {answer.body[:100]!r}")
        elif kind == "record":
            if not answer.body.startswith(FONT_MAGIC):
                problems.append(f"record is no sfnt font: {answer.body[:16]!r}")
        elif answer.digest not in run.versions.get(path, ()) and path == run.rewritten:
            problems.append(f"a whole file answer is no one version of the file rewritten in place (a mix) | "
                            f"{path}, {answer.length} bytes")
        elif answer.digest not in run.versions.get(path, ()):
            what = "the text file a link points to" if answer.digest == run.foreign_digest else "bytes"
            problems.append(f"a file answer is {what}, never a font at the face's path | {path}, "
                            f"{answer.length} bytes")
        return problems
    return judge


async def sc_face(run, conn, kind):
    face, path, stable = pick_face(run)
    return await simple(run, conn, kind, "GET", f"/v1/{kind}/{face}", judge_face(run, kind, face, path, stable),
                        [("Origin", ORIGIN)], keep=64 << 10 if kind == "file" else 8 << 20)


async def sc_head(run, conn):
    pick = run.rng.randrange(4)
    if pick == 0:
        conn = await simple(run, conn, "HEAD", "HEAD", "/v1/hello",
                            lambda a: expect(a, 200, ctype=JSON_TYPE, cors="vary", method="HEAD", length=len(HELLO)))
    elif pick == 1:
        conn = await simple(run, conn, "HEAD", "HEAD", "/v1/fonts",
                            lambda a: expect(a, 200, ctype=JSON_TYPE, cors="vary", method="HEAD"))
    else:
        kind = "file" if pick == 2 else "record"
        face, path, stable = pick_face(run)
        conn = await simple(run, conn, "HEAD", "HEAD", f"/v1/{kind}/{face}",
                            judge_face(run, kind, face, path, stable, method="HEAD"), [("Origin", ORIGIN)])
    if conn is not None:
        # No body came after the HEAD answer: the next answer starts right away.
        conn = await sc_hello(run, conn)
    return conn


async def sc_preflight(run, conn):
    path = run.rng.choice(["/v1/fonts", "/v1/hello", "/nowhere", f"/v1/file/{run.rng.choice(run.sample)}"])
    pick = run.rng.randrange(3)
    if pick == 0:
        def judge(a):
            problems = expect(a, 204, cors="allowed", origin=ORIGIN)
            for name, value in (("access-control-allow-methods", "GET, HEAD"),
                                ("access-control-allow-headers", "content-type"),
                                ("access-control-max-age", "600")):
                if a.get(name) != value:
                    problems.append(f"{name} {a.get(name)!r}")
            return problems
        headers = [("Origin", ORIGIN), ("Access-Control-Request-Method", "GET"),
                   ("Access-Control-Request-Private-Network", "true")]
    else:
        def judge(a):
            return expect(a, 403, cors="none", error="origin_not_allowed")
        headers = [("Origin", FOREIGN)] if pick == 1 else []
    return await simple(run, conn, "preflight", "OPTIONS", path, judge, headers)


def wrong_hosts(run):
    p = run.port
    return ["localhost", "127.0.0.1", f"127.0.0.1:{p + 1}", f"localhost:{p}0", "example.com", f"evil.example:{p}",
            f"127.0.0.2:{p}", f"[::2]:{p}", f"127.0.0.1.:{p}", f"0.0.0.0:{p}"]


async def sc_wrong_host(run, conn):
    host = run.rng.choice(wrong_hosts(run))
    headers = [("Origin", ORIGIN)] if run.rng.random() < 0.5 else []
    path = run.rng.choice(["/v1/hello", "/v1/fonts", "/bridge", "/v1/ping.gif"])
    method = run.rng.choice(["GET", "GET", "HEAD", "OPTIONS"])
    return await simple(run, conn, "wrong Host", method, path,
                        lambda a: expect(a, 421, cors="none", error="wrong_host", method=method), headers,
                        host=host)


async def sc_good_host(run, conn):
    host = run.rng.choice([f"LOCALHOST:{run.port}", f"localhost:{run.port}", f"[::1]:{run.port}"])
    return await simple(run, conn, "loopback Host", "GET", "/v1/hello",
                        lambda a: expect(a, 200, ctype=JSON_TYPE, cors="vary"), host=host)


def other_scheme():
    return "http" if SCHEME.get() == "https" else "https"


async def sc_foreign(run, conn):
    path = run.rng.choice(["/v1/fonts", "/v1/hello", f"/v1/file/{run.rng.choice(run.sample)}",
                           f"/v1/features/{run.rng.choice(run.sample)}", "/nowhere"])
    headers = run.rng.choice([[("Origin", FOREIGN)], [("Origin", "null")], [("Sec-Fetch-Site", "cross-site")],
                              [("Sec-Fetch-Site", "same-site")], [("Origin", ORIGIN + "/")],
                              [("Origin", "HTTP://stress.test")], [("Origin", f"{other_scheme()}://{run.host}")]])
    return await simple(run, conn, "foreign origin", "GET", path,
                        lambda a: expect(a, 403, cors="none", error="origin_not_allowed"), headers)


async def sc_unguarded(run, conn):
    headers = run.rng.choice([[("Origin", FOREIGN)], [], [("Sec-Fetch-Site", "cross-site")]])
    if run.rng.random() < 0.5:
        def judge(a):
            problems = expect(a, 200, ctype="image/gif", cors="none")
            if a.get("cross-origin-resource-policy") != "cross-origin" or len(a.body) != 42 \
                    or not a.body.startswith(b"GIF89a"):
                problems.append("ping image")
            return problems
        return await simple(run, conn, "ping", "GET", "/v1/ping.gif", judge, headers)

    def judge(a):
        problems = expect(a, 200, ctype="text/html; charset=utf-8", cors="none")
        csp = a.get("content-security-policy") or ""
        if not re.match(r"^default-src 'none'; script-src 'nonce-[A-Za-z0-9+/]{22}=='; style-src 'nonce-", csp) \
                or a.get("referrer-policy") != "no-referrer":
            problems.append(f"bridge headers: CSP {csp[:80]!r}")
        return problems
    return await simple(run, conn, "bridge", "GET", "/bridge", judge, headers)


async def sc_method(run, conn):
    method = run.rng.choice(["POST", "PUT", "DELETE", "PATCH", "TRACE", "get"])
    allowed = run.rng.random() < 0.5
    headers = ([("Origin", ORIGIN)] if allowed else []) + [("Content-Length", "0")]
    path = run.rng.choice(["/v1/hello", "/v1/fonts", "/bridge"])
    return await simple(run, conn, "other method", method, path,
                        lambda a: expect(a, 405, cors="allowed" if allowed else "vary", origin=ORIGIN,
                                         error="method_not_allowed"), headers)


async def sc_body_sent(run, conn):
    """A request with a body that does come: the body is passed over and the
    connection goes on with the next request."""
    body = b"x" * run.rng.randrange(1, 2000)
    if run.rng.random() < 0.5:
        data = request_bytes("POST", "/v1/hello", run.host, [("Origin", ORIGIN), ("Content-Length", len(body))])
        judge = lambda a: expect(a, 405, cors="allowed", origin=ORIGIN, error="method_not_allowed")  # noqa: E731
        method = "POST"
    else:
        data = request_bytes("GET", "/v1/hello", run.host, [("Content-Length", len(body))])
        judge = lambda a: expect(a, 200, ctype=JSON_TYPE, cors="vary")  # noqa: E731
        method = "GET"
    run.results.requests["request with a body"] += 1
    try:
        conn, answer = await exchange(run, conn, data + body, method, "request with a body")
    except NoAnswer as e:
        run.results.fail(f"request with a body: {e}", data.decode()[:200])
        return None
    if not run.results.check("request with a body", judge(answer), data.decode()[:200], answer.describe()):
        conn.close()
        return None
    if closes(answer):
        conn.close()
        return None
    return await sc_hello(run, conn)


# Raw requests the server cannot read: 400 (or the status given) and the
# connection closed. Answers of the HTTP server itself, not of the routes:
# they need not carry the routes' fixed headers.
def malformed_requests(run):
    h = run.host
    return [
        ("no request line", b"GARBAGE\r\n\r\n", 400),
        ("unknown version", f"GET /v1/hello HTTP/9.9\r\nHost: {h}\r\n\r\n".encode(), (400, 505)),
        ("header without a colon", f"GET /v1/hello HTTP/1.1\r\nHost: {h}\r\nNo colon here\r\n\r\n".encode(), 400),
        ("two Host headers", f"GET /v1/hello HTTP/1.1\r\nHost: {h}\r\nHost: {h}\r\n\r\n".encode(), 400),
        ("HTTP/1.1 without Host", b"GET /v1/hello HTTP/1.1\r\nOrigin: http://stress.test\r\n\r\n", 400),
        ("bad percent escape", f"GET /v1/%zz HTTP/1.1\r\nHost: {h}\r\n\r\n".encode(), 400),
        ("NUL in a header value", f"GET /v1/hello HTTP/1.1\r\nHost: {h}\r\nX-A: a\0b\r\n\r\n".encode(), 400),
        ("bad Content-Length", f"GET /v1/hello HTTP/1.1\r\nHost: {h}\r\nContent-Length: 12a\r\n\r\n".encode(), 400),
        ("two Content-Lengths", f"POST /v1/hello HTTP/1.1\r\nHost: {h}\r\nContent-Length: 1\r\n"
                                f"Content-Length: 2\r\n\r\nab".encode(), 400),
        ("space before a colon", f"GET /v1/hello HTTP/1.1\r\nHost : {h}\r\n\r\n".encode(), 400),
        ("control byte in the target", f"GET /v1/he\x01llo HTTP/1.1\r\nHost: {h}\r\n\r\n".encode(), 400),
    ]


# How many more times a request is tried whose new connection the server
# closed at the cap because this process wrote the request only after the
# server's grace of silence (`late`).
LATE_TRIES = 4
LATE = " (its request written past the grace after the connect)"


def closed_at_the_cap(run, e, late=False):
    """Whether a new connection that ended before any byte of an answer may
    be tried once more: while every descriptor is taken, the server closes
    connections it takes for idle to make room, and one whose request came
    only after its grace of silence had passed is such a connection (a
    request can wait that long for a place in a full listen queue, or in
    this process for its turn to be written). Clients try an idempotent
    request again on a new connection when that happens (and so do the
    browsers); the second try must be answered unless it too was late."""
    if not run.pressure:
        return False
    if isinstance(e, NoAnswer) and not ("(0 bytes" in str(e) or "failed before an answer" in str(e)):
        return False
    if late:
        run.results.notes["new connection closed at the connection cap, its request late, tried again"] += 1
    else:
        run.results.notes["new connection closed before its answer at the connection cap, tried again"] += 1
    return True


async def raw_exchange(run, data, name, method="GET"):
    """One request on a connection of its own: (answer or None, what ended it, connection)."""
    run.results.requests[name] += 1
    attempt, late_tries = 0, 0
    while True:
        try:
            conn = await connect(run)
        except (OSError, asyncio.TimeoutError) as e:
            return None, f"connect failed: {e!r}", None
        late = conn.late()
        try:
            conn.writer.write(data)
            await conn.writer.drain()
        except (ConnectionError, OSError):
            pass  # the answer may be there all the same
        try:
            return await read_answer(conn.reader, method, run.args.answer_timeout), "", conn
        except NoAnswer as e:
            conn.close()
            if attempt == 0 and closed_at_the_cap(run, e):
                attempt += 1
                continue
            if late and late_tries < LATE_TRIES and closed_at_the_cap(run, e, late=True):
                late_tries += 1
                continue
            return None, str(e) + (LATE if late else ""), None


async def ends_after(conn, timeout):
    """Whether the server closes the connection, with nothing more sent, within `timeout`."""
    try:
        rest = await asyncio.wait_for(conn.reader.read(1), timeout)
        return rest == b""
    except asyncio.TimeoutError:
        return False
    except (ConnectionError, OSError):
        return True


async def sc_malformed(run, conn):
    label, data, status = run.rng.choice(malformed_requests(run))
    name = f"malformed head ({label})"
    answer, why, c = await raw_exchange(run, data, name)
    if answer is None:
        run.results.fail(f"{name}: {why}", repr(data[:200]))
        return conn
    statuses = status if isinstance(status, tuple) else (status,)
    problems = expect(answer, answer.status if answer.status in statuses else statuses[0], fixed=False)
    if not problems and not closes(answer):
        problems.append("no Connection: close")
    if not problems and not await ends_after(c, run.args.answer_timeout):
        problems.append("connection left open after the answer")
    run.results.check(name, problems, repr(data[:200]), answer.describe())
    c.close()
    return conn


async def sc_target_forms(run, conn):
    """CONNECT and absolute-form targets."""
    pick = run.rng.randrange(3)
    h = run.host
    if pick == 0:
        name, method = "CONNECT", "CONNECT"
        data = f"CONNECT {h} HTTP/1.1\r\nHost: {h}\r\nOrigin: {ORIGIN}\r\n\r\n".encode()

        def judge(a):
            return expect(a, 405, cors="allowed", origin=ORIGIN, error="method_not_allowed")
    elif pick == 1:
        name, method = "absolute target, its host", "GET"
        data = f"GET http://{h}/v1/hello HTTP/1.1\r\nHost: {h}\r\n\r\n".encode()

        def judge(a):
            problems = expect(a, 200, ctype=JSON_TYPE, cors="vary")
            if not problems and a.body != HELLO:
                problems.append("hello body")
            return problems
    else:
        name, method = "absolute target, another host", "GET"
        data = f"GET http://evil.example/v1/hello HTTP/1.1\r\nHost: {h}\r\n\r\n".encode()

        def judge(a):
            if a.status == 421:
                return expect(a, 421, cors="none", error="wrong_host")
            return expect(a, 400, fixed=False)
    answer, why, c = await raw_exchange(run, data, name, method)
    if answer is None:
        run.results.fail(f"{name}: {why}", data.decode())
        return conn
    run.results.check(name, judge(answer), data.decode(), answer.describe())
    c.close()
    return conn


async def sc_oversized(run, conn):
    if run.rng.random() < 0.5:
        name = "head over 1 MiB"
        data = request_bytes("GET", "/v1/hello", run.host, [("X-Pad", "a" * (BIG_HEAD + 1000))])
        answer, why, c = await raw_exchange(run, data, name)
        if answer is None:
            run.results.fail(f"{name}: {why}", "GET /v1/hello with a 1 MiB + 1000 header")
            return conn
        problems = expect(answer, 431, fixed=False)
        run.results.check(name, problems, "GET /v1/hello with a 1 MiB + 1000 header", answer.describe())
        c.close()
        return conn
    name = "head just under 1 MiB"
    data = request_bytes("GET", "/v1/hello", run.host, [("X-Pad", "a" * (BIG_HEAD - 8192))])
    answer, why, c = await raw_exchange(run, data, name)
    if answer is None:
        run.results.fail(f"{name}: {why}", "GET /v1/hello with a header of 1 MiB - 8 KiB")
        return conn
    # The server may refuse it while the heads it holds reach their bound.
    problems = expect(answer, 431, fixed=False) if answer.status == 431 else expect(answer, 200, cors="vary")
    run.results.check(name, problems, "GET /v1/hello with a header of 1 MiB - 8 KiB", answer.describe())
    c.close()
    return conn


async def sc_slow_head(run, conn):
    """A head sent in pieces over about two seconds, well within the header limit."""
    name = "slow head"
    run.results.requests[name] += 1
    data = request_bytes("GET", "/v1/hello", run.host, [("Origin", ORIGIN), ("X-Slow", "s" * 300)])
    sent = False
    try:
        c = await connect(run)
        pieces = 10
        step = len(data) // pieces + 1
        for i in range(0, len(data), step):
            c.writer.write(data[i:i + step])
            await c.writer.drain()
            await asyncio.sleep(0.2)
        sent = True
        answer = await read_answer(c.reader, "GET", run.args.answer_timeout)
    except (NoAnswer, OSError, asyncio.TimeoutError) as e:
        # At its connection cap the server closes connections that wait for
        # a request to make room for new ones, and one whose head is still
        # coming (or has just come, unread) is such a connection.
        if run.pressure and (isinstance(e, OSError) or (sent and isinstance(e, NoAnswer) and "0 bytes" in str(e))):
            run.results.notes["slow head closed before it was read, at the connection cap"] += 1
            return conn
        run.results.fail(f"{name}: {e}", data.decode()[:200])
        return conn
    problems = expect(answer, 200, ctype=JSON_TYPE, cors="allowed", origin=ORIGIN)
    run.results.check(name, problems, data.decode()[:200], answer.describe())
    c.close()
    return conn


async def sc_slow_reader(run, conn):
    """Reads a font file 16 KiB at a time with pauses; it must arrive whole."""
    name = "slow reader"
    run.results.requests[name] += 1
    face = run.rng.choice(run.sample)
    want = run.baseline[face]["file"]
    data = request_bytes("GET", f"/v1/file/{face}", run.host, [("Origin", ORIGIN)])
    stage = "connect"
    late = False
    head, n, got = b"", 0, hashlib.sha256()
    try:
        c = await connect(run)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        late = c.late()
        c.writer.write(data)
        await c.writer.drain()
        stage = "answer head"
        head = await asyncio.wait_for(c.reader.readuntil(b"\r\n\r\n"), run.args.answer_timeout)
        status = head.split(b"\r\n")[0].split(b" ")
        if len(status) < 2 or status[1] != b"200":
            run.results.fail(f"{name}: status {status[1:2]} where 200 was due", data.decode(), f"{head[:300]!r}")
            c.close()
            return conn
        stage = "body"
        pauses = 0
        while n < want[2]:
            chunk = await asyncio.wait_for(c.reader.read(16384), run.args.answer_timeout)
            if not chunk:
                break
            got.update(chunk)
            n += len(chunk)
            if pauses < 20:
                pauses += 1
                await asyncio.sleep(0.1)
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
        # Closed at the cap before a byte of its answer, as any connection
        # whose request came past the grace may be (see closed_at_the_cap).
        # (A time-out is an OSError too, and no close.)
        cut = (isinstance(e, OSError) and not isinstance(e, asyncio.TimeoutError)) or (
            isinstance(e, asyncio.IncompleteReadError) and not e.partial)
        if late and run.pressure and stage == "answer head" and cut:
            run.results.notes["slow reader closed at the connection cap, its request late"] += 1
            c.close()
            return conn
        run.results.fail(f"{name}: {type(e).__name__} at the {stage}" + (LATE if late else ""), data.decode(),
                         f"{head[:300]!r}, {n} of {want[2]} bytes")
        return conn
    if b" 200 " not in head.split(b"\r\n")[0] or n != want[2] or got.hexdigest() != want[1]:
        run.results.fail(f"{name}: the file did not arrive whole", data.decode(),
                         f"{head[:300]!r}, {n} of {want[2]} bytes")
    c.close()
    return conn


async def sc_slowloris(run, conn):
    """A head that never ends: the server must close the connection, with
    no answer or an error answer, never a served one."""
    name = "head that never ends"
    run.results.requests[name] += 1
    try:
        c = await connect(run)
        c.writer.write(f"GET /v1/hello HTTP/1.1\r\nHost: {run.host}\r\n".encode())
        deadline = time.monotonic() + run.args.answer_timeout
        ended = False
        while time.monotonic() < deadline:
            c.writer.write(b"X-Drip: 1\r\n")
            await c.writer.drain()
            try:
                got = await asyncio.wait_for(c.reader.read(4096), 1.0)
            except asyncio.TimeoutError:
                continue
            if not got:
                ended = True
                break
            if re.match(rb"HTTP/1\.1 [23]", got):
                run.results.fail(f"{name}: answered as if the head were whole", "", got[:200].decode("latin-1"))
                ended = True
                break
    except (ConnectionError, OSError):
        ended = True
    except asyncio.TimeoutError as e:
        run.results.fail(f"{name}: connect {e!r}")
        return conn
    if not ended:
        run.results.fail(f"{name}: still open after {run.args.answer_timeout:g} s")
    c.close()
    return conn


async def sc_vanish(run, conn):
    """Asks for an answer, reads a part of it (or none) and goes without a word."""
    name = "client vanishing mid-answer"
    run.results.requests[name] += 1
    face = run.rng.choice(run.big_faces + run.sample)
    target = run.rng.choice([f"/v1/file/{face}", "/v1/fonts", f"/v1/record/{face}"])
    try:
        c = await connect(run)
        c.writer.write(request_bytes("GET", target, run.host, [("Origin", ORIGIN)]))
        await c.writer.drain()
        want = run.rng.choice([0, 10, 1000, 100000])
        got = 0
        while got < want:
            chunk = await asyncio.wait_for(c.reader.read(want - got), run.args.answer_timeout)
            if not chunk:
                break
            got += len(chunk)
        if run.rng.random() < 0.5:  # a reset rather than an orderly close
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        c.close()
    except (OSError, asyncio.TimeoutError):
        pass
    return conn


async def sc_body_never_comes(run, conn):
    """The head promises a body that never comes: the answer is due once the head is read."""
    h = run.host
    label, data, status = run.rng.choice([
        ("chunked GET, no chunk", request_bytes("GET", "/v1/hello", h, [("Transfer-Encoding", "chunked")]), 200),
        ("GET with Content-Length 1000000000000",
         request_bytes("GET", "/v1/hello", h, [("Content-Length", "1000000000000")]), 200),
        ("POST with Content-Length 10, no body",
         request_bytes("POST", "/v1/hello", h, [("Origin", ORIGIN), ("Content-Length", "10")]), 405),
    ])
    name = f"body never comes ({label})"
    answer, why, c = await raw_exchange(run, data, name, data.split(b" ")[0].decode())
    if answer is None:
        run.results.fail(f"{name}: {why}", data.decode())
        return conn
    if status == 200:
        problems = expect(answer, 200, ctype=JSON_TYPE, cors="vary")
    else:
        problems = expect(answer, 405, cors="allowed", origin=ORIGIN, error="method_not_allowed")
    run.results.check(name, problems, data.decode(), answer.describe())
    c.close()
    return conn


async def sc_rewritten(run, conn):
    """The file of the face rewritten in place, read at once or slowly at
    first: whole, it is one of the file's versions, never a mix; cut short,
    a note."""
    pace = (16384, 0.05, 40) if run.rng.random() < 0.3 else None
    checked = judge_face(run, "file", run.rewritten_id, run.rewritten, False)

    def judge(answer):
        if answer.status in (404, 422):
            run.results.notes[f"file rewritten in place answered {answer.status}"] += 1
        return checked(answer)

    return await simple(run, conn, "file rewritten in place", "GET", f"/v1/file/{run.rewritten_id}", judge,
                        [("Origin", ORIGIN)], keep=64 << 10, pace=pace)


SCENARIOS = [
    # (weight, scenario)
    (4, lambda run, conn: sc_catalogue(run, conn)),
    (1, lambda run, conn: sc_catalogue(run, conn, fresh=True)),
    (12, sc_hello),
    (10, lambda run, conn: sc_face(run, conn, "features")),
    (10, lambda run, conn: sc_face(run, conn, "record")),
    (10, lambda run, conn: sc_face(run, conn, "file")),
    (6, sc_head),
    (5, sc_preflight),
    (5, sc_wrong_host),
    (2, sc_good_host),
    (5, sc_foreign),
    (3, sc_unguarded),
    (3, sc_method),
    (3, sc_body_sent),
    (4, sc_malformed),
    (2, sc_target_forms),
    (1, sc_oversized),
    (1, sc_slow_head),
    (1, sc_slow_reader),
    (3, sc_vanish),
    (3, sc_rewritten),
]
# Each of these waits up to --answer-timeout on today's faults: they run on
# probers of their own, so they never starve the workers.
PROBES = [(1, sc_slowloris), (3, sc_body_never_comes)]


async def worker(run, end, scenarios=SCENARIOS):
    weights = [w for w, _ in scenarios]
    conn = None
    while time.monotonic() < end and not run.stopping:
        scenario = run.rng.choices(scenarios, weights)[0][1]
        try:
            conn = await scenario(run, conn)
        except (OSError, asyncio.TimeoutError) as e:
            run.results.fail(f"client: could not connect: {e!r}")
            conn = None
            await asyncio.sleep(0.1)
        if conn is not None and conn.used >= run.rng.randrange(1, 20):
            conn.close()
            conn = None
    if conn is not None:
        conn.close()


async def steady(run, end):
    """A page that keeps its connection: catalogues (fresh ones too) and face
    reads go on over it while the waves of idle connections hold the
    descriptors."""
    cycle = [lambda r, c: sc_catalogue(r, c, fresh=True), lambda r, c: sc_face(r, c, "file"),
             lambda r, c: sc_face(r, c, "record"), lambda r, c: sc_face(r, c, "features"), sc_catalogue, sc_hello]
    conn = None
    i = 0
    while time.monotonic() < end and not run.stopping:
        try:
            conn = await cycle[i % len(cycle)](run, conn)
        except (OSError, asyncio.TimeoutError) as e:
            run.results.fail(f"client: could not connect: {e!r}")
            conn = None
        i += 1
        await asyncio.sleep(0.05)
    if conn is not None:
        conn.close()


async def fresh_loop(run, end):
    """`?fresh` scans one after another on a kept connection."""
    conn = None
    while time.monotonic() < end and not run.stopping:
        try:
            conn = await sc_catalogue(run, conn, fresh=True)
        except (OSError, asyncio.TimeoutError) as e:
            run.results.fail(f"client: could not connect: {e!r}")
            conn = None
            await asyncio.sleep(0.1)
    if conn is not None:
        conn.close()


async def slow_catalogue(run, end):
    """Catalogue answers read 1 KiB every quarter of a second (past the few
    KiB the socket buffers take) for a few seconds, while the fresh scans
    replace the catalogue, and then at once: each must come whole, a
    catalogue by the rules."""
    while time.monotonic() < end and not run.stopping:
        hold = run.rng.uniform(3, 12)
        try:
            conn = await connect(run, limit=4096)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        except (OSError, asyncio.TimeoutError) as e:
            run.results.fail(f"client: could not connect: {e!r}")
            await asyncio.sleep(0.1)
            continue
        conn = await sc_catalogue(run, conn, fresh=run.rng.random() < 0.3, name="catalogue read slowly",
                                  pace=(1024, 0.25, int(hold / 0.25)))
        if conn is not None:
            conn.close()


# --- load that is not checked answer by answer ---------------------------------------------------------


async def hog(run, end):
    """In the waves: a connection that asks for hello, then stays idle until the
    wave ends, so that connections outnumber the descriptor limit."""
    while time.monotonic() < end and not run.stopping:
        if not run.pressure:
            await asyncio.sleep(0.2)
            continue
        hold = max(0.5, run.wave_end - time.monotonic()) + run.rng.uniform(0, 1)
        started = time.monotonic()
        c = None
        try:
            c = await open_stream(run, hold)
            run.results.requests["idle connection (wave)" if SCHEME.get() == "http" else
                                 "idle TLS connection (wave)"] += 1
            c.writer.write(request_bytes("GET", "/v1/hello", run.host))
            answer = await read_answer(c.reader, "GET", hold)
            run.results.check("hello on an idle connection", expect(answer, 200, ctype=JSON_TYPE, cors="vary")
                              if answer.body == HELLO else [f"hello body {answer.body[:100]!r}"], "GET /v1/hello",
                              answer.describe())
            # Closed within the wave (well within the idle limit): taken to
            # make room at the cap, as any idle connection may be.
            if await ends_after(c, max(0.0, hold - (time.monotonic() - started))):
                run.results.notes["idle TLS connection closed to make room at the cap" if SCHEME.get() == "https"
                                  else "idle connection closed to make room at the cap"] += 1
                await asyncio.sleep(max(0.0, hold - (time.monotonic() - started)))
        except (NoAnswer, OSError, asyncio.TimeoutError):
            pass  # left waiting to be accepted, or closed while idle: both are fair
        if c is not None:
            c.close()


async def staller(run, end):
    """Asks for a large answer and reads none of it for a while, or sends a head
    of almost 1 MiB and holds back its end."""
    while time.monotonic() < end and not run.stopping:
        c = None
        try:
            c = await connect(run)
            if run.rng.random() < 0.7:
                grown = [i for i in run.mutable_ids if run.ids.get(i) in run.grown]
                face = run.rng.choice(grown) if grown and run.rng.random() < 0.3 else run.rng.choice(run.big_faces)
                run.results.requests["large answer left unread"] += 1
                c.writer.write(request_bytes("GET", f"/v1/file/{face}", run.host, [("Origin", ORIGIN)]))
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                await c.writer.drain()
                await asyncio.sleep(run.rng.uniform(2, 6))
            else:
                run.results.requests["head of almost 1 MiB held back"] += 1
                data = request_bytes("GET", "/v1/hello", run.host, [("X-Pad", "b" * (BIG_HEAD - 8192))])
                c.writer.write(data[:-2])
                await c.writer.drain()
                await asyncio.sleep(run.rng.uniform(1, 4))
        except (OSError, asyncio.TimeoutError):
            pass
        if c is not None:
            c.close()


async def mutator(run, end):
    """Deletes, truncates, replaces, grows, swaps for a link to a text file and
    adds font files of the changing pool."""
    loop = asyncio.get_running_loop()
    while time.monotonic() < end and not run.stopping:
        await asyncio.sleep(run.args.mutate_every)
        path = run.rng.choice(run.mutable_paths)
        action = run.rng.choice(["delete", "truncate", "replace", "replace", "add", "link", "grow", "truncate"])
        try:
            exists = os.path.lexists(path)
            regular = exists and not os.path.islink(path) and os.path.isfile(path)
            if action == "add" or not exists:
                if action == "add":
                    path = os.path.join(run.mutable, f"n{len(run.mutable_paths):05d}.ttf")
                    run.mutable_paths.append(path)
                    run.register(path)
                run.replace_whole(path, run.write_mutable(path))
                run.grown.discard(path)
                action = "add"
            elif action == "delete":
                os.unlink(path)
                run.grown.discard(path)
            elif action == "truncate" and regular:
                with open(path, "rb") as f:
                    data = f.read(64 << 20)
                if path in run.grown:
                    data = data.rstrip(b"\0")
                cut = run.rng.choice([0, 12, 100, len(data) // 2, max(0, len(data) - 1)])
                run.versions[path].add(sha(data[:cut]))
                os.truncate(path, cut)
                run.grown.discard(path)
            elif action == "replace" or (not regular and action in ("truncate", "grow")):
                run.replace_whole(path, run.write_mutable(path))
                run.grown.discard(path)
                action = "replace"
            elif action == "link":
                temp = run.temp_path()
                os.symlink(run.foreign, temp)
                os.replace(temp, path)
                run.grown.discard(path)
            elif action == "grow":
                if len(run.grown) >= 2 or run.args.grow_mb == 0:
                    continue
                size = run.args.grow_mb << 20
                with open(path, "rb") as f:
                    data = f.read()

                def digest_grown():
                    d = hashlib.sha256(data)
                    zeros = bytes(1 << 20)
                    left = size - len(data)
                    while left > 0:
                        d.update(zeros[:min(left, len(zeros))])
                        left -= len(zeros)
                    return d.hexdigest()
                run.versions[path].add(await loop.run_in_executor(None, digest_grown))
                os.truncate(path, size)
                run.grown.add(path)
            run.results.faults[f"font file {action}"] += 1
        except OSError as e:
            run.results.notes[f"mutation failed: {e.strerror}"] += 1


async def rewriter(run, end):
    """Rewrites the padding of the large face in place, same size and inode,
    with new bytes, every second or so; each version is known before a byte
    of it is written."""
    loop = asyncio.get_running_loop()
    offset, length = run.rewrite_span

    def new_version():
        pad = os.urandom(length)
        digest = hashlib.sha256(run.rewrite_prefix)
        digest.update(pad)
        digest.update(run.rewrite_suffix)
        return pad, digest.hexdigest()

    def write(pad):
        fd = os.open(run.rewritten, os.O_WRONLY)
        try:
            done = 0
            while done < len(pad):
                done += os.pwrite(fd, pad[done:], offset + done)
        finally:
            os.close(fd)

    while time.monotonic() < end and not run.stopping:
        await asyncio.sleep(run.rng.uniform(0.3, 1.5))
        pad, digest = await loop.run_in_executor(None, new_version)
        run.versions[run.rewritten].add(digest)
        await loop.run_in_executor(None, write, pad)
        run.results.faults["large font file rewritten in place"] += 1


async def signaller(run, end):
    while time.monotonic() < end and not run.stopping:
        await asyncio.sleep(run.rng.uniform(1.5, 4))
        if run.alive():
            os.kill(run.pid, signal.SIGUSR1)
            run.results.faults["SIGUSR1"] += 1


async def waves(run, end, start):
    """Connections beyond the descriptor limit come in waves: off for the first
    10 seconds of every 20, on for the next 10."""
    while time.monotonic() < end and not run.stopping:
        phase = int((time.monotonic() - start) // 10)
        on = phase % 2 == 1 and run.args.hogs > 0
        run.wave_end = start + 10 * (phase + 1)
        if on != run.pressure:
            run.pressure = run.results.pressure = on
            if on:
                run.results.faults["waves of idle connections beyond the descriptor limit"] += 1
        await asyncio.sleep(0.1)
    run.pressure = run.results.pressure = False


async def sampler(run, end):
    while not run.stopping:
        if not run.alive():
            run.results.fail(f"process ended during the load with status {run.proc.returncode}")
            run.stopping = True
            return
        try:
            rss = run.status_kb("VmRSS")
            fds, threads = run.counts()
        except OSError:
            await asyncio.sleep(0.25)
            continue
        for key, value in (("rss_kb", rss), ("fds", fds), ("threads", threads), ("log_bytes", run.log_bytes())):
            run.peak[key] = max(run.peak[key], value)
        await asyncio.sleep(0.25)


# --- phases ------------------------------------------------------------------------------------------


async def get_once(run, target, headers=(("Origin", ORIGIN),), keep=64 << 20):
    conn = await connect(run)
    try:
        conn.writer.write(request_bytes("GET", target, run.host, list(headers)))
        await conn.writer.drain()
        return await read_answer(conn.reader, "GET", run.args.answer_timeout, keep)
    finally:
        conn.close()


async def baseline(run):
    """The catalogue of the first scan and the answers about the faces that never change."""
    answer = await get_once(run, "/v1/fonts")
    problems = expect(answer, 200, ctype=JSON_TYPE, cors="allowed", origin=ORIGIN)
    found, parsed = catalogue_problems(run, answer.body, baseline=True)
    if problems or found or parsed is None:
        raise SystemExit(f"the first catalogue is not usable: {problems + found}\n{answer.describe()}")
    doc, seen = parsed
    faces = sum(len(f["faces"]) for f in doc["families"])
    started = [line for line in run.log_lines() if " Started (version " in line]
    want = f"Started (version {VERSION}): {len(doc['families'])} font families ({faces} fonts) found, read through " \
           "the font folders."
    if not started or not started[0].endswith(want):
        run.results.fail("log: the start line does not match the first catalogue", want, str(started[:1]))
    run.stable_ids = [i for i in seen if run.ids[i] in run.stable_paths]
    mutable_faces = [i for i in seen if run.ids[i] not in run.stable_paths and run.ids[i] != run.rewritten]
    rewritten = [i for i in seen if run.ids[i] == run.rewritten]
    if len(rewritten) != 1:
        raise SystemExit(f"{len(rewritten)} faces of {run.rewritten} in the first catalogue")
    run.rewritten_id = rewritten[0]
    if len(mutable_faces) != run.args.mutable:
        raise SystemExit(f"{len(mutable_faces)} changing faces in the first catalogue, {run.args.mutable} written")
    run.stable_skipped = doc["skipped"]
    run.hidden = doc["hidden"]
    run.stable_families = len([f for f in doc["families"]
                               if all(run.ids[x["id"]] in run.stable_paths for x in f["faces"])])
    note_catalogue(run, parsed)
    run.catalogue_size = (len(doc["families"]), faces, doc["skipped"], len(answer.body))

    # A sample of the faces that never change, with every file size: those of
    # the run's own tree, so that what is asked does not depend on the
    # machine's fonts.
    own = [i for i in run.stable_ids if run.ids[i].startswith(run.fonts + os.sep)]
    by_size = sorted(own, key=lambda i: os.path.getsize(run.ids[i]))
    big = [i for i in by_size if os.path.getsize(run.ids[i]) == os.path.getsize(run.ids[by_size[-1]])]
    run.big_faces = big[:4]
    linked = [i for i in own if "/y-distinct/" not in run.ids[i]]
    generated = [i for i in own if "/y-distinct/" in run.ids[i]]
    run.sample = sorted(set(linked) | set(run.rng.sample(generated, min(len(generated), 300))))
    for face in run.sample:
        path = run.ids[face]
        with open(path, "rb") as f:
            data = f.read()
        entry = {"file": (200, sha(data), len(data), None)}
        for kind in ("features", "record"):
            a = await get_once(run, f"/v1/{kind}/{face}")
            error = None
            if a.status != 200:
                try:
                    error = json.loads(a.body)["error"]
                except (ValueError, KeyError, TypeError):
                    error = "?"
            if a.status not in (200, 422) or not a.complete:
                raise SystemExit(f"before the load: {kind} of {path}: {a.describe()}")
            entry[kind] = (a.status, a.digest, a.length, error)
        run.baseline[face] = entry
    a = await get_once(run, f"/v1/file/{run.big_faces[0]}", keep=0)
    if a.status != 200 or a.digest != run.baseline[run.big_faces[0]]["file"][1]:
        raise SystemExit(f"before the load: the file of {run.ids[run.big_faces[0]]}: {a.describe()}")


async def settle(run, seconds):
    """Waits until descriptors and threads hold still for a second; gives them."""
    last, same_since = None, time.monotonic()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        now = run.counts()
        if now != last:
            last, same_since = now, time.monotonic()
        elif time.monotonic() - same_since >= 1.5:
            break
        await asyncio.sleep(0.1)
    return last


async def back_to_idle(run, seconds):
    """Waits until descriptors and threads are back to their idle counts."""
    deadline = time.monotonic() + seconds
    now = run.counts()
    while time.monotonic() < deadline:
        now = run.counts()
        if now == run.idle:
            return now
        await asyncio.sleep(0.2)
    return now


async def stop_phase(run):
    """SIGTERM while answers are under way and reads are batched: "Stopped." is
    the last line, no request sent after it is served, no pid file remains."""
    busy = []
    for _ in range(3):
        try:
            c = await connect(run)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.writer.write(request_bytes("GET", f"/v1/file/{run.big_faces[0]}", run.host, [("Origin", ORIGIN)]))
            await c.writer.drain()
            await asyncio.wait_for(c.reader.readuntil(b"\r\n\r\n"), run.args.answer_timeout)
            busy.append(c)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            run.results.fail(f"stop: a large answer before the stop did not start: {e!r}")
    for face in run.sample[:3]:
        a = await get_once(run, f"/v1/record/{face}")
        if a.status not in (200, 422):
            run.results.fail("stop: a record read before the stop", f"/v1/record/{face}", a.describe())
    pid_text = open(run.pid_file).read() if os.path.exists(run.pid_file) else None
    if pid_text != str(run.pid):
        run.results.fail("pid file while serving", run.pid_file, repr(pid_text))
    os.kill(run.pid, signal.SIGTERM)
    run.results.faults["SIGTERM"] += 1
    deadline = time.monotonic() + run.args.answer_timeout
    seen_stopped = False
    while time.monotonic() < deadline and run.alive():
        if any(line.endswith(" Stopped.") for line in run.log_lines()):
            seen_stopped = True
            break
        await asyncio.sleep(0.01)
    if seen_stopped:
        # Requests sent from here on were sent after "Stopped.": none may be served.
        async def after_stop(c):
            try:
                while await asyncio.wait_for(c.reader.read(1 << 20), run.args.answer_timeout):
                    pass
            except (OSError, asyncio.TimeoutError):
                pass
            try:
                c.writer.write(request_bytes("GET", "/v1/hello", run.host))
                await c.writer.drain()
                a = await read_answer(c.reader, "GET", run.args.answer_timeout)
                run.results.fail("stop: a request sent after \"Stopped.\" was served", "GET /v1/hello",
                                 a.describe())
            except (NoAnswer, OSError, asyncio.TimeoutError):
                pass

        # All at once: each waits at most its own time limits.
        await asyncio.gather(*(after_stop(c) for c in busy))
        try:
            a = await get_once(run, "/v1/hello")
            run.results.fail("stop: a connection made after \"Stopped.\" was served", "GET /v1/hello", a.describe())
        except (NoAnswer, OSError, asyncio.TimeoutError):
            pass
    for c in busy:
        c.close()
    try:
        status = await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, run.proc.wait),
                                        run.args.answer_timeout)
    except asyncio.TimeoutError:
        run.results.fail(f"stop: still running {run.args.answer_timeout:g} s after SIGTERM")
        run.proc.kill()
        status = run.proc.wait()
    if status != 0:
        run.results.fail(f"stop: exit status {status} after SIGTERM")
    if os.path.lexists(run.pid_file):
        run.results.fail("stop: the pid file is left after the stop", run.pid_file)
    lines = run.log_lines()
    messages = []
    for line in lines:
        m = LOG_LINE.match(line)
        if not m:
            run.results.fail("log: a line without the date and time", "", line[:200])
        messages.append(m.group(1) if m else line)
    if not messages or messages[-1] != "Stopped.":
        after = messages[messages.index("Stopped.") + 1:] if "Stopped." in messages else []
        run.results.fail("log: \"Stopped.\" is not the last line", "",
                         f"last lines: {lines[-3:]}" + (f"; {len(after)} after it" if after else ""))
    if messages.count("Stopped.") != 1:
        run.results.fail(f"log: \"Stopped.\" {messages.count('Stopped.')} times")
    reloads = [x for x in messages if RELOADED.match(x)]
    if not 1 <= len(reloads) <= run.results.faults["SIGUSR1"]:
        run.results.fail(f"log: {len(reloads)} certificate lines for {run.results.faults['SIGUSR1']} SIGUSR1")
    if any(int(RELOADED.match(x).group(1)) != run.https_port for x in reloads):
        run.results.fail("log: the certificate read again for another HTTPS port", "", reloads[0])
    if NO_CERT in messages:
        run.results.fail("log: the trusted certificate was found unusable", "", NO_CERT)
    listed = [int(m.group(1)) for m in (re.match(r"The page read the list of installed fonts \((\d+) families\)\.$",
                                                 x) for x in messages) if m]
    few = [n for n in listed if n < run.stable_families]
    if few:
        run.results.fail("log: a catalogue read with fewer families than never changed", "",
                         f"{len(few)} of {len(listed)} lines, e.g. ({few[0]} families) where "
                         f"{run.stable_families} never changed")
    known = re.compile(r"Started |Listening on port |The page read the list |Handed |Stopped\.$|"
                       r"Read the HTTPS certificate again: over HTTPS on port ")
    other = [x for x in messages if not known.match(x)]
    if other:
        run.results.notes[f"other log lines ({len(other)}), e.g. {other[0][:120]!r}"] += 1
    run.log_summary = (len(lines), len(listed))
    run.err.flush()
    with open(os.path.join(run.work, "stderr"), "rb") as err:
        text = err.read().decode("utf-8", "replace")
    if SANITIZER.search(text):
        report = "\n".join(text.splitlines()[:40])
        run.results.fail("sanitizer report on standard error", "", report)
    elif text.strip():
        run.results.notes[f"standard error: {text.strip()[:200]!r}"] += 1


def client(tls, coroutine):
    """A task for `coroutine` with its own scheme."""
    async def run_it():
        SCHEME.set("https" if tls else "http")
        return await coroutine
    return asyncio.create_task(run_it())


async def main_async(run):
    args = run.args
    started = time.monotonic()
    # Wait for the first scan.
    while time.monotonic() - started < args.start_timeout:
        if not run.alive():
            raise SystemExit(f"the program ended at start with status {run.proc.returncode}")
        listening = [line for line in run.log_lines() if " Listening on port " in line]
        if listening:
            m = re.search(r", and over HTTPS on port (\d+) \(Safari\)", listening[0])
            if not m:
                raise SystemExit(f"no HTTPS with the run's trusted certificate (ports 36690-36692 taken?): "
                                 f"{listening[0]}")
            run.https_port = int(m.group(1))
            break
        await asyncio.sleep(0.02)
    else:
        raise SystemExit(f"not serving {args.start_timeout:g} s after the start")
    await baseline(run)
    run.idle = await settle(run, 15)
    run.idle_rss = run.status_kb("VmRSS")
    print(f"idle: {run.idle[0]} descriptors, {run.idle[1]} threads, {run.idle_rss // 1024} MB resident; "
          f"catalogue {run.catalogue_size[0]} families, {run.catalogue_size[1]} faces, {run.catalogue_size[2]} "
          f"skipped, {run.catalogue_size[3]} bytes", flush=True)

    load_start = time.monotonic()
    end = load_start + args.duration
    # A share of each kind of client speaks HTTPS: among the idle
    # connections of the waves, a third are TLS holders.
    tasks = [client(i % 4 == 3, worker(run, end)) for i in range(args.clients)]
    tasks += [client(i % 2 == 1, worker(run, end, PROBES)) for i in range(args.probers)]
    tasks += [client(i == 1, steady(run, end)) for i in range(2)]
    tasks += [client(i % 3 == 2, hog(run, end)) for i in range(args.hogs)]
    tasks += [client(i % 3 == 2, staller(run, end)) for i in range(args.stallers)]
    tasks += [client(False, fresh_loop(run, end))]
    tasks += [client(i % 2 == 1, slow_catalogue(run, end)) for i in range(args.slow_catalogues)]
    tasks += [asyncio.create_task(mutator(run, end)), asyncio.create_task(signaller(run, end)),
              asyncio.create_task(rewriter(run, end)), asyncio.create_task(waves(run, end, load_start))]
    sampling = asyncio.create_task(sampler(run, end))
    progress = load_start
    while time.monotonic() < end and not run.stopping:
        await asyncio.sleep(1)
        if time.monotonic() - progress >= 10:
            progress = time.monotonic()
            print(f"  {progress - load_start:4.0f} s: {sum(run.results.requests.values())} requests, "
                  f"{sum(run.results.failures.values())} failures, {run.peak['rss_kb'] // 1024} MB peak", flush=True)
    await asyncio.gather(*tasks)
    run.load_seconds = time.monotonic() - load_start
    if not run.alive():
        run.stopping = True
        await sampling
        return
    # After the load: one more catalogue, then the idle counts again.
    conn = await sc_catalogue(run, None, fresh=True)
    if conn:
        conn.close()
    now = await back_to_idle(run, args.settle)
    # The slow readers have closed and the scans stopped: what the process
    # holds now, beside what it held idle before the load (shown, not bound:
    # the allocator keeps what it likes).
    run.after_rss = run.status_kb("VmRSS")
    run.stopping = True
    await sampling
    if now != run.idle:
        extra = run.fd_targets()
        run.results.fail(f"after the load: {now[0]} descriptors and {now[1]} threads where idle had "
                         f"{run.idle[0]} and {run.idle[1]}", "", f"descriptors now: {dict(extra)}")
    hwm = run.status_kb("VmHWM")
    run.peak["rss_kb"] = max(run.peak["rss_kb"], hwm)
    if run.peak["rss_kb"] > args.max_rss_mb * 1024:
        run.results.fail(f"resident size reached {run.peak['rss_kb'] // 1024} MB, over the bound of "
                         f"{args.max_rss_mb} MB (idle {run.idle_rss // 1024} MB)")
    if run.peak["log_bytes"] > args.max_log_mb << 20:
        run.results.fail(f"the log folder reached {run.peak['log_bytes'] >> 10} KiB while running, over "
                         f"{args.max_log_mb} MiB")
    await stop_phase(run)


def summary(run):
    r = run.results
    print()
    print(f"Stress run of {run.args.binary}: {getattr(run, 'load_seconds', 0):.0f} s of load, seed {run.args.seed}, "
          f"RLIMIT_NOFILE {run.args.nofile}, {run.args.clients} clients, {run.args.hogs} idle connections in "
          f"waves, {run.args.stallers} stalled readers")
    print(f"  requests: {sum(r.requests.values())} over {r.connections} connections "
          f"({r.requests.tls} over {r.tls_connections} TLS connections, port {run.https_port})")
    for name, n in sorted(r.requests.items(), key=lambda x: -x[1]):
        print(f"    {n:8d}  {name}")
    print("  faults injected:")
    for name, n in sorted(r.faults.items()):
        print(f"    {n:8d}  {name}")
    print(f"  peaks: {run.peak['rss_kb'] // 1024} MB resident (bound {run.args.max_rss_mb} MB), "
          f"{run.peak['fds']} descriptors, {run.peak['threads']} threads, log folder {run.peak['log_bytes'] >> 10} KiB")
    print(f"  resident: {getattr(run, 'idle_rss', 0) // 1024} MB idle before the load, "
          f"{run.after_rss // 1024} MB after it")
    for name, n in sorted(r.notes.items()):
        print(f"  note: {n} x {name}")
    total = sum(r.failures.values())
    print(f"  failures: {total}")
    for check, n in sorted(r.failures.items(), key=lambda x: -x[1]):
        print(f"  FAIL {n} x {check}")
        for request, answer in r.examples[check]:
            if request:
                print("      request: " + request.replace("\r\n", "\\r\\n")[:300])
            if answer:
                print("      answer:  " + answer.replace("\n", "\n      ")[:1500])
    return 1 if total else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", help="the quillery-helper to run")
    parser.add_argument("--duration", type=float, default=60, help="seconds of load (default 60)")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: drawn and printed)")
    parser.add_argument("--nofile", type=int, default=256, help="the program's descriptor limit (default 256)")
    parser.add_argument("--clients", type=int, default=32, help="concurrent checked clients (default 32)")
    parser.add_argument("--probers", type=int, default=2,
                        help="clients sending heads that never end or bodies that never come (default 2)")
    parser.add_argument("--hogs", type=int, default=300, help="idle connections in each wave (default 300)")
    parser.add_argument("--stallers", type=int, default=12, help="clients that stop reading (default 12)")
    parser.add_argument("--slow-catalogues", type=int, default=4,
                        help="clients reading catalogues a few KiB a second (default 4)")
    parser.add_argument("--rewrite-mb", type=int, default=16,
                        help="size of the face rewritten in place (default 16)")
    parser.add_argument("--links", type=int, default=3000, help="links to generated fonts (default 3000)")
    parser.add_argument("--distinct", type=int, default=1500, help="generated faces that never change (1500)")
    parser.add_argument("--mutable", type=int, default=100, help="generated faces that change (default 100)")
    parser.add_argument("--mutate-every", type=float, default=0.05, help="seconds between file changes (0.05)")
    parser.add_argument("--grow-mb", type=int, default=64, help="size a font file is grown to (default 64)")
    parser.add_argument("--max-rss-mb", type=int, default=400,
                        help="bound of the resident size (default 400, for the ASan+UBSan dev build)")
    parser.add_argument("--max-log-mb", type=int, default=4, help="bound of the log folder while running (4)")
    parser.add_argument("--answer-timeout", type=float, default=30,
                        help="an answer that takes longer counts as none (default 30 s)")
    parser.add_argument("--start-timeout", type=float, default=300, help="for the first scan (default 300 s)")
    parser.add_argument("--settle", type=float, default=30,
                        help="how long the counts may take to come back after the load (default 30 s)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 30)
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        parser.error(f"{args.binary} is not an executable")
    # The clients need more descriptors than the program gets.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.clients + args.hogs + args.stallers + 512
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    # A run ended by SIGTERM or SIGHUP (a time-out, a closed terminal) ends
    # as one ended by Ctrl-C: the program is killed and the folder taken
    # away below, rather than left running without its client.
    def interrupted(number, frame):
        raise KeyboardInterrupt(signal.Signals(number).name)

    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)

    run = Run(args)
    print(f"building the font tree in {run.work} (seed {args.seed})", flush=True)
    code = 1
    try:
        run.build_tree()
        run.make_certificate()
        run.start()
        try:
            asyncio.run(main_async(run))
        except SystemExit as e:
            run.results.fail(f"run stopped: {e}")
        code = summary(run)
    finally:
        if run.proc is not None and run.alive():
            run.proc.kill()
            run.proc.wait()
        if args.keep:
            print(f"kept {run.work}")
        else:
            shutil.rmtree(run.work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
