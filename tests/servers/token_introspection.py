#!/usr/bin/env python3
"""An OAuth 2.0 token introspection endpoint (RFC 7662) for the tests: loopback only.

    token_introspection.py --tokens FILE [--host 127.0.0.1]

Listens on a free port of --host and prints "listening PORT" once it accepts connections.
Answers POST requests whose form body holds token=TOKEN with {"active": true, "username": USER}
when FILE has a line "TOKEN USER", else with {"active": false}. FILE is read at every request,
so a test expires a token by rewriting it. Every request is counted in FILE.requests (one line
each, without the token), so a test can tell whether the server was asked at all. Stops on
SIGTERM or SIGINT.
"""

import argparse
import json
import signal
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def read_tokens(path):
    tokens = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2:
                    tokens[fields[0]] = fields[1]
    except FileNotFoundError:
        pass
    return tokens


def make_handler(tokens_path):
    class Introspection(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            form = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
            token = (form.get("token") or [""])[0]
            user = read_tokens(tokens_path).get(token) if token else None
            answer = {"active": True, "username": user} if user else {"active": False}
            with open(tokens_path + ".requests", "a", encoding="utf-8") as log:
                log.write("%s\n" % ("active" if user else "inactive"))
            body = json.dumps(answer).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            pass  # the request line holds nothing of use, and tokens stay out of any log

    return Introspection


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.host, 0), make_handler(args.tokens))
    server.daemon_threads = True

    def stop(signum, frame):
        threading.Thread(target=server.shutdown).start()

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, stop)
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
