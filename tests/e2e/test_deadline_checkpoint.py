"""The checkpoint a running serve signs at its deadline (a few seconds ahead
here): the same block in the file beside the database, the journal and the
status page; audit's view of the database afterwards; accepted by the
documented openssl commands and the Python checker in doc/, together with
the published list and a contestant's receipt. A database edited behind the
server's back with the sqlite3 command line fails against it, naming the
first report that differs, and a list published after the edit is told
apart from one published before."""

import base64
import contextlib
import datetime
import html
import http.client
import pathlib
import re
import shutil
import sqlite3
import subprocess
import time
import types

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import tlog_reference
from serve_helpers import (SERVER_TIMEOUT, ServeProcess, exchange, free_port, post_request,
                           read_reports, receipt_texts, report_body)
from serwer_cli import run_serwer
from test_receipt_chain import key_identifier, sqlite_cli, stage_key, sums  # noqa: F401 (a fixture)

REPO = pathlib.Path(__file__).resolve().parents[2]
DOC = REPO / "doc" / "potwierdzenia.md"
CHECKER = REPO / "doc" / "zglos-sprawdz.py"
ZONE = datetime.timezone(datetime.timedelta(hours=2))
BEFORE = 3  # reports sent before the deadline; one more after it


def status_page(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=SERVER_TIMEOUT)
    with contextlib.closing(connection):
        connection.request("GET", "/")
        response = connection.getresponse()
        assert response.status == 200
        return response.read().decode("utf-8")


@pytest.fixture(scope="module")
def stage(stage_key, tmp_path_factory):  # noqa: F811 (the fixture imported above)
    """A stage run by serve with the receipt key and a deadline 6 seconds
    ahead: BEFORE reports before it, one after it; what it left."""
    private, public = stage_key
    folder = tmp_path_factory.mktemp("etap")
    database = folder / "zgloszenia.db"
    deadline = datetime.datetime.fromtimestamp(int(time.time()) + 6, ZONE)
    port, status_port = free_port(), free_port()
    answers = []
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http",
                       "--status-listen", f"127.0.0.1:{status_port}",
                       "--deadline", deadline.isoformat(), "--receipt-key", private]) as server:
        for n in range(1, BEFORE + 1):
            answers.append(exchange(port, post_request(report_body(sums(n)))).body)
            if n == BEFORE - 1:
                # The organizers' backup copy, taken while the stage runs.
                sqlite_cli(database, f".backup '{folder / 'kopia.db'}'")
        assert status_page(status_port).find('id="checkpoint"') == -1
        server.wait_for_line("punkt kontrolny z terminu", timeout=SERVER_TIMEOUT + 10)
        answers.append(exchange(port, post_request(report_body(sums(BEFORE + 1)))).body)
        page = status_page(status_port)
        assert server.stop() == 0
        journal = list(server.lines)
    assert "po terminie" not in answers[BEFORE - 1] and "po terminie" in answers[BEFORE]
    return types.SimpleNamespace(database=database, backup=folder / "kopia.db", public=public,
                                 private=private,
                                 deadline=deadline.isoformat(), answers=answers, page=page,
                                 journal=journal,
                                 checkpoint=folder / "zgloszenia.db.punkt-kontrolny.txt")


def test_the_logs_deadline_statement_names_the_tree_of_the_reports_in_time(stage):
    """Beside the checkpoint: a note signed by the stage's key under the
    log's name, naming the tree of the BEFORE reports received in time (the
    one after the deadline is not in it), whose checkpoint is stored too."""
    path = stage.database.with_name(stage.database.name + ".termin-dziennika.txt")
    body, signatures = path.read_text(encoding="utf-8").split("\n\n")
    lines = body.split("\n")
    origin = lines[1]
    assert origin.startswith("127.0.0.1:") and origin.endswith("/etap-" + stage.deadline[:10])
    leaves = receipt_texts(stage.database, key_identifier(stage.public))
    assert len(leaves) == BEFORE + 1
    root = base64.b64encode(tlog_reference.mth(leaves[:BEFORE])).decode()
    assert lines == ["zglos-termin-dziennika-1", origin, f"termin {stage.deadline}",
                     str(BEFORE), root]
    shown = run_serwer("public-key", "--receipt-key", stage.private, "--name", origin).stdout
    verifier = re.search(r"^Klucz weryfikatora punktów kontrolnych .*\n(\S+)$", shown,
                         re.M).group(1)
    key = base64.b64decode(verifier.split("+", 2)[2])[1:]
    name, encoded = signatures.rstrip("\n").split(" ")[1:]
    signature = base64.b64decode(encoded)
    assert name == origin and signature[:4] == tlog_reference.key_id(origin, 0x01, key)
    Ed25519PublicKey.from_public_bytes(key).verify(signature[4:], (body + "\n").encode())
    with contextlib.closing(sqlite3.connect(f"file:{stage.database}?mode=ro", uri=True)) as db:
        (note,) = db.execute("SELECT note FROM checkpoints WHERE size = ?", (BEFORE,)).fetchone()
    assert note.startswith(f"{origin}\n{BEFORE}\n{root}\n\n")


