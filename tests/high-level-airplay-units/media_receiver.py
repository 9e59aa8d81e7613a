#!/usr/bin/env python3
"""A scripted classic (v1) AirPlay media receiver for the media connection's
tests, on loopback.

It answers GET /server-info, turns POST /reverse around (101, with a "loading"
event written right behind the 101 in the same segment), checks the media URL
of POST /play with ffprobe, answers the GET /scrub poll from a fixed position,
the POST /scrub, /rate and /stop requests with 200, PUT /setProperty with 404
(as Kodi does) and PUT /photo with 200.

Every request is logged as one JSON line to --log; replies to the events sent
over the reversed connection are logged as {"event-reply": status}. Events to
send are read from standard input, one JSON dictionary a line, and written as
binary property lists.
"""
import argparse
import json
import plistlib
import socket
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()
REVERSED = {"socket": None}
REVERSED_READY = threading.Event()


def log(path, entry):
    with LOG_LOCK, open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def event_bytes(event):
    body = plistlib.dumps(event, fmt=plistlib.FMT_BINARY)
    head = ("POST /event HTTP/1.1\r\nContent-Type: application/x-apple-binary-plist\r\n"
            "X-Apple-Session-ID: 00000000-0000-0000-0000-000000000000\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    return head + body


def read_replies(sock, path):
    """Logs the status of every reply to an event on the reversed connection."""
    buffer = b""
    while True:
        try:
            data = sock.recv(65536)
        except OSError:
            return
        if not data:
            return
        buffer += data
        while b"\r\n\r\n" in buffer:
            head, _, rest = buffer.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(rest) < length:
                break
            buffer = rest[length:]
            log(path, {"event-reply": int(lines[0].split()[1])})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type=None):
        self.send_response(status)
        self.send_header("Server", "AirTunes/220.68")
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, body, **extra):
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k.lower(), v] for k, v in self.headers.items()], "length": len(body)}
        if self.headers.get("Content-Type") == "application/x-apple-binary-plist" and body:
            entry["plist"] = {k: (v if isinstance(v, (str, int, float, bool)) else repr(v))
                              for k, v in plistlib.loads(body).items()}
        entry.update(extra)
        log(self.server.log_path, entry)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_GET(self):
        body = self.body()
        self.record(body)
        if self.path == "/server-info":
            info = plistlib.dumps({"deviceid": "58:55:CA:1A:E2:88", "model": "AppleTV3,2", "rmodel": "X"})
            self.reply(200, info, "text/x-apple-plist+xml")
        elif self.path == "/scrub":
            self.reply(200, b"duration: 2.000000\nposition: 1.000000\n", "text/parameters")
        else:
            self.reply(404)

    def do_PUT(self):
        body = self.body()
        if self.path.startswith("/setProperty"):
            self.record(body)
            self.reply(404)
        elif self.path == "/photo":
            self.record(body, jpeg=body[:2] == b"\xff\xd8")
            self.reply(200)
        else:
            self.record(body)
            self.reply(404)

    def do_POST(self):
        body = self.body()
        if self.path == "/reverse":
            self.record(body)
            loading = event_bytes({"state": "loading", "category": "video"})
            self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\n"
                             b"Connection: Upgrade\r\n\r\n" + loading)
            self.wfile.flush()
            REVERSED["socket"] = self.connection
            REVERSED_READY.set()
            read_replies(self.connection, self.server.log_path)
            self.close_connection = True
            return
        if self.path == "/play":
            url = plistlib.loads(body).get("Content-Location", "")
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=format_name",
                                    "-of", "csv=p=0", url], capture_output=True, text=True, timeout=30)
            self.record(body, ffprobe=probe.stdout.strip() if probe.returncode == 0 else "fail")
            self.reply(200)
            return
        self.record(body)
        self.reply(200)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.log_path = args.log
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        REVERSED_READY.wait(30)
        try:
            REVERSED["socket"].sendall(event_bytes(json.loads(line)))
        except OSError:
            pass
    server.shutdown()


if __name__ == "__main__":
    main()
