"""import-sms and export end to end: gammu-smsd inbox folders in each
InboxFormat and phone CSV exports into a real database file, imported
twice, listed, and exported while another connection is writing; a 64 MiB
CSV and phone backup imported in memory that does not grow with them."""

import contextlib
import csv
import datetime
import io
import pathlib
import sqlite3
import subprocess
import tempfile

import pytest

from serve_helpers import is_sanitized_build, serwer_binary
from serwer_cli import cell_value, inbox_file_name, new_database, run_serwer, write_inbox_file

SUM_A = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
SUM_B = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"


def exported(db, *options):
    result = run_serwer("export", "--db", db, *options)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("\r\n")
    return [{name: cell_value(cell) for name, cell in row.items()}
            for row in csv.DictReader(io.StringIO(result.stdout, newline=""))]


def test_gammu_inbox_in_every_format_is_imported_once_in_the_named_zone(tmp_path):
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    db = new_database(tmp_path / "reports.sqlite")
    t = datetime.datetime
    messages = [
        # (local time, sender, text, format)
        (t(2022, 3, 27, 23, 58, 1), "+48600100200",
         f"Zglaszam 6240fa80 plik {SUM_A}\n\nPozdrawiam, Michał", "unicode"),
        (t(2022, 3, 27, 23, 59, 59), "+48600100201", f"zglaszam 6240FA81  PLIK {SUM_B.upper()}", "standard"),
        (t(2022, 3, 28, 0, 0, 0), "+48600100202", f"zglaszam 6240fa82 plik {SUM_B} -- Ola Żak", "detail"),
        (t(2022, 3, 27, 22, 0, 0), "+48600100203", "Kiedy będą wyniki?", "unicode"),
        (t(2022, 3, 27, 22, 0, 1), "+48600100204", f"zglaszam 6240fa80 plik {SUM_A[:50]}", "unicode"),
        (t(2022, 3, 27, 22, 0, 2), "+48600100205", f"zglaszam 6240fa80 plik {SUM_A[:63]} Jan", "standard"),
    ]
    for local, sender, text, fmt in messages:
        write_inbox_file(inbox, inbox_file_name(local, sender, inbox_format=fmt), text, fmt)
    # A long message the daemon stored as two part files: the phone filled
    # the first (67 UCS-2 characters), the second carries its own time.
    long_text = f"zglaszam 6240fa83 plik {SUM_A} Pozdrowienia, Michał"
    first = inbox_file_name(t(2022, 3, 27, 23, 0, 0), "+48600100206", part=0)
    write_inbox_file(inbox, first, long_text[:67])
    write_inbox_file(inbox, inbox_file_name(t(2022, 3, 27, 23, 0, 1), "+48600100206", part=1), long_text[67:])

    result = run_serwer("import-sms", "--db", db, "--gammu-inbox", inbox, "--zone", "Europe/Warsaw")
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "Czasy z nazw plików gammu-smsd w strefie Europe/Warsaw"
    assert ("Nie jest zgłoszeniem: IN20220327_220000_00_+48600100203_00.txt, +48600100203, "
            "2022-03-27T22:00:00+02:00: „Kiedy będą wyniki?”") in lines
    assert any(line.startswith("Urwana wiadomość: IN20220327_220001_00_+48600100204_00.txt") for line in lines)
    assert any(line.startswith("Suma kontrolna o długości 63 zamiast 64 znaków: "
                               "IN20220327_220002_00_+48600100205_00.txt") for line in lines)
    assert lines[-1] == ("Wiadomości: 7, nowe zgłoszenia: 4, wczytane już wcześniej: 0, "
                         "niebędące zgłoszeniami: 3, pominięte: 0")

    reports = exported(db)
    assert [(r["sha256"], r["czas_utc"], r["kanal"], r["nadawca"], r["adres_klienta"]) for r in reports] == [
        (SUM_A, "2022-03-27T21:00:00.000000Z", "sms", "+48600100206", ""),
        (SUM_A, "2022-03-27T21:58:01.000000Z", "sms", "+48600100200", ""),
        (SUM_B, "2022-03-27T21:59:59.000000Z", "sms", "+48600100201", ""),
        (SUM_B, "2022-03-27T22:00:00.000000Z", "sms", "+48600100202", ""),
    ]
    assert reports[1]["czas_w_sms"] == "2022-03-28T00:00:00+00:00"  # 0x6240fa80
    assert list(reports[0]) == ["numer", "sha256", "czas_utc", "kanal", "adres_klienta", "nadawca", "czas_w_sms"]

    # Again: nothing new. In another zone: the files are refused, not retimed.
    again = run_serwer("import-sms", "--db", db, "--gammu-inbox", inbox, "--zone", "Europe/Warsaw")
    assert again.returncode == 0, again.stderr
    assert again.stdout.splitlines()[-1] == ("Wiadomości: 7, nowe zgłoszenia: 0, wczytane już wcześniej: 7, "
                                             "niebędące zgłoszeniami: 3, pominięte: 0")
    moved = run_serwer("import-sms", "--db", db, "--gammu-inbox", inbox, zone="America/New_York")
    assert moved.returncode == 1
    assert moved.stdout.splitlines()[0] == ("Czasy z nazw plików gammu-smsd w strefie America/New_York "
                                            "(strefa tego komputera)")
    assert "czy wtedy podano inną strefę (--zone)?" in moved.stdout
    assert len(exported(db)) == 4

    messages_csv = exported(db, "--sms-messages")
    assert len(messages_csv) == 7
    assert {m["odczyt"] for m in messages_csv} == {"Zgłoszenie", "Nie jest zgłoszeniem", "Urwana wiadomość",
                                                   "Suma kontrolna o długości 63 zamiast 64 znaków"}
    assert "Pozdrawiam, Michał" in next(m["tekst"] for m in messages_csv if m["nadawca"] == "+48600100200")


