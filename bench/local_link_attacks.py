#!/usr/bin/env python3
"""Hostile clients against the local server on loopback, one attack at a time.

Starts bench/local_server_bench_host, and for each attack prints the server's
resident memory before, during and after it (and its peak), and how long a
legitimate client (GET /health, as the phone; POST /perm-request, as a hook)
waits meanwhile. Usage: bench/local_link_attacks.py [BUILD_DIR]
"""
import resource
import socket
import subprocess
import sys
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

host = subprocess.Popen([f"{BUILD}/bench/local_server_bench_host"], stdout=subprocess.PIPE, text=True)
PORT = int(host.stdout.readline())


def memory():
    fields = {}
    with open(f"/proc/{host.pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return int(fields["VmRSS"].split()[0]) // 1024, int(fields["VmHWM"].split()[0]) // 1024


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=60)
    return s


def request(raw, timeout=60):
    """Sends one request whole and returns (status line, seconds)."""
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.split(b"\r\n", 1)[0].decode(errors="replace"), time.monotonic() - start
    except OSError as error:
        return f"error: {error}", time.monotonic() - start


def post(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def legitimate(samples=5):
    """The phone's and a hook's waits while an attack runs."""
    waits = []
    for _ in range(samples):
        status, seconds = request(HEALTH)
        waits.append(seconds if status.startswith("HTTP/1.1 200") else float("inf"))
        status, seconds = request(post("/perm-request", b'{"tool":"Bash","detail":"ls"}'))
        waits.append(seconds if status.startswith("HTTP/1.1 200") else float("inf"))
        request(post("/perm-done", b"{}"))
    return f"legitimate client: mean {1000 * sum(waits) / len(waits):.1f} ms, max {1000 * max(waits):.1f} ms"


def report(name, before, during, after, extra=""):
    peak = memory()[1]
    print(f"{name}\n  RSS before {before} MiB, during {during} MiB, after {after} MiB (peak so far {peak} MiB)"
          f"\n  {extra}", flush=True)


def never_read_answers():
    before = memory()[0]
    for i in range(16):
        request(post("/perm-request", b'{"tool":"Bash","detail":"' + bytes([97 + i]) * 60000 + b'"}'))
    time.sleep(2)  # listed from 1.5 s on
    clients = []
    for _ in range(256):
        s = connect()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /perm-poll HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        clients.append(s)
    time.sleep(1)
    during = memory()[0]
    line = legitimate()
    time.sleep(31)  # the answer time-out
    request(post("/perm-done", b"{}"))
    after = memory()[0]
    for s in clients:
        s.close()
    report("256 clients that never read a 1 MiB permission list", before, during, after, line)


def slow_header_bytes():
    before = memory()[0]
    clients = [connect() for _ in range(1000)]
    stop = threading.Event()

    def trickle():
        while not stop.is_set():
            for s in clients:
                try:
                    s.send(b"G")
                except OSError:
                    pass
            stop.wait(1)

    thread = threading.Thread(target=trickle)
    thread.start()
    time.sleep(3)
    during = memory()[0]
    line = legitimate()
    stop.set()
    thread.join()
    for s in clients:
        s.close()
    time.sleep(1)
    report("1,000 clients sending one header byte a second", before, during, memory()[0], line)


def idle_connections():
    before = memory()[0]
    clients = [connect() for _ in range(300)]
    time.sleep(1)
    during = memory()[0]
    line = legitimate()
    for s in clients:
        s.close()
    report("300 idle connections", before, during, memory()[0], line)


def unfinished_bodies():
    before = memory()[0]
    size = 60 << 20
    statuses = []
    clients = []
    chunk = b"x" * (1 << 20)

    def send_most(s):
        try:
            s.sendall(f"POST /attach HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {size}\r\n\r\n".encode())
            for _ in range(59):
                s.sendall(chunk)
        except OSError as error:
            statuses.append(str(error))

    threads = []
    for _ in range(16):
        s = connect()
        clients.append(s)
        t = threading.Thread(target=send_most, args=(s,))
        t.start()
        threads.append(t)
    for t in threads:
        t.join(timeout=20)
    time.sleep(1)
    during = memory()[0]
    refused = 0
    for s in clients:
        s.settimeout(0.2)
        try:
            refused += s.recv(100).startswith(b"HTTP/1.1 429")
        except OSError:
            pass
    line = legitimate()
    for s in clients:
        s.close()
    time.sleep(1)
    report("16 unfinished 60 MiB bodies", before, during, memory()[0], f"{refused} of 16 refused (429); {line}")


def nested_brackets():
    before = memory()[0]
    body = b'{"target":"a","text":"b","x":' + b"[" * 31_000_000 + b"}"
    status, seconds = request(post("/", body))
    report("a prompt of 31 M nested brackets", before, memory()[0], memory()[0],
           f"answer {status} after {1000 * seconds:.0f} ms; {legitimate()}")


def large_permission_requests():
    before = memory()[0]
    answers = {}
    for _ in range(25):
        status, _ = request(post("/perm-request", b'{"tool":"Bash","detail":"' + b"d" * (8 << 20) + b'"}'))
        answers[status] = answers.get(status, 0) + 1
    report("25 permission requests of 8 MiB", before, memory()[0], memory()[0], f"answers {answers}; {legitimate()}")


try:
    print(f"idle server: RSS {memory()[0]} MiB; {legitimate()}", flush=True)
    for attack in (idle_connections, slow_header_bytes, never_read_answers, unfinished_bodies, nested_brackets,
                   large_permission_requests):
        attack()
finally:
    host.terminate()
    host.wait()
