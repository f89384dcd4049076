#!/usr/bin/env python3
"""Opens N connections to the agent's event port at once, each posting a small list, and
counts the answers by status; connections are held until every one has its answer.
   connections.py N [PORT]
Prints one line: "connections N: 200 a, 503 b, other c, failed d, max seconds t"."""
import socket
import sys
import time
from concurrent.futures import ThreadPoolExecutor

n = int(sys.argv[1])
port = int(sys.argv[2]) if len(sys.argv) > 2 else 3333
body = b'[{"type":"bench","created":3}]'
request = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n"
           b"Connection: close\r\n\r\n" % (port, len(body))) + body

# Every connection is opened first, then all send at once.
socks = []
for _ in range(n):
    s = socket.socket()
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    socks.append(s)


def exchange(s):
    start = time.monotonic()
    try:
        s.sendall(request)
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        status = int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        status = -1
    return status, time.monotonic() - start


with ThreadPoolExecutor(max_workers=n) as pool:
    results = list(pool.map(exchange, socks))
for s in socks:
    s.close()
count = lambda f: sum(1 for r in results if f(r[0]))
print("connections %d: 200 %d, 503 %d, other %d, failed %d, max seconds %.1f" % (
    n, count(lambda s: s == 200), count(lambda s: s == 503),
    count(lambda s: s > 0 and s not in (200, 503)), count(lambda s: s <= 0),
    max(r[1] for r in results)))
