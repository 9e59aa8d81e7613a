"""An HTTPS server for the client's redirect tests. Arguments: port,
certificate (PEM), key (PEM), the address /away redirects to. /away answers
302 to that address, /here 302 to /page on this server, /page a small text."""
import http.server
import ssl
import sys

port, cert, key, away = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path in ("/away", "/here"):
            self.send_response(302)
            self.send_header("Location", away if self.path == "/away" else "/page")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b"served over TLS\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
