"""Receipts and the chain made by the real server: the real zglos against
`serve --receipt-key` over TLS gets the second line, which check-receipt,
the documented openssl commands and the Python checker in doc/ all accept
(and each refuses with one digit changed); `audit` on the database the
server wrote agrees, and names the report of each edit made behind the
server's back with the sqlite3 command line, an unsigned HTTPS row with a
right link too; SMS reports imported by import-sms extend the same chain;
a database of the schema before the chain gets its chain and audits
clean; and serve refuses a key other than its database's, and no key."""

import contextlib
import hashlib
import pathlib
import re
import sqlite3
import subprocess
import types

import pytest

from https_servers import CertificateAuthority
from serve_helpers import (ServeProcess, build_client_for, exchange, free_port,
                           needs_mount_namespace, post_request, report_body,
                           spawn_contestant)
from serwer_cli import run_serwer
from test_receipts import (changed_code_letter, changed_digit, check_receipt,
                           documented_openssl_check, python_check)
from zglos_run import CONTEST_QUESTION, SEND_QUESTION, leave_at_final_pause

HOST = "zgloszenia.test"
SOLUTION = b"#include <cstdio>\nint main() { std::puts(\"potwierdzenie\"); }\n"
SQLITE_TIMEOUT = 60


def sums(n):
    return hashlib.sha256(f"rozwiazanie {n}".encode()).hexdigest()


@pytest.fixture(scope="module")
def stage_key(tmp_path_factory):
    """(private key, public key file) made by keygen and public-key."""
    folder = tmp_path_factory.mktemp("klucz")
    private = folder / "klucz-potwierdzen.pem"
    assert run_serwer("keygen", "--receipt-key", private).returncode == 0
    public = folder / "klucz.pem"
    shown = run_serwer("public-key", "--receipt-key", private)
    assert shown.returncode == 0, shown.stderr
    public.write_text(shown.stdout, encoding="ascii")
    return private, public


def key_identifier(public):
    return re.search(r"Identyfikator klucza: ([0-9a-f]{64})", public.read_text()).group(1)


def audit(database, public):
    return run_serwer("audit", "--db", database, "--public-key", public)


def sqlite_cli(database, sql):
    """Runs `sql` with Debian's sqlite3 command line, as someone with the
    file in hand would."""
    result = subprocess.run(["sqlite3", str(database)], input=sql, capture_output=True, text=True,
                            timeout=SQLITE_TIMEOUT, check=False)
    assert result.returncode == 0, result.stderr
    return result.stdout


def rows_of(database):
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as db:
        return db.execute("SELECT number, sha256, received_us, client_address, channel "
                          "FROM reports ORDER BY number").fetchall()


def post(port, checksum):
    return exchange(port, post_request(report_body(checksum)))


# --- The real client ---------------------------------------------------------

@pytest.fixture(scope="module")
def client(tmp_path_factory):
    """zglos built for https://HOST:PORT/api/v1/checksum; (binary, port)."""
    return build_client_for(HOST, tmp_path_factory.mktemp("client-build"))


@needs_mount_namespace("the client's test host name and root")
def test_the_real_client_shows_a_receipt_that_every_checker_accepts(client, stage_key, tmp_path):
    binary, port = client
    private, public = stage_key
    authority = CertificateAuthority(tmp_path / "ca")
    certificate = authority.issue([HOST])
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 {HOST}\n" + pathlib.Path("/etc/hosts").read_text())
    solution = tmp_path / "rozwiazanie.cpp"
    solution.write_bytes(SOLUTION)
    checksum = hashlib.sha256(SOLUTION).hexdigest()
    database = tmp_path / "zgloszenia.sqlite"

    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--cert",
                       certificate.cert_path, "--key", certificate.key_path, "--deadline",
                       "2999-12-31T23:59:59+01:00", "--receipt-key", private]) as server:
        child = spawn_contestant(binary, solution, authority, hosts, tmp_path)
        try:
            if child.expect_exact([CONTEST_QUESTION, SEND_QUESTION]) == 0:
                child.sendline("t")
                child.expect_exact(SEND_QUESTION)
            screen = child.before
            child.sendline("t")
            child.expect(r"OK! Odpowiedź serwera: Przyjęto (\S+ \S+) UTC, zgłoszenie nr 1\r\n"
                         r"Potwierdzenie: ([A-Z2-7]{8}(?:-[A-Z2-7]{8}){13})\r\n")
            second, code = child.match.group(1), child.match.group(2)
            screen += child.before + child.after
            leave_at_final_pause(child)
        finally:
            child.close(force=True)
        assert child.exitstatus == 0
        server.wait_for_line(f"zgłoszenie nr 1: {checksum} od 127.0.0.1")
        assert server.stop() == 0

    # What the contestant has: the screen, their file and the stage's key.
    pasted = screen.replace("\r\n", "\n")
    assert checksum in pasted
    receipt = types.SimpleNamespace(number="1", second=second, code=code, checksum=checksum)
    genuine = check_receipt(public, receipt, pasted)
    assert genuine.returncode == 0, genuine.stdout + genuine.stderr
    assert genuine.stdout.startswith("PRAWDZIWE")
    documented = documented_openssl_check(tmp_path, public, receipt)
    assert b"Signature Verified Successfully" in documented.stdout, documented.stderr
    python = python_check(tmp_path, public, receipt, answer_of(receipt))
    assert python.returncode == 0, python.stdout + python.stderr

    for change, apply in CHANGES.items():
        changed = types.SimpleNamespace(**vars(receipt))
        apply(changed)
        assert check_receipt(public, changed, answer_of(changed)).returncode == 1, change
        assert documented_openssl_check(tmp_path, public, changed).returncode == 1, change
        assert python_check(tmp_path, public, changed, answer_of(changed)).returncode == 1, change

    # The stored signature is this receipt's, and the database audits clean.
    clean = audit(database, public)
    assert clean.returncode == 0, clean.stdout + clean.stderr
    assert "1 zgłoszenie, podpisanych 1, bez podpisu 0" in clean.stdout


