"""import-sms against inbox folders that the real gammu-smsd wrote, in each
InboxFormat: Debian's daemon runs with Gammu's dummy phone, whose received
messages are files in Gammu's SMS backup format, and its inbox is imported."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

from serwer_cli import new_database, run_serwer
from test_sms_import import SUM_A, SUM_B, exported

GAMMU_SMSD = shutil.which("gammu-smsd")
INBOX_WAIT_SECONDS = 30


# Received messages as the phone holds them: (sender, time sent, text,
# concatenation header or None). The long one is a two-part UCS-2 message
# whose first part the phone filled (67 characters); its parts carry times
# a second apart. Two more come from one sender in the same second.
LONG_TEXT = f"zglaszam 6240fa83 plik {SUM_A} Pozdrowienia, Michał"
PHONE_MESSAGES = [
    ("+48600100200", "20220327T215958", f"Zglaszam 6240fa80 plik {SUM_A}", None),
    ("+48600100201", "20220327T215959", "Kiedy będą wyniki? 😀", None),
    ("+48600100202", "20220327T220000", LONG_TEXT[:67], "050003A70201"),
    ("+48600100202", "20220327T220001", LONG_TEXT[67:], "050003A70202"),
    ("+48600100203", "20220327T220002", f"zglaszam 6240fa81 plik {SUM_B}", None),
    ("+48600100203", "20220327T220002", f"zglaszam 6240fa82 plik {SUM_A}", None),
]


def write_phone(folder, phone_messages):
    """Gammu's dummy phone in `folder`: each received, unread message a file
    in the SMS backup format under sms/1 (the inbox)."""
    messages = folder / "sms" / "1"
    messages.mkdir(parents=True)
    for location, (sender, sent, text, udh) in enumerate(phone_messages, start=1):
        lines = ["[SMSBackup000]", "State = UnRead", "Folder = 1", f'Number = "{sender}"', f"Sent = {sent}",
                 "Coding = Unicode_No_Compression", f"Text00 = {text.encode('utf-16-be').hex().upper()}"]
        if udh:
            lines.append(f"UDH = {udh}")
        (messages / str(location)).write_text("\n".join(lines) + "\n", encoding="ascii")
    return messages


def run_daemon_until_inbox(tmp_path, inbox_format, phone_messages=PHONE_MESSAGES):
    """Runs gammu-smsd on the dummy phone holding `phone_messages` until it
    has taken every message off the phone and into its inbox (bounded),
    stops it, and gives the inbox folder."""
    assert GAMMU_SMSD, "gammu-smsd is missing: scripts/install-deps.sh test installs it"
    phone = tmp_path / "phone"
    messages = write_phone(phone, phone_messages)
    spool = {name: tmp_path / name for name in ("inbox", "outbox", "sent", "error")}
    for folder in spool.values():
        folder.mkdir()
    config = tmp_path / "smsdrc"
    config.write_text(
        "[gammu]\nmodel = dummy\nconnection = none\n"
        f"port = {phone}/\n"
        "[smsd]\nservice = files\n"
        f"inboxpath = {spool['inbox']}/\noutboxpath = {spool['outbox']}/\n"
        f"sentsmspath = {spool['sent']}/\nerrorsmspath = {spool['error']}/\n"
        f"inboxformat = {inbox_format}\n"
        "checksecurity = 0\ncheckbattery = 0\nchecksignal = 0\ncheckNetwork = 0\nstatusfrequency = 0\n"
        f"logfile = {tmp_path / 'smsd.log'}\n")
    env = {**os.environ, "TZ": "UTC", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
    daemon = subprocess.Popen([GAMMU_SMSD, "--config", str(config)], env=env, start_new_session=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + INBOX_WAIT_SECONDS
        # The daemon deletes each message from the phone once its file is written.
        while any(messages.iterdir()) and time.monotonic() < deadline and daemon.poll() is None:
            time.sleep(0.1)
        assert not any(messages.iterdir()), (tmp_path / "smsd.log").read_text(errors="replace")
    finally:
        if daemon.poll() is None:
            os.killpg(daemon.pid, signal.SIGTERM)
            try:
                daemon.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(daemon.pid, signal.SIGKILL)
                daemon.wait()
                remove_shared_memory_of(daemon.pid)
    return spool["inbox"]


def remove_shared_memory_of(pid):
    """Removes the System V shared memory a killed daemon created (it does
    so itself when it stops on SIGTERM)."""
    listing = subprocess.run(["ipcs", "-m", "-p"], capture_output=True, text=True, check=False).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[0].isdigit() and fields[2] == str(pid):
            subprocess.run(["ipcrm", "-m", fields[0]], check=False)


@pytest.mark.parametrize("inbox_format", ["unicode", "standard", "detail"])
def test_inbox_the_daemon_wrote_is_imported_in_every_format(tmp_path, inbox_format):
    inbox = run_daemon_until_inbox(tmp_path, inbox_format)
    names = sorted(path.name for path in inbox.iterdir())
    # The daemon's own naming: the second part keeps the serial and has its
    # own time; the second message of a second gets the next serial. The
    # detail format keeps all parts in one .txt file.
    expected = {"IN20220327_215958_00_+48600100200_00.txt", "IN20220327_215959_00_+48600100201_00.txt",
                "IN20220327_220000_00_+48600100202_00.txt", "IN20220327_220002_00_+48600100203_00.txt",
                "IN20220327_220002_01_+48600100203_00.txt"}
    if inbox_format != "detail":
        expected.add("IN20220327_220001_00_+48600100202_01.txt")
    assert set(names) == expected

    db = new_database(tmp_path / "reports.sqlite")
    result = run_serwer("import-sms", "--db", db, "--gammu-inbox", inbox, "--zone", "UTC")
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == ("Wiadomości: 5, nowe zgłoszenia: 4, wczytane już wcześniej: 0, "
                         "niebędące zgłoszeniami: 1, pominięte: 0")
    assert ("Nie jest zgłoszeniem: IN20220327_215959_00_+48600100201_00.txt, +48600100201, "
            "2022-03-27T21:59:59+00:00: „Kiedy będą wyniki? 😀”") in lines
    reports = exported(db)
    assert [(r["sha256"], r["czas_utc"], r["nadawca"], r["czas_w_sms"]) for r in reports] == [
        (SUM_A, "2022-03-27T21:59:58.000000Z", "+48600100200", "2022-03-28T00:00:00+00:00"),
        (SUM_A, "2022-03-27T22:00:00.000000Z", "+48600100202", "2022-03-28T00:00:03+00:00"),
        (SUM_B, "2022-03-27T22:00:02.000000Z", "+48600100203", "2022-03-28T00:00:01+00:00"),
        (SUM_A, "2022-03-27T22:00:02.000000Z", "+48600100203", "2022-03-28T00:00:02+00:00"),
    ]
    texts = {m["nadawca"]: m["tekst"] for m in exported(db, "--sms-messages")}
    assert texts["+48600100202"] == LONG_TEXT


@pytest.mark.parametrize("inbox_format", ["unicode", "standard", "detail"])
def test_a_final_line_feed_the_daemon_keeps_makes_no_second_report(tmp_path, inbox_format):
    # The daemon writes a line feed typed after the report into its file;
    # the same message read elsewhere without it (here a phone's CSV) is the
    # report stored already, and the text is kept without it.
    report = f"zglaszam 6240fa80 plik {SUM_A}"
    inbox = run_daemon_until_inbox(tmp_path, inbox_format,
                                   [("+48600100200", "20220327T215958", report + "\n", None)])
    written = b"".join(path.read_bytes() for path in inbox.iterdir())
    if inbox_format == "detail":
        # Hex UTF-16 in Text00, Text01 ... lines of 200 digits.
        written = "".join(re.findall(r"^Text\d\d = ([0-9A-F]*)\r?$", written.decode("ascii"),
                                     re.MULTILINE))
        assert bytes.fromhex(written).decode("utf-16-be") == report + "\n"
    else:
        # "unicode" is UTF-16 after a byte order mark.
        expected = {"unicode": ("\ufeff" + report + "\n").encode("utf-16-be"),
                    "standard": (report + "\n").encode()}
        assert written == expected[inbox_format], written
    db = new_database(tmp_path / "reports.sqlite")
    first = run_serwer("import-sms", "--db", db, "--gammu-inbox", inbox, "--zone", "UTC")
    assert first.returncode == 0, first.stdout + first.stderr
    phone_csv = tmp_path / "telefon.csv"
    phone_csv.write_text(f"received_at,sender,text\n2022-03-27T21:59:58Z,+48600100200,{report}\n",
                         encoding="utf-8")
    second = run_serwer("import-sms", "--db", db, "--csv", phone_csv)
    assert second.returncode == 0, second.stdout + second.stderr
    assert second.stdout.splitlines()[-1] == ("Wiadomości: 1, nowe zgłoszenia: 0, wczytane już "
                                              "wcześniej: 1, niebędące zgłoszeniami: 0, pominięte: 0")
    assert [m["tekst"] for m in exported(db, "--sms-messages")] == [report]
