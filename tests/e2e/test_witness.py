"""zglos-serwer witness against a transparency log that is not ours: the
tests' own log (tlog_reference, written from the texts) submits its
checkpoints as any log would, and its checker verifies the cosignatures.
A witness must cosign only a history consistent with what it cosigned
before, answer each wrong submission with the status that says what is
wrong, and remember what it cosigned across a SIGKILL."""

import contextlib
import signal
import sqlite3
import time

import pytest

from serve_helpers import ServeProcess, exchange, free_port, post_request
from serwer_cli import run_serwer
from tlog_reference import EM_DASH, Log, consistency_proof, cosignature_time

WITNESS_NAME = "swiadek.example.edu/w1"
ORIGIN = "zgloszenia.example.org/etap-2"
READY = "przyjmuję punkty kontrolne na"


@pytest.fixture(scope="module")
def witness_key(tmp_path_factory):
    """(private key file, the witness's verifier key as public-key prints it)."""
    folder = tmp_path_factory.mktemp("swiadek")
    private = folder / "klucz-swiadka.pem"
    made = run_serwer("keygen", "--receipt-key", private)
    assert made.returncode == 0, made.stderr
    shown = run_serwer("public-key", "--receipt-key", private, "--name", WITNESS_NAME)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    vkey = lines[lines.index(f"Klucz weryfikatora kontrasygnat (świadek {WITNESS_NAME}):") + 1]
    return private, vkey


def leaves(count, tag="zgłoszenie"):
    return [f"{tag} {i}\n".encode() for i in range(count)]


class Witness:
    """A running witness on a loopback port, trusting `logs`."""

    def __init__(self, key, database, logs, tls=None, ca_path=None):
        self.port = free_port()
        self.ca_path = ca_path
        transport = (["--cert", tls.cert_path, "--key", tls.key_path] if tls else ["--http"])
        self.process = ServeProcess(
            ["--name", WITNESS_NAME, "--witness-key", key, "--db", database,
             "--listen", f"127.0.0.1:{self.port}", *transport,
             "--log", ",".join(log.verifier() for log in logs)],
            subcommand="witness", ready=READY)

    def add(self, body):
        return exchange(self.port, post_request(body, content_type="text/plain",
                                                path="/add-checkpoint"), ca_path=self.ca_path)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.process.__exit__(*exc_info)


def assert_cosigned(answer, vkey, log, size, before, after):
    """The answer is a 200 with one cosignature of `log`'s checkpoint at
    `size` by the witness, timed between `before` and `after`."""
    assert answer.status == 200, answer
    assert answer.body.startswith(f"{EM_DASH} {WITNESS_NAME} ") and answer.body.count("\n") == 1
    stamped = cosignature_time(vkey, log.body(size), answer.body)
    assert stamped is not None, "the cosignature does not verify"
    assert int(before) <= stamped <= int(after) + 1
    # The witness's signature is on that checkpoint alone.
    assert cosignature_time(vkey, log.body(size - 1), answer.body) is None


def stored_size(database, origin):
    # Closed at once: the witness holds its record alone, and refuses to
    # start while another process has it open.
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as db:
        row = db.execute("SELECT size FROM cosigned WHERE origin = ?", (origin,)).fetchone()
    return row and row[0]