# Each changes one thing the receipt vouches for; the number is one digit
# long here.
CHANGES = {
    "checksum": lambda r: setattr(r, "checksum", changed_digit(r.checksum, 63)),
    "time": lambda r: setattr(r, "second", changed_digit(r.second, 18)),
    "number": lambda r: setattr(r, "number", changed_digit(r.number, len(r.number) - 1)),
    "code": lambda r: setattr(r, "code", changed_code_letter(r.code)),
}


def answer_of(receipt):
    return (f"Przyjęto {receipt.second} UTC, zgłoszenie nr {receipt.number}\n"
            f"Potwierdzenie: {receipt.code}\n")



# --- The chain in the database -----------------------------------------------

@pytest.fixture()
def served(stage_key, tmp_path):
    """A database as a stage leaves it: four reports signed by serve with
    the key, one SMS report imported while no server ran; and its key
    files. A serve without the key refuses it."""
    private, public = stage_key
    database = tmp_path / "zgloszenia.sqlite"
    port = free_port()
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http",
                       "--receipt-key", private]) as server:
        for n in range(1, 5):
            answer = post(port, sums(n))
            assert answer.status == 200
            lines = answer.body.split("\n")
            assert re.fullmatch(rf"Przyjęto \S+ \S+ UTC, zgłoszenie nr {n}", lines[0])
            assert re.fullmatch(r"Potwierdzenie: [A-Z2-7]{8}(-[A-Z2-7]{8}){13}", lines[1])
        assert server.stop() == 0
    phone = tmp_path / "telefon.csv"
    phone.write_text(f"received_at,sender,text\n2022-03-27T20:00:00Z,+48600100200,"
                     f"zglaszam 1 plik {sums(5)}\n")
    imported = run_serwer("import-sms", "--db", database, "--csv", phone)
    assert imported.returncode == 0, imported.stdout + imported.stderr
    assert "Zgłoszenie nr 5: " in imported.stdout
    before = rows_of(database)
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http"],
                      wait_ready=False) as server:
        server.process.wait(timeout=20)
        assert server.stop() == 1
        said = list(server.lines)
    assert (f"zglos-serwer: baza {database} ma łańcuch zgłoszeń klucza {fingerprint(public)}: "
            "bez --receipt-key tego klucza zapisałbym zgłoszenia bez podpisu; podaj "
            "--receipt-key z kluczem, z którym baza działała") in said, said
    assert rows_of(database) == before
    return database, public


def test_every_report_extends_the_chain_and_the_database_audits_clean(served):
    database, public = served
    result = audit(database, public)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == (f"Łańcuch zgłoszeń się zgadza (klucz {fingerprint(public)}): "
                             "5 zgłoszeń, podpisanych 4, bez podpisu 1.\n")


def fingerprint(public):
    identifier = key_identifier(public)
    return " ".join(identifier[i:i + 4] for i in range(0, 16, 4))


