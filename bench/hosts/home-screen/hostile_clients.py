#!/usr/bin/env python3
"""The home screen under hostile clients, as a whole process: how long a plain request takes
while many other connections stay silent or drip one header line every 2 s, and what wrk sees
with many concurrent clients (requests, errors, latency, the server's resident memory).

  bench/hosts/home-screen/hostile_clients.py BUILD [--server EXE] [--drip N] [--silent N]
                                             [--wrk-clients N] [--wrk-seconds S] [--path P]

BUILD is a build folder (build/default); --server runs another home-screen executable against
the same extension, so that two servers can be compared on one machine.
"""
import argparse
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def make_library(build, folder):
    with open(os.path.join(REPO, "demo", "library.json.in")) as f:
        description = f.read().replace("@PHOTOS@", os.path.join(REPO, "demo", "photos"))
    described = os.path.join(folder, "library.json")
    with open(described, "w") as f:
        f.write(description)
    library = os.path.join(folder, "photos.sqlite")
    subprocess.run([os.path.join(build, "hosts/photo-library/photo-library"), "create", library, described], check=True)
    return library


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def timed_request(port, path, timeout=60.0):
    """Seconds until a whole answer to one request on a new connection, and its status line."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    return time.monotonic() - start, answer.split(b"\r\n", 1)[0].decode(errors="replace")


class Crowd:
    """Connections that send a request head one header line every `interval` seconds (never
    finishing it), or nothing at all when interval is None. Reopened when the server closes them."""

    def __init__(self, port, count, interval):
        self.port, self.count, self.interval = port, count, interval
        self.sockets = []
        self.closed = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open_one(self):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", self.port))
            if self.interval is not None:
                s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.port).encode())
        except OSError:
            s.close()
            return None
        s.setblocking(False)
        return s

    def start(self):
        for _ in range(self.count):
            s = self.open_one()
            if s is not None:
                self.sockets.append(s)
        self.thread.start()

    def run(self):
        n = 0
        while not self.stopping:
            time.sleep(self.interval or 1.0)
            alive = []
            for s in self.sockets:
                try:
                    if self.interval is not None:
                        s.send(("X-Drip-%d: x\r\n" % n).encode())
                    else:
                        if s.recv(1, socket.MSG_PEEK) == b"":
                            raise OSError("closed")
                    alive.append(s)
                except BlockingIOError:
                    alive.append(s)
                except OSError:
                    self.closed += 1
                    s.close()
            self.sockets = alive
            n += 1

    def stop(self):
        self.stopping = True
        self.thread.join()
        for s in self.sockets:
            s.close()


def crowd_scenario(port, path, count, interval, hold):
    crowd = Crowd(port, count, interval)
    crowd.start()
    opened = len(crowd.sockets)
    times = []
    deadline = time.monotonic() + hold
    while time.monotonic() < deadline:
        try:
            took, status = timed_request(port, path)
        except OSError as error:
            took, status = float("nan"), "error: %s" % error
        times.append((took, status))
        time.sleep(1.0)
    crowd.stop()
    worst = max(t for t, _ in times)
    statuses = sorted(set(s for _, s in times))
    return {"connections_opened": opened, "closed_by_server": crowd.closed, "requests": len(times),
            "worst_s": round(worst, 3), "median_s": round(sorted(t for t, _ in times)[len(times) // 2], 3),
            "statuses": statuses}


def wrk_scenario(port, path, clients, seconds, pid):
    before = resident_kib(pid)
    result = subprocess.run(["wrk", "-t", "4", "-c", str(clients), "-d", "%ds" % seconds, "--latency", "--timeout", "10s",
                             "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True)
    after = resident_kib(pid)
    text = result.stdout
    figures = {"rss_before_kib": before, "rss_after_kib": after}
    m = re.search(r"(\d+) requests in", text)
    figures["requests"] = int(m.group(1)) if m else None
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    figures["socket_errors"] = dict(zip(["connect", "read", "write", "timeout"], map(int, m.groups()))) if m else {}
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    figures["non_2xx"] = int(m.group(1)) if m else 0
    for label in ("50%", "99%"):
        m = re.search(r"^\s+%s\s+(\S+)" % re.escape(label), text, re.M)
        figures["p" + label[:-1]] = m.group(1) if m else None
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--server")
    parser.add_argument("--drip", type=int, default=1000)
    parser.add_argument("--silent", type=int, default=1000)
    parser.add_argument("--hold", type=float, default=15.0)
    parser.add_argument("--wrk-clients", type=int, default=500)
    parser.add_argument("--wrk-seconds", type=int, default=30)
    parser.add_argument("--path", default="/")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    build = os.path.abspath(args.build)
    server = args.server or os.path.join(build, "hosts/home-screen/home-screen")
    folder = tempfile.mkdtemp(prefix="vantrell-hostile-")
    child = None
    try:
        library = make_library(build, folder)
        child = subprocess.Popen([server, "--photo-library", library, "--defaults", os.path.join(folder, "defaults.plist"),
                                  "--extension", os.path.join(build, "topshelf/VantrellTopShelfExtension"), "--port", "0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = child.stdout.readline()
        port = int(ready.strip().rstrip("/").rsplit(":", 1)[1])
        timed_request(port, "/api/content")
        report = {"quiet": {"path": args.path, "seconds": round(timed_request(port, args.path)[0], 4)}}
        if args.drip:
            report["drip"] = crowd_scenario(port, args.path, args.drip, 2.0, args.hold)
        if args.silent:
            report["silent"] = crowd_scenario(port, args.path, args.silent, None, args.hold)
        if args.wrk_clients:
            report["wrk"] = wrk_scenario(port, args.path, args.wrk_clients, args.wrk_seconds, child.pid)
        json.dump(report, sys.stdout, indent=2)
        print()
    finally:
        if child is not None:
            child.terminate()
            child.wait(60)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
