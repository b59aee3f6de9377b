"""A web server with the internet test's endpoints on 127.0.0.1 whose every
answer comes a set time late: a server farther away, for the choice among
several (the tests and bench/run-bytes)."""
import http.server
import threading
import time


class SlowSite(http.server.ThreadingHTTPServer):
    """The test's endpoints on 127.0.0.1, each answer delay_s late."""

    daemon_threads = True

    def __init__(self, delay_s):
        self.delay_s = delay_s
        super().__init__(("127.0.0.1", 0), SlowSite.Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server_address[1]}"

    def close(self):
        self.shutdown()
        self.server_close()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, body=b""):
            time.sleep(self.server.delay_s)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.answer(b"x" * 65536 if self.path.startswith("/garbage") else b"")

        def do_POST(self):
            left = int(self.headers.get("Content-Length", "0"))
            while left > 0:
                left -= len(self.rfile.read(min(left, 65536)))
            self.answer()
