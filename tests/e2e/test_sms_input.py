"""import-sms and verify against hostile input: inbox entries that are not
messages (links, FIFOs, devices, huge files, odd names), texts and names
that would draw on the organizer's terminal, CSV rows that could not be
shown as stored, and two whole messages named like parts of one."""

import os
import re

from serwer_cli import new_database, run_serwer, write_inbox_file
from test_sms_import import SUM_A, SUM_B, exported

# What must never reach the terminal from outside: C0 controls but the line
# ends the program itself writes, DEL, C1 controls, bidirectional controls.
CONTROLS = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")
R = "\ufffd"


def test_texts_senders_and_file_names_cannot_draw_on_the_terminal(tmp_path):
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    db = new_database(tmp_path / "reports.sqlite")
    hostile_sender = "+48\x1b]0;hacked\x07600"
    write_inbox_file(inbox, f"IN20220327_215958_00_{hostile_sender}_00.txt",
                     "\x1b[2J\x1b[HKiedy\nwyniki?\r\x1b[32m w terminie\u202e\x9b2J")
    write_inbox_file(inbox, f"IN20220327_215957_00_{hostile_sender}_00.txt", f"zglaszam 1 plik {SUM_A}")
    (inbox / "notatki\x1b[2J\u2066.txt").write_text("x")
    os.close(os.open(bytes(inbox) + b"/IN20220327_215959_00_+48\xff_00.txt\x1b", os.O_CREAT | os.O_WRONLY))

    result = run_serwer("import-sms", "--db", db, "--gammu-inbox", inbox, "--zone", "UTC")
    assert result.returncode == 1, result.stdout + result.stderr
    assert not CONTROLS.search(result.stdout.replace("\n", ""))
    lines = result.stdout.splitlines()
    assert len(lines) == 6  # the zone, two messages, two skipped files, the counts
    assert lines[1] == (f"Zgłoszenie nr 1: IN20220327_215957_00_+48{R}]0;hacked{R}600_00.txt, "
                        f"+48{R}]0;hacked{R}600, 2022-03-27T21:59:57+00:00, suma {SUM_A}")
    assert (f"Nie jest zgłoszeniem: IN20220327_215958_00_+48{R}]0;hacked{R}600_00.txt, +48{R}]0;hacked{R}600, "
            f"2022-03-27T21:59:58+00:00: „{R}[2J{R}[HKiedy\\nwyniki?\\r{R}[32m w terminie{R}{R}2J”") in lines
    assert f"Pominięto notatki{R}[2J{R}.txt: nazwa nie jest nazwą wiadomości odebranej przez gammu-smsd" in lines
    assert f"Pominięto IN20220327_215959_00_+48{R}_00.txt{R}: nazwa nie jest nazwą wiadomości odebranej przez gammu-smsd" in lines

    # verify: a contestant's file named to draw a fake row, reported by SMS
    # from the hostile sender; a broken link named likewise.
    solutions = tmp_path / "rozwiazania"
    solutions.mkdir()
    fake_row = "zad1.cpp\x1b[2K\r\x1b[32mw terminie\x1b[0m\u202eppc.exe"
    (solutions / fake_row).write_bytes(b"")  # the empty file's checksum is SUM_A
    os.symlink(solutions / "nie-ma", solutions / "zerwany\x1b[31m.cpp")
    for options in ([], ["--csv"]):
        shown = run_serwer("verify", "--db", db, "--deadline", "2022-03-27T23:59:59+02:00", *options, solutions)
        terminal = shown.stderr if options else shown.stdout
        assert not CONTROLS.search(terminal.replace("\n", "")), terminal
        assert f"zerwany{R}[31m.cpp: " in terminal
    table = run_serwer("verify", "--db", db, "--deadline", "2022-03-27T23:59:59+02:00", solutions).stdout
    row = next(line for line in table.splitlines() if line.startswith(f"{solutions}/zad1.cpp"))
    assert row.startswith(f"{solutions}/zad1.cpp{R}[2K{R}{R}[32mw terminie{R}[0m{R}ppc.exe  {SUM_A}  ")
    assert f"+48{R}]0;hacked{R}600" in row and row.endswith("w terminie")


