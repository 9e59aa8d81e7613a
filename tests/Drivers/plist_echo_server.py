#!/usr/bin/env python3
# A helper for the installer client's tests: listens on 127.0.0.1:PORT, reads
# one request (4-byte little-endian length, binary property list, parsed with
# plistlib) and answers by MODE: "echo" sends it back, "other" sends another
# property list, "huge" announces 64 MiB, "silent" answers nothing and never
# closes. It prints "ready" once it listens, and stays until it is ended.
import plistlib
import socket
import struct
import sys
import time

port, mode = int(sys.argv[1]), sys.argv[2]
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(1)
print("ready", flush=True)
conn, _ = server.accept()


def read(n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            sys.exit(1)
        data += chunk
    return data


(length,) = struct.unpack("<I", read(4))
request = plistlib.loads(read(length))
if mode == "echo":
    body = plistlib.dumps(request, fmt=plistlib.FMT_BINARY, sort_keys=False)  # keep its order
    # In two parts, so the client must gather them.
    conn.sendall(struct.pack("<I", len(body)) + body[:3])
    time.sleep(0.1)
    conn.sendall(body[3:])
elif mode == "other":
    body = plistlib.dumps({"answer": 42}, fmt=plistlib.FMT_BINARY)
    conn.sendall(struct.pack("<I", len(body)) + body)
elif mode == "huge":
    conn.sendall(struct.pack("<I", 64 * 1024 * 1024) + b"bplist00")
# The connection stays open: the client must end the exchange itself.
while True:
    time.sleep(3600)
