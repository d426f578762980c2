#!/usr/bin/python3
"""Serves the files of one folder over HTTP on 127.0.0.1 at a free port for the
browser driver's own tests, and announces the port on its first line:
"page server listening on 127.0.0.1:PORT"."""

import functools
import http.server
import sys


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


handler = functools.partial(QuietHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(f"page server listening on 127.0.0.1:{server.server_address[1]}", flush=True)
server.serve_forever()
