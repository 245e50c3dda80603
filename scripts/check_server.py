#!/usr/bin/env python3
"""A loopback stand-in for a contest stage's submission server.

Organizers run it before handing out a stage's zglos, to see the real
binary send its checksum end to end without the real server:

    sudo scripts/check-server https://zgloszenia.example.org/api/v1/checksum

It makes a throwaway certificate for the URL's host, listens on loopback at
the URL's port, prints every request it gets and answers each with status
200 and the body "OK". It also writes DIR/run (default /tmp/zglos-check),
which runs a command, as root, in a private mount namespace where the URL's
host is 127.0.0.1 and the throwaway certificate is the only trusted root:

    sudo /tmp/zglos-check/run zglos a.cpp

Nothing outside that namespace sees the certificate or the host entry.
Stop the server with Ctrl-C; it removes DIR's files then.
"""

import argparse
import errno
import http.server
import ipaddress
import os
import pathlib
import shlex
import signal
import socket
import ssl
import subprocess
import sys
import urllib.parse

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"

RUN_SCRIPT = """#!/bin/sh
# Runs a command with {host} on loopback and the check server's certificate
# as the only trusted root, in a mount namespace of its own (needs root).
# Proxies are bypassed: the check server is on this machine.
export no_proxy='*' NO_PROXY='*'
if ! problem=$(unshare --mount --propagation private true 2>&1); then
    echo "$0: can't run the check here: it needs root that may make a private" >&2
    echo "mount namespace (CAP_SYS_ADMIN, which a default container lacks, and a root" >&2
    echo "file system that is a mount point); run it on a machine or VM where that" >&2
    echo "holds. ($problem)" >&2
    exit 1
fi
exec unshare --mount --propagation private sh -c '
    mount --bind "$0/roots.pem" {roots} &&
    mount --bind "$0/hosts" /etc/hosts &&
    exec "$@"' {dir} "$@"
"""


def parse_arguments():
    parser = argparse.ArgumentParser(
        description="Loopback stand-in for a zglos submission server.")
    parser.add_argument("url", help="the stage's https://host[:port]/api/v1/checksum")
    parser.add_argument("--dir", default="/tmp/zglos-check", type=pathlib.Path,
                        help="where the certificate and the run script go "
                             "(default: /tmp/zglos-check)")
    return parser.parse_args()


def ip_address(host):
    """The host as an IP address, or None when it is a name."""
    try:
        return ipaddress.ip_address(host)
    except ValueError:
        return None


def loopback_address(host):
    """The address to listen on for the URL's host: the host itself when it
    is a loopback address, 127.0.0.1 for a name (the run script maps it)."""
    address = ip_address(host)
    if address is None:
        return "127.0.0.1"
    if not address.is_loopback:
        sys.exit(f"check-server: {host} is not a loopback address; build the test "
                 "package for a host name or for https://localhost:PORT/api/v1/checksum")
    return str(address)


def make_certificate(host, directory):
    """A self-signed certificate for `host`, valid for two days."""
    alt_name = f"IP:{host}" if ip_address(host) else f"DNS:{host}"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-subj", "/CN=zglos check server",
         "-addext", f"subjectAltName={alt_name}",
         "-keyout", str(directory / "key.pem"), "-out", str(directory / "roots.pem")],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_private_directory(directory):
    """`directory`, made if missing; refused unless it is ours alone, since
    root runs the script written there."""
    directory.mkdir(mode=0o700, parents=True, exist_ok=True)
    status = directory.lstat()
    if (not directory.is_dir() or directory.is_symlink() or status.st_uid != os.getuid()
            or status.st_mode & 0o022):
        sys.exit(f"check-server: {directory} is not a directory that only you can write to")


def write_run_script(host, directory):
    hosts = pathlib.Path("/etc/hosts").read_text()
    if ip_address(host) is None:
        hosts = f"127.0.0.1 {host}\n" + hosts
    (directory / "hosts").write_text(hosts)
    run = directory / "run"
    run.write_text(RUN_SCRIPT.format(host=host, roots=SYSTEM_ROOTS,
                                     dir=shlex.quote(str(directory))))
    run.chmod(0o755)


def remove_files(directory):
    for name in ("run", "hosts", "roots.pem", "key.pem"):
        (directory / name).unlink(missing_ok=True)
    if not any(directory.iterdir()):
        directory.rmdir()


class CheckHandler(http.server.BaseHTTPRequestHandler):
    """Prints each request whole and accepts it."""

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        lines = [f"{self.command} {self.path}"]
        lines += [f"  {name}: {value}" for name, value in self.headers.items()]
        lines.append("  " + body.decode("utf-8", "replace"))
        lines.append("  -> 200 OK")
        print("\n".join(lines), flush=True)
        reply = b"OK"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_POST = do_GET = do_PUT = handle_any

    def log_message(self, format, *args):
        pass  # handle_any prints the request itself


class CheckServer(http.server.ThreadingHTTPServer):
    """Does the TLS handshake in each connection's own thread, so a client
    that stalls holds up nobody, and a failed handshake is shown."""

    def finish_request(self, request, client_address):
        try:
            tls = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            print(f"TLS handshake failed: {error}", flush=True)
            return
        self.RequestHandlerClass(tls, client_address, self)


def listen_hint(error, port):
    """What to do when the port can't be had: the likely cause, said only
    where it is one."""
    if error.errno == errno.EADDRINUSE:
        return (" (another program listens there: on the contest server, zglos-serwer;"
                " check on another machine, or before the service starts)")
    if error.errno == errno.EACCES and port < 1024 and os.geteuid() != 0:
        return " (ports below 1024 need root)"
    return ""


def main():
    args = parse_arguments()
    url = urllib.parse.urlsplit(args.url)
    if url.scheme != "https" or not url.hostname:
        sys.exit(f"check-server: {args.url} is not an https:// URL")
    host, port = url.hostname, url.port or 443
    address = loopback_address(host)

    directory = args.dir.absolute()
    make_private_directory(directory)
    # Stopped with Ctrl-C or by a plain kill: clean up either way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        make_certificate(host, directory)
        write_run_script(host, directory)
        CheckServer.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
        try:
            server = CheckServer((address, port), CheckHandler)
        except OSError as error:
            sys.exit(f"check-server: can't listen on {address}:{port}: {error}"
                     + listen_hint(error, port))
        server.daemon_threads = True
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(directory / "roots.pem", directory / "key.pem")
        print(f"Check server for {args.url} listening on {address}:{port}.\n"
              f"Run the stage's zglos against it, in another terminal:\n"
              f"  sudo {directory}/run zglos a.cpp\n"
              f"Stop with Ctrl-C.", flush=True)
        with server:
            server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        remove_files(directory)


if __name__ == "__main__":
    main()
