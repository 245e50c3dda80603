"""A whole stage on one machine. Contestants run the real zglos, built for
the test server's address, against a running zglos-serwer serve over
loopback TLS: some answer "t", some only send the SMS text, one reports
after the deadline, one never. The SMS texts the contestants' programs
printed reach the report number as gammu-smsd inbox files and as a
phone's CSV export; import-sms takes them in, and verify gives every
handed-in file its verdict, in the table and in the CSV."""

import csv
import datetime
import hashlib
import io
import pathlib
import re
import time
import zoneinfo

import pytest

from https_servers import CertificateAuthority
from serve_helpers import (ServeProcess, build_client_for, needs_mount_namespace,
                           spawn_contestant)
from serwer_cli import cell_value, inbox_file_name, run_serwer, write_inbox_file
from zglos_run import CONTEST_QUESTION, SEND_QUESTION, leave_at_final_pause

HOST = "zgloszenia.test"
ZONE = zoneinfo.ZoneInfo("Europe/Warsaw")
SMS_LINE = re.compile(r"smsto:\+\d+:(zglaszam [0-9a-f]+ plik ([0-9a-f]{64}))\r\n")

pytestmark = needs_mount_namespace("the client's test host name and root")


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    """zglos built for https://HOST:PORT/api/v1/checksum; (binary, port)."""
    return build_client_for(HOST, tmp_path_factory.mktemp("client-build"))


class Stage:
    """The contestant's side: runs zglos in a namespace where HOST is this
    machine and the test CA the only root."""

    def __init__(self, binary, authority, hosts):
        self.binary = binary
        self.authority = authority
        self.hosts = hosts

    def report(self, solution, send):
        """Runs zglos on `solution`, answering the send question with "t" when
        `send`; gives the SMS text it printed and the server's answer."""
        child = spawn_contestant(self.binary, solution, self.authority, self.hosts,
                                 solution.parent)
        answer = None
        try:
            if child.expect_exact([CONTEST_QUESTION, SEND_QUESTION]) == 0:
                child.sendline("t")
                child.expect_exact(SEND_QUESTION)
            sms = SMS_LINE.search(child.before).group(1)
            child.sendline("t" if send else "n")
            if send:
                child.expect(r"OK! Odpowiedź serwera: (Przyjęto [^\r]*)\r\n")
                answer = child.match.group(1)
            leave_at_final_pause(child)
        finally:
            child.close(force=True)
        assert child.exitstatus == 0
        return sms, answer


def warsaw(moment):
    """A UTC datetime as Warsaw's clocks showed it, without the zone: what
    gammu-smsd on a Warsaw machine writes into its file names."""
    return moment.astimezone(ZONE).replace(tzinfo=None)


