#!/usr/bin/env python3
"""HTTPS server on 127.0.0.1 for the download tests.

usage: https_server.py CERT KEY ROOT PORTFILE

Serves ROOT under /files/, and a few answers that downloads must refuse:
/missing (404), /redirect-http (to plain HTTP), /redirect-https (to a file
here), /truncated (a body shorter than its length), /html (a 20 kB error
page with status 200) and /empty (no body). The chosen port is written to
PORTFILE once the server listens.
"""
import http.server
import os
import ssl
import sys

cert, key, root, portfile = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name == "Content-Length" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        if self.path.startswith("/files/"):
            path = os.path.join(root, self.path[len("/files/"):])
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    return self.answer(200, f.read())
            return self.answer(404, b"not here")
        if self.path == "/redirect-http":
            return self.answer(302, b"", [("Location", "http://127.0.0.1:%d/files/a.bin" % port)])
        if self.path == "/redirect-https":
            return self.answer(302, b"", [("Location", "https://127.0.0.1:%d/files/a.bin" % port)])
        if self.path == "/truncated":
            self.answer(200, b"x" * 100, [("Content-Length", "10000")])
            self.close_connection = True
            return
        if self.path == "/html":
            page = b"<html><body>" + b"Error " * 3400 + b"</body></html>"
            return self.answer(200, page[:20480], [("Content-Type", "text/html")])
        if self.path == "/empty":
            return self.answer(200, b"")
        return self.answer(404, b"not found")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
