"""zglos-serwer serve over loopback TLS: the answers to good and bad
requests, the limits against abuse (slow senders, oversized headers and
bodies, too many requests from one address), plain HTTP behind a trusted
proxy, certificate reload on SIGHUP, stopping on SIGTERM, and the start-up
errors an operator sees."""

import hashlib
import os
import pathlib
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time

import pytest

from https_servers import CertificateAuthority, self_signed_certificate
from serve_helpers import (ServeProcess, connect, exchange, free_port, is_sanitized_build,
                           post_request, read_answer, read_reports, report_body, serwer_binary)

CHECKSUM = hashlib.sha256(b"int main() {}\n").hexdigest()
ACCEPTED = re.compile(r"Przyjęto (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC, zgłoszenie nr (\d+)")


def tls_args(database, port, certificate, *extra):
    return ["--db", database, "--listen", f"127.0.0.1:{port}", "--cert", certificate.cert_path,
            "--key", certificate.key_path, *extra]


@pytest.fixture(scope="module")
def server(tmp_path_factory, certificate):
    """One server for the request table; its database and port."""
    database = tmp_path_factory.mktemp("db") / "zgloszenia.sqlite"
    port = free_port()
    with ServeProcess(tls_args(database, port, certificate, "--rate-limit", "0")) as process:
        process.database = database
        process.port = port
        yield process
        assert process.stop() == 0


def ask(server, authority, request):
    return exchange(server.port, request, authority.cert_path)


def test_report_is_stored_then_acknowledged(server, authority):
    before = time.time()
    answer = ask(server, authority, post_request(report_body(CHECKSUM)))
    assert answer.status == 200, answer
    match = ACCEPTED.fullmatch(answer.body)
    assert match, answer.body
    number = int(match.group(2))
    shown = time.mktime(time.strptime(match.group(1) + " UTC", "%Y-%m-%d %H:%M:%S %Z"))
    assert abs(shown - time.timezone - before) < 5  # shown in UTC, to the second
    assert answer.headers["content-type"] == "text/plain; charset=utf-8"
    assert (number, CHECKSUM, "127.0.0.1", "https") in read_reports(server.database)
    server.wait_for_line(f"zgłoszenie nr {number}: {CHECKSUM} od 127.0.0.1")


@pytest.mark.parametrize("body", [
    "sha256=" + CHECKSUM.upper(),
    "sha256=" + "".join(f"%{ord(c):02X}" for c in CHECKSUM),
    "%73ha256=" + CHECKSUM,
    "&sha256=" + CHECKSUM + "&",
], ids=["upper case", "percent-encoded value", "percent-encoded name", "empty fields around"])
def test_checksum_forms_are_decoded_and_stored_in_lower_case(server, authority, body):
    answer = ask(server, authority, post_request(body))
    assert answer.status == 200, answer
    number = int(ACCEPTED.fullmatch(answer.body).group(2))
    assert dict((row[0], row[1]) for row in read_reports(server.database))[number] == CHECKSUM


@pytest.mark.parametrize("request_bytes, status, header", [
    (post_request(report_body(CHECKSUM), path="/api/v1/checksums"), 404, None),
    (post_request(report_body(CHECKSUM), path="/api/v1/checksum?x=1"), 404, None),
    (post_request("", method="GET", content_type=None), 405, ("allow", "POST")),
    (post_request(report_body(CHECKSUM), method="PUT"), 405, ("allow", "POST")),
    (post_request(report_body(CHECKSUM), content_type="text/plain"), 415, None),
    (post_request(report_body(CHECKSUM), content_type=None), 415, None),
    (post_request(report_body(CHECKSUM) + "&sha256=" + CHECKSUM), 400, None),
    (post_request(report_body(CHECKSUM) + "&name=x"), 400, None),
    (post_request("sha256=" + CHECKSUM[:-1]), 400, None),
    (post_request("sha256=" + CHECKSUM[:-1] + "g"), 400, None),
    (post_request("sha256=" + CHECKSUM[:-2] + "%4"), 400, None),
    (post_request("sha256+=" + CHECKSUM), 400, None),
    (post_request(f"sha256={CHECKSUM}" + " " * 1000), 413, None),
    (post_request(""), 400, None),
    (b"POST /api/v1/checksum HTTP/1.1\r\nHost: x\r\nContent-Type: application/"
     b"x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
     + b"".join(b"100\r\n" + b"a" * 256 + b"\r\n" for _ in range(5)) + b"0\r\n\r\n", 413, None),
    (post_request(report_body(CHECKSUM), extra_headers=["X-Filler: " + "a" * 5000]), 431, None),
    (b"BREW /api/v1/checksum HTCPCP/1.0\r\n\r\n", 400, None),
    (b"POST /api/v1/checksum HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400,
     None),
    (post_request("", method="DELETE", path="/healthz", content_type=None), 405,
     ("allow", "GET, HEAD")),
], ids=["other path", "query string", "GET", "PUT", "text/plain", "no content type",
        "second sha256", "other field", "63 digits", "not hex", "cut escape", "other name",
        "body over 1 KiB", "empty body", "chunked body over 1 KiB", "headers over 4 KiB",
        "not HTTP", "two lengths", "DELETE health"])
