#!/usr/bin/env python3
"""Resident memory of the extension around large requests.

Usage (the extension running on 127.0.0.1:8081):
    python3 bench/large_requests_memory.py PID [HEADER_LINES] [URN_BYTES]
Prints VmRSS idle; with 16 connections left idle after one large request each (a head of
HEADER_LINES short header lines, default 10000, about 900 KB, and a URN of URN_BYTES, default
4 MiB) and after closing them; then after each of three rounds of 48 concurrent notifications of
16 MiB.
"""
import socket
import sys
import threading
import time

pid = int(sys.argv[1])
header_lines = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
urn_bytes = int(sys.argv[3]) if len(sys.argv) > 3 else 4 << 20


def rss():
    with open(f"/proc/{pid}/status") as status:
        return int(next(line.split()[1] for line in status if line.startswith("VmRSS")))


def notification(urn_size, extra_headers=b""):
    body = b'{"traceId":"t","invokedFunctionUrn":"' + b"u" * urn_size + b'"}'
    return (b"POST /extension/invoke HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n" + extra_headers +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length"))
    while len(rest) < length:
        rest += s.recv(65536)


print("idle KiB:", rss())
big_head = b"".join(b"X-F%d: %s\r\n" % (i, b"v" * 80) for i in range(header_lines))
request = notification(urn_bytes, big_head)
connections = []
before = rss()
for _ in range(16):
    s = socket.create_connection(("127.0.0.1", 8081))
    s.sendall(request)
    read_answer(s)
    connections.append(s)
time.sleep(0.5)
after = rss()
print("16 connections idle after one large request each: %d KiB, %.0f KiB per connection" %
      (after, (after - before) / 16))
for s in connections:
    s.close()
time.sleep(0.3)
print("after closing them KiB:", rss())

large = notification(16 * 1024 * 1024 - 100)


def one():
    s = socket.create_connection(("127.0.0.1", 8081))
    s.sendall(large)
    read_answer(s)
    s.close()


for round_ in range(3):
    threads = [threading.Thread(target=one) for _ in range(48)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(0.3)
    print("after round %d of 48 notifications of 16 MiB KiB:" % (round_ + 1), rss())
