"""The CSV that export, export --sms-messages and verify --csv write, opened
in a real LibreOffice Calc: no cell from outside (an SMS text or sender, a
file name) runs as a formula, senders stay text with their plus, and each
value reads back whole from the cell; texts are exported whole, also
past a NUL byte an older database may hold; and a terminal gets no stored
escape, while a file or a pipe gets the stored bytes."""

import contextlib
import csv
import hashlib
import io
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import xml.etree.ElementTree as ET

import pexpect
import pytest

from serve_helpers import serwer_binary
from serwer_cli import cell_value, new_database, run_serwer

DEADLINE = "2022-03-27T23:59:59+02:00"
SUM = hashlib.sha256(b"int main() {}\n").hexdigest()

# What anyone who knows the report number can put in a sender or a text.
HOSTILE = [
    "=HYPERLINK(\"http://example.org/x\",\"Kliknij\")",
    "=cmd|' /C calc'!A0",
    "@SUM(1+1)*cmd|' /C calc'!A0",
    "+1+1",
    "-1+1",
    "\t=1+1",
    "\r=1+1",
    "'=1+1",
]

NAMESPACES = {
    "office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
    "table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
    "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
}

LIBREOFFICE_TIMEOUT = 180


def name(prefix, local):
    return f"{{{NAMESPACES[prefix]}}}{local}"


@pytest.fixture(scope="module")
def libreoffice_profile():
    """A fresh LibreOffice user profile of its own, removed afterwards."""
    assert shutil.which("libreoffice"), "no libreoffice (Debian package libreoffice-calc-nogui)"
    folder = tempfile.mkdtemp(prefix="zglos-lo-profile-")
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def paragraph_text(paragraph):
    """The text of a <text:p>, with its spaces, tabs and line breaks."""
    parts = [paragraph.text or ""]
    for child in paragraph:
        if child.tag == name("text", "s"):
            parts.append(" " * int(child.get(name("text", "c"), "1")))
        elif child.tag == name("text", "tab"):
            parts.append("\t")
        elif child.tag == name("text", "line-break"):
            parts.append("\n")
        else:
            parts.append(paragraph_text(child))
        parts.append(child.tail or "")
    return "".join(parts)


def open_in_calc(csv_path, profile, out_dir):
    """The cells of the CSV file as LibreOffice Calc opens it: rows of
    (value type, formula or None, shown text)."""
    converted = subprocess.run(
        ["libreoffice", f"-env:UserInstallation=file://{profile}", "--headless",
         "--convert-to", "fods", "--outdir", str(out_dir), str(csv_path)],
        capture_output=True, text=True, timeout=LIBREOFFICE_TIMEOUT)
    fods = out_dir / (csv_path.stem + ".fods")
    assert converted.returncode == 0 and fods.exists(), converted.stdout + converted.stderr
    rows = []
    for row in ET.parse(fods).iter(name("table", "table-row")):
        cells = []
        for cell in row.findall("table:table-cell", NAMESPACES):
            repeat = int(cell.get(name("table", "number-columns-repeated"), "1"))
            shown = "\n".join(paragraph_text(p) for p in cell.findall("text:p", NAMESPACES))
            cells += [(cell.get(name("office", "value-type")), cell.get(name("table", "formula")),
                       shown)] * min(repeat, 50)
        rows.append(cells)
    return rows


