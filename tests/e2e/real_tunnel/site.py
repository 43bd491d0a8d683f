#!/usr/bin/env python3
"""The "internet" of the real-tunnel test, run inside its own network namespace:

- a web site (HTTP, port 80) that answers every GET with a known body;
- a DNS-over-HTTPS responder (port 443, path "/dns-query", GET and POST) on the remote DNS
  address of the tunnel document, which answers the test's names;
- a plain DNS server (UDP port 53) that answers the same names, to see whether plain DNS leaves
  the client;
- a TLS 1.3 server (port 443 of the site's address), the site whose handshake a REALITY server
  borrows.

    site.py --site ADDR --doh ADDR --dns ADDR --cert PEM --key PEM --log FILE --names JSON
            --ready-fd FD

Every request is written to the log as one JSON line: {"kind": "http"|"doh"|"dns", "source": ADDR,
"what": PATH or NAME}. Once every server listens, "ready" and a line feed go to the descriptor.
"""

import argparse
import base64
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading

BODY = b"karvessa tunnel test site\n"

log_lock = threading.Lock()
log_file = None


def log(kind, source, what):
    with log_lock:
        log_file.write(json.dumps({"kind": kind, "source": source, "what": what}) + "\n")
        log_file.flush()


def question(message):
    """The first question of a DNS message: (name, type, end offset), or None."""
    if len(message) < 12 or struct.unpack("!H", message[4:6])[0] < 1:
        return None
    labels, at = [], 12
    while at < len(message):
        length = message[at]
        if length == 0:
            at += 1
            break
        if length >= 64 or at + 1 + length > len(message):
            return None
        labels.append(message[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    if at + 4 > len(message):
        return None
    qtype = struct.unpack("!H", message[at:at + 2])[0]
    return ".".join(labels).lower(), qtype, at + 4


def answer(message, names):
    """The answer to a DNS query: an A record for a known name, no record otherwise."""
    asked = question(message)
    if asked is None:
        return None
    name, qtype, end = asked
    address = names.get(name.rstrip("."))
    records = b""
    count = 0
    if qtype == 1 and address:
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
        count = 1
    rcode = 0 if address else 3
    header = message[0:2] + struct.pack("!HHHHH", 0x8180 | rcode, 1, count, 0, 0)
    return header + message[12:end] + records, name


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class SiteHandler(QuietHandler):
    def do_GET(self):
        log("http", self.client_address[0], self.path)
        self.send_body(BODY, "text/plain")


def doh_handler(names):
    class DohHandler(QuietHandler):
        def reply(self, message):
            result = answer(message, names) if message else None
            if result is None:
                self.send_error(400)
                return
            body, name = result
            log("doh", self.client_address[0], name)
            self.send_body(body, "application/dns-message")

        def do_GET(self):
            path, _, query = self.path.partition("?")
            if path != "/dns-query":
                self.send_error(404)
                return
            params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
            encoded = params.get("dns", "")
            try:
                message = base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4))
            except ValueError:
                message = b""
            self.reply(message)

        def do_POST(self):
            if self.path != "/dns-query":
                self.send_error(404)
                return
            length = int(self.headers.get("Content-Length", "0"))
            self.reply(self.rfile.read(length))

    return DohHandler


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsTargetHandler(socketserver.BaseRequestHandler):
    """Completes a TLS handshake and answers one HTTP request: enough for REALITY's borrowing."""

    def handle(self):
        try:
            self.request.recv(4096)
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        except OSError:
            pass


class TlsServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context):
        super().__init__(address, TlsTargetHandler)
        self.context = context

    def get_request(self):
        sock, address = super().get_request()
        sock.settimeout(10)
        try:
            return self.context.wrap_socket(sock, server_side=True), address
        except (ssl.SSLError, OSError):
            sock.close()
            raise

    def handle_error(self, request, client_address):
        pass


def serve_dns(sock, names):
    while True:
        message, source = sock.recvfrom(4096)
        result = answer(message, names)
        if result is not None:
            body, name = result
            log("dns", source[0], name)
            sock.sendto(body, source)


def main():
    global log_file
    parser = argparse.ArgumentParser()
    for option in ("--site", "--doh", "--dns", "--cert", "--key", "--log", "--names"):
        parser.add_argument(option, required=True)
    parser.add_argument("--ready-fd", type=int, required=True)
    options = parser.parse_args()
    names = json.loads(options.names)
    log_file = open(options.log, "a", encoding="utf-8")

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(options.cert, options.key)

    servers = [ThreadingServer((options.site, 80), SiteHandler)]
    doh = ThreadingServer((options.doh, 443), doh_handler(names))
    doh.socket = context.wrap_socket(doh.socket, server_side=True)
    servers.append(doh)
    servers.append(TlsServer((options.site, 443), context))
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind((options.dns, 53))
    threading.Thread(target=serve_dns, args=(dns, names), daemon=True).start()

    os.write(options.ready_fd, b"ready\n")
    os.close(options.ready_fd)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
