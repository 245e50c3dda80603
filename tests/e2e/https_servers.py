"""Loopback servers for tests of the online report.

- CertificateAuthority: a throwaway test CA made with the openssl command; it
  issues server certificates for the names a test asks for, also expired ones.
- self_signed_certificate(): a server certificate that no CA vouches for.
- HttpsServer: an HTTPS (or, without a certificate, plain HTTP) server on
  127.0.0.1 that answers each path from a table of Reply values and records
  every request it gets. Paths "/redirect/<code>/<n>" answer with a chain of
  n redirects of that status code that ends at CHECKSUM_PATH. A Reply can
  also drop the connection or drip its bytes at any point, and the server's
  TLS versions and ciphers can be narrowed.
- ConnectProxy: an HTTP proxy on 127.0.0.1 that only tunnels (CONNECT) to
  loopback ports, records every CONNECT, and can refuse them all or send
  every tunnel, whatever host it names, to one loopback port.
- refused_port(): a loopback port where every connection is refused.

Every server listens on a free port and stops when its with-block ends.
"""

import base64
import contextlib
import dataclasses
import http.server
import ipaddress
import itertools
import pathlib
import select
import socket
import socketserver
import ssl
import subprocess
import threading
import time
import warnings

CHECKSUM_PATH = "/api/v1/checksum"

# Every redirect of the built-in chains carries this body and this cookie, so
# tests can check that neither reaches the output or the next request.
REDIRECT_BODY = b"body of a redirect that nobody should show"
REDIRECT_COOKIE = "session=set-by-a-redirect"

# How long a server or the proxy waits on a silent peer before giving up on
# it, so that no thread of theirs outlives a test by much.
PEER_TIMEOUT_SECONDS = 10

# The pause before each byte of a Reply's dripped part.
DRIP_SECONDS = 0.5


def _openssl(*arguments, days_ago=0):
    # faketime (Debian package faketime) backdates what openssl makes, since
    # openssl 3.0 can't set a certificate's start date directly.
    clock = ["faketime", "-f", f"-{days_ago}d"] if days_ago else []
    subprocess.run(
        [*clock, "openssl", *arguments], check=True, capture_output=True, timeout=60
    )


@dataclasses.dataclass
class ServerCertificate:
    cert_path: pathlib.Path
    key_path: pathlib.Path