def test_inbox_entries_that_are_not_message_files_are_listed_not_read(tmp_path):
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    secret = tmp_path / "shadow"
    secret.write_text("root:$6$sekret:19000:0:99999:7:::\n")
    entries = [
        # (name, how it is made, the reason listed)
        ("IN20220327_215958_00_+48600100200_00.txt", lambda p: os.symlink(secret, p),
         "dowiązanie symboliczne, nie jest wczytywane"),
        ("IN20220327_215958_00_+48600100201_00.bin", lambda p: os.symlink("/dev/zero", p),
         "dowiązanie symboliczne, nie jest wczytywane"),
        ("IN20220327_215958_00_+48600100202_00.txt", os.mkfifo, "potok (FIFO), nie zwykły plik"),
        ("IN20220327_215958_00_+48600100203_00.txt", lambda p: p.write_bytes(b"\xfe\xff" + b"\x00a" * 600_000),
         "plik ma 1200002 bajty, więcej niż 1048576"),
        ("IN123456.smsbackup", lambda p: p.write_text("x"),
         "nazwa nie jest nazwą wiadomości odebranej przez gammu-smsd"),
    ]
    for name, make, _ in entries:
        make(inbox / name)
    write_inbox_file(inbox, "IN20220327_215959_00_+48600100204_00.txt", f"zglaszam 1 plik {SUM_A}")

    db = new_database(tmp_path / "reports.sqlite")
    result = run_serwer("import-sms", "--db", db, "--gammu-inbox", inbox, "--zone", "UTC")
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    for name, _, reason in entries:
        assert f"Pominięto {name}: {reason}" in lines
    assert "sekret" not in result.stdout
    assert lines[-1] == ("Wiadomości: 1, nowe zgłoszenia: 1, wczytane już wcześniej: 0, "
                         "niebędące zgłoszeniami: 0, pominięte: 5")
    assert [r["sha256"] for r in exported(db)] == [SUM_A]

    not_a_folder = run_serwer("import-sms", "--db", db, "--gammu-inbox", secret, "--zone", "UTC")
    assert not_a_folder.returncode == 1
    assert not_a_folder.stderr == f"zglos-serwer: nie można odczytać katalogu {secret}: część ścieżki nie jest katalogiem\n"