def stage(tmp_path):
    """A database with hostile senders and texts after an ordinary report, and
    a handed-in file, in a folder whose name begins with "=", of the
    checksum they all reported."""
    db = new_database(tmp_path / "zgloszenia.sqlite")
    rows = [("2022-03-27T18:00:00Z", "+48600100200", f"zglaszam 6240fa80 plik {SUM}")]
    rows += [(f"2022-03-27T20:00:{i:02d}Z", sender, f"zglaszam 6240fa80 plik {SUM}")
             for i, sender in enumerate(HOSTILE)]
    rows += [(f"2022-03-27T19:00:{i:02d}Z", "+48600100201", text) for i, text in enumerate(HOSTILE)]
    phone = tmp_path / "telefon.csv"
    with open(phone, "w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows([("received_at", "sender", "text"), *rows])
    imported = run_serwer("import-sms", "--db", db, "--csv", phone)
    assert imported.returncode == 0, imported.stdout + imported.stderr
    folder = tmp_path / "rozwiazania" / HOSTILE[0][:12]
    folder.mkdir(parents=True)
    (folder / "a.cpp").write_bytes(b"int main() {}\n")
    return db, folder


def test_csv_opens_in_calc_with_no_cell_run_and_senders_as_text(tmp_path, libreoffice_profile,
                                                                   monkeypatch):
    db, folder = stage(tmp_path)
    # Run from the folder's parent, so that the path verify writes begins with "=".
    monkeypatch.chdir(folder.parent)
    commands = [
        # (name, arguments, the sender column, the values that must be there)
        ("export", ["export", "--db", db], "nadawca", set(HOSTILE)),
        ("sms_messages", ["export", "--db", db, "--sms-messages"], "nadawca", set(HOSTILE)),
        ("verify", ["verify", "--db", db, "--deadline", DEADLINE, "--csv", folder.name],
         "sms_nadawca", {f"{folder.name}/a.cpp"}),
    ]
    for label, args, sender_column, hostile in commands:
        result = run_serwer(*args)
        assert result.returncode == 0, result.stderr
        written = tmp_path / f"{label}.csv"
        written.write_bytes(result.stdout.encode("utf-8"))
        records = list(csv.DictReader(io.StringIO(result.stdout, newline="")))
        header = list(records[0])

        calc = open_in_calc(written, libreoffice_profile, tmp_path)
        assert [shown for _, _, shown in calc[0]][:len(header)] == header
        assert len(calc) >= len(records) + 1
        for record, cells in zip(records, calc[1:]):
            for column, (kind, formula, shown) in zip(header, cells):
                where = (label, column, record[column], kind, formula, shown)
                assert formula is None, where
                if cell_value(record[column]) in hostile or column == sender_column:
                    # Text, shown as written (a carriage return as a line
                    # break): with the quote that made it safe, whose
                    # removal gives the value back.
                    assert kind == "string" and shown == record[column].replace("\r", "\n"), where
        values = {cell_value(cell) for record in records for cell in record.values()}
        assert hostile <= values and "+48600100200" in values, (label, values)


def test_export_gives_texts_whole_past_a_nul_byte(tmp_path):
    db = new_database(tmp_path / "zgloszenia.sqlite")
    # Written as an older version could: a text with a NUL byte inside.
    with contextlib.closing(sqlite3.connect(db)) as connection, connection:
        connection.execute(
            "INSERT INTO sms_messages (sender, received_us, text, source, reading) "
            "VALUES ('+48600100200', 1, 'przed' || char(0) || 'po NUL', 'IN1.txt', 'not_report')")
    result = run_serwer("export", "--db", db, "--sms-messages")
    assert result.returncode == 0, result.stderr
    records = list(csv.DictReader(io.StringIO(result.stdout, newline="")))
    assert [r["tekst"] for r in records] == ["przed\0po NUL"]


def on_terminal(*args):
    """What zglos-serwer with `args` writes to a terminal (a real
    pseudo-terminal), decoded from UTF-8."""
    child = pexpect.spawn(str(serwer_binary()), [str(a) for a in args], env={**os.environ, "TZ": "UTC"},
                          timeout=60)
    try:
        child.expect(pexpect.EOF)
        written = child.before
        child.close()
        assert child.exitstatus == 0, written
        return written.decode("utf-8")
    finally:
        if child.isalive():
            child.terminate(force=True)


def test_a_terminal_gets_no_stored_escape_while_a_file_or_pipe_gets_the_bytes(tmp_path,
                                                                              monkeypatch):
    # Set the clipboard, retitle the window, clear the screen, turn the line around.
    clipboard, title, clear = "\x1b]52;c;aGFja2Vk\x07", "\x1b]0;zgloszenia\x07", "\x1b[2J"
    sender = f"+48600{title}100200\u202e\u200f"
    text = f"zglaszam 6240fa80 plik {SUM}{clipboard}{clear}"
    db = new_database(tmp_path / "zgloszenia.sqlite")
    phone = tmp_path / "telefon.csv"
    with open(phone, "w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows([("received_at", "sender", "text"),
                                 ("2022-03-27T18:00:00Z", sender, f"zglaszam 6240fa80 plik {SUM}"),
                                 ("2022-03-27T18:00:01Z", "+48600100201", text)])
    imported = run_serwer("import-sms", "--db", db, "--csv", phone)
    assert imported.returncode == 0, imported.stdout + imported.stderr
    folder = tmp_path / f"ala{clipboard}"
    folder.mkdir()
    (folder / "a.cpp").write_bytes(b"int main() {}\n")
    monkeypatch.chdir(tmp_path)

    R = "\ufffd"
    shown_sender = f"+48600{R}]0;zgloszenia{R}100200{R}{R}"
    for args, stored, shown in [
        (["export", "--db", db], [sender], [shown_sender]),
        (["export", "--db", db, "--sms-messages"], [sender, text],
         [shown_sender, f"zglaszam 6240fa80 plik {SUM}{R}]52;c;aGFja2Vk{R}{R}[2J"]),
        (["verify", "--db", db, "--deadline", DEADLINE, "--csv", folder.name],
         [sender, f"{folder.name}/a.cpp"], [shown_sender, f"ala{R}]52;c;aGFja2Vk{R}/a.cpp"]),
    ]:
        piped = run_serwer(*args)
        assert piped.returncode == 0, piped.stderr
        cells = {cell_value(c) for r in csv.reader(io.StringIO(piped.stdout, newline="")) for c in r}
        assert set(stored) <= cells, (args, cells)

        written = on_terminal(*args)
        assert not re.search("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e"
                             "\u2066-\u2069]", written), (args, written)
        for value in shown:
            assert value in written, (args, value, written)
