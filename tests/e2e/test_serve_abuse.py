"""zglos-serwer serve against one client that misuses it: requests that never
end (held in bounded memory, refused with 431/413), many idle connections
from one address (capped per address, IPv6 per network, others still served),
state of one request leaking into the next answer, Expect: 100-continue,
close_notify on refusals, a prompt stop with idle connections, and
certificate files that are FIFOs, encrypted or too weak."""

import os
import re
import select
import signal
import socket
import ssl
import subprocess
import time

import pexpect
import pytest

from test_serve_status import parse_metrics, status_get
from serve_helpers import (ServeProcess, connect, free_port, is_sanitized_build, post_request,
                           read_answer, report_body, serwer_binary, wait_until_server_has_read)

CHECKSUM = "ab" * 32
ACCEPTED = re.compile(r"Przyjęto .* zgłoszenie nr \d+")
CHUNKED_HEAD = (b"POST /api/v1/checksum HTTP/1.1\r\nHost: x\r\nContent-Type: application/"
                b"x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n")


def tls_args(tmp_path, port, certificate, *extra, host="127.0.0.1"):
    return ["--db", tmp_path / "db.sqlite", "--listen", f"{host}:{port}", "--cert",
            certificate.cert_path, "--key", certificate.key_path, "--rate-limit", "0", *extra]


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1))


def flood(port, ca_path, head, filler, seconds):
    """Sends `head`, then `filler` over and over for `seconds` (reconnecting
    whenever the server closes); the statuses the server answered."""
    statuses = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and len(statuses) < 1000:
        connection = connect(port, ca_path, timeout=5)
        received = b""
        try:
            connection.sendall(head)
            while time.monotonic() < deadline:
                connection.sendall(filler)
                if select.select([connection], [], [], 0)[0] or connection.pending():
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    received += chunk
        except OSError:
            pass  # the server closed after its answer
        finally:
            connection.close()
        if received.startswith(b"HTTP/1.1 "):
            statuses.append(int(received[9:12]))
    return statuses


@pytest.mark.parametrize("head, filler, status", [
    (CHUNKED_HEAD + b"1;a=", b"x" * 4096, 413),
    (CHUNKED_HEAD + b"1\r\na\r\n0\r\n", b"X-Trailer: " + b"y" * 60 + b"\r\n", 413),
    (CHUNKED_HEAD, b"0" * 4096, 413),
    (b"POST /api/v1/checksum HTTP/1.1\r\nX-Filler: ", b"z" * 4096, 431),
    (b"POST /" , b"p" * 4096, 431),
], ids=["endless chunk extension", "endless trailer fields", "zero-padded chunk size",
        "endless header", "endless request line"])
@pytest.mark.skipif(is_sanitized_build(),
                    reason="AddressSanitizer keeps freed memory in quarantine, so resident "
                           "memory would measure the sanitizer, not the server")
def test_endless_requests_are_refused_in_bounded_memory(tmp_path, certificate, authority, head,
                                                        filler, status):
    port = free_port()
    with ServeProcess(tls_args(tmp_path, port, certificate, "--read-timeout", "30")) as process:
        for _ in range(3):  # warm up: threads, TLS and the database opened
            with connect(port, authority.cert_path) as warm:
                warm.sendall(post_request(report_body(CHECKSUM)))
                assert read_answer(warm).status == 200
        idle = resident_kib(process.process.pid)
        statuses = flood(port, authority.cert_path, head, filler, seconds=4)
        grown = resident_kib(process.process.pid) - idle
        assert grown < 8 * 1024, f"grew by {grown} KiB"
        assert statuses and set(statuses) == {status}, statuses
        assert process.stop() == 0


def held_open(connections, wait=2.0):
    """Which of `connections` the server still holds after `wait` seconds."""
    deadline = time.monotonic() + wait
    closed = set()
    while time.monotonic() < deadline:
        readable = select.select([c for c in connections if c not in closed], [], [], 0.1)[0]
        for connection in readable:
            try:
                if connection.recv(1) == b"":
                    closed.add(connection)
            except OSError:
                closed.add(connection)
    return [c for c in connections if c not in closed]


