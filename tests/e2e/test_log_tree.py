"""The log's tree as the real serve keeps it, reached as contestants reach
it: zglos over TLS sends a report, more come as raw posts, and GET
/checkpoint answers a checkpoint signed by the receipt key under the log's
origin whose root is the tree this test computes itself (tlog_reference,
written from the texts alone) over the receipt texts of the stored
reports. A checkpoint comes at once after the first report of a quiet
spell, and serve started again signs one of the whole tree."""

import base64
import pathlib
import re
import subprocess
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import tlog_reference
from https_servers import CertificateAuthority
from serve_helpers import (ServeProcess, build_client_for, exchange, needs_mount_namespace,
                           post_request, receipt_texts, report_body, serwer_binary,
                           spawn_contestant)
from zglos_run import consent_to_send, leave_at_final_pause

HOST = "zgloszenia.test"
ORIGIN = f"{HOST}/etap-2999-12-31"
WAIT = 30  # seconds, at most, for a checkpoint to appear

pytestmark = needs_mount_namespace("the client's test host name and root")


def check_signature(note, verifier):
    """The checkpoint body of `note` after its one signature line is checked
    against the verifier key `verifier` (Ed25519, type 0x01)."""
    body, signatures = note.split("\n\n", 1)
    name, hex_id, encoded = verifier.split("+", 2)
    key = base64.b64decode(encoded)
    assert key[0] == 0x01
    line = signatures.splitlines()[0]
    assert line.startswith(f"{tlog_reference.EM_DASH} {name} ")
    signature = base64.b64decode(line.split(" ")[2])
    assert signature[:4].hex() == hex_id
    Ed25519PublicKey.from_public_bytes(key[1:]).verify(signature[4:], (body + "\n").encode())
    return body + "\n"


def get_checkpoint(port, ca_path):
    return exchange(port, post_request(b"", content_type=None, path="/checkpoint",
                                       method="GET"), ca_path)


def wait_for_checkpoint(port, ca_path, size):
    deadline = time.monotonic() + WAIT
    answer = get_checkpoint(port, ca_path)
    while time.monotonic() < deadline and not (
            answer.status == 200 and answer.body.split("\n")[1] == str(size)):
        time.sleep(0.1)
        answer = get_checkpoint(port, ca_path)
    return answer


def test_the_checkpoint_is_the_tree_of_the_receipt_texts(tmp_path):
    folder = tmp_path / "klucz"
    folder.mkdir()
    private = folder / "klucz-prywatny.pem"
    subprocess.run([str(serwer_binary()), "keygen", "--receipt-key", str(private)],
                   capture_output=True, check=True, timeout=60)
    shown = subprocess.run([str(serwer_binary()), "public-key", "--receipt-key", str(private),
                            "--name", ORIGIN],
                           capture_output=True, check=True, timeout=60, text=True).stdout
    key_id = re.search(r"^Identyfikator klucza: ([0-9a-f]{64})$", shown, re.M).group(1)
    verifier = re.search(r"^Klucz weryfikatora punktów kontrolnych .*\n(\S+)$", shown,
                         re.M).group(1)
    assert verifier.startswith(ORIGIN + "+")
    binary, port = build_client_for(HOST, tmp_path / "client-build")
    authority = CertificateAuthority(tmp_path / "ca")
    certificate = authority.issue([HOST, "127.0.0.1"])
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 {HOST}\n" + pathlib.Path("/etc/hosts").read_text())
    solution = tmp_path / "rozwiazanie.cpp"
    solution.write_bytes(b"int main() { return 0; }\n")
    database = tmp_path / "zgloszenia.sqlite"
    serve = ["--db", database, "--listen", f"127.0.0.1:{port}", "--cert", certificate.cert_path,
             "--key", certificate.key_path, "--deadline", "2999-12-31T23:59:59+01:00",
             "--receipt-key", private]
    with ServeProcess(serve):
        none_yet = get_checkpoint(port, authority.cert_path)
        assert none_yet.status == 404
        assert "nie podpisał jeszcze punktu kontrolnego" in none_yet.body
        child = spawn_contestant(binary, solution, authority, hosts, tmp_path)
        try:
            consent_to_send(child)
            child.expect(r"zgłoszenie nr 1\r\n")
            leave_at_final_pause(child)
        finally:
            child.close(force=True)
        first = wait_for_checkpoint(port, authority.cert_path, 1)
        assert first.status == 200, first.body
        assert first.headers["content-type"] == "text/plain; charset=utf-8"
        for i in range(6):
            answer = exchange(port, post_request(report_body(f"{i:064x}")), authority.cert_path)
            assert answer.status == 200, answer.body
    # Started again, serve signs the tree that outgrew its last checkpoint.
    with ServeProcess(serve):
        whole = wait_for_checkpoint(port, authority.cert_path, 7)
    assert whole.status == 200, whole.body
    leaves = receipt_texts(database, key_id)
    assert len(leaves) == 7
    for answer, size in ((first, 1), (whole, 7)):
        body = check_signature(answer.body, verifier)
        root = base64.b64encode(tlog_reference.mth(leaves[:size])).decode()
        assert body == f"{ORIGIN}\n{size}\n{root}\n"
