"""verify end to end: contestants' folders against a real reports database
holding HTTPS and SMS reports; the table, the CSV, the lists after them
and the exit status."""

import csv
import hashlib
import io
import os
import sqlite3

import pexpect
import pytest

from serve_helpers import serwer_binary
from serwer_cli import SUBCOMMAND_TIMEOUT, cell_value, new_database, run_serwer

DEADLINE = "2022-03-27T23:59:59+02:00"
DEADLINE_US = 1648418399 * 1_000_000  # 21:59:59 UTC


def sha(data):
    return hashlib.sha256(data).hexdigest()


def seed(tmp_path, https, sms):
    """A reports database: `https` as (checksum, received µs) stored the way
    the server stores them, `sms` imported by import-sms from a phone CSV
    of (checksum, received ISO time, sender)."""
    db = new_database(tmp_path / "reports.sqlite")
    phone = tmp_path / "telefon.csv"
    rows = ["received_at,sender,text"] + [f"{when},{sender},zglaszam 6240fa80 plik {checksum}"
                                          for checksum, when, sender in sms]
    phone.write_text("\n".join(rows) + "\n")
    result = run_serwer("import-sms", "--db", db, "--csv", phone)
    assert result.returncode == 0, result.stdout + result.stderr
    with sqlite3.connect(db) as connection:
        connection.executemany(
            "INSERT INTO reports (sha256, received_us, client_address, channel) VALUES (?, ?, '192.0.2.9', 'https')",
            https)
    connection.close()
    return db


def contestants(tmp_path):
    files = {
        "ala/zad1.cpp": b"int main() { return 1; }\n",
        "bartek/zad1.cpp": b"int main() { return 2; }\n",
        "celina/zad1.cpp": b"int main() { return 3; }\n",
        "darek/zad1.cpp": b"int main() { return 4; }\n",
        "ewa/kopia.cpp": b"int main() { return 1; }\n",
        "filip/duzy.txt": b"x" * 250_000,
    }
    root = tmp_path / "rozwiazania"
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    os.symlink(root / "nie-ma.cpp", root / "darek" / "zerwany.cpp")
    return root, {name: sha(data) for name, data in files.items()}


