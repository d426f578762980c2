"""What the loopback stand-ins of the model APIs share: request ids, the log of
every request (one JSON line each), JSON answers and Server-Sent Events, a
value for a JSON schema, and serving on an ephemeral loopback port announced
on the first line of output."""

import itertools
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_ids = itertools.count(1)
_log_lock = threading.Lock()
_log_file = None


def next_id(prefix):
    return "%s_standin%06d" % (prefix, next(_ids))


def write_log(entry):
    with _log_lock, open(_log_file, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


def filled(schema, text):
    """A value of the JSON schema: `text` for its strings."""
    kind = schema.get("type")
    if kind == "object":
        return {name: filled(sub, text) for name, sub in (schema.get("properties") or {}).items()}
    if kind == "array":
        return []
    if kind in ("integer", "number"):
        return 0
    if kind == "boolean":
        return False
    if "enum" in schema:
        return schema["enum"][0]
    return text


class StandinHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The headers (lower-case names) each request's log line keeps.
    logged_headers = ()

    def log_message(self, *args):
        pass

    def record(self, body, now):
        write_log({
            "time": now,
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items() if k.lower() in self.logged_headers},
            "body": body,
        })

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return raw.decode("utf-8", "replace")

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def event(self, name, data):
        self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
        self.wfile.flush()


def serve(handler, name, log):
    """Serves `handler` on 127.0.0.1 at a free port until killed, logging to `log`."""
    global _log_file
    _log_file = log
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print("%s stand-in listening on 127.0.0.1:%d" % (name, server.server_address[1]), flush=True)
    server.serve_forever()
