#!/usr/bin/env python3
"""Memory and CPU of the extension under clients that send large request heads.

Usage (the extension running with its endpoint on 127.0.0.1:8081, inside `unshare -n`):
    python3 bench/hostile_heads.py PID held [COUNT]       # default 64 connections
    python3 bench/hostile_heads.py PID dribble [COUNT] [SECONDS]   # default 200, 20 s

held: each connection sends a complete 1 MiB head of tiny header lines for a POST to the invoke
path and then holds its body back, so the head stays parsed in the server. Prints the resident
size idle, with every head held, and per connection.

dribble: each connection sends a request line and then one header line that never ends, a few
bytes at a time, up to 1 MiB each. Prints the server's CPU time and resident size at the end.
Everything stops by itself after the given count and time.
"""
import os
import socket
import sys
import time

pid = int(sys.argv[1])
mode = sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else (64 if mode == "held" else 200)
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0
MIB = 1048576


def rss_kib():
    with open(f"/proc/{pid}/status") as status:
        return int(next(line.split()[1] for line in status if line.startswith("VmRSS")))


def cpu_seconds():
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def held():
    line = b"a:b\r\n"
    head = (b"POST /extension/invoke HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n"
            + line * ((MIB - 100) // len(line)) + b"\r\n")
    idle = rss_kib()
    connections = []
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", 8081))
        c.sendall(head)
        connections.append(c)
    time.sleep(2.0)
    loaded = rss_kib()
    print(f"idle: {idle} KiB; {count} held 1 MiB heads of {len(line)}-byte lines: {loaded} KiB; "
          f"per connection: {(loaded - idle) / count / 1024:.1f} MiB")
    for c in connections:
        c.close()


def dribble():
    idle, cpu0 = rss_kib(), cpu_seconds()
    connections = []
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", 8081))
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.sendall(b"GET / HTTP/1.1\r\nHost: h\r\nX-Long: ")
        connections.append(c)
    piece = b"x" * int(os.environ.get("PIECE", "64"))
    sent = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds and sent < MIB - 4096:
        for c in connections:
            c.sendall(piece)
        sent += len(piece)
        time.sleep(0.001)
    elapsed = time.monotonic() - start
    cpu = cpu_seconds() - cpu0
    print(f"{count} connections dribbled {sent} bytes of one header line each in {elapsed:.1f} s: "
          f"server CPU {cpu:.1f} s ({100 * cpu / elapsed:.0f} %), resident {rss_kib() - idle} KiB "
          f"above idle")
    for c in connections:
        c.close()


held() if mode == "held" else dribble()
