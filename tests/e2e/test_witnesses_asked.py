"""Serve's side of witnessing against real zglos-serwer witness processes
over TLS from the tests' CA: witness_feeder signs a log's checkpoints and
hands them to the same Witnesses serve runs. Both witnesses cosign the last
checkpoint, and the cosignatures verify with the tests' own reading of the
format (tlog_reference, from the texts) over a checkpoint body it computes
itself; a witness that is down delays no other; a fresh start catches up
from the size a witness gives; a rolled-back or forked log raises the
alarm and leaves the witnesses' records as they were."""

import contextlib
import os
import pathlib
import sqlite3
import time

import pytest

from serve_helpers import REPO, ServeProcess, free_port, run_bounded
from serwer_cli import run_serwer
from tlog_reference import Log, cosignature_time

from cryptography.hazmat.primitives.serialization import load_pem_private_key

ORIGIN = "zgloszenia.example.org/etap-2"
READY = "przyjmuję punkty kontrolne na"
FEEDER_TIMEOUT = 120


def build_dir():
    return pathlib.Path(os.environ.get("ZGLOS_BUILD_DIR", REPO / "build"))


def leaves(count, fork_at=None):
    return [(f"podmienione {i}\n" if fork_at is not None and i >= fork_at
             else f"zgłoszenie {i}\n").encode() for i in range(count)]


@pytest.fixture(scope="module")
def log_key(tmp_path_factory):
    """(the log's private key file, the same key for the tests' Log)."""
    private = tmp_path_factory.mktemp("dziennik") / "klucz-potwierdzen.pem"
    assert run_serwer("keygen", "--receipt-key", private).returncode == 0
    return private, load_pem_private_key(private.read_bytes(), password=None)


class Witness:
    """`zglos-serwer witness` named `name` on a loopback port over TLS,
    trusting the log's key."""

    def __init__(self, folder, name, log_verifier, certificate, port=None):
        self.name = name
        key = folder / f"{name}.pem"
        if not key.exists():
            assert run_serwer("keygen", "--receipt-key", key).returncode == 0
        shown = run_serwer("public-key", "--receipt-key", key, "--name", name).stdout.splitlines()
        self.vkey = shown[shown.index(f"Klucz weryfikatora kontrasygnat (świadek {name}):") + 1]
        self.database = folder / f"{name}.db"
        self.port = port or free_port()
        self.process = ServeProcess(
            ["--name", name, "--witness-key", key, "--db", self.database,
             "--listen", f"127.0.0.1:{self.port}", "--cert", certificate.cert_path,
             "--key", certificate.key_path, "--log", log_verifier],
            subcommand="witness", ready=READY)

    def option(self):
        return f"https://127.0.0.1:{self.port}={self.vkey}"

    def stored_size(self):
        """The size it holds, read once it has stopped: a running witness
        holds its record alone."""
        assert self.process.stop() == 0
        with contextlib.closing(sqlite3.connect(f"file:{self.database}?mode=ro",
                                                uri=True)) as db:
            row = db.execute("SELECT size FROM cosigned WHERE origin = ?", (ORIGIN,)).fetchone()
        return row and row[0]

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.process.__exit__(*exc_info)


def feed(key_path, witnesses, ca_path, count, sizes, wait_ms=20000, fork_at=None):
    """witness_feeder's (cosignatures {(witness name, size): line},
    status {name: (size, time, alarm, error)}, its standard error)."""
    fed = run_bounded([str(build_dir() / "witness_feeder"), str(key_path), ORIGIN,
                       ",".join(witnesses), str(ca_path), str(count),
                       str(-1 if fork_at is None else fork_at), ",".join(map(str, sizes)),
                       str(wait_ms)], FEEDER_TIMEOUT)
    assert fed.returncode == 0, fed.stderr
    cosignatures, status = {}, {}
    for line in fed.stdout.splitlines():
        kind, rest = line.split(" ", 1)
        if kind == "cosignature":
            size, signature = rest.split(" ", 1)
            cosignatures[(signature.split(" ")[1], int(size))] = signature + "\n"
        else:
            name, size, at, alarm, error = (rest.split(" ", 4) + [""])[:5]
            status[name] = (int(size), int(at), alarm == "1", error)
    return cosignatures, status, fed.stderr


