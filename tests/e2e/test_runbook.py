"""The organizers' runbook (doc/organizatorzy.md) and the phone's page
(doc/sms-z-telefonu.md) against a real zglos-serwer serve over real TLS: the
blocks of a stage that run on one machine, as the runbook writes them, with
its settings file made by its own block and set as an organizer sets it,
from the check on the day before through the checkpoint at a deadline a few
seconds ahead to the export, the audit and the verdicts; and the phone
page's signed call made with openssl and curl, a ping and the documented
SMS."""

import datetime
import hashlib
import os
import pathlib
import re
import subprocess
import time
import types

import pytest

from doc_blocks import block
from serve_helpers import SERVER_TIMEOUT, ServeProcess, exchange, free_port, post_request, report_body
from serwer_cli import run_serwer, serwer_binary

REPO = pathlib.Path(__file__).resolve().parents[2]
RUNBOOK = REPO / "doc" / "organizatorzy.md"
PHONE_PAGE = REPO / "doc" / "sms-z-telefonu.md"
ZONE = datetime.timezone(datetime.timedelta(hours=2))
SMS_KEY = "klucz-telefonu-0123456789abcdef"
SOLUTION = b"int main() { return 0; }\n"


def run_commands(commands, env, cwd, errexit=True):
    """The commands in bash; with `errexit`, stopped at the first that
    fails, else run on as a reader's shell runs them."""
    options = ["-euo", "pipefail"] if errexit else []
    return subprocess.run(["bash", *options, "-c", commands], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=120, check=False)


def set_settings(path, **values):
    """The settings file with `values` in place of the runbook's, as an
    organizer edits it."""
    text = path.read_text(encoding="utf-8")
    for name, value in values.items():
        text, count = re.subn(rf"^{name}=.*$", f"{name}={value}", text, flags=re.MULTILINE)
        assert count == 1, f"the runbook's settings have no single {name}="
    path.write_text(text, encoding="utf-8")


@pytest.fixture(scope="module")
def stage(tmp_path_factory, authority, certificate):
    """A stage run as the runbook sets it up: the settings file from its
    block, a receipt key, the phone's key, serve started with the unit's
    options and the settings' OPCJE, a report before a deadline 8 seconds
    ahead, and the runbook's check blocks run while it serves."""
    home = tmp_path_factory.mktemp("home")
    work = tmp_path_factory.mktemp("praca")
    env = {"HOME": str(home), "PATH": f"{serwer_binary().parent}:{os.environ['PATH']}",
           "LANG": "C.UTF-8", "TZ": "UTC", "CURL_CA_BUNDLE": str(authority.cert_path)}
    made = run_commands(block(RUNBOOK, "ustawienia"), env, work)
    assert made.returncode == 0, made.stderr
    settings = home / "zglos-etap" / "ustawienia"
    deadline = datetime.datetime.fromtimestamp(int(time.time()) + 8, ZONE).isoformat()
    port, status_port = free_port(), free_port()
    secrets = tmp_path_factory.mktemp("etc")
    database, receipt_key, sms_key = work / "zgloszenia.db", secrets / "potwierdzenia.key", \
        secrets / "sms-webhook-key"
    set_settings(settings, NAZWA="localhost", PORT=port, PORT_STATUSU=status_port, TERMIN=deadline,
                 BAZA=database, KLUCZ=receipt_key, KLUCZ_SMS=sms_key)
    assert run_serwer("keygen", "--receipt-key", receipt_key).returncode == 0
    sms_key.write_text(SMS_KEY + "\n", encoding="utf-8")
    sms_key.chmod(0o600)
    options = run_commands(f". {settings}; printf '%s\\n' $OPCJE", env, work).stdout.split()
    assert options[:2] == ["--status-listen", f"127.0.0.1:{status_port}"], options

    def run(name, errexit=True):
        return run_commands(block(RUNBOOK, name), env, work, errexit)

    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--cert",
                       certificate.cert_path, "--key", certificate.key_path, "--deadline", deadline,
                       "--receipt-key", receipt_key, *options]) as server:
        answer = exchange(port, post_request(report_body(hashlib.sha256(SOLUTION).hexdigest())),
                          authority.cert_path)
        assert answer.status == 200 and "po terminie" not in answer.body, answer.body
        checks = {name: run(name) for name in ("zdrowie", "ping")}
        server.wait_for_line("punkt kontrolny z terminu", timeout=SERVER_TIMEOUT + 15)
        after = {name: run(name) for name in ("klucz-etapu", "punkt-kontrolny", "eksport", "audyt")}
        assert server.stop() == 0
        journal = list(server.lines)
    return types.SimpleNamespace(home=home, work=work, env=env, run=run, checks=checks,
                                 after=after, journal=journal, port=port, sms_key=sms_key)


