"""The reports database must be the file at --db: serve, with its file
deleted or replaced under it, answers 503 to reports and /healthz (never
200 into a file nobody will read) and says so once; the other subcommands
never make a database where there was none."""

import concurrent.futures
import os
import re
import pathlib
import shutil
import signal
import threading
import time

import pytest

from serve_helpers import (ServeProcess, exchange, free_port, post_request, read_reports,
                           report_body)
from serwer_cli import new_database, run_serwer

SUM = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
HEALTH = post_request("", method="GET", path="/healthz", content_type=None)


def report(port, authority, index):
    return exchange(port, post_request(report_body(f"{index:064x}")), authority.cert_path)


def delete(database, tmp_path):
    database.unlink()


def replace_with_a_copy(database, tmp_path):
    # As a restore from a backup would: a good database, but another file.
    copy = tmp_path / "kopia.sqlite"
    shutil.copyfile(database, copy)
    os.rename(copy, database)


def replace_with_an_empty_file(database, tmp_path):
    other = tmp_path / "inny"
    other.write_bytes(b"")
    os.rename(other, database)


@pytest.mark.parametrize("change, said", [
    (delete, "został usunięty"),
    (replace_with_a_copy, "jest teraz inny plik niż otwarta baza"),
    (replace_with_an_empty_file, "jest teraz inny plik niż otwarta baza"),
])
def test_reports_and_health_get_503_once_the_file_is_not_at_its_path(tmp_path, authority, change,
                                                                      said):
    database = tmp_path / "zgloszenia.sqlite"
    certificate = authority.issue(["127.0.0.1"])
    port = free_port()
    args = ["--db", database, "--listen", f"127.0.0.1:{port}", "--cert", certificate.cert_path,
            "--key", certificate.key_path, "--rate-limit", "0"]
    with ServeProcess(args) as server:
        assert report(port, authority, 1).status == 200
        change(database, tmp_path)
        answers = [report(port, authority, index) for index in range(2, 5)]
        assert [a.status for a in answers] == [503] * 3, answers
        assert "Przyjęto" not in "".join(a.body for a in answers)
        assert exchange(port, HEALTH, authority.cert_path).status == 503
        assert report(port, authority, 5).status == 503
        told = [line for line in server.lines if said in line]
        assert len(told) == 1 and str(database) in told[0], server.lines
        assert server.stop() == 0
    assert not any("zgłoszenie nr 2" in line for line in server.lines)


@pytest.mark.parametrize("args, status_once_made", [
    (["import-sms", "--csv", "telefon.csv"], 0),
    (["export"], 0),
    (["export", "--sms-messages"], 0),
    (["verify", "--deadline", "2022-03-27T23:59:59+02:00", "rozwiazania"], 1),  # not reported
])
def test_only_serve_makes_a_new_database(tmp_path, args, status_once_made):
    (tmp_path / "telefon.csv").write_text(
        f"received_at,sender,text\n2022-03-27T20:00:00Z,+48600100200,zglaszam 1 plik {SUM}\n")
    (tmp_path / "rozwiazania").mkdir()
    (tmp_path / "rozwiazania" / "a.cpp").write_text("int main() {}\n")
    database = tmp_path / "brak.sqlite"
    command = [args[0], "--db", database, *[tmp_path / a if a in ("telefon.csv", "rozwiazania")
                                            else a for a in args[1:]]]
    result = run_serwer(*command)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr == (f"zglos-serwer: nie można otworzyć bazy {database}: plik nie istnieje "
                             "(nową bazę zakłada tylko zglos-serwer serve)\n")
    assert not database.exists()
    # Once serve has made it, the same command works.
    new_database(database)
    made = run_serwer(*command)
    assert made.returncode == status_once_made, made.stdout + made.stderr


def delete_log(database, tmp_path):
    pathlib.Path(f"{database}-wal").unlink()


def replace_log_with_an_empty_file(database, tmp_path):
    other = tmp_path / "inny"
    other.write_bytes(b"")
    os.rename(other, f"{database}-wal")


def delete_log_index(database, tmp_path):
    pathlib.Path(f"{database}-shm").unlink()