def test_bad_requests_are_refused_with_their_status(server, authority, request_bytes, status,
                                                    header):
    count = len(read_reports(server.database))
    answer = ask(server, authority, request_bytes)
    assert answer.status == status, answer
    assert answer.body and "\n" not in answer.body
    if header:
        assert answer.headers[header[0]] == header[1]
    assert len(read_reports(server.database)) == count


def test_oversized_body_is_refused_by_its_length_before_it_comes(server, authority):
    # Only the headers are sent: the announced length alone gets the 413.
    head = (b"POST /api/v1/checksum HTTP/1.1\r\nHost: x\r\nContent-Type: application/"
            b"x-www-form-urlencoded\r\nContent-Length: 1025\r\n\r\n")
    with connect(server.port, authority.cert_path) as connection:
        connection.sendall(head)
        assert read_answer(connection).status == 413


def test_health_check_answers_while_database_is_writable(server, authority):
    answer = ask(server, authority, post_request("", method="GET", path="/healthz",
                                                 content_type=None))
    assert answer.status == 200 and answer.body
    head = ask(server, authority, post_request("", method="HEAD", path="/healthz",
                                               content_type=None))
    assert head.status == 200 and head.body == ""
    assert head.headers["content-length"] == str(len(answer.body.encode()))


def test_keep_alive_connection_serves_several_reports(server, authority):
    request = post_request(report_body(CHECKSUM)).replace(b"Connection: close",
                                                          b"Connection: keep-alive")
    with connect(server.port, authority.cert_path) as connection:
        numbers = []
        for _ in range(3):
            connection.sendall(request)
            answer = read_answer(connection)
            assert answer.status == 200
            numbers.append(int(ACCEPTED.fullmatch(answer.body).group(2)))
    assert numbers == sorted(set(numbers))


def test_tls_connection_ends_with_close_notify(server, authority):
    import ssl
    context = ssl.create_default_context(cafile=str(authority.cert_path))
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
        # Without the server's close_notify, reading to the end raises.
        with context.wrap_socket(raw, server_hostname="127.0.0.1",
                                 suppress_ragged_eofs=False) as connection:
            connection.sendall(post_request(report_body(CHECKSUM)))
            received = b""
            for _ in range(100):
                chunk = connection.recv(4096)
                if not chunk:
                    break
                received += chunk
    assert received.startswith(b"HTTP/1.1 200 OK\r\n") and b"Connection: close" in received


def test_tls_1_2_client_is_served(server, authority):
    import ssl
    context = ssl.create_default_context(cafile=str(authority.cert_path))
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as connection:
            assert connection.version() == "TLSv1.2"
            assert "GCM" in connection.cipher()[0] or "CHACHA20" in connection.cipher()[0]
            connection.sendall(post_request(report_body(CHECKSUM)))
            assert read_answer(connection).status == 200


def test_tls_older_than_1_2_is_refused(server, authority):
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(str(authority.cert_path))
    context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
    context.maximum_version = ssl.TLSVersion.TLSv1_1
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
        with pytest.raises(ssl.SSLError):
            context.wrap_socket(raw, server_hostname="127.0.0.1")


