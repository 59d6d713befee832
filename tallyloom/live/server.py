"""The metrics endpoint: /metrics (OpenMetrics), /healthz and /summary.json, over HTTP.

The standard library's threading HTTP server reads the requests: GET only, a request line and
headers of at most 64 KiB each and 100 headers (its own bounds), no body read, and a connection
idle for TIMEOUT seconds closed. Each request takes its own snapshot of the live summary.
"""

from __future__ import annotations

import ipaddress
import json
import socket
import socketserver
import sys
import threading
from collections.abc import Callable
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import urlsplit

from tallyloom.live.metrics import CONTENT_TYPE, metrics_text
from tallyloom.live.state import Snapshot

DEFAULT_HOST = "127.0.0.1"
TIMEOUT = 10.0


class AddressError(ValueError):
    """A --serve address that cannot be used."""


class ServeError(Exception):
    """The address to serve on cannot be bound."""


def parse_address(text: str) -> tuple[str, int]:
    """[HOST:]PORT as (host, port); the host is 127.0.0.1 unless given, port 0 any free one.

    An IPv6 host is written in brackets: [::1]:9100. Raises AddressError.
    """
    host, colon, port_text = text.rpartition(":")
    if not colon:
        host = DEFAULT_HOST
    elif host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif not host or ":" in host:
        raise AddressError(f"{text!r}: give [HOST:]PORT, an IPv6 host in brackets")
    if not port_text.isdigit() or not 0 <= int(port_text) < 65536:
        raise AddressError(f"{text!r}: the port must be a number from 0 to 65535")
    return host, int(port_text)


def is_loopback(host: str) -> bool:
    """Whether `host` is this machine only (a loopback address, or localhost)."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class _Handler(BaseHTTPRequestHandler):
    server: MetricsServer
    timeout = TIMEOUT

    def do_GET(self) -> None:
        path = urlsplit(self.path).path
        if path == "/metrics":
            self._send(metrics_text(self.server.snapshot()), CONTENT_TYPE)
        elif path == "/summary.json":
            body = json.dumps(self.server.snapshot().run, indent=2) + "\n"
            self._send(body, "application/json")
        elif path == "/healthz":
            self._send("ok\n", "text/plain; charset=utf-8")
        else:
            self._send("not found: /metrics, /healthz or /summary.json\n", "text/plain", 404)

    def _send(self, body: str, content_type: str, status: int = HTTPStatus.OK) -> None:
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 (the library's name)
        """Requests are not logged: the terminal is the dashboard's."""


class MetricsServer(ThreadingHTTPServer):
    """Serves snapshots of a live summary from threads of its own."""

    daemon_threads = True

    def __init__(self, address: tuple[str, int], snapshot: Callable[[], Snapshot]) -> None:
        """Raises OSError when the address cannot be bound."""
        self.address_family = _family(address[0])
        super().__init__(address, _Handler)
        self.snapshot = snapshot
        self._thread = threading.Thread(target=self.serve_forever, name="tallyloom-serve")

    def server_bind(self) -> None:
        """Binds without looking up the host's full name, which can take seconds."""
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name, self.server_port = str(host), int(port)

    @property
    def url(self) -> str:
        """Where the metrics are served."""
        host = f"[{self.server_name}]" if ":" in self.server_name else self.server_name
        return f"http://{host}:{self.server_port}/metrics"

    def start(self) -> None:
        """Serves in a thread of its own."""
        self._thread.start()

    def stop(self) -> None:
        """Stops serving and closes the socket."""
        self.shutdown()
        self._thread.join()
        self.server_close()


def serve(address: tuple[str, int], snapshot: Callable[[], Snapshot]) -> MetricsServer:
    """A server started on `address`, told on stderr; raises ServeError."""
    try:
        server = MetricsServer(address, snapshot)
    except OSError as error:
        host, port = address
        raise ServeError(f"cannot serve on {host}:{port}: {error.strerror or error}") from error
    sys.stderr.write(f"tallyloom: serving {server.url}\n")
    if not is_loopback(address[0]):
        sys.stderr.write("tallyloom: warning: other machines can read the metrics\n")
    server.start()
    return server


def _family(host: str) -> socket.AddressFamily:
    try:
        infos = socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)
    except socket.gaierror as error:
        raise OSError(f"cannot resolve {host}: {error.strerror}") from error
    return infos[0][0]