# Each an edit made with the sqlite3 command line on the file after the
# stage, the number audit names and what it says of it. The triggers that
# stop honest code are dropped first where they would stop the edit.
EDITS = {
    "a report inserted before the deadline with an earlier time": (
        "INSERT INTO reports (sha256, received_us, client_address, channel) "
        f"VALUES ('{sums(9)}', 1648418000000000, '192.0.2.9', 'https');",
        6, "nie ma ogniwa łańcucha"),
    "a report deleted": (
        "DROP TRIGGER reports_are_never_deleted; DELETE FROM reports WHERE number = 3;",
        3, "nie ma go w bazie, choć zostało jego ogniwo"),
    "a report deleted with its link": (
        "DROP TRIGGER reports_are_never_deleted; DROP TRIGGER report_links_are_never_deleted; "
        "DELETE FROM reports WHERE number = 3; DELETE FROM report_links WHERE number = 3;",
        4, "przed nim nie ma zgłoszenia nr 3"),
    "a checksum changed": (
        f"DROP TRIGGER reports_are_never_changed; UPDATE reports SET sha256 = '{sums(9)}' "
        "WHERE number = 2;",
        2, "podpis jego potwierdzenia nie pasuje"),
    "two reports swapped": (
        "DROP TRIGGER reports_are_never_changed; "
        "UPDATE reports SET number = -2 WHERE number = 2; "
        "UPDATE reports SET number = 2 WHERE number = 4; "
        "UPDATE reports SET number = 4 WHERE number = -2;",
        2, "jego ogniwo w bazie nie jest przeliczonym"),
}


@pytest.mark.parametrize("edit", sorted(EDITS))
def test_audit_names_the_report_of_each_edit_behind_the_servers_back(served, edit):
    database, public = served
    sql, number, reason = EDITS[edit]
    sqlite_cli(database, sql)
    result = audit(database, public)
    assert result.returncode == 1, result.stdout + result.stderr
    first = result.stdout.splitlines()[0]
    assert first.startswith(f"NIE ZGADZA SIĘ: zgłoszenie nr {number}"), first
    assert reason in first


def test_a_damaged_page_fails_audit_whatever_the_chain_says(served, tmp_path):
    database, public = served
    # The page that holds the SMS messages, none of which is in the chain,
    # overwritten in the file as a failing disk or a stray write would.
    sqlite_cli(database, "PRAGMA wal_checkpoint(TRUNCATE);")
    page_size = int(sqlite_cli(database, "PRAGMA page_size;"))
    root = int(sqlite_cli(database,
                          "SELECT rootpage FROM sqlite_schema WHERE name = 'sms_messages';"))
    junk = tmp_path / "strona"
    junk.write_bytes(b"\x5a" * page_size)
    written = subprocess.run(["dd", f"if={junk}", f"of={database}", f"bs={page_size}",
                              f"seek={root - 1}", "count=1", "conv=notrunc"],
                             capture_output=True, text=True, timeout=SQLITE_TIMEOUT, check=False)
    assert written.returncode == 0, written.stderr
    result = audit(database, public)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout == (
        f"Plik bazy {database} nie przechodzi testu spójności SQLite (PRAGMA integrity_check), "
        "test przerwał się: plik bazy jest uszkodzony. Zgłoszeniom z uszkodzonego pliku nie "
        "można ufać; sprawdź kopię zapasową bazy.\n"), result.stdout
    exported = run_serwer("export", "--sms-messages", "--db", database)
    assert exported.returncode != 0, exported.stdout


def test_an_unsigned_https_report_a_forger_linked_is_a_finding(served):
    """A row backdated by someone who knows the chain: its link is right,
    only the signature, which needs the key, is missing."""
    database, public = served
    identifier = key_identifier(public)
    (last_link,) = sqlite_cli(database, "SELECT link FROM report_links WHERE number = 5;").split()
    checksum, micros = sums(9), 1648418000000000
    text = (f"zglos-potwierdzenie-1 klucz={identifier} nr=6 czas=2022-03-27T21:53:20.000000Z "
            f"kanal=https sha256={checksum}")
    link = hashlib.sha256((last_link + text).encode()).hexdigest()
    sqlite_cli(database, "INSERT INTO reports (number, sha256, received_us, client_address, "
               f"channel) VALUES (6, '{checksum}', {micros}, '192.0.2.9', 'https'); "
               f"INSERT INTO report_links (number, link) VALUES (6, '{link}');")
    result = audit(database, public)
    assert result.returncode == 1, result.stdout
    first = result.stdout.splitlines()[0]
    assert first.startswith("NIE ZGADZA SIĘ: zgłoszenie nr 6 (2022-03-27T21:53:20.000000Z, "
                            "https"), first
    assert "nie ma podpisu, a serwer z kluczem łańcucha podpisuje każde zgłoszenie HTTPS" in first
    # The link alone is right: what a checker without signatures sees.
    assert "ogniwo" not in first


def test_audit_refuses_another_key_and_a_database_without_a_chain(served, tmp_path):
    database, _ = served
    other = tmp_path / "inny.pem"
    assert run_serwer("keygen", "--receipt-key", other).returncode == 0
    other_public = tmp_path / "inny-publiczny.pem"
    other_public.write_text(run_serwer("public-key", "--receipt-key", other).stdout)
    result = audit(database, other_public)
    assert result.returncode == 1
    assert f"a podany klucz publiczny to {key_identifier(other_public)}" in result.stdout

    keyless = tmp_path / "bez-klucza.sqlite"
    port = free_port()
    with ServeProcess(["--db", keyless, "--listen", f"127.0.0.1:{port}", "--http"]) as server:
        assert post(port, sums(1)).status == 200
        assert server.stop() == 0
    result = audit(keyless, other_public)
    assert result.returncode == 1
    assert "nie ma łańcucha zgłoszeń" in result.stdout


