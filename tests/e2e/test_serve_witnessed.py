"""serve asking its witnesses, end to end: two real `zglos-serwer witness`
processes over TLS from the tests' CA, the real serve posting each new
checkpoint of its log to both. The deadline's checkpoint is published with
both cosignatures, stamped within the bound after the deadline; a report's
proof made with it holds 2 of 2 in doc/zglos-sprawdz.py and fails under
another witness key; the published list makes its root in `audit --list`
and the Python checker alike, and a list forged with its links made again
does not. A database rolled back to an older copy, and a second server on
a copy, are refused by the witnesses: their reports are held and the
alarm shown. A witness that is down leaves reports answered and its error
shown."""

import concurrent.futures
import contextlib
import csv
import datetime
import http.client
import importlib.util
import io
import pathlib
import re
import shutil
import sqlite3
import subprocess
import sys
import time

import pytest

from serve_helpers import (REPO, SERVER_TIMEOUT, ServeProcess, exchange, free_port, post_request,
                           read_reports, report_body)
from serwer_cli import run_serwer
from test_witnesses_asked import Witness
from tlog_reference import cosignature_time

ORIGIN = "zgloszenia.example.org/etap-2"
CHECKER = REPO / "doc/zglos-sprawdz.py"
# How long after the deadline its checkpoint waits for cosignatures.
COSIGNATURE_BOUND = 30


def stage_key(folder):
    """(private key, its public PEM file, the log's verifier key)."""
    private = folder / "etap.pem"
    assert run_serwer("keygen", "--receipt-key", private).returncode == 0
    shown = run_serwer("public-key", "--receipt-key", private, "--name", ORIGIN).stdout
    public = folder / "etap-publiczny.pem"
    public.write_text(re.search(r"-----BEGIN PUBLIC KEY-----.*?-----END PUBLIC KEY-----\n",
                                shown, re.S).group(0))
    lines = shown.splitlines()
    verifier = lines[lines.index(f"Klucz weryfikatora punktów kontrolnych (dziennik {ORIGIN}):")
                     + 1]
    return private, public, verifier


def serve_args(database, key, port, status_port, witnesses, ca_path, *more):
    return ["--db", database, "--listen", f"127.0.0.1:{port}", "--http", "--receipt-key", key,
            "--log-origin", ORIGIN, "--status-listen", f"127.0.0.1:{status_port}",
            "--witness", ",".join(witnesses), "--witness-ca", ca_path, *more]


def post_reports(port, checksums):
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(lambda c: exchange(port, post_request(report_body(c))),
                                checksums))
    assert [answer.status for answer in answers] == [200] * len(checksums), answers


def get(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=SERVER_TIMEOUT)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        return answer.status, answer.read().decode("utf-8")
    finally:
        connection.close()


def witness_sample(metrics, name, witness):
    found = re.search(rf'^{name}\{{[^}}]*witness="{re.escape(witness)}"[^}}]*\}} (\S+)$',
                      metrics, re.M)
    return found and float(found.group(1))


def wait_for(what, read, timeout=SERVER_TIMEOUT):
    """read()'s first true value, polled until `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if value:
            return value
        assert time.monotonic() < deadline, f"no {what} within {timeout} s"
        time.sleep(0.1)


def cosigned_by_both(port, w1, w2, size):
    """True once /checkpoint shows the checkpoint of `size` with both
    witnesses' cosignatures."""
    status, text = get(port, "/checkpoint")
    if status != 200 or text.splitlines()[1] != str(size):
        return False
    body = text.split("\n\n", 1)[0] + "\n"
    lines = [line + "\n" for line in text.split("\n\n", 1)[1].splitlines()]
    return all(any(cosignature_time(w.vkey, body, line) for line in lines) for w in (w1, w2))