def test_late_report_is_stored_and_marked(tmp_path, certificate, authority):
    port = free_port()
    database = tmp_path / "db.sqlite"
    with ServeProcess(tls_args(database, port, certificate, "--deadline",
                               "2022-03-27T23:59:59+02:00")) as process:
        answer = exchange(port, post_request(report_body(CHECKSUM)), authority.cert_path)
        assert answer.status == 200
        assert re.fullmatch(r"Przyjęto \S+ \S+ UTC \(po terminie\), zgłoszenie nr 1", answer.body)
        assert process.wait_for_line("zgłoszenie nr 1:").endswith(", po terminie")
        assert process.stop() == 0
    assert [row[1] for row in read_reports(database)] == [CHECKSUM]


def test_report_before_deadline_is_not_marked(tmp_path, certificate, authority):
    port = free_port()
    with ServeProcess(tls_args(tmp_path / "db.sqlite", port, certificate, "--deadline",
                               "2999-01-01T00:00:00+01:00")) as process:
        answer = exchange(port, post_request(report_body(CHECKSUM)), authority.cert_path)
        assert answer.status == 200 and "po terminie" not in answer.body
        assert ACCEPTED.fullmatch(answer.body)
        assert process.stop() == 0


def test_slow_senders_are_cut_off_and_free_their_slot(tmp_path, certificate, authority):
    port = free_port()
    with ServeProcess(tls_args(tmp_path / "db.sqlite", port, certificate, "--read-timeout", "2",
                               "--max-connections", "2")) as process:
        request = post_request(report_body(CHECKSUM))
        silent = socket.create_connection(("127.0.0.1", port), timeout=10)  # no handshake
        dripping = connect(port, authority.cert_path)
        started = time.monotonic()
        try:
            # Both slots are taken: one never says hello, one drips its request.
            cut = False
            for byte in request[:-1]:
                try:
                    dripping.sendall(bytes([byte]))
                except OSError:
                    cut = True
                    break
                time.sleep(0.3)
                if time.monotonic() - started > 8:
                    break
            assert cut or dripping.recv(1) == b"", "the dripping sender was never cut off"
            assert silent.recv(1) == b""
            assert time.monotonic() - started < 8
        finally:
            silent.close()
            dripping.close()
        # The slots are free again for a sender that sends at once.
        answer = exchange(port, request, authority.cert_path)
        assert answer.status == 200
        assert process.stop() == 0


def test_connections_over_the_limit_wait_for_a_free_slot(tmp_path, certificate, authority):
    port = free_port()
    with ServeProcess(tls_args(tmp_path / "db.sqlite", port, certificate, "--max-connections",
                               "1", "--read-timeout", "30")) as process:
        holder = connect(port, authority.cert_path)
        try:
            waiting = socket.create_connection(("127.0.0.1", port), timeout=10)
            waiting.settimeout(1)
            # The kernel queues the second connection; the server does not
            # take it (no TLS answer) while the first holds the only slot.
            import ssl
            context = ssl.create_default_context(cafile=str(authority.cert_path))
            with pytest.raises((socket.timeout, TimeoutError)):
                context.wrap_socket(waiting, server_hostname="127.0.0.1")
        finally:
            holder.close()
            waiting.close()
        answer = exchange(port, post_request(report_body(CHECKSUM)), authority.cert_path)
        assert answer.status == 200
        assert process.stop() == 0


@pytest.mark.skipif(is_sanitized_build(),
                    reason="the sanitizers' own checks need file descriptors, and fail without")
@pytest.mark.parametrize("threads", [1, 2, 16, 64])
def test_accepting_goes_on_after_running_out_of_file_descriptors(tmp_path, certificate,
                                                                   authority, threads):
    port = free_port()
    # Few descriptors beyond what the threads take (an epoll, a wake-up and
    # a timer descriptor for each one's event loop, and its listening
    # socket), and a hard limit the server can't raise: a thread whose loop
    # were made only once connections came would find none left for it.
    limit = 21 + 4 * threads
    with ServeProcess(tls_args(tmp_path / "db.sqlite", port, certificate, "--threads", threads),
                      wrapper=lambda argv: ["prlimit", f"--nofile={limit}:{limit}",
                                            *argv]) as process:
        process.wait_for_line(f"limit otwartych plików ({limit})")
        crowd = []
        try:
            # The kernel queues them all; the server runs out taking them.
            for _ in range(limit + 10):
                crowd.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            process.wait_for_line("błąd przyjmowania połączenia")
        finally:
            for connection in crowd:
                connection.close()
        answer = exchange(port, post_request(report_body(CHECKSUM)), authority.cert_path)
        assert answer.status == 200
        assert process.stop() == 0
    assert len(read_reports(tmp_path / "db.sqlite")) == 1