def test_whole_stage_gets_the_right_verdicts(client, tmp_path):
    binary, port = client
    authority = CertificateAuthority(tmp_path / "ca")
    certificate = authority.issue([HOST])
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 {HOST}\n" + pathlib.Path("/etc/hosts").read_text())
    stage = Stage(binary, authority, hosts)
    database = tmp_path / "zgloszenia.sqlite"
    inbox = tmp_path / "gammu-inbox"
    inbox.mkdir()
    handed_in = tmp_path / "rozwiazania"
    solutions = {
        "ala": b"int main() { return 0; } // Ala, wersja 2\n",
        "bartek": b"int main() { return 0; } // Bartek\n",
        "celina": b"int main() { return 0; } // Celina\n",
        "darek": b"int main() { return 0; } // Darek\n",
        "ewa": b"int main() { return 0; } // Ewa\n",
    }
    paths = {}
    for name, content in solutions.items():
        (handed_in / name).mkdir(parents=True)
        paths[name] = handed_in / name / "zad1.cpp"
        paths[name].write_bytes(content)
    draft = tmp_path / "ala-brudnopis" / "zad1.cpp"
    draft.parent.mkdir()
    draft.write_bytes(b"int main() { return 1; } // Ala, wersja 1\n")
    phone_rows = []

    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--cert",
                       certificate.cert_path, "--key", certificate.key_path]) as server:
        # In time: Ala sends two versions over the Internet and hands in the
        # second; Bartek and Celina only text; Franek asks a question.
        stage.report(draft, send=True)
        _, answer = stage.report(paths["ala"], send=True)
        assert re.fullmatch(r"Przyjęto \S+ \S+ UTC, zgłoszenie nr 2", answer)
        bartek_sms, _ = stage.report(paths["bartek"], send=False)
        received = datetime.datetime.now(datetime.timezone.utc)
        write_inbox_file(inbox, inbox_file_name(warsaw(received), "+48600100202"),
                         bartek_sms.capitalize() + "\n\nPozdrawiam, Bartek")
        write_inbox_file(inbox, inbox_file_name(warsaw(received), "+48600100209", inbox_format="standard"),
                         "Czy termin jest do północy?", "standard")
        celina_sms, _ = stage.report(paths["celina"], send=False)
        phone_rows.append([datetime.datetime.now(ZONE).isoformat(timespec="seconds"), "+48600100203",
                           celina_sms.replace(" plik ", "  plik\n")])

        # The deadline: the next whole second. Darek reports after it, by both ways.
        deadline = int(time.time()) + 1
        while time.time() < deadline + 1:
            time.sleep(0.05)
        darek_sms, _ = stage.report(paths["darek"], send=True)
        late = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)
        write_inbox_file(inbox, inbox_file_name(warsaw(late), "+48600100204", inbox_format="detail"),
                         darek_sms, "detail")
        # export reads the database while the server has it open.
        during = run_serwer("export", "--db", database)
        assert during.returncode == 0, during.stderr
        assert [r["kanal"] for r in csv.DictReader(io.StringIO(during.stdout, newline=""))] == ["https"] * 3
        assert server.stop() == 0

    deadline_text = datetime.datetime.fromtimestamp(deadline, ZONE).isoformat()
    phone = tmp_path / "telefon.csv"
    with open(phone, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(["received_at", "sender", "text"])
        writer.writerows(phone_rows)

    imported = run_serwer("import-sms", "--db", database, "--gammu-inbox", inbox, "--zone", "Europe/Warsaw")
    assert imported.returncode == 0, imported.stdout + imported.stderr
    assert "Nie jest zgłoszeniem: " in imported.stdout and "„Czy termin jest do północy?”" in imported.stdout
    assert imported.stdout.splitlines()[-1] == ("Wiadomości: 3, nowe zgłoszenia: 2, wczytane już wcześniej: 0, "
                                                "niebędące zgłoszeniami: 1, pominięte: 0")
    imported = run_serwer("import-sms", "--db", database, "--csv", phone)
    assert imported.returncode == 0, imported.stdout + imported.stderr

    exported = run_serwer("export", "--db", database)
    assert exported.returncode == 0, exported.stderr
    reports = list(csv.DictReader(io.StringIO(exported.stdout, newline="")))
    # Inbox file names keep whole seconds, so an SMS may sort before an HTTPS
    # report of the same second: compare the reports, and their order by time.
    assert sorted((r["kanal"], cell_value(r["nadawca"]) or r["adres_klienta"]) for r in reports) == sorted([
        ("https", "127.0.0.1"), ("https", "127.0.0.1"), ("sms", "+48600100202"), ("sms", "+48600100203"),
        ("https", "127.0.0.1"), ("sms", "+48600100204")])
    assert [r["czas_utc"] for r in reports] == sorted(r["czas_utc"] for r in reports)

    expected = {
        "ala": ("w terminie", True, False),
        "bartek": ("w terminie", False, True),
        "celina": ("w terminie", False, True),
        "darek": ("po terminie", True, True),
        "ewa": ("brak zgłoszenia", False, False),
    }
    table = run_serwer("verify", "--db", database, "--deadline", deadline_text, handed_in)
    assert table.returncode == 1, table.stderr
    lines = table.stdout.splitlines()
    verdict_column = lines[2].index("WERDYKT")
    for name, (verdict, _, _) in expected.items():
        row = next(line for line in lines[3:8] if line.startswith(str(paths[name])))
        assert row[verdict_column:] == verdict, row
    # Ala's draft was reported in time but not handed in.
    draft_checksum = hashlib.sha256(draft.read_bytes()).hexdigest()
    assert f"Zgłoszenia w terminie bez pliku:\n  {draft_checksum}  " in table.stdout
    assert "HTTPS, zgłoszenie nr 1\n" in table.stdout
    assert lines[-1] == "Pliki: 5; w terminie: 3, po terminie: 1, brak zgłoszenia: 1, nieodczytane: 0"

    as_csv = run_serwer("verify", "--db", database, "--deadline", deadline_text, "--csv", handed_in)
    assert as_csv.returncode == 1
    records = list(csv.DictReader(io.StringIO(as_csv.stdout, newline="")))
    assert list(records[0]) == ["plik", "sha256", "https_czas", "https_numer", "sms_czas", "sms_nadawca", "werdykt"]
    senders = {"bartek": "+48600100202", "celina": "+48600100203", "darek": "+48600100204"}
    offset = datetime.datetime.fromtimestamp(deadline, ZONE).strftime("%z")
    offset = offset[:3] + ":" + offset[3:]
    for record in records:
        name = pathlib.Path(record["plik"]).parent.name
        verdict, by_https, by_sms = expected[name]
        assert record["werdykt"] == verdict, record
        assert bool(record["https_czas"]) == by_https and bool(record["https_numer"]) == by_https, record
        assert bool(record["sms_czas"]) == by_sms, record
        assert cell_value(record["sms_nadawca"]) == (senders[name] if by_sms else ""), record
        for column in ("https_czas", "sms_czas"):
            assert record[column] == "" or record[column].endswith(offset), record
    assert {pathlib.Path(r["plik"]).parent.name for r in records} == set(expected)
    assert f"Zgłoszenia w terminie bez pliku:\n  {draft_checksum}  " in as_csv.stderr