def test_clock_changes_in_file_names_are_said_not_guessed(tmp_path):
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    db = new_database(tmp_path / "reports.sqlite")
    skipped = inbox_file_name(datetime.datetime(2022, 3, 27, 2, 30, 0), "+48600100200")
    twice = inbox_file_name(datetime.datetime(2022, 10, 30, 2, 30, 0), "+48600100201")
    write_inbox_file(inbox, skipped, f"zglaszam 1 plik {SUM_A}")
    write_inbox_file(inbox, twice, f"zglaszam 2 plik {SUM_B}")
    (inbox / "notatki.txt").write_text("x")

    result = run_serwer("import-sms", "--db", db, "--gammu-inbox", inbox, zone="Europe/Warsaw")
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[0] == "Czasy z nazw plików gammu-smsd w strefie Europe/Warsaw (strefa tego komputera)"
    assert (f"Pominięto {skipped}: czas z nazwy pliku, 2022-03-27 02:30:00, nie istniał w strefie "
            "Europe/Warsaw (przestawienie zegarów)") in lines
    assert "Pominięto notatki.txt: nazwa nie jest nazwą wiadomości odebranej przez gammu-smsd" in lines
    assert (f"Zgłoszenie nr 1: {twice}, +48600100201, 2022-10-30T02:30:00+01:00, suma {SUM_B} "
            "(czas 2022-10-30 02:30:00 wystąpił w strefie Europe/Warsaw dwukrotnie (cofnięcie zegarów); "
            "przyjęto późniejszy)") in lines
    assert [r["czas_utc"] for r in exported(db)] == ["2022-10-30T01:30:00.000000Z"]


def test_phone_csv_export_is_read_with_quoting_and_offsets(tmp_path):
    db = new_database(tmp_path / "reports.sqlite")
    phone = tmp_path / "telefon.csv"
    phone.write_bytes(
        ("\ufeffsender,received_at,text\r\n"
         f'+48600100200,2022-03-27T23:59:59+02:00,"Zglaszam 6240fa80 plik {SUM_A}\r\nPozdrawiam, ""Ja"""\r\n'
         f"+48600100201,2022-03-27T21:59:59.250Z,zglaszam 6240fa81 plik {SUM_B}\r\n"
         "+48600100202,2022-03-27 23:00,zglaszam 1 plik abc\r\n"
         "+48600100203,2022-03-27T20:00:00Z,Dzięki\r\n"
         "+48600100204,2022-03-27T20:00:00Z\r\n").encode("utf-8"))
    result = run_serwer("import-sms", "--db", db, "--csv", phone)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert ("Pominięto telefon.csv:5: czas „2022-03-27 23:00” nie jest czasem ISO 8601 z przesunięciem, "
            "np. 2022-03-27T23:59:58+02:00") in lines
    assert "Pominięto telefon.csv:7: 2 pola zamiast 3" in lines
    assert "Nie jest zgłoszeniem: telefon.csv:6, +48600100203, 2022-03-27T20:00:00+00:00: „Dzięki”" in lines
    reports = exported(db)
    assert [(r["sha256"], r["czas_utc"], r["nadawca"]) for r in reports] == [
        (SUM_A, "2022-03-27T21:59:59.000000Z", "+48600100200"),
        (SUM_B, "2022-03-27T21:59:59.250000Z", "+48600100201"),
    ]
    again = run_serwer("import-sms", "--db", db, "--csv", phone)
    assert "nowe zgłoszenia: 0, wczytane już wcześniej: 3" in again.stdout

    missing_column = tmp_path / "zly.csv"
    missing_column.write_text("czas,sender,text\n")
    bad = run_serwer("import-sms", "--db", db, "--csv", missing_column)
    assert bad.returncode == 1
    assert bad.stderr == (f"zglos-serwer: {missing_column}: brak kolumny received_at w nagłówku "
                          "(potrzebne: received_at, sender, text)\n")