def test_verdicts_in_the_table_and_in_csv(tmp_path):
    root, sums = contestants(tmp_path)
    orphan, late_orphan = sha(b"not handed in"), sha(b"not handed in, late")
    db = seed(
        tmp_path,
        https=[
            (sums["ala/zad1.cpp"], DEADLINE_US),                     # at the deadline's second
            (sums["bartek/zad1.cpp"], DEADLINE_US + 1_000_000),      # late by HTTPS ...
            (sums["celina/zad1.cpp"], DEADLINE_US + 1_000_000),      # one second late
            (sums["filip/duzy.txt"], DEADLINE_US - 60_000_000),
            (late_orphan, DEADLINE_US + 5_000_000),
        ],
        sms=[
            (sums["bartek/zad1.cpp"], "2022-03-27T21:59:58Z", "+48600100201"),  # ... but by SMS in time
            (sums["celina/zad1.cpp"], "2022-03-28T00:00:05+02:00", "+48600100202"),
            (orphan, "2022-03-27T20:00:00Z", "+48600100209"),
        ])

    table = run_serwer("verify", "--db", db, "--deadline", DEADLINE, root)
    assert table.returncode == 1, table.stderr
    lines = table.stdout.splitlines()
    assert lines[0] == "Termin: 2022-03-27T23:59:59+02:00; czasy w strefie terminu (UTC+02:00)"
    header = lines[2]
    assert header.split() == ["PLIK", "SHA-256", "HTTPS", "NR", "SMS", "NADAWCA", "WERDYKT"]
    rows = lines[3:9]
    # Aligned: every row's verdict starts under the header's.
    verdict_column = header.index("WERDYKT")
    verdicts = {row.split()[0][len(str(root)) + 1:]: row[verdict_column:] for row in rows}
    assert verdicts == {
        "ala/zad1.cpp": "w terminie",
        "bartek/zad1.cpp": "w terminie",
        "celina/zad1.cpp": "po terminie",
        "darek/zad1.cpp": "brak zgłoszenia",
        "ewa/kopia.cpp": "w terminie",
        "filip/duzy.txt": "w terminie",
    }
    bartek = next(row for row in rows if "bartek" in row)
    # SMS reports were stored first (numbers 1-3), then the HTTPS ones (4-8).
    assert bartek.split()[2:8] == ["2022-03-28", "00:00:00", "5", "2022-03-27", "23:59:58", "+48600100201"]
    text = table.stdout
    assert f"Pliki o identycznej treści:\n  {sums['ala/zad1.cpp']}:\n    {root}/ala/zad1.cpp\n    {root}/ewa/kopia.cpp\n" in text
    assert f"Zgłoszenia w terminie bez pliku:\n  {orphan}  2022-03-27 22:00:00  SMS od +48600100209\n" in text
    assert late_orphan not in text
    assert f"Pliki większe niż 200000 bajtów (zglos by ich nie przyjął):\n  {root}/filip/duzy.txt (250000 bajtów)\n" in text
    assert f"Pliki, których nie dało się odczytać:\n  {root}/darek/zerwany.cpp: nie ma takiego pliku ani katalogu\n" in text
    assert lines[-1] == "Pliki: 7; w terminie: 4, po terminie: 1, brak zgłoszenia: 1, nieodczytane: 1"

    as_csv = run_serwer("verify", "--db", db, "--deadline", DEADLINE, "--csv", root)
    assert as_csv.returncode == 1
    assert as_csv.stdout.startswith("plik,sha256,https_czas,https_numer,sms_czas,sms_nadawca,werdykt\r\n")
    records = list(csv.reader(io.StringIO(as_csv.stdout, newline="")))
    by_file = {r[0][len(str(root)) + 1:]: r[1:] for r in records[1:]}
    # Senders keep a single quote before their plus, so that a spreadsheet keeps them text.
    assert by_file == {
        "ala/zad1.cpp": [sums["ala/zad1.cpp"], "2022-03-27T23:59:59+02:00", "4", "", "", "w terminie"],
        "bartek/zad1.cpp": [sums["bartek/zad1.cpp"], "2022-03-28T00:00:00+02:00", "5",
                            "2022-03-27T23:59:58+02:00", "'+48600100201", "w terminie"],
        "celina/zad1.cpp": [sums["celina/zad1.cpp"], "2022-03-28T00:00:00+02:00", "6",
                            "2022-03-28T00:00:05+02:00", "'+48600100202", "po terminie"],
        "darek/zad1.cpp": [sums["darek/zad1.cpp"], "", "", "", "", "brak zgłoszenia"],
        "ewa/kopia.cpp": [sums["ewa/kopia.cpp"], "2022-03-27T23:59:59+02:00", "4", "", "", "w terminie"],
        "filip/duzy.txt": [sums["filip/duzy.txt"], "2022-03-27T23:58:59+02:00", "7", "", "", "w terminie"],
    }
    # The lists go to standard error, so that the CSV stays one table.
    assert "Zgłoszenia w terminie bez pliku:" in as_csv.stderr
    assert "zerwany.cpp: nie ma takiego pliku ani katalogu" in as_csv.stderr


def test_exit_status_tells_whether_every_file_was_on_time(tmp_path):
    root, sums = contestants(tmp_path)
    db = seed(tmp_path, https=[(sums["ala/zad1.cpp"], DEADLINE_US)],
              sms=[(sums["bartek/zad1.cpp"], "2022-03-28T00:00:00+02:00", "+48600100201")])
    ala, bartek = root / "ala", root / "bartek"
    assert run_serwer("verify", "--db", db, "--deadline", DEADLINE, ala).returncode == 0
    # The same deadline written in another zone; times are shown in it.
    other = run_serwer("verify", "--db", db, "--deadline", "2022-03-27T17:59:59-04:00", "--csv", ala)
    assert other.returncode == 0
    assert "2022-03-27T17:59:59-04:00" in other.stdout
    # One second earlier, the same report is late.
    assert run_serwer("verify", "--db", db, "--deadline", "2022-03-27T23:59:58+02:00", ala).returncode == 1
    late = run_serwer("verify", "--db", db, "--deadline", DEADLINE, "--csv", ala, bartek)
    assert late.returncode == 1
    assert late.stdout.rstrip("\r\n").endswith("\"'+48600100201\",po terminie")
    empty = tmp_path / "pusty"
    empty.mkdir()
    nothing = run_serwer("verify", "--db", db, "--deadline", DEADLINE, empty)
    assert nothing.returncode == 1
    assert "Nie znaleziono żadnego pliku." in nothing.stdout