def copied_database(stage, folder):
    """The stage's database, with its -wal and -shm, in `folder`."""
    folder.mkdir()
    for suffix in ("", "-wal", "-shm"):
        source = stage.database.with_name(stage.database.name + suffix)
        if source.exists():
            shutil.copy2(source, folder / source.name)
    return folder / stage.database.name


def audit(*args):
    return run_serwer("audit", *args)


def exported_list(database, path):
    result = run_serwer("export", "--public", "--db", database)
    path.write_text(result.stdout, encoding="ascii", newline="")
    return result


def python_list_check(public, listing, checkpoint, *receipt):
    return subprocess.run(["python3", str(CHECKER), "lista", "--klucz", str(public), "--lista",
                           str(listing), "--punkt-kontrolny", str(checkpoint), *map(str, receipt)],
                          capture_output=True, text=True, timeout=120, check=False)


def documented_checkpoint_check(folder, public, checkpoint):
    """The formats page's openssl commands for a checkpoint, run as written."""
    blocks = re.findall(r"```sh\n(.*?)```", DOC.read_text(encoding="utf-8"), re.S)
    commands = next(block for block in blocks if "punkt.txt" in block)
    folder.mkdir()
    shutil.copy(public, folder / "klucz.pem")
    shutil.copy(checkpoint, folder / "punkt.txt")
    return subprocess.run(["sh", "-c", commands], cwd=folder, capture_output=True, timeout=60,
                          check=False)


def fields_of(block):
    return dict(re.findall(r"^([a-z-]+): (.*)$", block, re.M))


def test_the_checkpoint_at_the_deadline_is_audits_view_and_every_checker_takes_it(stage,
                                                                                  tmp_path):
    block = stage.checkpoint.read_text(encoding="ascii")
    fields = fields_of(block)
    assert (fields["termin"], fields["ostatnie-zgloszenie"], fields["liczba-zgloszen"],
            fields["wykonano-pozniej"]) == (stage.deadline, str(BEFORE), str(BEFORE), "nie")
    # One block: the file's, the journal's and the page's.
    begin = next(i for i, line in enumerate(stage.journal) if line.endswith("-----POCZATEK "
                                                                            "PUNKTU KONTROLNEGO "
                                                                            "ZGLOS-----"))
    journal = [line.removeprefix("zglos-serwer: ") for line in stage.journal[begin:begin + 12]]
    assert "\n".join(journal) + "\n" == block
    shown = re.search(r'<section id="checkpoint">.*?<pre>(.*?)</pre>', stage.page, re.S)
    assert html.unescape(shown.group(1)) == block

    result = audit("--db", stage.database, "--public-key", stage.public, "--checkpoint",
                   stage.checkpoint)
    assert result.returncode == 0, result.stdout + result.stderr
    assert (f"Zgadza się punkt kontrolny z {stage.deadline}, podpisany w terminie: do "
            f"zgłoszenia nr {BEFORE}, {BEFORE} zgłoszenia.") in result.stdout

    openssl = documented_checkpoint_check(tmp_path / "openssl", stage.public, stage.checkpoint)
    assert b"Signature Verified Successfully" in openssl.stdout, openssl.stderr

    listing = tmp_path / "lista.csv"
    assert exported_list(stage.database, listing).returncode == 0
    assert listing.read_bytes().count(b"\r\n") == BEFORE + 2
    listed = audit("--list", listing, "--public-key", stage.public, "--checkpoint",
                   stage.checkpoint)
    assert listed.returncode == 0, listed.stdout + listed.stderr
    python = python_list_check(stage.public, listing, stage.checkpoint)
    assert python.returncode == 0, python.stdout + python.stderr

    # One made afterwards for the same moment from the untouched database
    # states the same history, marked as made afterwards.
    later = run_serwer("checkpoint", "--db", stage.database, "--at", stage.deadline,
                       "--receipt-key", stage.private)
    assert later.returncode == 0, later.stderr
    again = fields_of(later.stdout)
    for name in ("klucz", "termin", "ostatnie-zgloszenie", "liczba-zgloszen", "ogniwo"):
        assert again[name] == fields[name], name
    assert again["wykonano-pozniej"] == "tak" and again["wykonano"] > fields["wykonano"]
    (tmp_path / "pozniej.txt").write_text(later.stdout)
    assert audit("--db", stage.database, "--public-key", stage.public, "--checkpoint",
                 tmp_path / "pozniej.txt").returncode == 0


