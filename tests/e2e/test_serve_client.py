"""The real zglos, built for the test server's address, sends a solution's
checksum to the real zglos-serwer serve over loopback TLS: the contestant
sees the server's acknowledgement and the database holds the checksum. The
client runs in a private mount namespace where the server's host name is
127.0.0.1 and the test CA is the only trusted root."""

import hashlib
import pathlib
import re

import pytest

from https_servers import CertificateAuthority
from serve_helpers import (ServeProcess, build_client_for, needs_mount_namespace,
                           read_reports, spawn_contestant)
from zglos_run import consent_to_send, leave_at_final_pause

HOST = "zgloszenia.test"
SOLUTION = b"#include <cstdio>\nint main() { std::puts(\"zglos-serwer\"); }\n"

pytestmark = needs_mount_namespace("the client's test host name and root")


@pytest.fixture(scope="module")
def stage(tmp_path_factory):
    """zglos built for https://HOST:PORT/api/v1/checksum; (binary, port)."""
    return build_client_for(HOST, tmp_path_factory.mktemp("client-build"))


def test_contestant_sees_acknowledgement_and_database_holds_checksum(stage, tmp_path):
    binary, port = stage
    authority = CertificateAuthority(tmp_path / "ca")
    certificate = authority.issue([HOST])
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 {HOST}\n" + pathlib.Path("/etc/hosts").read_text())
    solution = tmp_path / "rozwiazanie.cpp"
    solution.write_bytes(SOLUTION)
    database = tmp_path / "zgloszenia.sqlite"
    shared = [pathlib.Path("/etc/hosts"), pathlib.Path("/etc/ssl/certs/ca-certificates.crt")]
    before = [path.read_bytes() for path in shared]

    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--cert",
                       certificate.cert_path, "--key", certificate.key_path, "--deadline",
                       "2999-12-31T23:59:59+01:00"]) as server:
        child = spawn_contestant(binary, solution, authority, hosts, tmp_path)
        try:
            consent_to_send(child)
            child.expect(r"OK! Odpowiedź serwera: (Przyjęto \S+ \S+ UTC, zgłoszenie nr 1)\r\n")
            acknowledgement = child.match.group(1)
            leave_at_final_pause(child)
        finally:
            child.close(force=True)
        assert child.exitstatus == 0
        checksum = hashlib.sha256(SOLUTION).hexdigest()
        assert read_reports(database) == [(1, checksum, "127.0.0.1", "https")]
        assert re.fullmatch(r"Przyjęto \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, zgłoszenie nr 1",
                            acknowledgement)
        server.wait_for_line(f"zgłoszenie nr 1: {checksum} od 127.0.0.1")
        assert server.stop() == 0
    assert [path.read_bytes() for path in shared] == before