def test_export_reads_while_another_connection_writes(tmp_path):
    db = new_database(tmp_path / "reports.sqlite")
    phone = tmp_path / "telefon.csv"
    phone.write_text(f"received_at,sender,text\n2022-03-27T20:00:00Z,+48600100200,zglaszam 1 plik {SUM_A}\n")
    assert run_serwer("import-sms", "--db", db, "--csv", phone).returncode == 0
    # A writer in the middle of a transaction, as the server is between commits.
    writer = sqlite3.connect(db, isolation_level=None)
    try:
        writer.execute("BEGIN IMMEDIATE")
        writer.execute("INSERT INTO reports (sha256, received_us, client_address, channel) "
                       "VALUES (?, 1, '192.0.2.1', 'https')", (SUM_B,))
        reports = exported(db)
        assert [r["sha256"] for r in reports] == [SUM_A]
        writer.execute("COMMIT")
    finally:
        writer.close()
    reports = exported(db)
    assert [(r["sha256"], r["kanal"], r["adres_klienta"]) for r in reports] == [
        (SUM_B, "https", "192.0.2.1"), (SUM_A, "sms", "")]


def test_usage_errors_say_what_is_wrong(tmp_path):
    db = tmp_path / "reports.sqlite"
    cases = [
        (["import-sms", "--db", db], "zglos-serwer: podaj jedno źródło: --gammu-inbox, --csv albo --android-backup"),
        (["import-sms", "--db", db, "--csv", "a", "--gammu-inbox", "b"],
         "zglos-serwer: podaj jedno źródło: --gammu-inbox, --csv albo --android-backup"),
        (["import-sms", "--db", db, "--csv", "a", "--android-backup", "b"],
         "zglos-serwer: podaj jedno źródło: --gammu-inbox, --csv albo --android-backup"),
        (["import-sms", "--db", db, "--csv", "a", "--zone", "UTC"],
         "zglos-serwer: --zone dotyczy tylko --gammu-inbox (czasy w CSV i w kopii z telefonu mają przesunięcie)"),
        (["import-sms", "--db", db, "--gammu-inbox", tmp_path, "--zone", "Europe/Warszawa"],
         "zglos-serwer: nieznana strefa czasu: Europe/Warszawa (podaj nazwę z bazy stref, np. Europe/Warsaw)"),
        (["export"], "zglos-serwer: brak opcji --db"),
        (["export", "--db", db, "x"], "zglos-serwer: nieoczekiwany argument: x"),
    ]
    for args, first_line in cases:
        result = run_serwer(*args)
        assert result.returncode == 2, args
        assert result.stderr.splitlines()[0] == first_line
        assert "Użycie: zglos-serwer" in result.stderr
    for sub in ["import-sms", "export"]:
        shown = run_serwer(sub, "--help")
        assert shown.returncode == 0 and shown.stdout.startswith(f"Użycie: zglos-serwer {sub}")
    missing = run_serwer("export", "--db", db)
    assert missing.returncode == 1
    assert missing.stderr == (f"zglos-serwer: nie można otworzyć bazy {db}: plik nie istnieje "
                              "(nową bazę zakłada tylko zglos-serwer serve)\n")


MIB = 1 << 20
MAX_TEXT = 64 * 1024
IMPORT_TIMEOUT = 600