def test_a_contestants_receipt_is_found_on_the_list_under_the_checkpoint(stage, tmp_path):
    listing = tmp_path / "lista.csv"
    assert exported_list(stage.database, listing).returncode == 0
    for number, answer in ((1, stage.answers[0]), (BEFORE + 1, stage.answers[BEFORE])):
        receipt = tmp_path / f"odpowiedz-{number}.txt"
        receipt.write_text(answer + "\n", encoding="utf-8")
        found = python_list_check(stage.public, listing, stage.checkpoint, "--potwierdzenie",
                                  receipt, "--suma", sums(number))
        assert found.returncode == 0, found.stdout + found.stderr
        assert f"zgłoszenie nr {number} jest na liście" in found.stdout
    # The receipt of report 1 with another file's checksum vouches for nothing.
    receipt = tmp_path / "odpowiedz-1.txt"
    other = python_list_check(stage.public, listing, stage.checkpoint, "--potwierdzenie", receipt,
                              "--suma", sums(99))
    assert other.returncode == 1 and "potwierdzenie NIE jest prawdziwe" in other.stdout


# Each an edit made with the sqlite3 command line after the stage (the
# triggers that stop honest code dropped first), and the number of the
# first report that differs. The deadline's second is in {deadline}.
EDITS = {
    "a report inserted before the deadline with an earlier time": (
        "INSERT INTO reports (sha256, received_us, client_address, channel) "
        "VALUES ('{checksum}', {deadline}000000, '192.0.2.9', 'https');", BEFORE + 2),
    "a report deleted": (
        "DROP TRIGGER reports_are_never_deleted; DELETE FROM reports WHERE number = 2;", 2),
    "a checksum changed": (
        "DROP TRIGGER reports_are_never_changed; "
        "UPDATE reports SET sha256 = '{checksum}' WHERE number = 2;", 2),
    "two reports swapped": (
        "DROP TRIGGER reports_are_never_changed; "
        "UPDATE reports SET number = -2 WHERE number = 2; "
        "UPDATE reports SET number = 2 WHERE number = 3; "
        "UPDATE reports SET number = 3 WHERE number = -2;", 2),
}


@pytest.mark.parametrize("edit", sorted(EDITS))
def test_an_edit_behind_the_servers_back_fails_against_the_checkpoint(stage, edit, tmp_path):
    database = copied_database(stage, tmp_path / "baza")
    before = tmp_path / "lista-przed.csv"
    assert exported_list(database, before).returncode == 0
    sql, number = EDITS[edit]
    deadline = int(datetime.datetime.fromisoformat(stage.deadline).timestamp())
    sqlite_cli(database, sql.format(checksum=sums(9), deadline=deadline))

    result = audit("--db", database, "--public-key", stage.public, "--checkpoint",
                   stage.checkpoint)
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert re.match(rf"NIE ZGADZA SIĘ: zgłoszenie nr {number}\b", lines[0]), lines
    assert lines[1].startswith("NIE ZGADZA SIĘ z punktem kontrolnym: "), lines
    # Nor does checkpoint sign the edited history afterwards.
    refused = run_serwer("checkpoint", "--db", database, "--at", stage.deadline, "--receipt-key",
                         stage.private)
    assert refused.returncode == 1 and refused.stdout == ""
    assert f"(nr {number}: " in refused.stderr, refused.stderr
    assert "punktu kontrolnego nie podpisuję" in refused.stderr, refused.stderr

    # The list published after the edit, links recomputed as its editor
    # would: it checks as a chain, but not against the checkpoint.
    after = tmp_path / "lista-po.csv"
    exported = exported_list(database, after)
    assert exported.returncode == 1 and f"od zgłoszenia nr {number}:" in exported.stderr
    assert after.read_text() != before.read_text()
    for listing, status in ((before, 0), (after, 1)):
        listed = audit("--list", listing, "--public-key", stage.public, "--checkpoint",
                       stage.checkpoint)
        assert listed.returncode == status, listing.name + listed.stdout + listed.stderr
        python = python_list_check(stage.public, listing, stage.checkpoint)
        assert python.returncode == status, listing.name + python.stdout + python.stderr
    assert "NIE ZGADZA SIĘ z punktem kontrolnym" in audit(
        "--list", after, "--public-key", stage.public, "--checkpoint", stage.checkpoint).stdout


