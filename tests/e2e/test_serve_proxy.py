"""zglos-serwer serve --http behind a real reverse proxy (nginx, terminating
TLS on loopback): reports pass through, and the address stored is the
contestant's as the proxy saw it, not one the contestant wrote into its own
X-Forwarded-For."""

import hashlib
import re
import shutil
import subprocess
import time

import pytest

from https_servers import CertificateAuthority
from serve_helpers import (ServeProcess, exchange, free_port, post_request, read_reports,
                           report_body, stop_process_group)

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

NGINX_CONF = """
user root;
daemon off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{
            proxy_pass http://127.0.0.1:{upstream};
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        }}
    }}
}}
"""


@pytest.fixture
def proxy(tmp_path):
    """nginx on a free port in front of a zglos-serwer --http; (port, database, CA)."""
    authority = CertificateAuthority(tmp_path / "ca")
    certificate = authority.issue(["127.0.0.1"])
    upstream = free_port()
    port = free_port()
    database = tmp_path / "db.sqlite"
    conf = tmp_path / "nginx.conf"
    conf.write_text(NGINX_CONF.format(dir=tmp_path, port=port, upstream=upstream,
                                      cert=certificate.cert_path, key=certificate.key_path))
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{upstream}", "--http",
                       "--trusted-proxy", "127.0.0.1", "--rate-limit", "2"]) as server:
        nginx = subprocess.Popen([NGINX, "-c", str(conf), "-e", str(tmp_path / "error.log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        try:
            for _ in range(100):  # up to 10 s for nginx to listen
                try:
                    exchange(port, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
                             authority.cert_path, source="127.0.0.9")
                    break
                except OSError:
                    time.sleep(0.1)
            yield port, database, authority
        finally:
            stop_process_group(nginx)  # the master and its worker
        assert server.stop() == 0


def test_proxy_passes_reports_with_the_contestants_address(proxy):
    port, database, authority = proxy
    checksum = hashlib.sha256(b"behind a proxy").hexdigest()
    spoofed = post_request(report_body(checksum), extra_headers=["X-Forwarded-For: 192.0.2.66"])
    answers = [exchange(port, spoofed, authority.cert_path, source="127.0.0.5")
               for _ in range(3)]
    other = exchange(port, spoofed, authority.cert_path, source="127.0.0.6")
    assert [answer.status for answer in answers] == [200, 200, 429]
    assert re.fullmatch(r"Przyjęto \S+ \S+ UTC, zgłoszenie nr 1", answers[0].body)
    assert other.status == 200
    assert [(row[1], row[2]) for row in read_reports(database)] == [
        (checksum, "127.0.0.5"), (checksum, "127.0.0.5"), (checksum, "127.0.0.6")]