class CertificateAuthority:
    """A throwaway certificate authority whose files live in `directory`."""

    _serials = itertools.count(1)

    def __init__(self, directory, name="zglos test CA"):
        self.directory = pathlib.Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.key_path = self.directory / "ca.key"
        self.cert_path = self.directory / "ca.pem"
        _openssl(
            "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", str(self.key_path), "-out", str(self.cert_path),
            "-days", "2", "-subj", f"/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        )

    def issue(self, names, expired=False):
        """A server certificate for `names` (host names and IP addresses);
        an `expired` one was valid for a day that ended two days ago."""
        serial = next(self._serials)
        stem = self.directory / f"server-{serial}"
        key_path = stem.with_suffix(".key")
        request_path = stem.with_suffix(".csr")
        cert_path = stem.with_suffix(".pem")
        extensions_path = stem.with_suffix(".ext")
        extensions_path.write_text("".join(f"{line}\n" for line in _server_extensions(names)))
        _openssl(
            "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", str(key_path), "-out", str(request_path),
            "-subj", f"/CN={names[0]}",
        )
        _openssl(
            "x509", "-req", "-in", str(request_path), "-CA", str(self.cert_path),
            "-CAkey", str(self.key_path), "-set_serial", str(serial),
            "-days", "1" if expired else "2",
            "-extfile", str(extensions_path), "-out", str(cert_path),
            days_ago=3 if expired else 0,
        )
        return ServerCertificate(cert_path, key_path)


def self_signed_certificate(directory, names):
    """A server certificate for `names` that is its own issuer."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    stem = directory / "self-signed"
    certificate = ServerCertificate(stem.with_suffix(".pem"), stem.with_suffix(".key"))
    extensions = []
    for extension in _server_extensions(names):
        extensions += ["-addext", extension]
    _openssl(
        "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", str(certificate.key_path), "-out", str(certificate.cert_path),
        "-days", "2", "-subj", f"/CN={names[0]}", *extensions,
    )
    return certificate


def _server_extensions(names):
    alt_names = ",".join(_alt_name(name) for name in names)
    return [
        f"subjectAltName={alt_names}",
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature",
        "extendedKeyUsage=serverAuth",
    ]


def _alt_name(name):
    try:
        ipaddress.ip_address(name)
        return f"IP:{name}"
    except ValueError:
        return f"DNS:{name}"


@dataclasses.dataclass
class Reply:
    """One answer of HttpsServer."""

    status: int = 200
    body: bytes = b""
    headers: dict = dataclasses.field(default_factory=dict)
    # The Content-Length to announce; more than len(body) leaves the reply
    # short of what it promised: the server drops the connection after the
    # body, or with `stall` keeps it open and silent until the client leaves.
    content_length: int | None = None
    stall: bool = False
    # Faults placed by a piece of the reply as sent (status line, headers,
    # Content-Length, blank line, body): with `cut_after` the server drops
    # the connection right after the first occurrence of that piece, with
    # `drip_after` it sends the rest one byte every DRIP_SECONDS. An empty
    # piece places the fault before the first byte.
    cut_after: bytes | None = None
    drip_after: bytes | None = None
    # The body is sent this many times over, without ever being held whole:
    # a reply of hundreds of MB from a few bytes.
    repeat: int = 1


@dataclasses.dataclass
class RecordedRequest:
    method: str
    path: str
    headers: list  # (name, value) pairs in the order they came
    body: bytes

    def header(self, name):
        """The value of header `name` (any case), or None when absent."""
        values = [value for key, value in self.headers if key.lower() == name.lower()]
        return values[0] if values else None


class _RecordingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; with Nagle on, the body
    # waits for the client's delayed ACK, some 40 ms an exchange.
    disable_nagle_algorithm = True
    timeout = PEER_TIMEOUT_SECONDS

    def log_message(self, format, *args):
        pass  # the tests look at the records, not at a log

    def _answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        self.server.record(
            RecordedRequest(self.command, self.path, list(self.headers.items()), body)
        )
        reply = self.server.reply_for(self.path)
        if reply.cut_after is not None or reply.drip_after is not None:
            self._send_faulty(reply)
            return
        whole_length = len(reply.body) * reply.repeat
        announced = whole_length if reply.content_length is None else reply.content_length
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        if reply.status != 204:
            self.send_header("Content-Length", str(announced))
        if announced != whole_length:
            self.close_connection = True
        self.end_headers()
        try:
            for _ in range(reply.repeat):
                self.wfile.write(reply.body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True  # the client stopped reading and left
            return
        if reply.stall:
            self._wait_for_client_to_leave()

    def _send_faulty(self, reply):
        self.close_connection = True
        announced = len(reply.body) if reply.content_length is None else reply.content_length
        head = f"HTTP/1.1 {reply.status} {http.HTTPStatus(reply.status).phrase}\r\n"
        for name, value in reply.headers.items():
            head += f"{name}: {value}\r\n"
        whole = head.encode() + f"Content-Length: {announced}\r\n\r\n".encode() + reply.body
        end = _end_of(whole, reply.cut_after, len(whole))
        at_once = _end_of(whole, reply.drip_after, end)
        try:
            self.connection.sendall(whole[:at_once])
            for index in range(at_once, end):
                time.sleep(DRIP_SECONDS)
                self.connection.sendall(whole[index : index + 1])
        except OSError:
            pass  # the client left: a time limit ran out

    def _wait_for_client_to_leave(self):
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass  # the client went away abruptly, or PEER_TIMEOUT_SECONDS ran out

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _answer


def _end_of(whole, piece, default):
    """Where the first `piece` in `whole` ends; `default` without a piece."""
    if piece is None:
        return default
    return whole.index(piece) + len(piece)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, tls_context, routes):
        super().__init__(("127.0.0.1", 0), _RecordingHandler)
        self.tls_context = tls_context
        self.routes = routes
        self.requests = []
        self._lock = threading.Lock()

    def record(self, request):
        with self._lock:
            self.requests.append(request)

    def reply_for(self, path):
        if path in self.routes:
            return self.routes[path]
        parts = path.split("/")
        if len(parts) == 4 and parts[1] == "redirect" and parts[2].isdigit() and parts[3].isdigit():
            code, left = int(parts[2]), int(parts[3])
            target = CHECKSUM_PATH if left <= 1 else f"/redirect/{code}/{left - 1}"
            headers = {"Location": target, "Set-Cookie": REDIRECT_COOKIE}
            return Reply(code, REDIRECT_BODY, headers)
        return Reply(404, b"no such path on the test server")

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so a
        # client that stalls or rejects the certificate holds up no one else.
        request.settimeout(PEER_TIMEOUT_SECONDS)
        if self.tls_context is None:
            super().finish_request(request, client_address)
            return
        try:
            connection = self.tls_context.wrap_socket(request, server_side=True)
        except OSError:
            return  # the client refused the handshake: what certificate tests expect
        with connection:
            super().finish_request(connection, client_address)


class _BackgroundServer:
    """A socketserver in `self._server`, served by a thread of its own on
    127.0.0.1 until `close` or the end of a with-block."""

    def _serve_in_background(self):
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=PEER_TIMEOUT_SECONDS)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


class HttpsServer(_BackgroundServer):
    """A server on 127.0.0.1 that answers from `routes` (path -> Reply).

    With `certificate` (a ServerCertificate) it speaks HTTPS, without it plain
    HTTP. `routes` may be changed while it runs; `requests` lists what came in.
    `newest_tls` (an ssl.TLSVersion) caps the TLS versions the server speaks
    and `ciphers` (an OpenSSL cipher list for TLS 1.2 and older) narrows its
    ciphers; either one lowers its security level to 0, so that it may offer
    what clients refuse.
    """

    def __init__(self, certificate=None, routes=None, newest_tls=None, ciphers=None):
        tls_context = None
        if certificate is not None:
            tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls_context.load_cert_chain(certificate.cert_path, certificate.key_path)
            if newest_tls is not None or ciphers is not None:
                tls_context.set_ciphers(f"{ciphers or 'DEFAULT'}:@SECLEVEL=0")
                with warnings.catch_warnings():
                    # Old versions are the point here, not a mistake.
                    warnings.simplefilter("ignore", DeprecationWarning)
                    tls_context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
                    if newest_tls is not None:
                        tls_context.maximum_version = newest_tls
        self._server = _Server(tls_context, dict(routes or {}))
        self.scheme = "http" if certificate is None else "https"
        self._serve_in_background()

    @property
    def routes(self):
        return self._server.routes

    @property
    def requests(self):
        with self._server._lock:
            return list(self._server.requests)

    def url(self, path=CHECKSUM_PATH, host="localhost"):
        return f"{self.scheme}://{host}:{self.port}{path}"



@dataclasses.dataclass
class RecordedConnect:
    target: str  # "host:port" as the client asked for it
    headers: list  # (name, value) pairs

    def header(self, name):
        values = [value for key, value in self.headers if key.lower() == name.lower()]
        return values[0] if values else None


def basic_credentials(user, password):
    """The Proxy-Authorization value that carries `user` and `password`."""
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class _ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        client.settimeout(PEER_TIMEOUT_SECONDS)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            chunk = client.recv(4096)
            if not chunk:
                return
            head += chunk
        head, _, early_data = head.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target = (lines[0].split(" ") + ["", ""])[:2]
        headers = [
            tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:] if ":" in line
        ]
        proxy = self.server.owner
        proxy.record(RecordedConnect(target, headers))

        host, _, port = target.rpartition(":")
        if proxy.refuse_with is not None:
            _send_status(client, proxy.refuse_with)
            return
        if method == "CONNECT" and proxy.route_to is not None:
            host, port = "127.0.0.1", str(proxy.route_to)
        if method != "CONNECT" or host not in ("localhost", "127.0.0.1") or not port.isdigit():
            _send_status(client, 502)  # a loopback tunnel is all this proxy offers
            return
        try:
            upstream = socket.create_connection(
                ("127.0.0.1", int(port)), timeout=PEER_TIMEOUT_SECONDS
            )
        except OSError:
            _send_status(client, 502)
            return
        with upstream:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if early_data:
                upstream.sendall(early_data)
            _relay(client, upstream)


def _send_status(client, status):
    reasons = {403: "Forbidden", 407: "Proxy Authentication Required", 502: "Bad Gateway"}
    reason = reasons.get(status, "Refused")
    body = f"proxy says {status}".encode()
    extra = 'Proxy-Authenticate: Basic realm="test proxy"\r\n' if status == 407 else ""
    client.sendall(
        f"HTTP/1.1 {status} {reason}\r\n{extra}Content-Length: {len(body)}\r\n"
        "Connection: close\r\n\r\n".encode() + body
    )


def _relay(client, upstream):
    """Copies bytes both ways until either side closes or both fall silent."""
    peers = {client: upstream, upstream: client}
    while True:
        readable, _, _ = select.select(list(peers), [], [], PEER_TIMEOUT_SECONDS)
        if not readable:
            return
        for source in readable:
            try:
                data = source.recv(65536)
                if not data:
                    return
                peers[source].sendall(data)
            except OSError:
                return  # either side went away


class _ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ConnectProxy(_BackgroundServer):
    """A tunnelling HTTP proxy on 127.0.0.1; `connects` lists every CONNECT.

    With `refuse_with` (a status code such as 403 or 407) it answers every
    CONNECT with that status and tunnels nothing. With `route_to` (a port) it
    tunnels every CONNECT to that port on 127.0.0.1, so that a program with a
    compiled-in server reaches a test server instead.
    """

    def __init__(self, refuse_with=None, route_to=None):
        self.refuse_with = refuse_with
        self.route_to = route_to
        self._connects = []
        self._lock = threading.Lock()
        self._server = _ProxyServer(("127.0.0.1", 0), _ProxyHandler)
        self._server.owner = self
        self._serve_in_background()

    def record(self, connect):
        with self._lock:
            self._connects.append(connect)

    @property
    def connects(self):
        with self._lock:
            return list(self._connects)

    def url(self, user=None, password=None):
        """The proxy's address for HTTPS_PROXY, with credentials if given."""
        credentials = f"{user}:{password}@" if user is not None else ""
        return f"http://{credentials}127.0.0.1:{self.port}"



@contextlib.contextmanager
def refused_port():
    """A loopback port that refuses connections: bound, but never listening."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]
