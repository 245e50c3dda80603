"""The reports database must be the file at --db: serve, with its file
deleted or replaced under it, answers 503 to reports and /healthz (never
200 into a file nobody will read) and says so once; the other subcommands
never make a database where there was none."""

import os
import shutil

import pytest

from serve_helpers import ServeProcess, exchange, free_port, post_request, report_body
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