@pytest.mark.parametrize("name", ["zdrowie", "ping"])
def test_the_checks_during_the_stage_print_what_the_runbook_says(stage, name):
    result = stage.checks[name]
    assert result.returncode == 0, result.stderr
    assert result.stdout == block(RUNBOOK, f"{name}-wynik")


def test_after_the_deadline_the_checkpoint_export_and_audit_run_as_written(stage):
    key, checkpoint, export, audit = (stage.after[name] for name in
                                      ("klucz-etapu", "punkt-kontrolny", "eksport", "audyt"))
    for result in (key, checkpoint, export, audit):
        assert result.returncode == 0, result.stdout + result.stderr
    assert checkpoint.stdout.startswith(block(RUNBOOK, "punkt-kontrolny-wynik")), checkpoint.stdout
    published = stage.home / "zglos-etap" / "do-publikacji"
    assert (published / "punkt.txt").read_text(encoding="utf-8") == checkpoint.stdout
    # The runbook shows root's home.
    assert export.stdout == block(RUNBOOK, "eksport-wynik").replace("/root", str(stage.home))
    assert len((published / "lista.csv").read_text(encoding="ascii").splitlines()) == 2
    # Both audits agree with the checkpoint: the database's and the list's.
    assert audit.stdout.count("Zgadza się punkt kontrolny") == 2, audit.stdout


def test_verdicts_run_as_written_and_say_every_file_was_in_time(stage):
    folder = stage.work / "rozwiazania" / "jan"
    folder.mkdir(parents=True)
    (folder / "a.cpp").write_bytes(SOLUTION)
    result = stage.run("werdykty")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "w terminie" in result.stdout and "nie wszystko" not in result.stdout
    verdicts = (stage.work / "werdykty.csv").read_text(encoding="utf-8").splitlines()
    assert verdicts[0].endswith(",werdykt") and verdicts[1].endswith(",w terminie"), verdicts
    (folder / "b.cpp").write_bytes(b"never reported\n")
    late = stage.run("werdykty", errexit=False)
    assert late.stdout.rstrip().endswith("nie wszystko zgłoszono w terminie"), late.stdout


def phone_page_call(settings_lines, env, cwd, body_line=None):
    """The phone page's signed call with its first two lines, the ones an
    organizer sets, in place of the page's, and with `body_line` in place
    of its third (the body) when given, as the page says; the rest as
    written."""
    commands = block(PHONE_PAGE, "podpisane-wywolanie").split("\n")
    assert [line.split("=")[0] for line in commands[:3]] == ["klucz", "adres", "tresc"], commands
    body = [body_line] if body_line else commands[2:3]
    return run_commands("\n".join(settings_lines + body + commands[3:]), env, cwd)


def test_the_phone_pages_signed_call_is_taken_by_serve(tmp_path, authority, certificate):
    key = tmp_path / "sms-webhook-key"
    key.write_text(SMS_KEY + "\n", encoding="utf-8")
    key.chmod(0o600)
    database = tmp_path / "zgloszenia.db"
    port, status_port = free_port(), free_port()
    env = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "CURL_CA_BUNDLE": str(authority.cert_path)}
    (tmp_path / "zdarzenie.json").write_text(block(PHONE_PAGE, "zdarzenie"), encoding="utf-8")
    settings = [f"klucz={key}", f"adres=https://localhost:{port}"]
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--cert",
                       certificate.cert_path, "--key", certificate.key_path, "--sms-webhook-key",
                       key, "--status-listen", f"127.0.0.1:{status_port}"]) as server:
        ping = phone_page_call(settings, env, tmp_path)
        assert ping.stdout == "Zdarzenie pominięte: serwer zapisuje tylko sms:received\n", \
            ping.stdout + ping.stderr
        # The page's SMS, sent as the page says: it is stored as a report.
        sms = phone_page_call(settings, env, tmp_path, "tresc=$(cat zdarzenie.json)")
        assert sms.stdout == "Przyjęto zgłoszenie SMS nr 1\n", sms.stdout + sms.stderr
        # Signed with another key, the same call is refused.
        key.write_text("inny-klucz\n", encoding="utf-8")
        wrong = phone_page_call(settings, env, tmp_path)
        assert wrong.stdout.startswith("Odrzucono wywołanie webhooka SMS: zły podpis X-Signature"), \
            wrong.stdout
        assert server.stop() == 0
    exported = run_serwer("export", "--db", database)
    assert exported.stdout.splitlines()[1].split(",")[1:4] == [
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "2022-03-27T21:58:01.000000Z", "sms"], exported.stdout