def idle_connections(port, ca_path, count, handshake, source):
    crowd = []
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    for _ in range(count):
        raw = socket.socket(family, socket.SOCK_STREAM)
        raw.settimeout(5)
        raw.bind((source, 0))
        raw.connect((source if family == socket.AF_INET6 else "127.0.0.1", port))
        if handshake:
            try:
                raw = ssl.create_default_context(cafile=str(ca_path)).wrap_socket(
                    raw, server_hostname=source)
            except OSError:
                raw.close()  # refused at once: over the cap
                continue
        crowd.append(raw)
    return crowd


@pytest.mark.parametrize("handshake, kept", [(False, 5), (True, 10)],
                         ids=["no TLS hello: handshake cap", "TLS done, idle: connection cap"])
@pytest.mark.parametrize("source", ["127.0.0.1", "::1"], ids=["IPv4", "IPv6 /64"])
def test_one_address_holds_only_its_slots_while_others_are_served(tmp_path, certificate,
                                                                  authority, handshake, kept,
                                                                  source):
    port = free_port()
    status_port = free_port()
    host = "[::]" if ":" in source else "127.0.0.1"
    with ServeProcess(tls_args(tmp_path, port, certificate, "--max-connections", "30",
                               "--max-connections-per-address", "10",
                               "--max-handshakes-per-address", "5", "--read-timeout", "30",
                               "--status-listen", f"127.0.0.1:{status_port}",
                               host=host)) as process:
        crowd = idle_connections(port, authority.cert_path, 40, handshake, source)
        try:
            assert len(held_open(crowd)) == kept
            samples = parse_metrics(status_get(status_port, "/metrics")[2])
            refused = (("limit", "connections"),)
            assert samples[("zglos_requests_refused_total", refused)] == 40 - kept
            # Another address gets its report answered at once.
            with connect(port, authority.cert_path, source="127.0.0.2", timeout=5) as other:
                other.sendall(post_request(report_body(CHECKSUM)))
                assert read_answer(other).status == 200
        finally:
            for connection in crowd:
                connection.close()
        assert process.stop() == 0


def keep_alive(request):
    return request.replace(b"Connection: close", b"Connection: keep-alive")


HEAD_HEALTH = keep_alive(post_request("", method="HEAD", path="/healthz", content_type=None))


@pytest.mark.parametrize("second, status", [
    (post_request("sha256=" + "a" * 2000), 413),
    (post_request(report_body(CHECKSUM), extra_headers=["X-Filler: " + "a" * 5000]), 431),
    (b"POST /api/v1/checksum HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400),
], ids=["413", "431", "400"])
def test_refusal_after_head_has_its_body_and_ends_with_close_notify(tmp_path, certificate,
                                                                     authority, second, status):
    port = free_port()
    with ServeProcess(tls_args(tmp_path, port, certificate)) as process:
        context = ssl.create_default_context(cafile=str(authority.cert_path))
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1",
                                     suppress_ragged_eofs=False) as connection:
                connection.sendall(HEAD_HEALTH)
                assert read_answer(connection, "HEAD").status == 200
                connection.sendall(second)
                answer = read_answer(connection)
                assert answer.status == status
                assert answer.body and int(answer.headers["content-length"]) == len(
                    answer.body.encode())
                # Without the server's close_notify, reading to the end raises.
                for _ in range(100):
                    if connection.recv(4096) == b"":
                        break
        assert process.stop() == 0


def test_expect_100_continue_is_answered_before_the_body(tmp_path, certificate, authority):
    port = free_port()
    request = post_request(report_body(CHECKSUM), extra_headers=["Expect: 100-continue"])
    head, body = request.split(b"\r\n\r\n", 1)
    with ServeProcess(tls_args(tmp_path, port, certificate, "--read-timeout", "30")) as process:
        with connect(port, authority.cert_path, timeout=5) as connection:
            connection.sendall(head + b"\r\n\r\n")
            assert connection.recv(4096).startswith(b"HTTP/1.1 100 Continue\r\n")
            connection.sendall(body)
            answer = read_answer(connection)
            assert answer.status == 200 and ACCEPTED.fullmatch(answer.body)
        assert process.stop() == 0