def restarted(stage, database, deadline):
    """serve started again on `database` after `deadline` has passed, with
    the stage's key: its journal and its status page."""
    port, status_port = free_port(), free_port()
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http",
                       "--status-listen", f"127.0.0.1:{status_port}", "--deadline", deadline,
                       "--receipt-key", stage.private]) as server:
        # A late report stored after the restart changes nothing either.
        late = exchange(port, post_request(report_body(sums(BEFORE + 2)))).body
        page = status_page(status_port)
        assert server.stop() == 0
        journal = list(server.lines)
    assert "po terminie" in late
    return journal, page


def made_afterwards(stage, path):
    later = run_serwer("checkpoint", "--db", stage.database, "--at", stage.deadline,
                       "--receipt-key", stage.private)
    assert later.returncode == 0, later.stderr
    path.write_text(later.stdout, encoding="ascii")


def altered(path):
    # One digit of the link: still a checkpoint in form, its signature no longer.
    text = path.read_text(encoding="ascii")
    link = re.search(r"^ogniwo: ([0-9a-f]+)$", text, re.M)
    digit = "0" if link.group(1)[0] != "0" else "1"
    path.write_text(text[:link.start(1)] + digit + text[link.start(1) + 1:], encoding="ascii")


# What is beside the database when serve starts again after the deadline
# (and the deadline it is given): whether it shows it again.
RESTARTS = {
    "the checkpoint signed at the deadline": (lambda stage, path: None, 0, True),
    "no file": (lambda stage, path: path.unlink(), 0, False),
    "a checkpoint with a changed digit": (lambda stage, path: altered(path), 0, False),
    "one made afterwards for the deadline": (made_afterwards, 0, False),
    "the checkpoint of a deadline a second earlier": (lambda stage, path: None, -1, False),
}


@pytest.mark.parametrize("case", sorted(RESTARTS))
def test_serve_started_after_the_deadline_shows_the_signed_checkpoint_and_signs_none(
        stage, case, tmp_path):
    prepare, shift, shown = RESTARTS[case]
    database = copied_database(stage, tmp_path / "baza")
    path = database.with_name(database.name + ".punkt-kontrolny.txt")
    shutil.copy2(stage.checkpoint, path)
    prepare(stage, path)
    before = (path.read_bytes(), path.stat().st_mtime_ns) if path.exists() else None
    deadline = (datetime.datetime.fromisoformat(stage.deadline) +
                datetime.timedelta(seconds=shift)).isoformat()

    journal, page = restarted(stage, database, deadline)

    # Nothing new signed: the file as it was, no block in the journal.
    after = (path.read_bytes(), path.stat().st_mtime_ns) if path.exists() else None
    assert after == before
    assert not any("-----POCZATEK PUNKTU KONTROLNEGO" in line for line in journal), journal
    if shown:
        assert (f"zglos-serwer: punkt kontrolny z terminu {deadline} jest w {path} (do "
                f"zgłoszenia nr {BEFORE}); pokazuję go na stronie stanu") in journal, journal
        block = re.search(r'<section id="checkpoint">.*?<pre>(.*?)</pre>', page, re.S)
        assert html.unescape(block.group(1)) == path.read_text(encoding="ascii")
        return
    assert 'id="checkpoint"' not in page
    said = [line for line in journal if f"termin {deadline} minął przed startem" in line]
    assert len(said) == 1, journal
    why = (f"; nie ma go w {path}; " if before is None else
           f"; {path} nie ma punktu podpisanego w tym terminie tym kluczem; ")
    command = (f"zrobiony później podpisze zglos-serwer checkpoint --db {database} --at "
               f"{deadline} --receipt-key PLIK")
    assert said[0] == ("zglos-serwer: termin " + deadline + " minął przed startem serwera, więc "
                       "punktu kontrolnego w terminie już nie podpiszę" + why + command), said
    # What it points to does what it says.
    words = command.removeprefix("zrobiony później podpisze zglos-serwer ").split()
    later = run_serwer(*words[:-1], stage.private)
    assert later.returncode == 0, later.stderr
    assert fields_of(later.stdout)["wykonano-pozniej"] == "tak"


