#!/usr/bin/env python3
"""Hostile clients against one fresh lumaglot server: see run.sh for what is
measured. Everything talks to 127.0.0.1 only; the server is started here and
stopped by its pid."""

import argparse
import json
import os
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time

MIB = 1048576
BODY = 4 * MIB
PEAK_TARGET_MB = 300
SETTLED_MB = 20
SETTLE_TARGET_S = 5.0
FLOOD = 10000
HELD_TARGET = 512
HEALTH_TARGET_S = 1.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary):
        self.port = free_port()
        self.process = subprocess.Popen(
            [binary, "--port", str(self.port)], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        line = self.process.stderr.readline().decode(errors="replace").strip()
        if "listening" not in line:
            self.stop()
            sys.exit("lumaglot did not start: " + line)

    @property
    def pid(self):
        return self.process.pid

    def rss_mb(self):
        return status_field(self.pid, "VmRSS") / 1024

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.process.wait()


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


class PeakRSS:
    """The highest RSS of the server while it runs: sampled every 5 ms and
    read from the kernel's own high-water mark (reset at the start)."""

    def __init__(self, server):
        self.server = server
        self.peak = 0.0
        self.running = True
        with open("/proc/%d/clear_refs" % server.pid, "w") as refs:
            refs.write("5")
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while self.running:
            self.peak = max(self.peak, self.server.rss_mb())
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        return max(self.peak, status_field(self.server.pid, "VmHWM") / 1024)


def settle_time(server, since, limit=15.0):
    """Seconds from `since` until RSS is at most SETTLED_MB, or None."""
    while time.monotonic() - since < limit:
        if server.rss_mb() <= SETTLED_MB:
            return time.monotonic() - since
        time.sleep(0.02)
    return None


def request(port, head, body=b"", timeout=30.0):
    """Sends a request and reads to the end: (status line, seconds)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(head + body)
        except OSError:
            pass
        answer = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            pass
    return answer.split(b"\r\n", 1)[0].decode(errors="replace"), time.monotonic() - start


def post_head(length):
    return b"POST /translate HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % length


def fill(head, piece, last, tail):
    times = (BODY - len(head) - len(last) - len(tail)) // len(piece)
    return head + piece * times + last + tail


TAIL = b',"texts":["a"],"from":"en","to":"xx"}'
HOSTILE = [
    ("deep arrays", lambda: b"[" * (BODY // 2) + b"]" * (BODY // 2)),
    ("deep objects, ignored member",
     lambda: b'{"x":' + b'{"a":' * ((BODY - 64) // 6) + b"1" + b"}" * ((BODY - 64) // 6) + TAIL),
    ("wide ignored member", lambda: fill(b'{"x":[', b"[],", b"[]", b"]" + TAIL)),
    ("numbers as texts", lambda: fill(b'{"texts":[', b"1,", b"1", b'],"to":"xx"}')),
    ("many texts, then a number", lambda: fill(b'{"texts":[', b'"",', b"1", b'],"to":"xx"}')),
]
REFERENCE_BODY = b'{"texts":["a"],"from":"en","to":"xx"}'


def concurrent_bodies(server, body, connections=16):
    """16 connections at once: (peak MB, statuses, slowest answer s, settle s)."""
    peak = PeakRSS(server)
    results = [None] * connections
    barrier = threading.Barrier(connections)

    def one(i):
        barrier.wait()
        results[i] = request(server.port, post_head(len(body)), body)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    last = time.monotonic()
    settle = settle_time(server, last)
    statuses = sorted({r[0] for r in results})
    return peak.stop(), statuses, max(r[1] for r in results), settle


def slow_uploads(server, connections=200):
    """Each sends all but the last byte of a 4 MiB body and then waits."""
    peak = PeakRSS(server)
    selector = selectors.DefaultSelector()
    payload = post_head(BODY) + b"b" * (BODY - 1)
    state = {}
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        s.setblocking(False)
        state[s] = {"sent": 0, "answer": b"", "closed": None}
        selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    start = time.monotonic()
    open_count = connections
    while open_count and time.monotonic() - start < 40:
        for key, events in selector.select(timeout=1):
            s, st = key.fileobj, state[key.fileobj]
            if events & selectors.EVENT_WRITE:
                try:
                    st["sent"] += s.send(payload[st["sent"]:st["sent"] + 262144])
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    st["sent"] = len(payload)
                if st["sent"] >= len(payload):
                    selector.modify(s, selectors.EVENT_READ)
            if events & selectors.EVENT_READ and read_one(selector, s, state, 65536):
                open_count -= 1
    last = max((st["closed"] or time.monotonic()) for st in state.values())
    settle = settle_time(server, last)
    refused = sum(1 for st in state.values() if st["answer"].startswith(b"HTTP/1.1 503"))
    silent = sum(1 for st in state.values() if not st["answer"] and st["closed"])
    for s in list(state):
        if state[s]["closed"] is None:
            s.close()
    return peak.stop(), refused, silent, open_count, settle


def health(port):
    return request(port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timeout=10)


def flood(server):
    """FLOOD idle connections; then /health while they are held."""
    peak = PeakRSS(server)
    selector = selectors.DefaultSelector()
    opened = {}
    start = time.monotonic()
    for _ in range(FLOOD):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", server.port))
        except BlockingIOError:
            pass
        opened[s] = {"at": time.monotonic(), "answer": b"", "closed": None}
        selector.register(s, selectors.EVENT_READ)
        for key, _ in selector.select(timeout=0):
            read_one(selector, key.fileobj, opened)
    connected = time.monotonic() - start
    settle_end = time.monotonic() + 2
    while time.monotonic() < settle_end:
        for key, _ in selector.select(timeout=0.1):
            read_one(selector, key.fileobj, opened)
    refused = [st for st in opened.values() if st["answer"].startswith(b"HTTP/1.1 503")]
    held = sum(1 for st in opened.values() if st["closed"] is None)
    refusal_times = sorted(st["closed"] - st["at"] for st in refused if st["closed"])
    during = health(server.port)
    # The held ones end at the 15-s deadline; /health is then served again.
    again_start = time.monotonic()
    served_again = None
    while time.monotonic() - again_start < 30:
        for key, _ in selector.select(timeout=0):
            read_one(selector, key.fileobj, opened)
        status, _ = health(server.port)
        if status.startswith("HTTP/1.1 200"):
            served_again = time.monotonic() - start
            break
        time.sleep(0.2)
    for s in list(opened):
        if opened[s]["closed"] is None:
            selector.unregister(s)
            s.close()
    return {
        "peak": peak.stop(), "connected": connected, "held": held, "refused": len(refused),
        "refusal_p50": refusal_times[len(refusal_times) // 2] if refusal_times else None,
        "refusal_max": refusal_times[-1] if refusal_times else None,
        "health_during": during, "served_again": served_again,
    }


def read_one(selector, s, opened, size=4096):
    """Reads what came on s; True when the server closed it (s is then closed)."""
    st = opened[s]
    try:
        chunk = s.recv(size)
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        chunk = b""
    if chunk:
        st["answer"] += chunk
        return False
    st["closed"] = time.monotonic()
    selector.unregister(s)
    s.close()
    return True


HANG_TEXTS = 200
HANG_TARGET_S = 10.0


def translate(port, texts, timeout=60.0):
    """POST /translate en->es: (status line, translations or None, seconds)."""
    body = json.dumps({"texts": texts, "from": "en", "to": "es"}).encode()
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(post_head(len(body)) + body)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    took = time.monotonic() - start
    head, _, payload = answer.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].decode(errors="replace")
    try:
        return status, json.loads(payload).get("translations"), took
    except ValueError:
        return status, None, took


def pipelines_of(pid):
    """The server's pipelines, each its programs' (pid, name) in pipeline
    order, found by following each program's standard output pipe to the
    program that reads it."""
    children = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            children += [int(c) for c in f.read().split()]
    ends = {}
    for child in children:
        try:
            ends[child] = (os.readlink("/proc/%d/fd/0" % child), os.readlink("/proc/%d/fd/1" % child))
        except OSError:
            continue
    reader_of = {ends[c][0]: c for c in ends}
    fed = {ends[c][1] for c in ends}
    chains = []
    for first in (c for c in ends if ends[c][0] not in fed):
        chain, at = [], first
        while at is not None:
            with open("/proc/%d/comm" % at) as comm:
                chain.append((at, comm.read().strip()))
            at = reader_of.get(ends[at][1])
        chains.append(chain)
    return sorted(chains)


def hangs(server):
    """For each position in the en->es pipeline: a 200-text batch is sent, and
    that program of one of the pair's pipelines is stopped (SIGSTOP) at once.
    Measured: the batch's answer and time (reference: the batch without a
    hang), and whether the pair's other pipelines are the same processes
    afterwards. Returns the rows' figures, or None when no pipeline ran."""
    texts = ["The house number %d has %d black dogs and a red door." % (n, n % 7) for n in range(HANG_TEXTS)]
    status, expected, _ = translate(server.port, texts)  # starts and warms the pair's pipelines
    if expected is None:
        print("  en->es did not translate: %s" % status)
        return None
    time.sleep(1.0)
    _, _, reference = translate(server.port, texts)
    chains = pipelines_of(server.pid)
    if not chains:
        return None
    print("  %d pipelines of %d programs: %s" % (len(chains), len(chains[0]), " | ".join(n for _, n in chains[0])))
    results = []
    for position in range(len(chains[0])):
        chains = pipelines_of(server.pid)
        victim_chain = chains[0]
        victim, name = victim_chain[position]
        others = [c for c in chains if c is not victim_chain]
        outcome = {}

        def batch():
            outcome["status"], outcome["translations"], outcome["seconds"] = translate(server.port, texts)

        worker = threading.Thread(target=batch)
        worker.start()
        time.sleep(0.005)  # the request is on its way; its texts reach every pipeline
        os.kill(victim, signal.SIGSTOP)
        worker.join()
        try:
            os.kill(victim, signal.SIGCONT)  # when the server has not killed it
        except ProcessLookupError:
            pass
        after = pipelines_of(server.pid)
        same = all(c in after for c in others)
        right = outcome.get("status") == "HTTP/1.1 200 OK" and outcome.get("translations") == expected
        ok = right and same and outcome["seconds"] <= HANG_TARGET_S
        row("%d %s stopped: answered in s" % (position, name), outcome["seconds"], reference,
            "200 in <= %.0f" % HANG_TARGET_S, ok)
        if not right:
            print("    answer: %s" % outcome.get("status"))
        if not same:
            print("    the pair's other pipelines changed")
        results.append(ok)
        # The stopped pipeline's replacement starts; the next round wants all of them.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len(pipelines_of(server.pid)) < len(chains):
            time.sleep(0.05)
    return results