def test_serve_refuses_a_key_other_than_its_databases_naming_both(served, tmp_path):
    database, public = served
    other = tmp_path / "inny.pem"
    assert run_serwer("keygen", "--receipt-key", other).returncode == 0
    other_id = re.search(r"Identyfikator klucza: (\S+)",
                         run_serwer("public-key", "--receipt-key", other).stdout).group(1)
    before = rows_of(database)
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{free_port()}", "--http",
                       "--receipt-key", other], wait_ready=False) as server:
        server.process.wait(timeout=20)
        assert server.stop() == 1
        said = "\n".join(server.lines)
    assert f"baza ma łańcuch zgłoszeń klucza {key_identifier(public)}" in said
    assert f"a --receipt-key to klucz {other_id}" in said
    assert rows_of(database) == before
    assert audit(database, public).returncode == 0


# The schema of the database before the chain (version 2), as the server
# made it then.
SCHEMA_BEFORE_CHAIN = """
CREATE TABLE reports (
    number INTEGER PRIMARY KEY AUTOINCREMENT,
    sha256 TEXT NOT NULL CHECK (length(sha256) = 64 AND sha256 NOT GLOB '*[^0-9a-f]*'),
    received_us INTEGER NOT NULL,
    client_address TEXT NOT NULL DEFAULT '',
    channel TEXT NOT NULL CHECK (channel IN ('https', 'sms')));
CREATE INDEX reports_by_time ON reports (received_us, number);
CREATE INDEX reports_by_sha256 ON reports (sha256, received_us);
CREATE TRIGGER reports_are_never_changed BEFORE UPDATE ON reports
    BEGIN SELECT RAISE(ABORT, 'reports are never changed'); END;
CREATE TRIGGER reports_are_never_deleted BEFORE DELETE ON reports
    BEGIN SELECT RAISE(ABORT, 'reports are never deleted'); END;
CREATE TABLE sms_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sender TEXT NOT NULL,
    received_us INTEGER NOT NULL,
    text TEXT NOT NULL,
    source TEXT NOT NULL,
    reading TEXT NOT NULL
        CHECK (reading IN ('report', 'not_report', 'cut_short', 'wrong_length')),
    stated_time INTEGER,
    report_number INTEGER UNIQUE REFERENCES reports (number),
    CHECK ((reading = 'report') = (report_number IS NOT NULL)),
    UNIQUE (sender, received_us, text));
CREATE TRIGGER sms_messages_are_never_changed BEFORE UPDATE ON sms_messages
    BEGIN SELECT RAISE(ABORT, 'SMS messages are never changed'); END;
CREATE TRIGGER sms_messages_are_never_deleted BEFORE DELETE ON sms_messages
    BEGIN SELECT RAISE(ABORT, 'SMS messages are never deleted'); END;
PRAGMA user_version = 2;
PRAGMA journal_mode = WAL;
"""


def test_a_database_from_before_the_chain_gets_it_and_keeps_every_report(stage_key, tmp_path):
    private, public = stage_key
    database = tmp_path / "zgloszenia.sqlite"
    sqlite_cli(database, SCHEMA_BEFORE_CHAIN + "".join(
        "INSERT INTO reports (sha256, received_us, client_address, channel) "
        f"VALUES ('{sums(n)}', {1648418390_000000 + n * 1_000_001}, '192.0.2.{n}', "
        f"'{'sms' if n == 2 else 'https'}');" for n in range(1, 4)) +
        "INSERT INTO sms_messages (sender, received_us, text, source, reading, stated_time, "
        f"report_number) VALUES ('+48600100200', 1648418392000002, 'zglaszam 1 plik {sums(2)}', "
        "'IN1', 'report', 1, 2);")
    before = rows_of(database)
    port = free_port()
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http",
                       "--receipt-key", private]) as server:
        server.wait_for_line("ma od teraz łańcuch zgłoszeń klucza "
                             f"{fingerprint(public)}, zrobiony nad 3 zapisanymi wcześniej "
                             "zgłoszeniami")
        answer = post(port, sums(4))
        assert answer.body.split("\n")[0].endswith("zgłoszenie nr 4")
        assert answer.body.split("\n")[1].startswith("Potwierdzenie: ")
        assert server.stop() == 0
    assert rows_of(database)[:3] == before
    result = audit(database, public)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "4 zgłoszenia, podpisanych 1, bez podpisu 3" in result.stdout