@pytest.mark.parametrize("deadline_ahead", [True, False])
def test_serve_without_a_receipt_key_says_once_that_it_signs_no_checkpoint(deadline_ahead,
                                                                         tmp_path):
    database = tmp_path / "zgloszenia.db"
    port = free_port()
    deadline = datetime.datetime.fromtimestamp(int(time.time()) + 2, ZONE)
    given = ["--deadline", deadline.isoformat()] if deadline_ahead else []
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http",
                       *given]) as server:
        exchange(port, post_request(report_body(sums(1))))
        # Past the deadline's second, when a server with a key signs.
        time.sleep(max(0.0, deadline.timestamp() + 2 - time.time()))
        exchange(port, post_request(report_body(sums(2))))
        assert server.stop() == 0
        journal = list(server.lines)
    said = [line for line in journal if "punktu kontrolnego" in line or "punkt kontrolny" in line]
    expected = ["zglos-serwer: bez --receipt-key nie podpiszę punktu kontrolnego w terminie"]
    assert said == (expected if deadline_ahead else []), journal
    assert not database.with_name(database.name + ".punkt-kontrolny.txt").exists()


def restored_backup(stage, folder, served_since):
    """The backup taken before report BEFORE put back beside the signed
    checkpoint; with `served_since`, served for a report before anyone
    noticed (a deadline far ahead, so no checkpoint is adopted)."""
    folder.mkdir()
    database = folder / stage.database.name
    shutil.copy2(stage.backup, database)
    shutil.copy2(stage.checkpoint, database.with_name(database.name + ".punkt-kontrolny.txt"))
    if served_since:
        port = free_port()
        with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http",
                           "--deadline", "2999-12-31T23:59:59+01:00", "--receipt-key",
                           stage.private]) as server:
            answer = exchange(port, post_request(report_body(sums(50))))
            assert f"zgłoszenie nr {BEFORE}" in answer.body, answer.body
            assert server.stop() == 0
    return database


# A copy of the database that does not hold the signed history, and what
# the refusal says of it.
RESTORED = {
    "the backup as it was": (False, f"brak zgłoszenia nr {BEFORE}, ostatniego w punkcie "
                                    "kontrolnym"),
    "the backup served for one report": (True, f"ogniwo zgłoszenia nr {BEFORE} różni się od "
                                               "ogniwa w punkcie kontrolnym: historia do tej "
                                               "chwili jest inna niż podpisana"),
}


@pytest.mark.parametrize("case", sorted(RESTORED))
def test_serve_on_a_restored_backup_refuses_to_number_reports_again(stage, case, tmp_path):
    served_since, why = RESTORED[case]
    database = restored_backup(stage, tmp_path / "przywrocona", served_since)
    before = read_reports(database)
    port = free_port()
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http",
                       "--deadline", stage.deadline, "--receipt-key", stage.private],
                      wait_ready=False) as server:
        server.process.wait(timeout=SERVER_TIMEOUT)
        assert server.stop() == 1
        said = list(server.lines)
    path = database.with_name(database.name + ".punkt-kontrolny.txt")
    refusal = [line for line in said if "nie ma historii punktu kontrolnego" in line]
    assert refusal == [f"zglos-serwer: baza {database} nie ma historii punktu kontrolnego z "
                       f"{path} ({why}): to starsza kopia albo inna baza; nie przyjmę zgłoszeń, "
                       "bo dostałyby numery, które mają już podpisane potwierdzenia; przywróć "
                       "bazę, nad którą podpisano punkt kontrolny"], said
    assert not any("przyjmuję zgłoszenia" in line for line in said), said
    assert read_reports(database) == before
    # Audit says the same of it.
    assert audit("--db", database, "--public-key", stage.public, "--checkpoint",
                 path).returncode == 1