def test_two_witnesses_cosign_each_new_checkpoint(log_key, tmp_path, authority, certificate):
    key_path, private = log_key
    log = Log(ORIGIN, leaves(8), private=private)
    with Witness(tmp_path, "w1.example.edu", log.verifier(), certificate) as w1, \
            Witness(tmp_path, "w2.example.org", log.verifier(), certificate) as w2:
        before = time.time()
        cosignatures, status, _ = feed(key_path, [w1.option(), w2.option()],
                                       authority.cert_path, 8, [3, 5, 8])
        after = time.time()
        for witness in (w1, w2):
            assert status[witness.name][:3] == (8, status[witness.name][1], False), status
            line = cosignatures[(witness.name, 8)]
            stamped = cosignature_time(witness.vkey, log.body(8), line)
            assert stamped is not None, "the cosignature does not verify"
            assert int(before) <= stamped <= int(after) + 1
            assert stamped == status[witness.name][1]
            assert cosignature_time(witness.vkey, log.body(5), line) is None
        for witness in (w1, w2):
            assert witness.stored_size() == 8


def test_a_witness_down_delays_no_other(log_key, tmp_path, authority, certificate):
    key_path, private = log_key
    log = Log(ORIGIN, leaves(6), private=private)
    with Witness(tmp_path, "w1.example.edu", log.verifier(), certificate) as up:
        down_key = tmp_path / "w2.pem"
        assert run_serwer("keygen", "--receipt-key", down_key).returncode == 0
        shown = run_serwer("public-key", "--receipt-key", down_key, "--name",
                           "w2.example.org").stdout.splitlines()
        down = f"https://127.0.0.1:{free_port()}={shown[-1]}"
        assert shown[-1].startswith("w2.example.org+"), shown
        cosignatures, status, _ = feed(key_path, [down, up.option()], authority.cert_path, 6,
                                       [2, 6], wait_ms=2000)
        assert list(cosignatures) == [("w1.example.edu", 6)]
        assert cosignature_time(up.vkey, log.body(6), cosignatures[("w1.example.edu", 6)])
        assert status["w2.example.org"][:3] == (0, 0, False)
        assert "połączenie odrzucone" in status["w2.example.org"][3], status


def test_a_fresh_start_catches_up_from_the_size_the_witness_gives(log_key, tmp_path, authority,
                                                                  certificate):
    key_path, private = log_key
    log = Log(ORIGIN, leaves(9), private=private)
    with Witness(tmp_path, "w1.example.edu", log.verifier(), certificate) as witness:
        feed(key_path, [witness.option()], authority.cert_path, 9, [4])
        witness.process.wait_for_line(f"kontrasygnowano {ORIGIN} o rozmiarze 4")
        # As serve restarted knows no cosignature: it starts from old 0.
        cosignatures, status, stderr = feed(key_path, [witness.option()], authority.cert_path,
                                            9, [9])
        assert status["w1.example.edu"][:3] == (9, status["w1.example.edu"][1], False), stderr
        assert cosignature_time(witness.vkey, log.body(9), cosignatures[("w1.example.edu", 9)])
        assert witness.stored_size() == 9


@pytest.mark.parametrize("count, fork_at, size", [
    (10, None, 6),  # an older copy of the database
    (10, 3, 10),    # a fork below the size cosigned, grown past it
    (10, 3, 8),     # a fork at the size cosigned
])
def test_another_history_raises_the_alarm(log_key, tmp_path, authority, certificate, count,
                                          fork_at, size):
    key_path, private = log_key
    log = Log(ORIGIN, leaves(10), private=private)
    with Witness(tmp_path, "w1.example.edu", log.verifier(), certificate) as witness:
        feed(key_path, [witness.option()], authority.cert_path, 10, [8])
        cosignatures, status, stderr = feed(key_path, [witness.option()], authority.cert_path,
                                            count, [size], fork_at=fork_at)
        assert cosignatures == {}
        assert status["w1.example.edu"][2], status
        assert "ALARM: świadek w1.example.edu" in stderr
        assert "Przyjmowanie zgłoszeń wstrzymane (503)" in stderr
        assert witness.stored_size() == 8