failures = []


def row(name, figure, reference, target, ok):
    ratio = "%.2f" % (figure / reference) if isinstance(figure, float) and isinstance(reference, float) \
        and reference else "-"
    shown = "%.1f" % figure if isinstance(figure, float) else str(figure)
    ref = "%.1f" % reference if isinstance(reference, float) else str(reference)
    print("  %-44s %12s %12s %7s   %-14s %s" % (name, shown, ref, ratio, target, "ok" if ok else "MISSED"))
    if not ok:
        failures.append(name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    server = Server(args.binary)
    try:
        print("lumaglot pid %d on 127.0.0.1:%d, fresh RSS %.1f MB" % (server.pid, server.port, server.rss_mb()))
        print("  %-44s %12s %12s %7s   %-14s" % ("", "figure", "reference", "ratio", "target"))

        print("16 bodies of 4 MiB at once (reference: 16 small bad requests at once)")
        ref_peak, ref_status, ref_slowest, ref_settle = concurrent_bodies(server, REFERENCE_BODY)
        for name, make in HOSTILE:
            body = make()
            peak, statuses, slowest, settle = concurrent_bodies(server, body)
            answered = statuses == ["HTTP/1.1 400 Bad Request"]
            row(name + ": peak RSS MB", peak, ref_peak, "<= %d" % PEAK_TARGET_MB, peak <= PEAK_TARGET_MB)
            row(name + ": slowest answer s", slowest, ref_slowest, "all 400", answered)
            row(name + ": back to <= 20 MB after s", settle if settle is not None else "never",
                ref_settle if ref_settle is not None else "never", "<= %.0f" % SETTLE_TARGET_S,
                settle is not None and settle <= SETTLE_TARGET_S)

        print("200 uploads of 4 MiB - 1 of a 4 MiB body")
        peak, refused, silent, left, settle = slow_uploads(server)
        row("peak RSS MB", peak, ref_peak, "<= %d" % PEAK_TARGET_MB, peak <= PEAK_TARGET_MB)
        row("refused with 503 (over 256 MiB)", refused, "-", "> 0", refused > 0)
        row("held, closed at the deadline", silent, "-", "> 0", silent > 0 and left == 0)
        row("back to <= 20 MB after the last close, s", settle if settle is not None else "never", "-",
            "<= %.0f" % SETTLE_TARGET_S, settle is not None and settle <= SETTLE_TARGET_S)

        print("%d idle connections (reference: /health on the idle server)" % FLOOD)
        idle_status, idle_health = health(server.port)
        result = flood(server)
        status, during = result["health_during"]
        row("connected all in s", result["connected"], "-", "-", True)
        row("held", result["held"], "-", "%d" % HELD_TARGET, result["held"] == HELD_TARGET)
        row("turned away with 503", result["refused"], "-", "%d" % (FLOOD - HELD_TARGET),
            result["refused"] == FLOOD - HELD_TARGET)
        row("turn-away p50 ms", (result["refusal_p50"] or 0) * 1000, "-", "-", True)
        row("turn-away max ms", (result["refusal_max"] or 0) * 1000, "-", "-", True)
        row("/health during the flood ms (%s)" % status.split(" ", 1)[-1], during * 1000, idle_health * 1000,
            "<= %.0f ms" % (HEALTH_TARGET_S * 1000), during <= HEALTH_TARGET_S and bool(status))
        row("/health 200 again after s", result["served_again"] or "never", "-", "~15 (deadline)",
            result["served_again"] is not None)
        row("peak RSS MB", result["peak"], ref_peak, "<= %d" % PEAK_TARGET_MB, result["peak"] <= PEAK_TARGET_MB)

        print("hangs: SIGSTOP of each program of an en->es pipeline during a %d-text batch "
              "(reference: the batch without a hang)" % HANG_TEXTS)
        if hangs(server) is None:
            row("en->es pipelines to stop", "none", "-", "> 0", False)
    finally:
        server.stop()
    if failures:
        print("targets missed: " + ", ".join(failures))
        sys.exit(1)
    print("all targets met")


if __name__ == "__main__":
    main()