def test_a_file_with_two_checkpoints_is_refused_by_every_reader(stage, tmp_path):
    block = stage.checkpoint.read_text(encoding="ascii")
    later = run_serwer("checkpoint", "--db", stage.database, "--at", stage.deadline,
                       "--receipt-key", stage.private)
    assert later.returncode == 0, later.stderr
    listing = tmp_path / "lista.csv"
    assert exported_list(stage.database, listing).returncode == 0
    for name, text in (("the same block twice", block + "\n" + block),
                       ("the one at the deadline and one made afterwards", block + later.stdout)):
        both = tmp_path / "dwa.txt"
        both.write_text(text, encoding="ascii")
        for source in ("--db", "--list"):
            result = audit(source, stage.database if source == "--db" else listing,
                           "--public-key", stage.public, "--checkpoint", both)
            assert result.returncode == 2, name + result.stdout + result.stderr
            assert "więcej niż jeden punkt kontrolny" in result.stderr, name + result.stderr
        python = python_list_check(stage.public, listing, both)
        assert python.returncode == 2, name + python.stdout + python.stderr
        assert "więcej niż jeden punkt kontrolny" in python.stderr, name + python.stderr
        openssl = documented_checkpoint_check(tmp_path / f"openssl-{len(text)}", stage.public, both)
        assert b"Signature Verified Successfully" not in openssl.stdout, name


def import_sms_before_the_deadline(stage, database, folder, checksum):
    """An SMS report the phone received a minute before the deadline,
    imported after the stage: its number and time as the list shows it."""
    deadline = datetime.datetime.fromisoformat(stage.deadline).astimezone(datetime.timezone.utc)
    received = deadline - datetime.timedelta(minutes=1)
    phone = folder / "telefon.csv"
    phone.write_text(f"received_at,sender,text\n{received:%Y-%m-%dT%H:%M:%SZ},+48600100200,"
                     f"zglaszam 1 plik {checksum}\n")
    imported = run_serwer("import-sms", "--db", database, "--csv", phone)
    assert imported.returncode == 0, imported.stdout + imported.stderr
    number = int(re.search(r"Zgłoszenie nr (\d+): ", imported.stdout).group(1))
    return number, f"{received:%Y-%m-%dT%H:%M:%S}.000000Z"


def every_checker(stage, database, folder):
    """audit of the database and of its list, and the Python checker of the
    list, each against the stage's checkpoint: (exit status, output)."""
    listing = folder / "lista.csv"
    exported_list(database, listing)
    results = {
        "audit --db": audit("--db", database, "--public-key", stage.public, "--checkpoint",
                            stage.checkpoint),
        "audit --list": audit("--list", listing, "--public-key", stage.public, "--checkpoint",
                              stage.checkpoint),
        "zglos-sprawdz.py": python_list_check(stage.public, listing, stage.checkpoint),
    }
    return {name: (result.returncode, result.stdout + result.stderr)
            for name, result in results.items()}


@pytest.mark.parametrize("https_added_too", [False, True])
def test_an_sms_imported_after_the_checkpoint_is_listed_as_attested_only_by_the_organizers(
        stage, https_added_too, tmp_path):
    database = copied_database(stage, tmp_path / "baza")
    number, received = import_sms_before_the_deadline(stage, database, tmp_path, sums(60))
    assert number == BEFORE + 2
    if https_added_too:
        deadline = int(datetime.datetime.fromisoformat(stage.deadline).timestamp())
        sqlite_cli(database, "INSERT INTO reports (sha256, received_us, client_address, channel) "
                   f"VALUES ('{sums(61)}', {deadline}000000, '192.0.2.9', 'https');")
    section = ("Dodane po punkcie kontrolnym: poświadczają je tylko organizatorzy (1):\n"
               f"  zgłoszenie nr {number} (sms, {received})\n")
    for name, (status, said) in every_checker(stage, database, tmp_path).items():
        assert section in said, name + said
        if https_added_too:
            assert status == 1, name + said
            assert f"zgłoszenie nr {number + 1} (https, " in said, name + said
        else:
            assert status == 0, name + said
            assert "NIE ZGADZA" not in said, name + said