def large_csv(path, size):
    """A phone's CSV export of `size` bytes or a little more, its texts of
    about a kilobyte; row 3 holds a text of exactly the longest an SMS may
    have, row 4 one byte more. The line numbers of the long rows."""
    with open(path, "w", encoding="utf-8") as out:
        out.write("received_at,sender,text\n")
        out.write(f'2026-12-15T22:00:00+01:00,+48600100300,"{"ż" * (MAX_TEXT // 2)}"\n')
        out.write(f'2026-12-15T22:00:01+01:00,+48600100301,"{"x" * (MAX_TEXT + 1)}"\n')
        row = 0
        while out.tell() < size:
            out.write(f'2026-12-15T23:{row // 60 % 60:02d}:{row % 60:02d}+01:00,+48600{row:06d},'
                      f'"Pytanie {row}, ""z sali"": {"kiedy wyniki? " * 70}"\n')
            row += 1
    return 2, 3


def large_backup(path, size):
    """A phone's backup of `size` bytes or a little more, as large_csv; its
    long texts are on lines 3 and 4."""
    with open(path, "w", encoding="utf-8") as out:
        out.write("<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n<smses count=\"0\">\n")
        for second, text in ((0, "ż" * (MAX_TEXT // 2)), (1, "x" * (MAX_TEXT + 1))):
            out.write(f'  <sms address="+4860010030{second}" date="{1765832400000 + second * 1000}" '
                      f'type="1" body="{text}" />\n')
        row = 0
        while out.tell() < size:
            out.write(f'  <sms address="+48600{row:06d}" date="{1765836000000 + row * 1000}" '
                      f'type="1" body="Pytanie {row} &amp; &#322;: {"kiedy wyniki? " * 70}" />\n')
            row += 1
        out.write("</smses>\n")
    return 3, 4


def import_measured(folder, db, option, source):
    """import-sms of `source` under GNU time, its output in a file; (exit
    status, output, peak resident memory in kB)."""
    output_path, measured = folder / "wynik.txt", folder / "pamiec.txt"
    with open(output_path, "wb") as output:
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(measured),
                                 str(serwer_binary()), "import-sms", "--db", str(db), option,
                                 str(source)], stdout=output, stderr=subprocess.STDOUT,
                                timeout=IMPORT_TIMEOUT, check=False)
    peak = int(measured.read_text().split()[-1])
    return result.returncode, output_path.read_text(encoding="utf-8"), peak


@pytest.mark.parametrize("option,write", [("--csv", large_csv),
                                           ("--android-backup", large_backup)],
                         ids=["csv", "android-backup"])
def test_a_64_mib_source_is_imported_in_memory_that_does_not_grow_with_it(option, write,
                                                                          capsys):
    with tempfile.TemporaryDirectory(prefix="zglos-duzy-import-") as folder_name:
        folder = pathlib.Path(folder_name)
        db = new_database(folder / "reports.sqlite")
        small = folder / ("maly" + pathlib.Path(write.__name__).suffix)
        write(small, 0)
        source = folder / "duzy"
        longest, too_long = write(source, 64 * MIB)
        size = source.stat().st_size

        # The program's own memory: the same import of a source with only
        # the two long texts.
        status, _, baseline = import_measured(folder, db, option, small)
        assert status == 1
        status, output, peak = import_measured(folder, db, option, source)
        with capsys.disabled():
            print(f"\nimport-sms {option} of {size / MIB:.1f} MiB: peak {peak / 1024:.1f} MiB "
                  f"(a source of two messages: {baseline / 1024:.1f} MiB)")
        assert status == 1, output[-2000:]
        lines = output.splitlines()
        # The text over the limit is refused with its row named; the one
        # that just fits is kept, as the database shows.
        assert (f"Pominięto duzy:{too_long}: tekst ma ponad {MAX_TEXT} bajtów, a SMS ma najwyżej "
                f"{MAX_TEXT}") in lines, output[-2000:]
        summary = lines[-1]
        assert summary.endswith(", pominięte: 1"), summary
        imported = int(summary.split(",")[0].removeprefix("Wiadomości: "))
        with contextlib.closing(sqlite3.connect(f"file:{db}?mode=ro", uri=True)) as connection:
            stored = connection.execute("SELECT count(*), max(length(CAST(text AS BLOB))) "
                                        "FROM sms_messages").fetchone()
        # The text that just fits was stored from the small source; here it
        # is one known before.
        assert stored == (imported, MAX_TEXT)
        assert imported > 60_000
        assert f"duzy:{longest}" in output
        # Generous, and still far below the 64 MiB the source has. A
        # sanitized build keeps freed blocks in quarantine and shadow memory
        # beside them, so its peak says nothing of the program's.
        if not is_sanitized_build():
            assert peak < baseline + 24 * 1024, (peak, baseline)