@pytest.mark.parametrize("change, said", [
    (delete_log, "-wal został usunięty"),
    (replace_log_with_an_empty_file, "-wal jest teraz inny plik"),
    (delete_log_index, "-shm został usunięty"),
])
def test_a_log_gone_under_serve_loses_no_acknowledged_report(tmp_path, authority, change, said):
    # Reports acknowledged into the log stay only there until a checkpoint;
    # with the log's file gone they would die with the process.
    database = tmp_path / "zgloszenia.db"
    certificate = authority.issue(["127.0.0.1"])
    port = free_port()
    args = ["--db", database, "--listen", f"127.0.0.1:{port}", "--cert", certificate.cert_path,
            "--key", certificate.key_path, "--rate-limit", "0"]
    answered = {}  # checksum -> status
    lock = threading.Lock()
    changed_at = []

    def send(index):
        started = time.monotonic()
        answer = report(port, authority, index)
        with lock:
            answered[f"{index:064x}"] = (answer.status, started)

    with ServeProcess(args) as server:
        for index in range(1, 31):
            send(index)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            burst = [pool.submit(send, index) for index in range(31, 91)]
            time.sleep(0.05)
            change(database, tmp_path)
            changed_at.append(time.monotonic())
            for future in burst:
                future.result()
        for index in range(91, 96):
            send(index)
        assert exchange(port, HEALTH, authority.cert_path).status == 503
        told = [line for line in server.lines if said in line]
        assert len(told) == 1 and str(database) in told[0], server.lines
        server.wait_for_line("przeniesiono do pliku bazy")
        assert server.stop(signal.SIGKILL) == -signal.SIGKILL
    acknowledged = {c for c, (status, _) in answered.items() if status == 200}
    late = {c: s for c, (s, started) in answered.items() if started > changed_at[0] and s != 503}
    assert len(acknowledged) >= 30 and not late, (len(acknowledged), late)
    assert set(answered[c][0] for c in answered) <= {200, 503}
    # Restarted, the server holds every report it acknowledged.
    with ServeProcess(args) as server:
        assert report(port, authority, 96).status == 200
        assert server.stop() == 0
    stored = {row[1] for row in read_reports(database)}
    assert acknowledged <= stored, sorted(acknowledged - stored)[:5]
    assert len(stored) == len(set(stored))


def test_serve_refuses_a_log_without_its_database(tmp_path):
    database = tmp_path / "zgloszenia.db"
    pathlib.Path(f"{database}-wal").write_bytes(b"x" * 32)
    result = run_serwer("serve", "--db", database, "--listen", f"127.0.0.1:{free_port()}",
                        "--http")
    assert result.returncode != 0
    assert "jest dziennik zapisu" in result.stderr and "nie ma pliku bazy" in result.stderr
    assert not database.exists()


def test_a_second_server_on_the_same_database_refuses_to_start(tmp_path):
    database = tmp_path / "zgloszenia.sqlite"
    port = free_port()
    first_args = ["--db", database, "--listen", f"127.0.0.1:{port}", "--http"]
    (tmp_path / "rozwiazania").mkdir()
    (tmp_path / "rozwiazania" / "a.cpp").write_text("int main() {}\n")
    with ServeProcess(first_args) as first:
        assert exchange(port, post_request(report_body(SUM))).status == 200
        second = run_serwer("serve", "--db", database, "--listen", f"127.0.0.1:{free_port()}",
                            "--http")
        assert second.returncode == 1
        assert second.stderr == (
            f"zglos-serwer: baza {database} jest już otwarta przez inny serwer (zglos-serwer "
            f"serve, PID {first.process.pid}); dwa serwery na jednej bazie podpisywałyby różne "
            "punkty kontrolne; zatrzymaj tamten albo podaj inną bazę (--db)\n")
        # The other subcommands work beside it, as before.
        exported = run_serwer("export", "--db", database)
        assert exported.returncode == 0 and SUM in exported.stdout, exported.stderr
        verified = run_serwer("verify", "--db", database, "--deadline",
                              "2100-01-01T00:00:00+00:00", tmp_path / "rozwiazania")
        assert verified.returncode in (0, 1) and "nie można" not in verified.stderr, verified
        (tmp_path / "telefon.csv").write_text(
            "received_at,sender,text\n"
            f"2022-03-27T20:00:00Z,+48600100200,zglaszam 1 plik {'1' * 64}\n")
        imported = run_serwer("import-sms", "--db", database, "--csv", tmp_path / "telefon.csv")
        assert imported.returncode == 0, imported.stderr
        # A crash lets the lock go with the process.
        assert first.stop(signal.SIGKILL) == -signal.SIGKILL
    with ServeProcess(first_args) as again:
        assert again.stop() == 0
    assert len(read_reports(database)) == 2


def replace_with_another_database(database, tmp_path):
    os.rename(tmp_path / "inna.sqlite", database)


RESCUE_ADVICE = re.compile(r"wszystkie przyjęte zgłoszenia są w kopii otwartej bazy (\S+); aby "
                           r"znów przyjmować zgłoszenia: zatrzymaj serwer \(systemctl stop "
                           r"zglos-serwer\), usuń (\S+) i (\S+), jeśli są, przenieś (\S+) na "
                           r"(\S+) i uruchom serwer$")