# Each an edit of an imported SMS report's message or of a report's
# channel behind the server's back, and what audit of the database says.
SMS_EDITS = {
    "the message deleted": (
        "DROP TRIGGER sms_messages_are_never_deleted; DELETE FROM sms_messages;",
        "nie ma zapisanego SMS-a, z którego je przyjęto"),
    "the message's checksum changed": (
        "DROP TRIGGER sms_messages_are_never_changed; "
        "UPDATE sms_messages SET text = 'zglaszam 1 plik {other}';",
        "jego zapisany SMS podaje inną sumę ({other})"),
}


@pytest.mark.parametrize("edit", sorted(SMS_EDITS))
def test_audit_finds_an_sms_report_without_its_message(stage, edit, tmp_path):
    database = copied_database(stage, tmp_path / "baza")
    number, _ = import_sms_before_the_deadline(stage, database, tmp_path, sums(60))
    sql, reason = SMS_EDITS[edit]
    sqlite_cli(database, sql.format(other=sums(62)))
    result = audit("--db", database, "--public-key", stage.public)
    assert result.returncode == 1, result.stdout + result.stderr
    first = result.stdout.splitlines()[0]
    assert first.startswith(f"NIE ZGADZA SIĘ: zgłoszenie nr {number} ("), first
    assert reason.format(other=sums(62)) in first, first


def zone_label(moment):
    offset = int(moment.utcoffset().total_seconds())
    return "UTC" if offset == 0 else f"UTC{moment:%z}"[:-2] + ":" + f"{moment:%z}"[-2:]


@pytest.mark.parametrize("number, deadline_shift, verdict", [
    (BEFORE, 0, "W TERMINIE"),
    (BEFORE + 1, 0, "PO TERMINIE"),
    # The deadline given by hand a minute earlier: the report of its last
    # minute is late by it.
    (BEFORE, -60, "PO TERMINIE"),
])
def test_a_receipt_is_judged_against_the_deadline_by_both_checkers(stage, number, deadline_shift,
                                                                    verdict, tmp_path):
    answer = stage.answers[number - 1]
    pasted = tmp_path / "odpowiedz.txt"
    # As the contestant copied it: zglos's checksum line, then the answer.
    pasted.write_text(f"rozwiazanie.cpp: {sums(number)}\nOK! Odpowiedź serwera: {answer}\n",
                      encoding="utf-8")
    deadline = datetime.datetime.fromisoformat(stage.deadline)
    if deadline_shift:
        deadline += datetime.timedelta(seconds=deadline_shift)
        cxx_source, py_source = (["--deadline", deadline.isoformat()],
                                 ["--termin", deadline.isoformat()])
    else:
        cxx_source, py_source = (["--checkpoint", stage.checkpoint],
                                 ["--punkt-kontrolny", str(stage.checkpoint)])
    accepted = re.search(r"Przyjęto (\S+ \S+) UTC", answer).group(1)
    received = datetime.datetime.fromisoformat(accepted + "+00:00")
    zone = zone_label(deadline)
    expected = (f"{verdict}: zgłoszenie przyjęto {accepted} UTC, czyli "
                f"{received.astimezone(deadline.tzinfo):%Y-%m-%d %H:%M:%S} {zone}, a termin to "
                f"{deadline:%Y-%m-%d %H:%M:%S} {zone} (liczy się cała sekunda terminu).\n")
    compare = (f"Sprawdzono sumę SHA-256 {sums(number)} z wklejonego tekstu: porównaj ją z sumą "
               "oddanego pliku (sha256sum PLIK).\n")
    cxx = run_serwer("check-receipt", "--public-key", stage.public, *cxx_source, pasted)
    python = subprocess.run(["python3", str(CHECKER), "potwierdzenie", "--klucz", str(stage.public),
                             *py_source, str(pasted)], capture_output=True, text=True,
                            timeout=120, check=False)
    for name, result in (("check-receipt", cxx), ("zglos-sprawdz.py", python)):
        assert result.returncode == 0, name + result.stdout + result.stderr
        assert result.stdout.startswith("PRAWDZIWE"), name + result.stdout
        assert expected in result.stdout, name + result.stdout
        assert compare in result.stdout, name + result.stdout
    # With the checksum given there is nothing to compare by hand.
    given = run_serwer("check-receipt", "--public-key", stage.public, "--checksum", sums(number),
                       *cxx_source, pasted)
    assert given.returncode == 0 and compare not in given.stdout and expected in given.stdout