def test_what_could_not_be_shown_as_stored_is_refused(tmp_path):
    db = new_database(tmp_path / "reports.sqlite")
    phone = tmp_path / "telefon.csv"
    phone.write_bytes(
        b"received_at,sender,text\r\n"
        b"2022-03-27T20:00:00Z,+48600100200,zglaszam 1 plik \x00" + SUM_A.encode() + b"\r\n"
        b"2022-03-27T20:00:00Z,+48600\xff,zglaszam 1 plik " + SUM_A.encode() + b"\r\n"
        b"0000-01-01T00:00:00+23:59,+48600100201,zglaszam 1 plik " + SUM_A.encode() + b"\r\n"
        b"2100-01-01T00:00:00Z,+48600100202,zglaszam 1 plik " + SUM_A.encode() + b"\r\n"
        b"2022-03-27T20:00:01Z,+48600100203,zglaszam fffffffffffffff plik " + SUM_B.encode() + b"\r\n"
        b"2022-03-27T20:00:02Z,+48600100204,zglaszam 6240fa80 plik " + SUM_A.encode() + b"\r\n"
        # In range as written, not in UTC, where the year is counted.
        b"2099-12-31T23:00:00-12:00,+48600100205,zglaszam 6240fa80 plik " + SUM_B.encode() + b"\r\n"
        b"2000-01-01T00:30:00+01:00,+48600100206,zglaszam 6240fa80 plik " + SUM_B.encode() + b"\r\n")
    result = run_serwer("import-sms", "--db", db, "--csv", phone)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    for line in ["Pominięto telefon.csv:2: pole text zawiera znak NUL, którego nie da się pokazać",
                 "Pominięto telefon.csv:3: pole sender nie jest tekstem UTF-8",
                 "Pominięto telefon.csv:4: czas „0000-01-01T00:00:00+23:59” ma rok spoza lat 2000–2099",
                 "Pominięto telefon.csv:5: czas „2100-01-01T00:00:00Z” ma rok spoza lat 2000–2099",
                 "Pominięto telefon.csv:8: czas „2099-12-31T23:00:00-12:00” to w UTC 2100-01-01 "
                 "11:00:00, rok spoza lat 2000–2099",
                 "Pominięto telefon.csv:9: czas „2000-01-01T00:30:00+01:00” to w UTC 1999-12-31 "
                 "23:30:00, rok spoza lat 2000–2099",
                 "Nie jest zgłoszeniem: telefon.csv:6, +48600100203, 2022-03-27T20:00:01+00:00: "
                 f"„zglaszam fffffffffffffff plik {SUM_B}”"]:
        assert line in lines
    assert [(r["sha256"], r["czas_w_sms"]) for r in exported(db)] == [(SUM_A, "2022-03-28T00:00:00+00:00")]
    messages = run_serwer("export", "--db", db, "--sms-messages").stdout
    assert "1969" not in messages and "-001" not in messages

    # An impossible date in an inbox file's name is said to be one.
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    write_inbox_file(inbox, "IN20220231_120000_00_+48600100205_00.txt", f"zglaszam 1 plik {SUM_B}")
    write_inbox_file(inbox, "IN20000101_003000_00_+48600100206_00.txt", f"zglaszam 1 plik {SUM_B}")
    result = run_serwer("import-sms", "--db", db, "--gammu-inbox", inbox, "--zone", "Europe/Warsaw")
    assert ("Pominięto IN20220231_120000_00_+48600100205_00.txt: czas z nazwy pliku, 2022-02-31 12:00:00, "
            "nie istnieje w kalendarzu") in result.stdout.splitlines()
    assert ("Pominięto IN20000101_003000_00_+48600100206_00.txt: czas z nazwy pliku, 2000-01-01 00:30:00, "
            "to w UTC 1999-12-31 23:30:00, rok spoza lat 2000–2099") in result.stdout.splitlines()
    assert [(r["sha256"], r["czas_w_sms"]) for r in exported(db)] == [(SUM_A, "2022-03-28T00:00:00+00:00")]


def test_two_whole_messages_named_like_parts_are_both_taken(tmp_path):
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    db = new_database(tmp_path / "reports.sqlite")
    first, second = (f"IN20220327_215958_00_+48600100200_0{part}.txt" for part in (0, 1))
    write_inbox_file(inbox, first, f"zglaszam 6240fa80 plik {SUM_A}")
    write_inbox_file(inbox, second, f"zglaszam 6240fa81 plik {SUM_B}")
    # One message with two reports glued together, as a phone may send them.
    write_inbox_file(inbox, "IN20220327_215959_00_+48600100201_00.txt",
                     f"zglaszam 6240fa80 plik {SUM_A}zglaszam 6240fa81 plik {SUM_B}")
    result = run_serwer("import-sms", "--db", db, "--gammu-inbox", inbox, "--zone", "UTC")
    lines = result.stdout.splitlines()
    assert f"Zgłoszenie nr 1: {first}, +48600100200, 2022-03-27T21:59:58+00:00, suma {SUM_A}" in lines
    assert (f"Zgłoszenie nr 2: {second}, +48600100200, 2022-03-27T21:59:58+00:00, suma {SUM_B} "
            "(część 1 nie pasuje do żadnej wcześniejszej; wczytana jako osobna wiadomość)") in lines
    assert any(line.startswith("Suma kontrolna bez odstępu przed dalszym tekstem: "
                               "IN20220327_215959_00_+48600100201_00.txt") for line in lines)
    assert not any("64 zamiast 64" in line for line in lines)
    assert [r["sha256"] for r in exported(db)] == [SUM_A, SUM_B]