def test_the_deadline_checkpoint_is_cosigned_by_both_and_a_proof_holds_two_of_two(
        tmp_path, authority, certificate):
    key, public, log_vkey = stage_key(tmp_path)
    database = tmp_path / "zgloszenia.sqlite"
    port, status_port = free_port(), free_port()
    deadline = int(time.time()) + 8
    deadline_text = datetime.datetime.fromtimestamp(deadline, datetime.timezone.utc).isoformat()
    checksums = [f"{i:064x}" for i in range(1, 21)]
    started = int(time.time())
    with Witness(tmp_path, "w1.example.edu", log_vkey, certificate) as w1, \
            Witness(tmp_path, "w2.example.org", log_vkey, certificate) as w2, \
            ServeProcess(serve_args(database, key, port, status_port,
                                    [w1.option(), w2.option()], authority.cert_path,
                                    "--deadline", deadline_text)) as server:
        post_reports(port, checksums)
        assert time.time() < deadline, "the machine took the whole stage to post 20 reports"
        published = server.wait_for_line("punkt kontrolny dziennika z terminu",
                                         timeout=deadline - time.time() + COSIGNATURE_BOUND + 30)
        assert "(20 zgłoszeń) z kontrasygnatami świadków: 2" in published, published
        assert server.stop() == 0

    cosigned = (tmp_path / "zgloszenia.sqlite.punkt-dziennika.txt").read_text()
    body, signatures = cosigned.split("\n\n", 1)
    assert body.splitlines()[:2] == [ORIGIN, "20"]
    lines = [line + "\n" for line in signatures.splitlines()]
    for witness in (w1, w2):
        stamped = [cosignature_time(witness.vkey, body + "\n", line) for line in lines]
        stamped = [moment for moment in stamped if moment is not None]
        assert len(stamped) == 1, (witness.name, cosigned)
        # Before the deadline too, when the tree of the reports in time was
        # checkpointed while the stage ran: the witness saw it even sooner.
        assert started <= stamped[0] <= deadline + 1 + COSIGNATURE_BOUND

    checkpoint = tmp_path / "punkt.txt"
    checkpoint.write_text(cosigned)
    made = run_serwer("proof", "--db", database, "--number", 7, "--checkpoint", checkpoint)
    assert made.returncode == 0, made.stderr
    stored = {number: checksum for number, checksum, _, _ in read_reports(database)}
    assert sorted(stored.values()) == checksums

    def check(*witness_keys):
        options = [option for vkey in witness_keys for option in ("--swiadek", vkey)]
        return subprocess.run([sys.executable, str(CHECKER), "dowod", "--klucz", str(public),
                               *options, "--suma", stored[7], "--termin", deadline_text, "-"],
                              input=made.stdout, capture_output=True, text=True, timeout=60,
                              check=False)

    held = check(w1.vkey, w2.vkey)
    assert held.returncode == 0, held.stdout + held.stderr
    assert f"PRAWDZIWE: zgłoszenie nr 7 z sumą {stored[7]}" in held.stdout
    # A witness of the same name whose key is another did not cosign it.
    impostor = tmp_path / "impostor.pem"
    assert run_serwer("keygen", "--receipt-key", impostor).returncode == 0
    shown = run_serwer("public-key", "--receipt-key", impostor, "--name", w2.name).stdout
    impostor_vkey = shown.splitlines()[-1]
    assert impostor_vkey.startswith(w2.name + "+") and impostor_vkey != w2.vkey
    refused = check(w1.vkey, impostor_vkey)
    assert refused.returncode != 0, refused.stdout

    published = tmp_path / "lista.csv"
    exported = run_serwer("export", "--public", "--db", database)
    assert exported.returncode == 0, exported.stderr
    published.write_text(exported.stdout)
    forged = tmp_path / "podrobiona.csv"
    forged.write_text(list_with_a_report_changed(exported.stdout, public, number=5))
    deadline_checkpoint = tmp_path / "zgloszenia.sqlite.punkt-kontrolny.txt"
    for listed, holds in ((published, True), (forged, False)):
        audited = run_serwer("audit", "--list", listed, "--public-key", public,
                             "--log-checkpoint", checkpoint)
        checked = subprocess.run(
            [sys.executable, str(CHECKER), "lista", "--klucz", str(public), "--lista",
             str(listed), "--punkt-kontrolny", str(deadline_checkpoint), "--punkt-dziennika",
             str(checkpoint)], capture_output=True, text=True, timeout=60, check=False)
        said = f"punkt kontrolny dziennika {ORIGIN} o 20 zgłoszeniach"
        if holds:
            assert audited.returncode == 0, audited.stdout + audited.stderr
            assert f"Lista zgadza się z: {said}." in audited.stdout
            assert checked.returncode == 0, checked.stdout + checked.stderr
            assert f"Lista zgadza się z: {said}." in checked.stdout
        else:
            # Its chain holds: only the log's root tells it from the genuine one.
            assert "Łańcuch zgłoszeń się zgadza" not in audited.stdout
            assert audited.returncode == 1, audited.stdout + audited.stderr
            assert f"nie daje korzenia, który podpisał {said}" in audited.stdout
            assert checked.returncode == 1, checked.stdout + checked.stderr
            assert "Lista: łańcuch 20 zgłoszeń się zgadza." in checked.stdout
            assert f"nie daje korzenia, który podpisał {said}" in checked.stdout


def list_with_a_report_changed(text, public, number):
    """The published list with report `number`'s checksum changed and every
    link made again from it, as a forger who knows the formats would."""
    found = importlib.util.spec_from_file_location("zglos_sprawdz", CHECKER)
    checker = importlib.util.module_from_spec(found)
    found.loader.exec_module(checker)
    identifier = checker.key_identifier(checker.read_public_key(str(public)))
    rows = list(csv.reader(io.StringIO(text)))
    entries = [(int(row[0]), row[1], row[2], row[3], row[4]) for row in rows[1:]]
    entries = [(n, t, c, "e" * 64 if n == number else s, link) for n, t, c, s, link in entries]
    links = checker.recompute_links(identifier, entries)
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(rows[0])
    for (n, t, c, s, _), link in zip(entries, links):
        writer.writerow([n, t, c, s, link])
    return out.getvalue()