@pytest.mark.parametrize("change, said, chained", [
    (delete, "został usunięty", False),
    (replace_with_another_database, "jest teraz inny plik niż otwarta baza", True),
], ids=["deleted", "replaced, with a chain"])
def test_a_database_gone_under_serve_is_rescued_and_its_advice_loses_nothing(
        tmp_path, authority, change, said, chained):
    database = tmp_path / "zgloszenia.sqlite"
    certificate = authority.issue(["127.0.0.1"])
    port = free_port()
    args = ["--db", database, "--listen", f"127.0.0.1:{port}", "--cert", certificate.cert_path,
            "--key", certificate.key_path, "--rate-limit", "0"]
    if chained:
        key = tmp_path / "klucz.pem"
        assert run_serwer("keygen", "--receipt-key", key).returncode == 0
        public = tmp_path / "publiczny.pem"
        public.write_text(run_serwer("public-key", "--receipt-key", key).stdout)
        args += ["--receipt-key", key]
    # Another reports database, with a report of its own, to put in its place.
    other_port = free_port()
    with ServeProcess(["--db", tmp_path / "inna.sqlite", "--listen", f"127.0.0.1:{other_port}",
                       "--http"]) as other:
        assert exchange(other_port, post_request(report_body("f" * 64))).status == 200
        assert other.stop() == 0
    answered = {}
    lock = threading.Lock()

    def send(index):
        answer = report(port, authority, index)
        with lock:
            answered[f"{index:064x}"] = answer.status

    def acknowledged_so_far():
        with lock:
            return sum(1 for status in answered.values() if status == 200)

    with ServeProcess(args) as server:
        for index in range(1, 31):
            send(index)
        if chained:
            # Beside the server, as ever.
            audited = run_serwer("audit", "--db", database, "--public-key", public)
            assert audited.returncode == 0, audited.stdout + audited.stderr
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            burst = [pool.submit(send, index) for index in range(31, 151)]
            # Changed in the middle of the burst, with reports in flight.
            while acknowledged_so_far() < 60:
                assert not all(future.done() for future in burst)
                time.sleep(0.005)
            change(database, tmp_path)
            for future in burst:
                future.result()
        assert report(port, authority, 151).status == 503
        assert exchange(port, HEALTH, authority.cert_path).status == 503
        advice = server.wait_for_line("wszystkie przyjęte zgłoszenia są w kopii")
        told = [line for line in server.lines if said in line]
        assert told == [advice] and str(database) in advice, server.lines
        # What the line says, done as it says it.
        copy, wal, shm, moved, target = RESCUE_ADVICE.search(advice).groups()
        assert (wal, shm, moved, target) == (f"{database}-wal", f"{database}-shm", copy,
                                             str(database))
        assert server.stop() == 0
    for leftover in (wal, shm):
        if os.path.exists(leftover):
            os.remove(leftover)
    os.rename(copy, target)
    with ServeProcess(args) as restarted:
        assert report(port, authority, 152).status == 200
        assert restarted.stop() == 0
    acknowledged = {c for c, status in answered.items() if status == 200}
    assert len(acknowledged) >= 60 and set(answered.values()) <= {200, 503}
    stored = [row[1] for row in read_reports(database)]
    assert acknowledged <= set(stored), sorted(acknowledged - set(stored))[:5]
    assert len(stored) == len(set(stored)) and "f" * 64 not in stored
    if chained:
        audited = run_serwer("audit", "--db", database, "--public-key", public)
        assert audited.returncode == 0, audited.stdout + audited.stderr


def test_a_log_deleted_on_an_idle_server_is_saved_before_a_crash(tmp_path):
    database = tmp_path / "zgloszenia.sqlite"
    port = free_port()
    args = ["--db", database, "--listen", f"127.0.0.1:{port}", "--http", "--rate-limit", "0"]
    with ServeProcess(args) as server:
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            statuses = list(pool.map(
                lambda index: exchange(port, post_request(report_body(f"{index:064x}"))).status,
                range(300)))
        assert statuses == [200] * 300
        pathlib.Path(f"{database}-wal").unlink()
        # No report comes: the writer finds it on its own, and saves the log.
        server.wait_for_line("przeniesiono do pliku bazy")
        assert server.stop(signal.SIGKILL) == -signal.SIGKILL
    with ServeProcess(args) as restarted:
        assert restarted.stop() == 0
    assert len({row[1] for row in read_reports(database)}) == 300