def test_android_backup_of_the_phone_is_imported(tmp_path):
    """A phone's backup by the app SMS Backup & Restore, written as its
    documented format has it: received messages are taken, sent ones and
    MMS are not, escaped text and emoji come through."""
    db = new_database(tmp_path / "reports.sqlite")
    backup = tmp_path / "sms-20220328091244.xml"
    backup.write_text(
        "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n"
        '<?xml-stylesheet type="text/xsl" href="sms.xsl"?>\n'
        '<smses count="4" backup_set="6d1c1a7e" backup_date="1648451564000" type="full">\n'
        f'  <sms protocol="0" address="+48600100200" date="1648418398000" type="1" subject="null" '
        f'body="Zglaszam 6240fa80 plik {SUM_A}&#10;Pozdrawiam, &quot;Ola&quot; &amp; Jan" toa="null" '
        'sc_toa="null" service_center="+48601000310" read="1" status="-1" locked="0" date_sent="1648418397000" '
        'sub_id="1" readable_date="27 mar 2022 23:59:58" contact_name="(Unknown)" />\n'
        f'  <sms protocol="0" address="+48600100200" date="1648418400000" type="2" subject="null" '
        f'body="zglaszam 1 plik {SUM_B}" readable_date="28 mar 2022 00:00:00" contact_name="(Unknown)" />\n'
        '  <sms protocol="0" address="+48600100201" date="1648418401250" type="1" subject="null" '
        'body="Kiedy wyniki? &#55357;&#56832;&#x1b;[2J" read="0" status="-1" locked="0" />\n'
        '  <mms date="1648418402000" msg_box="1" address="+48600100202"><parts>'
        '<part seq="0" ct="text/plain" text="zdjęcie" /></parts></mms>\n'
        "</smses>\n", encoding="utf-8")
    result = run_serwer("import-sms", "--db", db, "--android-backup", backup)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        "Kopia SMS Backup & Restore: odebrane SMS: 2; pominięte jako nie odebrane: SMS 1, MMS 1",
        f"Zgłoszenie nr 1: {backup.name}:4, +48600100200, 2022-03-27T21:59:58+00:00, suma {SUM_A}",
        f"Nie jest zgłoszeniem: {backup.name}:6, +48600100201, 2022-03-27T22:00:01+00:00: "
        f"„Kiedy wyniki? 😀{R}[2J”",
        "Wiadomości: 2, nowe zgłoszenia: 1, wczytane już wcześniej: 0, niebędące zgłoszeniami: 1, pominięte: 0",
    ]
    assert [(r["sha256"], r["czas_utc"], r["nadawca"]) for r in exported(db)] == [
        (SUM_A, "2022-03-27T21:59:58.000000Z", "+48600100200")]
    texts = {m["nadawca"]: m["tekst"] for m in exported(db, "--sms-messages")}
    assert texts["+48600100200"] == f'Zglaszam 6240fa80 plik {SUM_A}\nPozdrawiam, "Ola" & Jan'
    again = run_serwer("import-sms", "--db", db, "--android-backup", backup)
    assert again.stdout.splitlines()[-1].startswith("Wiadomości: 2, nowe zgłoszenia: 0, wczytane już wcześniej: 2")

    hostile = tmp_path / "kopia.xml"
    hostile.write_text('<?xml version="1.0"?>\n<!DOCTYPE smses [<!ENTITY x SYSTEM "file:///etc/shadow">]>\n'
                       '<smses><sms address="1" date="1648418398000" type="1" body="&x;"/></smses>\n')
    refused = run_serwer("import-sms", "--db", db, "--android-backup", hostile)
    assert refused.returncode == 1
    assert refused.stderr == (f"zglos-serwer: {hostile}: wiersz 2: deklaracje „<!…>” (DOCTYPE, ENTITY, CDATA) "
                              "nie są wczytywane\n")
