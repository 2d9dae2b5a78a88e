#!/usr/bin/env python3
"""A small HTTPS file server for the self-update tests (loopback only).

Usage: update_server.py ROOT CERT KEY
Prints the port it listens on, then serves ROOT. A file NAME.status beside a
path makes the server answer that status with no body; paths under /chunked/
are sent without a Content-Length header. Every request's path is appended to
ROOT/.requests.
"""
import http.server
import os
import ssl
import sys

root, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(root, ".requests"), "a") as f:
            f.write(self.path + "\n")
        rel = self.path.split("?", 1)[0].lstrip("/")
        chunked = rel.startswith("chunked/")
        if chunked:
            rel = rel[len("chunked/"):]
        path = os.path.join(root, rel)
        if os.path.exists(path + ".status"):
            code = int(open(path + ".status").read().strip())
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(path, "rb").read()
        self.send_response(200)
        if chunked:
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(data), 4096):
                self.wfile.write(data[i:i + 4096])
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
