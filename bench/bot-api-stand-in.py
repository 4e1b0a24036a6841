"""A Bot API stand-in on 127.0.0.1 for bench/run, so that the service's Telegram poller runs
as it does on a box with a bot configured: getMe names a bot, getUpdates holds each long poll
for its timeout and delivers nothing, sendMessage is accepted.

    bot-api-stand-in.py PORT_FILE [CERT_FILE KEY_FILE]

It listens on a free port and writes the port number to PORT_FILE once it listens. With a
certificate and its key it speaks HTTPS, as Telegram does, so that the bench sees what TLS
costs the poller. Connections stay open from request to request (HTTP/1.1), as Telegram's do.
"""

import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        method = self.path.rsplit("/", 1)[-1]
        if method == "getMe":
            result = {"id": 1, "is_bot": True, "first_name": "Bench", "username": "BenchBot"}
        elif method == "getUpdates":
            try:
                timeout = float(json.loads(body or b"{}").get("timeout", 0))
            except (ValueError, AttributeError):
                timeout = 0
            time.sleep(min(max(timeout, 0), 30))
            result = []
        else:
            result = True
        answer = json.dumps({"ok": True, "result": result}).encode()
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a poll the service gave up on when it stopped

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


class TlsServer(ThreadingHTTPServer):
    """Takes the TLS handshake on the connection's own thread, not in the accept loop."""

    context = None

    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


def main():
    if len(sys.argv) == 4:
        server = TlsServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.context = context
    else:
        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[1], "w", encoding="ascii") as port_file:
        port_file.write(f"{server.server_address[1]}\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