def test_usage_errors(tmp_path):
    db = tmp_path / "reports.sqlite"
    cases = [
        (["verify", "--db", db, tmp_path], "zglos-serwer: brak opcji --deadline"),
        (["verify", "--db", db, "--deadline", "2022-03-27 23:59:59", tmp_path],
         "zglos-serwer: termin „2022-03-27 23:59:59” nie jest czasem ISO 8601 z przesunięciem, "
         "np. 2022-03-27T23:59:59+02:00"),
        (["verify", "--db", db, "--deadline", DEADLINE],
         "zglos-serwer: nie podano plików ani katalogów z rozwiązaniami"),
        (["verify", "--db", db, "--deadline", DEADLINE, "--tabela", tmp_path],
         "zglos-serwer: nieznana opcja: --tabela"),
    ]
    for args, first_line in cases:
        result = run_serwer(*args)
        assert result.returncode == 2, args
        assert result.stderr.splitlines()[0] == first_line
    missing = run_serwer("verify", "--db", db, "--deadline", DEADLINE, tmp_path)
    assert missing.returncode == 1
    assert missing.stderr == (f"zglos-serwer: nie można otworzyć bazy {db}: plik nie istnieje "
                              "(nową bazę zakłada tylko zglos-serwer serve)\n")
    shown = run_serwer("verify", "--help")
    assert shown.returncode == 0 and shown.stdout.startswith("Użycie: zglos-serwer verify")


def verify_on_a_terminal(db, root, columns):
    """verify's standard output as a terminal `columns` wide shows it, with
    the terminal's CR LF turned back to LF."""
    child = pexpect.spawn(str(serwer_binary()), ["verify", "--db", str(db), "--deadline", DEADLINE, str(root)],
                          env={**os.environ, "TZ": "UTC"}, dimensions=(50, columns),
                          timeout=SUBCOMMAND_TIMEOUT)
    try:
        shown = child.read().decode("utf-8")
    finally:
        child.close(force=True)
    return shown.replace("\r\n", "\n")


@pytest.mark.parametrize("columns, layout", [
    pytest.param(400, "whole", id="wide: the whole table"),
    pytest.param(130, "cut", id="checksums and paths cut"),
    pytest.param(80, "lines", id="80 columns: lines of its own for each file"),
])
def test_table_fits_the_terminal(tmp_path, columns, layout):
    # A long folder, so that the paths need cutting.
    root, sums = contestants(tmp_path / ("folder-with-a-long-name-" * 2))
    db = seed(tmp_path, https=[(sums["ala/zad1.cpp"], DEADLINE_US)],
              sms=[(sums["bartek/zad1.cpp"], "2022-03-27T21:59:58Z", "+48600100201")])

    shown = verify_on_a_terminal(db, root, columns)
    table = shown.split("\n\n")[1].splitlines()  # between the deadline line and the lists
    assert max(len(line) for line in table) <= columns, table
    ala, bartek = sums["ala/zad1.cpp"], sums["bartek/zad1.cpp"]
    if layout == "whole":
        assert any(line.startswith(f"{root}/ala/zad1.cpp") and ala in line for line in table), table
    elif layout == "cut":
        row = next(line for line in table if "/ala/zad1.cpp" in line)
        assert row.startswith("…") and f"{ala[:12]}…" in row and ala not in row
        assert row.endswith("w terminie")
    else:
        at = next(number for number, line in enumerate(table) if line.endswith("bartek/zad1.cpp: w terminie"))
        assert table[at + 1 : at + 3] == [
            f"  {bartek[:12]}…  HTTPS: -",
            "  SMS: 2022-03-27 23:59:58 od +48600100201",
        ]
    # Every file is there, told by its path's end.
    for name in ("ala/zad1.cpp", "bartek/zad1.cpp", "celina/zad1.cpp", "darek/zad1.cpp", "ewa/kopia.cpp"):
        assert any(name in line for line in table), name