def test_sigterm_closes_idle_connections_at_once(tmp_path, certificate, authority):
    port = free_port()
    with ServeProcess(tls_args(tmp_path, port, certificate, "--read-timeout", "60")) as process:
        after_request = connect(port, authority.cert_path)
        after_request.sendall(keep_alive(post_request(report_body(CHECKSUM))))
        assert read_answer(after_request).status == 200
        after_handshake = connect(port, authority.cert_path)
        no_hello = socket.create_connection(("127.0.0.1", port), timeout=10)
        try:
            wait_until_server_has_read(port)
            started = time.monotonic()
            process.process.send_signal(signal.SIGTERM)
            assert process.process.wait(timeout=10) == 0
            # Well before the 60 s a read may take.
            assert time.monotonic() - started < 10
            assert after_request.recv(1) == b""  # a clean close, close_notify first
        finally:
            for connection in (after_request, after_handshake, no_hello):
                connection.close()
        process.wait_for_line("zakończono pracę")


def start_under_terminal(args):
    """Runs serve under a pseudo-terminal, where a pass phrase prompt would
    wait; (exit status, output)."""
    child = pexpect.spawn(str(serwer_binary()), ["serve", *map(str, args)], timeout=15,
                          encoding="utf-8")
    try:
        child.expect(pexpect.EOF)
        child.close()
        return child.exitstatus, child.before
    finally:
        if child.isalive():
            child.terminate(force=True)


def test_certificate_problems_are_told_without_blocking_or_prompting(tmp_path, certificate):
    fifo = tmp_path / "fifo.pem"
    os.mkfifo(fifo)
    encrypted = tmp_path / "encrypted.key"
    subprocess.run(["openssl", "pkey", "-in", certificate.key_path, "-aes256", "-passout",
                    "pass:tajne", "-out", encrypted], check=True, timeout=30)
    weak_key, weak_cert = tmp_path / "weak.key", tmp_path / "weak.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                    weak_key, "-out", weak_cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    port = free_port()
    cases = [
        (fifo, certificate.key_path, f"nie można wczytać certyfikatu {fifo}: to potok (FIFO), "
         "nie zwykły plik"),
        (certificate.cert_path, encrypted, f"nie można wczytać klucza {encrypted}: klucz jest "
         "zaszyfrowany hasłem"),
        (weak_cert, weak_key, f"nie można wczytać certyfikatu {weak_cert}: klucz certyfikatu "
         "jest za słaby dla poziomu bezpieczeństwa OpenSSL 2 (RSA 1024 b)"),
    ]
    for cert, key, message in cases:
        status, output = start_under_terminal(["--db", tmp_path / "db.sqlite", "--listen",
                                               f"127.0.0.1:{port}", "--cert", cert, "--key", key])
        assert status == 1, output
        assert f"zglos-serwer: {message}" in output and "phrase" not in output, output


def test_sighup_with_a_fifo_at_cert_keeps_serving(tmp_path, certificate, authority):
    live = tmp_path / "fullchain.pem"
    live.write_bytes(certificate.cert_path.read_bytes())
    port = free_port()
    with ServeProcess(["--db", tmp_path / "db.sqlite", "--listen", f"127.0.0.1:{port}",
                       "--cert", live, "--key", certificate.key_path]) as process:
        live.unlink()
        os.mkfifo(live)
        process.process.send_signal(signal.SIGHUP)
        line = process.wait_for_line("zostaje poprzedni certyfikat", timeout=10)
        assert "to potok (FIFO), nie zwykły plik" in line
        with connect(port, authority.cert_path, timeout=5) as connection:
            connection.sendall(post_request(report_body(CHECKSUM)))
            assert read_answer(connection).status == 200
        assert process.stop() == 0


def test_connection_closes_after_429(tmp_path, certificate, authority):
    port = free_port()
    args = tls_args(tmp_path, port, certificate)
    args[args.index("--rate-limit") + 1] = "1"
    with ServeProcess(args) as process:
        with connect(port, authority.cert_path, timeout=5) as connection:
            request = keep_alive(post_request(report_body(CHECKSUM)))
            connection.sendall(request)
            assert read_answer(connection).status == 200
            connection.sendall(request)
            refused = read_answer(connection)
            assert refused.status == 429 and refused.headers["connection"] == "close"
            assert connection.recv(1) == b""
        assert process.stop() == 0