def held_by_the_witnesses(args, port, status_port, database, witnesses):
    """serve started with `args` on `database`, a history the witnesses did
    not see: it raises the alarm, holds the reports, shows the witness red
    on its page and in /metrics, and stores nothing more."""
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as db:
        (before,) = db.execute("SELECT count(*) FROM reports").fetchone()
    with ServeProcess(args) as held:
        alarm = held.wait_for_line("ALARM")
        assert any(witness.name in alarm for witness in witnesses), alarm
        answer = exchange(port, post_request(report_body("a" * 64)))
        assert answer.status == 503, answer
        assert "świadek dziennika zgłosił niezgodność" in answer.body
        status, metrics = get(status_port, "/metrics")
        assert status == 200
        assert 1.0 in [witness_sample(metrics, "zglos_witness_alarm", witness.name)
                       for witness in witnesses], metrics
        status, page = get(status_port, "/")
        assert status == 200 and '<tr class="alarm">' in page, page
        assert held.stop() == 0
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as db:
        (after,) = db.execute("SELECT count(*) FROM reports").fetchone()
    assert after == before, "a held report was stored"


@pytest.mark.parametrize("beside", [False, True],
                         ids=["an older copy restored", "a second server on a copy"])
def test_another_history_is_refused_by_the_witnesses_and_holds_the_reports(
        tmp_path, authority, certificate, beside):
    key, _, log_vkey = stage_key(tmp_path)
    database = tmp_path / "zgloszenia.sqlite"
    older = tmp_path / "kopia.sqlite"
    port, status_port = free_port(), free_port()
    with Witness(tmp_path, "w1.example.edu", log_vkey, certificate) as w1, \
            Witness(tmp_path, "w2.example.org", log_vkey, certificate) as w2:
        witnesses = [w1.option(), w2.option()]
        args = serve_args(database, key, port, status_port, witnesses, authority.cert_path)
        with ServeProcess(args) as server:
            post_reports(port, [f"{i:064x}" for i in range(1, 4)])
            wait_for("cosignatures of 3", lambda: cosigned_by_both(port, w1, w2, 3))
            # The organizer's backup, taken during the stage.
            with contextlib.closing(sqlite3.connect(database)) as live, \
                    contextlib.closing(sqlite3.connect(older)) as copy:
                live.backup(copy)
            post_reports(port, [f"{i:064x}" for i in range(4, 6)])
            # Signed as it stops; its witnesses are asked at the next start.
            assert server.stop() == 0
        with ServeProcess(args) as server:
            wait_for("cosignatures of 5", lambda: cosigned_by_both(port, w1, w2, 5))
            if beside:
                other_port, other_status_port = free_port(), free_port()
                held_by_the_witnesses(
                    serve_args(older, key, other_port, other_status_port, witnesses,
                               authority.cert_path), other_port, other_status_port, older,
                    [w1, w2])
                # The genuine server goes on.
                assert exchange(port, post_request(report_body("b" * 64))).status == 200
            assert server.stop() == 0
        if not beside:
            for leftover in (f"{database}-wal", f"{database}-shm"):
                with contextlib.suppress(FileNotFoundError):
                    pathlib.Path(leftover).unlink()
            shutil.copyfile(older, database)
            held_by_the_witnesses(args, port, status_port, database, [w1, w2])


def test_a_witness_down_leaves_reports_answered_and_says_so(tmp_path, authority, certificate):
    key, _, log_vkey = stage_key(tmp_path)
    database = tmp_path / "zgloszenia.sqlite"
    port, status_port = free_port(), free_port()
    down_key = tmp_path / "w2.pem"
    assert run_serwer("keygen", "--receipt-key", down_key).returncode == 0
    shown = run_serwer("public-key", "--receipt-key", down_key, "--name", "w2.example.org")
    down = f"https://127.0.0.1:{free_port()}={shown.stdout.splitlines()[-1]}"
    with Witness(tmp_path, "w1.example.edu", log_vkey, certificate) as w1, \
            ServeProcess(serve_args(database, key, port, status_port, [w1.option(), down],
                                    authority.cert_path)) as server:
        post_reports(port, [f"{i:064x}" for i in range(1, 4)])

        def figures():
            status, metrics = get(status_port, "/metrics")
            assert status == 200
            return (witness_sample(metrics, "zglos_witness_cosigned_size", w1.name) == 3
                    and witness_sample(metrics, "zglos_witness_failing", "w2.example.org") == 1
                    and metrics)

        metrics = wait_for("w1 at 3 and w2 failing", figures)
        assert witness_sample(metrics, "zglos_witness_alarm", "w2.example.org") == 0
        status, page = get(status_port, "/")
        assert status == 200 and "w2.example.org" in page and "połączenie odrzucone" in page
        assert server.stop() == 0
