"""A contestant's offline proof, end to end: the real serve signs the log's
checkpoint, two of our witnesses (zglos-serwer witness) cosign it as any
log's client would ask them (the test posts to them), `zglos-serwer proof`
writes the tlog-proof of one report with that cosigned checkpoint, and two
checkers that share no code with the server agree on it: Go's sumdb/tlog
and note (signature, audit path) and doc/zglos-sprawdz.py dowod (that and
the cosignatures, 2 of 2, their times against the deadline). A changed
leaf, a witness whose key is another, and a checkpoint of another size
each make the proof fail."""

import base64
import calendar
import contextlib
import re
import sqlite3
import subprocess
import sys
import time

import pytest

from go_build import build_go_program
from serve_helpers import REPO, ServeProcess, exchange, free_port, post_request, report_body
from serwer_cli import run_serwer

ORIGIN = "zgloszenia.example.org/etap-2"
WITNESSES = ["swiadek.example.edu/w1", "swiadek.example.org/w2"]
DEADLINE = "2999-12-31T23:59:59+01:00"
CHECKER = REPO / "doc/zglos-sprawdz.py"


def verifier_keys(private, name):
    """(log verifier key, cosignature verifier key) that public-key prints."""
    shown = run_serwer("public-key", "--receipt-key", private, "--name", name)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    log = lines[lines.index(f"Klucz weryfikatora punktów kontrolnych (dziennik {name}):") + 1]
    cosigner = lines[lines.index(f"Klucz weryfikatora kontrasygnat (świadek {name}):") + 1]
    return log, cosigner


def new_key(folder, name):
    private = folder / f"{name.replace('/', '_')}.pem"
    made = run_serwer("keygen", "--receipt-key", private)
    assert made.returncode == 0, made.stderr
    return private


def serve_once(database, key, port, reports=()):
    """serve started, the reports posted, stopped by SIGTERM: it signs the
    checkpoint of the whole tree as it goes."""
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http",
                       "--receipt-key", key, "--log-origin", ORIGIN,
                       "--deadline", DEADLINE]) as server:
        for checksum in reports:
            answer = exchange(port, post_request(report_body(checksum)))
            assert answer.status == 200, answer.body
        assert server.stop() == 0


def check(proof, key_pem, *options):
    return subprocess.run([sys.executable, str(CHECKER), "dowod", "--klucz", str(key_pem),
                           *map(str, options), "-"], input=proof, capture_output=True,
                          text=True, timeout=60, check=False)


@pytest.fixture(scope="module")
def go_proofcheck(tmp_path_factory):
    return build_go_program(tmp_path_factory.mktemp("go"), "proofcheck")


