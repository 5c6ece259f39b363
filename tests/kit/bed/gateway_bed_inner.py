#!/usr/bin/env python3
"""Services of the gateway test bed's inner network: TCP and UDP echo on port 7, HTTP on port 80.

Usage: gateway_bed_inner.py ADDRESS WWW_FOLDER
"""
import functools
import http.server
import socket
import socketserver
import sys
import threading


class EchoTCP(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class EchoUDP(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        sock.sendto(data, self.client_address)


class ThreadingTCP(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


class Files(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        sys.stderr.write("http: %s %s\n" % (self.address_string(), format % args))
        sys.stderr.flush()


def main():
    address, www = sys.argv[1], sys.argv[2]
    servers = [
        ThreadingTCP((address, 7), EchoTCP),
        socketserver.ThreadingUDPServer((address, 7), EchoUDP),
        http.server.ThreadingHTTPServer((address, 80), functools.partial(Files, directory=www)),
    ]
    servers[2].daemon_threads = True
    for server in servers[:-1]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stderr.write("inner services on %s: echo tcp/udp 7, http 80 (%s)\n" % (address, www))
    sys.stderr.flush()
    servers[-1].serve_forever()


if __name__ == "__main__":
    socket.setdefaulttimeout(None)
    main()
