#!/usr/bin/env python3
"""An HTTP-upgrade front for a plain VLESS server: answers "GET PATH" with "Upgrade: websocket" by
101 Switching Protocols, then relays the raw stream both ways to the VLESS server.

    upgrade_relay.py --listen ADDR:PORT --path PATH --to ADDR:PORT --ready-fd FD

sing-box's own HTTP-upgrade server drops a byte that arrives before it takes the connection over
from Go's HTTP server (the first byte of the VLESS request, when the client is quick), so the
tests put this front before the server's plain inbound instead. Bytes that came with the request
are passed on too.
"""

import argparse
import os
import socket
import threading


def pump(source, target):
    try:
        while chunk := source.recv(65536):
            target.sendall(chunk)
    except OSError:
        pass
    for sock in (source, target):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client, path, upstream):
    with client:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = client.recv(4096)
            if not chunk or len(data) > 65536:
                return
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in
                   (line.partition(":") for line in lines[1:])}
        if (lines[0].split(" ")[:2] != ["GET", path]
                or headers.get("upgrade", "").lower() != "websocket"):
            client.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        client.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n"
                       b"Upgrade: websocket\r\n\r\n")
        with socket.create_connection(upstream) as server:
            if rest:
                server.sendall(rest)
            other = threading.Thread(target=pump, args=(server, client), daemon=True)
            other.start()
            pump(client, server)
            other.join()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--to", required=True)
    parser.add_argument("--ready-fd", type=int, required=True)
    options = parser.parse_args()
    host, port = options.listen.rsplit(":", 1)
    to_host, to_port = options.to.rsplit(":", 1)
    listener = socket.create_server((host, int(port)))
    os.write(options.ready_fd, b"ready\n")
    os.close(options.ready_fd)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, options.path, (to_host, int(to_port))),
                         daemon=True).start()


if __name__ == "__main__":
    main()