def test_a_cosigned_proof_holds_and_each_change_breaks_it(tmp_path, go_proofcheck):
    stage = new_key(tmp_path, "etap")
    public = tmp_path / "etap-publiczny.pem"
    shown = run_serwer("public-key", "--receipt-key", stage)
    public.write_text(re.search(r"-----BEGIN PUBLIC KEY-----.*?-----END PUBLIC KEY-----\n",
                                shown.stdout, re.S).group(0))
    log_vkey, _ = verifier_keys(stage, ORIGIN)
    database = tmp_path / "zgloszenia.sqlite"
    port = free_port()
    checksums = [f"{i:064x}" for i in range(1, 6)]
    serve_once(database, stage, port, checksums)

    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as db:
        (note,) = db.execute("SELECT note FROM checkpoints WHERE size = 5").fetchone()
    cosigned = note
    witness_vkeys = []
    before = int(time.time())
    for index, name in enumerate(WITNESSES):
        private = new_key(tmp_path, name)
        witness_vkeys.append(verifier_keys(private, name)[1])
        witness_port = free_port()
        with ServeProcess(["--name", name, "--witness-key", private, "--db",
                           tmp_path / f"swiadek{index}.db", "--listen",
                           f"127.0.0.1:{witness_port}", "--http", "--log", log_vkey],
                          subcommand="witness", ready="przyjmuję punkty kontrolne na"):
            answer = exchange(witness_port, post_request("old 0\n\n" + note,
                                                         content_type="text/plain",
                                                         path="/add-checkpoint"))
        assert answer.status == 200, answer
        cosigned += answer.body
    after = int(time.time())
    checkpoint_file = tmp_path / "punkt-dziennika.txt"
    checkpoint_file.write_text(cosigned)

    made = run_serwer("proof", "--db", database, "--number", 3, "--checkpoint", checkpoint_file)
    assert made.returncode == 0, made.stderr
    proof = made.stdout
    assert proof.startswith("c2sp.org/tlog-proof@v1\nextra ")
    assert "\nindex 2\n" in proof and proof.endswith(cosigned)

    go = subprocess.run([str(go_proofcheck), log_vkey], input=proof, capture_output=True,
                        text=True, timeout=60, check=False)
    assert (go.returncode, go.stdout) == (0, "ok 2 5\n"), go.stderr

    policy = [option for vkey in witness_vkeys for option in ("--swiadek", vkey)]
    held = check(proof, public, *policy, "--suma", checksums[2], "--termin", DEADLINE)
    assert held.returncode == 0, held.stdout + held.stderr
    assert f"PRAWDZIWE: zgłoszenie nr 3 z sumą {checksums[2]}" in held.stdout
    assert f"w dzienniku {ORIGIN} o 5 zgłoszeniach" in held.stdout
    seen = re.search(r"Ten dziennik widziało 2 z 2 świadków najpóźniej "
                     r"([0-9-]+ [0-9:]+) UTC\.", held.stdout)
    assert seen, held.stdout
    stamp = time.strptime(seen.group(1) + " UTC", "%Y-%m-%d %H:%M:%S %Z")
    assert before <= calendar.timegm(stamp) <= after + 1
    assert "To przed terminem albo w nim" in held.stdout

    # A policy file, one key a line, says the same.
    policy_file = tmp_path / "swiadkowie.txt"
    policy_file.write_text("# świadkowie etapu\n" + "\n".join(witness_vkeys) + "\n")
    assert check(proof, public, "--swiadkowie", policy_file, "--wymagane", 2).returncode == 0

    # The leaf changed: another checksum in the signed text.
    extra = proof.split("\n")[1]
    leaf = base64.b64decode(extra[len("extra "):]).decode()
    changed_leaf = leaf.replace(checksums[2], checksums[3])
    changed = proof.replace(extra, "extra " + base64.b64encode(changed_leaf.encode()).decode())
    refused = check(changed, public, *policy)
    assert refused.returncode == 1
    assert "ścieżka dowodu nie prowadzi od tego zgłoszenia" in refused.stdout
    assert subprocess.run([str(go_proofcheck), log_vkey], input=changed, capture_output=True,
                          text=True, timeout=60, check=False).returncode == 1

    # A witness whose key is not one of those that cosigned.
    stranger = verifier_keys(new_key(tmp_path, "obcy"), WITNESSES[1])[1]
    refused = check(proof, public, "--swiadek", witness_vkeys[0], "--swiadek", stranger)
    assert refused.returncode == 1
    assert "NIE ZGADZA SIĘ: kontrasygnaty 1 z wymaganych 2 świadków" in refused.stdout
    assert check(proof, public, "--swiadek", witness_vkeys[0], "--swiadek", stranger,
                 "--wymagane", 1).returncode == 0

    # The checkpoint of another size, signed by the same server later.
    serve_once(database, stage, port, [f"{9:064x}"])
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as db:
        (larger,) = db.execute("SELECT note FROM checkpoints WHERE size = 6").fetchone()
    spliced = proof[:proof.index("\n\n") + 2] + larger
    refused = check(spliced, public)
    assert refused.returncode == 1
    assert "ścieżka dowodu nie prowadzi" in refused.stdout
    other_size = tmp_path / "punkt-6.txt"
    other_size.write_text(cosigned.replace(note, larger))
    # The proof command itself makes a proof for the checkpoint it is given.
    six = run_serwer("proof", "--db", database, "--number", 3, "--checkpoint", other_size)
    assert six.returncode == 0, six.stderr
    assert "index 2\n" in six.stdout and "\n6\n" in six.stdout

    # Without --checkpoint: the newest stored, with the lines witnesses left
    # in the database.
    line = f"— {WITNESSES[0]} AAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
    with contextlib.closing(sqlite3.connect(database)) as db, db:
        db.execute("INSERT INTO cosignatures (size, witness, line) VALUES (6, ?, ?)",
                   (WITNESSES[0], line))
    newest = run_serwer("proof", "--db", database, "--number", 6)
    assert newest.returncode == 0, newest.stderr
    assert newest.stdout.endswith(larger + line)


def test_proof_refuses_what_it_cannot_prove(tmp_path):
    stage, other = new_key(tmp_path, "etap"), new_key(tmp_path, "inny")
    database, foreign = tmp_path / "zgloszenia.sqlite", tmp_path / "obca.sqlite"
    port = free_port()
    # Checkpoints of 1 and of 3 reports, each signed as serve stopped.
    serve_once(database, stage, port, [f"{1:064x}"])
    serve_once(database, stage, port, [f"{2:064x}", f"{3:064x}"])
    serve_once(foreign, other, port, [f"{1:064x}"])
    with contextlib.closing(sqlite3.connect(f"file:{foreign}?mode=ro", uri=True)) as db:
        (foreign_note,) = db.execute("SELECT note FROM checkpoints ORDER BY size DESC").fetchone()
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as db:
        (first_note,) = db.execute("SELECT note FROM checkpoints WHERE size = 1").fetchone()
    (tmp_path / "obcy.txt").write_text(foreign_note)
    (tmp_path / "pierwszy.txt").write_text(first_note)
    cases = [
        (["--number", 9], "w bazie nie ma zgłoszenia nr 9"),
        (["--number", 2, "--checkpoint", tmp_path / "pierwszy.txt"],
         "zgłoszenie nr 2 nie należy do drzewa o 1 liściu"),
        (["--number", 1, "--checkpoint", tmp_path / "obcy.txt"],
         "punkt kontrolny nie jest punktem drzewa tej bazy"),
    ]
    for options, said in cases:
        refused = run_serwer("proof", "--db", database, *options)
        assert refused.returncode == 1 and said in refused.stderr, (options, refused.stderr)