def test_witness_cosigns_only_a_consistent_history(witness_key, tmp_path):
    key, vkey = witness_key
    log = Log(ORIGIN, leaves(5))
    other_log = Log("inny.example.org/dziennik", leaves(3))
    with Witness(key, tmp_path / "swiadek.db", [log, other_log]) as witness:
        assert witness.process.lines[0].endswith(f"świadek {WITNESS_NAME}, klucz weryfikatora: "
                                                 f"{vkey}"), witness.process.lines

        before = time.time()
        answer = witness.add(log.request(0))
        assert_cosigned(answer, vkey, log, 5, before, time.time())

        log.leaves += leaves(12)[5:]
        before = time.time()
        assert_cosigned(witness.add(log.request(5)), vkey, log, 12, before, time.time())

        # A stale old size: told the size it holds, in its own media type.
        stale = witness.add(log.request(5))
        assert (stale.status, stale.body) == (409, "12\n"), stale
        assert stale.headers["content-type"] == "text/x.tlog.size"
        assert witness.add(log.request(0)).body == "12\n"

        log.leaves += leaves(20)[12:]
        proof = [bytearray(h) for h in consistency_proof(12, log.leaves)]
        proof[1][0] ^= 1
        bad_proof = witness.add(log.request(12, proof=[bytes(h) for h in proof]))
        assert bad_proof.status == 422, bad_proof
        assert witness.add(log.request(12, proof=[])).status == 422

        # Another history that agrees up to 12 leaves nowhere: the same
        # origin and key, other leaves.
        fork = Log(ORIGIN, leaves(12, "podmienione"), private=log.private)
        forked_same_size = witness.add(fork.request(12))
        assert forked_same_size.status == 409, forked_same_size
        fork.leaves += leaves(20, "podmienione")[12:]
        assert witness.add(fork.request(12)).status == 422

        stranger = Log("obcy.example.net/log", leaves(4))
        assert witness.add(stranger.request(0)).status == 404

        impostor = Log(ORIGIN, log.leaves)  # the right origin, a key of its own
        assert witness.add(impostor.request(12)).status == 403
        altered = log.checkpoint(20).replace("\n20\n", "\n21\n")
        assert witness.add(log.request(12, size=20, checkpoint=altered)).status == 403

        assert witness.add(log.request(21, size=20, proof=[])).status == 400
        assert witness.add("stare 12\n\n" + log.checkpoint(20)).status == 400

        # None of the refusals moved it: the real next checkpoint is cosigned.
        before = time.time()
        assert_cosigned(witness.add(log.request(12)), vkey, log, 20, before, time.time())
        # The same checkpoint again is the same tree: cosigned anew.
        assert witness.add(log.request(20)).status == 200
        # Each log has a record of its own.
        assert_cosigned(witness.add(other_log.request(0)), vkey, other_log, 3, before,
                        time.time())
        refusals = [line for line in witness.process.lines if "odmowa" in line]
        assert any("(409)" in line and "rozwidlenie" in line for line in refusals), refusals
        assert any("(422)" in line for line in refusals), refusals


def test_a_killed_witness_still_holds_what_it_cosigned(witness_key, tmp_path):
    key, vkey = witness_key
    database = tmp_path / "swiadek.db"
    log = Log(ORIGIN, leaves(7))
    with Witness(key, database, [log]) as witness:
        assert witness.add(log.request(0)).status == 200
        log.leaves += leaves(9)[7:]
        assert witness.add(log.request(7)).status == 200
        # SIGKILL right after the answer: nothing flushed on the way out.
        assert witness.process.stop(signal.SIGKILL) == -signal.SIGKILL
    assert stored_size(database, ORIGIN) == 9
    with Witness(key, database, [log]) as witness:
        assert witness.add(log.request(7)).body == "9\n"
        fork = Log(ORIGIN, leaves(9, "podmienione"), private=log.private)
        assert witness.add(fork.request(9)).status == 409
        before = time.time()
        assert_cosigned(witness.add(log.request(9)), vkey, log, 9, before, time.time())


def test_witness_over_tls_and_its_refusals_to_start(witness_key, tmp_path, authority,
                                                    certificate):
    key, vkey = witness_key
    log = Log(ORIGIN, leaves(2))
    with Witness(key, tmp_path / "swiadek.db", [log], tls=certificate,
                 ca_path=authority.cert_path) as witness:
        before = time.time()
        assert_cosigned(witness.add(log.request(0)), vkey, log, 2, before, time.time())
        # A second witness on the same record would cosign a fork of its own.
        second = run_serwer("witness", "--name", WITNESS_NAME, "--witness-key", key, "--db",
                            tmp_path / "swiadek.db", "--listen", f"127.0.0.1:{free_port()}",
                            "--http", "--log", log.verifier())
        assert second.returncode == 1
        assert "nie można otworzyć bazy świadka" in second.stderr, second.stderr

    reports = tmp_path / "zgloszenia.db"
    with contextlib.closing(sqlite3.connect(reports)) as db:
        db.execute("CREATE TABLE reports (number INTEGER PRIMARY KEY)")
    refused = run_serwer("witness", "--name", WITNESS_NAME, "--witness-key", key, "--db", reports,
                         "--listen", f"127.0.0.1:{free_port()}", "--http", "--log",
                         log.verifier())
    assert refused.returncode == 1
    assert "to nie jest baza świadka" in refused.stderr, refused.stderr

    for args, message in [
        (["--listen", "192.0.2.1:8443", "--http"], "--http działa tylko na adresie pętli"),
        (["--listen", "127.0.0.1:8443", "--http", "--log",
          vkey], "--log wymaga kluczy weryfikatora dzienników Ed25519"),
    ]:
        base = ["--name", WITNESS_NAME, "--witness-key", key, "--db", tmp_path / "x.db"]
        if "--log" not in args:
            args = [*args, "--log", log.verifier()]
        usage = run_serwer("witness", *base, *args)
        assert usage.returncode == 2 and message in usage.stderr, usage.stderr
