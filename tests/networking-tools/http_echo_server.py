"""An HTTP server for the client tests: files from a folder (GET, HEAD) and,
for POST, a JSON echo of the request's body and some of its headers."""
import http.server
import json
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length)
        reply = json.dumps({
            "method": self.command,
            "body": body.decode("latin-1"),
            "host": self.headers.get_all("Host"),
            "x-test": self.headers.get("X-Test"),
            "content-type": self.headers.get("Content-Type"),
        }).encode()
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


os.chdir(sys.argv[2])
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