@pytest.mark.skipif(is_sanitized_build(),
                    reason="the sanitizers' own checks need file descriptors, and fail without")
def test_too_few_descriptors_for_the_threads_is_said_at_start(tmp_path, certificate):
    port = free_port()
    with ServeProcess(tls_args(tmp_path / "db.sqlite", port, certificate, "--threads", 64),
                      wrapper=lambda argv: ["prlimit", "--nofile=24:24", *argv],
                      wait_ready=False) as process:
        line = process.wait_for_line("brak deskryptorów plików na 64 wątki sieciowe")
        assert "LimitNOFILE" in line and "--threads" in line
        assert process.process.wait(timeout=20) == 1
        assert not any("przyjmuję zgłoszenia" in seen for seen in process.lines)
def test_rate_limit_per_address(tmp_path, certificate, authority):
    port = free_port()
    with ServeProcess(tls_args(tmp_path / "db.sqlite", port, certificate, "--rate-limit",
                               "3")) as process:
        request = post_request(report_body(CHECKSUM))
        statuses = [exchange(port, request, authority.cert_path).status for _ in range(3)]
        refused = exchange(port, request, authority.cert_path)
        other = exchange(port, request, authority.cert_path, source="127.0.0.2")
        assert statuses == [200, 200, 200]
        assert refused.status == 429
        assert 1 <= int(refused.headers["retry-after"]) <= 20
        assert other.status == 200
        assert process.stop() == 0
    assert len(read_reports(tmp_path / "db.sqlite")) == 4


def test_plain_http_takes_client_address_only_from_trusted_proxy(tmp_path):
    port = free_port()
    database = tmp_path / "db.sqlite"
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http",
                       "--trusted-proxy", "127.0.0.1", "--rate-limit", "2"]) as process:
        forwarded = post_request(report_body(CHECKSUM),
                                 extra_headers=["X-Forwarded-For: 198.51.100.7, 203.0.113.9"])
        assert exchange(port, forwarded).status == 200
        assert exchange(port, forwarded).status == 200
        # The limit counts the contestant behind the proxy, not the proxy.
        assert exchange(port, forwarded).status == 429
        other = forwarded.replace(b"203.0.113.9", b"203.0.113.10")
        assert exchange(port, other).status == 200
        # A peer that is not the proxy can't name its own address.
        assert exchange(port, forwarded, source="127.0.0.3").status == 200
        assert process.stop() == 0
    addresses = [row[2] for row in read_reports(database)]
    assert addresses == ["203.0.113.9", "203.0.113.9", "203.0.113.10", "127.0.0.3"]


def test_sighup_reloads_certificate_without_dropping_connections(tmp_path, authority):
    second_authority = CertificateAuthority(tmp_path / "ca2", name="zglos second CA")
    live = tmp_path / "live"
    live.mkdir()
    first = authority.issue(["127.0.0.1"])
    renewed = second_authority.issue(["127.0.0.1"])
    shutil.copy(first.cert_path, live / "fullchain.pem")
    shutil.copy(first.key_path, live / "privkey.pem")
    port = free_port()
    keep_alive = post_request(report_body(CHECKSUM)).replace(b"Connection: close",
                                                             b"Connection: keep-alive")
    with ServeProcess(["--db", tmp_path / "db.sqlite", "--listen", f"127.0.0.1:{port}",
                       "--cert", live / "fullchain.pem", "--key", live / "privkey.pem"]) as process:
        with connect(port, authority.cert_path) as old:
            old.sendall(keep_alive)
            assert read_answer(old).status == 200

            shutil.copy(renewed.cert_path, live / "fullchain.pem")
            shutil.copy(renewed.key_path, live / "privkey.pem")
            process.process.send_signal(signal.SIGHUP)
            process.wait_for_line("wczytano ponownie certyfikat i klucz")

            # New connections get the renewed certificate...
            assert exchange(port, post_request(report_body(CHECKSUM)),
                            second_authority.cert_path).status == 200
            import ssl
            with pytest.raises(ssl.SSLCertVerificationError):
                exchange(port, post_request(report_body(CHECKSUM)), authority.cert_path)
            # ...while the connection made before goes on.
            old.sendall(keep_alive)
            assert read_answer(old).status == 200

        # A broken renewal keeps the certificate in use and says so.
        (live / "fullchain.pem").write_text("not a certificate\n")
        process.process.send_signal(signal.SIGHUP)
        line = process.wait_for_line("zostaje poprzedni certyfikat")
        assert str(live / "fullchain.pem") in line
        assert exchange(port, post_request(report_body(CHECKSUM)),
                        second_authority.cert_path).status == 200
        assert process.stop() == 0
    assert len(read_reports(tmp_path / "db.sqlite")) == 4


