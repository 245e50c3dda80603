"""zglos built with the stage's receipt key (RECEIPT_PUBLIC_KEY, given as the
file `zglos-serwer public-key` printed) checks the receipt of the real
`serve` at once, in a pseudo-terminal: signed by that key, by another key,
and an answer with no receipt at all. Each says so in one line after the
server's answer, with the fingerprint the organizers announced."""

import pathlib
import re
import subprocess

import pytest

from https_servers import CertificateAuthority
from serve_helpers import (ServeProcess, build_client_for, needs_mount_namespace, read_reports,
                           serwer_binary, spawn_contestant)
from zglos_run import consent_to_send, leave_at_final_pause

HOST = "zgloszenia.test"
SOLUTION = b"int main() { return 0; }\n"

pytestmark = needs_mount_namespace("the client's test host name and root")


def make_key(folder):
    """A receipt key made by keygen; (private key path, public-key's output)."""
    folder.mkdir()
    private = folder / "klucz-prywatny.pem"
    subprocess.run([str(serwer_binary()), "keygen", "--receipt-key", str(private)],
                   capture_output=True, check=True, timeout=60)
    shown = subprocess.run([str(serwer_binary()), "public-key", "--receipt-key", str(private)],
                           capture_output=True, check=True, timeout=60, text=True).stdout
    return private, shown


@pytest.fixture(scope="module")
def stage(tmp_path_factory):
    """The stage's key and zglos built with its public half: (binary, port,
    private key, fingerprint)."""
    folder = tmp_path_factory.mktemp("stage")
    private, shown = make_key(folder / "klucz")
    announced = folder / "ogloszenie.txt"
    announced.write_text(shown)
    fingerprint = re.search(r"^Odcisk klucza: ([0-9a-f ]+)$", shown, re.M).group(1)
    binary, port = build_client_for(HOST, folder / "client-build",
                                    [f"-DRECEIPT_PUBLIC_KEY={announced}"])
    return binary, port, private, fingerprint


def send_report(stage, tmp_path, receipt_key):
    """Runs the contestant's zglos against serve (signing with `receipt_key`,
    or unsigned for None) and gives the line printed after the answer."""
    binary, port, _, _ = stage
    authority = CertificateAuthority(tmp_path / "ca")
    certificate = authority.issue([HOST])
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 {HOST}\n" + pathlib.Path("/etc/hosts").read_text())
    solution = tmp_path / "rozwiazanie.cpp"
    solution.write_bytes(SOLUTION)
    database = tmp_path / "zgloszenia.sqlite"
    key_args = [] if receipt_key is None else ["--receipt-key", receipt_key]
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--cert",
                       certificate.cert_path, "--key", certificate.key_path, "--deadline",
                       "2999-12-31T23:59:59+01:00", *key_args]) as server:
        child = spawn_contestant(binary, solution, authority, hosts, tmp_path)
        try:
            consent_to_send(child)
            child.expect_exact("OK! Odpowiedź serwera: Przyjęto ")
            child.expect(r"zgłoszenie nr 1\r\n")
            if receipt_key is not None:
                child.expect(r"Potwierdzenie: [A-Z2-7-]{125}\r\n")
            child.expect(r"([^\r\n]*)\r\n")
            verdict = child.match.group(1)
            leave_at_final_pause(child)
        finally:
            child.close(force=True)
        assert child.exitstatus == 0
        assert [row[0] for row in read_reports(database)] == [1]
        assert server.stop() == 0
    return verdict


def test_a_receipt_of_the_stages_key_is_confirmed(stage, tmp_path):
    fingerprint = stage[3]
    assert send_report(stage, tmp_path, stage[2]) == (
        f"Potwierdzenie sprawdzone: podpisał je klucz etapu {fingerprint}.")


def test_a_receipt_of_another_key_is_flagged(stage, tmp_path):
    other, _ = make_key(tmp_path / "inny-klucz")
    fingerprint = stage[3]
    assert send_report(stage, tmp_path, other) == (
        f"UWAGA: to potwierdzenie nie jest podpisane kluczem etapu {fingerprint}. "
        "Zachowaj zrzut ekranu i zgłoś to organizatorom.")


def test_an_answer_without_receipt_is_flagged(stage, tmp_path):
    assert send_report(stage, tmp_path, None) == (
        "UWAGA: serwer nie dał potwierdzenia. Zachowaj zrzut ekranu i zgłoś to organizatorom.")
