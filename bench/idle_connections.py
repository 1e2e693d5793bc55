#!/usr/bin/env python3
"""Resident memory of the extension with many idle keep-alive connections.

Usage (the extension running, ulimit -n raised in this shell and the server's):
    python3 bench/idle_connections.py PID [COUNT]
Prints VmRSS idle, with COUNT fresh idle connections, after one invoke notification on each
(the connections then idle again), and after closing them.
"""
import resource
import socket
import sys
import time

pid = int(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 1000, count + 1000))


def rss():
    with open(f"/proc/{pid}/status") as status:
        return next(line.split(":", 1)[1].strip() for line in status if line.startswith("VmRSS"))


print("idle:", rss())
connections = [socket.create_connection(("127.0.0.1", 8081)) for _ in range(count)]
time.sleep(1.0)
print(f"{count} fresh idle connections:", rss())

body = b'{"traceId":"t1","invokedFunctionUrn":"urn:1"}'
request = (b"POST /extension/invoke HTTP/1.1\r\nHost: 127.0.0.1:8081\r\nContent-Length: %d\r\n\r\n"
           % len(body) + body)
for c in connections:
    c.sendall(request)
answered = sum(c.recv(4096).startswith(b"HTTP/1.1 200 OK") for c in connections)
time.sleep(1.0)
print(f"{count} idle connections after one request each ({answered} answered 200):", rss())
for c in connections:
    c.close()
time.sleep(0.5)
print("after closing them:", rss())