def test_sigterm_answers_reports_in_flight_then_exits(tmp_path, certificate, authority):
    port = free_port()
    database = tmp_path / "db.sqlite"
    with ServeProcess(tls_args(database, port, certificate)) as process:
        # A report whose body is still coming when SIGTERM arrives.
        request = post_request(report_body(CHECKSUM))
        with connect(port, authority.cert_path) as connection:
            connection.sendall(request[:-10])
            time.sleep(0.3)
            process.process.send_signal(signal.SIGTERM)
            process.wait_for_line("kończę pracę")
            connection.sendall(request[-10:])
            answer = read_answer(connection)
        assert answer.status == 200
        assert process.process.wait(timeout=20) == 0
        process.wait_for_line("zakończono pracę")
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
    number = int(ACCEPTED.fullmatch(answer.body).group(2))
    assert [row[0] for row in read_reports(database)] == [number]


@pytest.fixture
def foreign_database(tmp_path):
    path = tmp_path / "inna.sqlite"
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE notes (text TEXT)")
    return path


def start_up_cases(tmp_path, certificate, other_certificate, foreign_database, busy_port):
    """(arguments, expected text on standard error) for each start-up error."""
    port = free_port()
    not_pem = tmp_path / "not.pem"
    not_pem.write_text("hello\n")
    good = {"--db": tmp_path / "db.sqlite", "--listen": f"127.0.0.1:{port}",
            "--cert": certificate.cert_path, "--key": certificate.key_path}

    def args(**changes):
        merged = {**good, **{f"--{name.replace('_', '-')}": value
                             for name, value in changes.items()}}
        return [str(item) for pair in merged.items() for item in pair]

    return [
        (args(db=tmp_path / "missing" / "db.sqlite"),
         f"nie można otworzyć bazy {tmp_path}/missing/db.sqlite: katalog {tmp_path}/missing "
         "nie istnieje"),
        (args(db=not_pem), f"nie można otworzyć bazy {not_pem}: plik nie jest bazą danych SQLite"),
        (args(db=foreign_database), f"nie można otworzyć bazy {foreign_database}: plik jest "
         "bazą SQLite, ale nie bazą zgłoszeń zglos-serwer"),
        (args(cert=tmp_path / "none.pem"),
         f"nie można wczytać certyfikatu {tmp_path}/none.pem: plik nie istnieje"),
        (args(cert=not_pem),
         f"nie można wczytać certyfikatu {not_pem}: to nie jest certyfikat w formacie PEM"),
        (args(key=not_pem),
         f"nie można wczytać klucza {not_pem}: to nie jest klucz prywatny w formacie PEM"),
        (args(key=other_certificate.key_path),
         f"nie można wczytać klucza {other_certificate.key_path}: klucz nie pasuje do "
         f"certyfikatu {certificate.cert_path}"),
        (args(listen=f"127.0.0.1:{busy_port}"),
         f"nie można nasłuchiwać na https://127.0.0.1:{busy_port}/api/v1/checksum: adres jest "
         "już zajęty przez inny program"),
        (args(listen=f"192.0.2.1:{port}"),
         f"nie można nasłuchiwać na https://192.0.2.1:{port}/api/v1/checksum: ten adres nie "
         "należy do tego komputera"),
    ]


def test_start_up_errors_are_told_once_in_polish(tmp_path, certificate, authority,
                                                  foreign_database):
    other = self_signed_certificate(tmp_path / "other", ["127.0.0.1"])
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        for args, message in start_up_cases(tmp_path, certificate, other, foreign_database,
                                            busy.getsockname()[1]):
            result = ServeProcess(args, wait_ready=False)
            status = result.process.wait(timeout=20)
            result.stop()
            assert status == 1, (args, result.lines)
            assert result.lines == [f"zglos-serwer: {message}"], (args, result.lines)
    assert not (tmp_path / "missing").exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the server as another user")
def test_database_without_permission_is_told_as_such():
    """Run as nobody: a folder it may not enter, and a file it may only read.
    (pytest's own temporary folders are closed to other users.)"""
    with tempfile.TemporaryDirectory(prefix="zglos-permissions-") as folder:
        top = pathlib.Path(folder)
        top.chmod(0o755)
        locked = top / "locked"
        (locked / "inner").mkdir(parents=True)
        locked.chmod(0o700)
        read_only = top / "read-only.sqlite"
        with sqlite3.connect(read_only) as db:
            db.execute("CREATE TABLE t (x)")
        read_only.chmod(0o644)
        cases = [
            (["export", "--db", locked / "inner" / "db.sqlite"],
             f"nie można otworzyć bazy {locked}/inner/db.sqlite: brak uprawnień do katalogu "
             f"{locked}/inner"),
            (["serve", "--db", read_only, "--listen", f"127.0.0.1:{free_port()}", "--http"],
             f"nie można otworzyć bazy {read_only}: brak uprawnień do zapisu"),
        ]
        for args, message in cases:
            result = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups", serwer_binary(), *args],
                                    capture_output=True, text=True, timeout=20)
            assert result.returncode == 1, (args, result.stderr)
            assert result.stderr == f"zglos-serwer: {message}\n", args


def test_database_of_a_newer_schema_is_refused(tmp_path, certificate):
    newer = tmp_path / "nowsza.sqlite"
    with sqlite3.connect(newer) as db:
        db.execute("PRAGMA user_version = 99")
    result = ServeProcess(tls_args(newer, free_port(), certificate), wait_ready=False)
    assert result.process.wait(timeout=20) == 1
    result.stop()
    assert len(result.lines) == 1
    assert result.lines[0].startswith(f"zglos-serwer: nie można otworzyć bazy {newer}: baza ma "
                                      "schemat w wersji 99, nowszej niż znana temu programowi")


@pytest.mark.parametrize("args, message", [
    (["--listen", "127.0.0.1:1", "--http"], "brak opcji --db PLIK"),
    (["--db", "x", "--listen", "localhost:443", "--http"], "--listen wymaga adresu IP i portu"),
    (["--db", "x", "--listen", "0.0.0.0:8080", "--http"],
     "--http działa tylko na adresie pętli zwrotnej"),
    (["--db", "x", "--listen", "127.0.0.1:443"], "podaj --cert PLIK i --key PLIK albo --http"),
    (["--db", "x", "--listen", "0.0.0.0:443", "--cert", "c", "--key", "k", "--trusted-proxy",
      "127.0.0.1"], "--trusted-proxy działa tylko z --http"),
    (["--db", "x", "--listen", "127.0.0.1:443", "--http", "--deadline", "2022-03-27 23:59"],
     "--deadline wymaga czasu ISO 8601"),
    (["--db", "x", "--listen", "127.0.0.1:443", "--http", "--max-body-bytes", "1k"],
     "opcja --max-body-bytes wymaga liczby całkowitej"),
], ids=["no db", "host name", "http on a public address", "no certificate",
        "proxy without http", "bad deadline", "bad number"])
def test_usage_errors_exit_with_2(args, message):
    from serve_helpers import serwer_binary
    import subprocess
    result = subprocess.run([str(serwer_binary()), "serve", *args], capture_output=True,
                            text=True, timeout=20)
    assert result.returncode == 2
    assert result.stderr.startswith(f"zglos-serwer: {message}")
    assert "Użycie: zglos-serwer serve" in result.stderr
