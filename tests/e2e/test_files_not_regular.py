"""Every zglos-serwer subcommand given a FIFO or a device where it wants a
file (the database of --db, or any file it reads) says so in Polish and
ends, without opening it for reading: a FIFO with no writer would keep it
waiting for ever, /dev/zero would never end. Each run is bounded in time."""

import os
import subprocess

import pytest

from serve_helpers import ServeProcess, free_port, serwer_binary
from serwer_cli import new_database, run_serwer

# Far more than a refusal takes; a subcommand stuck on a FIFO is killed then.
RUN_TIMEOUT = 30
KINDS = {"fifo": "potok (FIFO)", "device": "plik urządzenia"}


@pytest.fixture(scope="module")
def files(tmp_path_factory, certificate):
    """Good files for every option, so that only the one replaced is wrong."""
    folder = tmp_path_factory.mktemp("pliki")
    database = new_database(folder / "baza.sqlite")
    private = folder / "klucz-potwierdzen.pem"
    assert run_serwer("keygen", "--receipt-key", private).returncode == 0
    public = folder / "klucz.pem"
    public.write_text(run_serwer("public-key", "--receipt-key", private).stdout, encoding="ascii")
    chained = folder / "lancuch.sqlite"
    with ServeProcess(["--db", chained, "--listen", f"127.0.0.1:{free_port()}", "--http",
                       "--receipt-key", private]) as server:
        assert server.stop() == 0
    shown = run_serwer("checkpoint", "--db", chained, "--at", "2026-01-01T00:00:00Z",
                       "--receipt-key", private)
    assert shown.returncode == 0, shown.stderr
    checkpoint = folder / "punkt.txt"
    checkpoint.write_text(shown.stdout, encoding="utf-8")
    listed = folder / "lista.csv"
    listed.write_text(run_serwer("export", "--public", "--db", database).stdout,
                      encoding="utf-8")
    csv_file = folder / "sms.csv"
    csv_file.write_text("received_at,sender,text\n", encoding="utf-8")
    backup = folder / "sms.xml"
    backup.write_text("<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n"
                      "<smses count=\"0\"></smses>\n", encoding="utf-8")
    inbox = folder / "inbox"
    inbox.mkdir()
    webhook_key = folder / "klucz-webhooka"
    webhook_key.write_text("klucz\n", encoding="utf-8")
    webhook_key.chmod(0o600)
    answer = folder / "odpowiedz.txt"
    answer.write_text("Przyjęto\n", encoding="utf-8")
    solution = folder / "rozwiazanie.cpp"
    solution.write_text("int main() {}\n", encoding="utf-8")
    return {"db": database, "private": private, "public": public, "chained": chained,
            "checkpoint": checkpoint, "list": listed, "csv": csv_file, "backup": backup,
            "inbox": inbox, "webhook-key": webhook_key, "answer": answer, "solution": solution,
            "cert": certificate.cert_path, "key": certificate.key_path}


def serve(*extra):
    return ["serve", "--db", "{db}", "--listen", "127.0.0.1:{port}", "--cert", "{cert}", "--key",
            "{key}", *extra]


# (what, argv with the slot "{special}" where the FIFO or device goes, what
# the refusal says besides the kind of file)
CASES = [
    ("serve --db", ["serve", "--db", "{special}", "--listen", "127.0.0.1:{port}", "--http"],
     "nie można otworzyć bazy {special}: to "),
    ("serve --cert", ["serve", "--db", "{db}", "--listen", "127.0.0.1:{port}", "--cert",
                      "{special}", "--key", "{key}"], "{special}"),
    ("serve --key", ["serve", "--db", "{db}", "--listen", "127.0.0.1:{port}", "--cert", "{cert}",
                     "--key", "{special}"], "{special}"),
    ("serve --receipt-key", serve("--receipt-key", "{special}"), "{special}"),
    ("serve --sms-webhook-key", serve("--sms-webhook-key", "{special}"), "{special}"),
    ("export --db", ["export", "--db", "{special}"], "nie można otworzyć bazy {special}: to "),
    ("export --public --db", ["export", "--public", "--db", "{special}"],
     "nie można otworzyć bazy {special}: to "),
    ("import-sms --db", ["import-sms", "--db", "{special}", "--csv", "{csv}"],
     "nie można otworzyć bazy {special}: to "),
    ("import-sms --csv", ["import-sms", "--db", "{db}", "--csv", "{special}"],
     "nie można wczytać {special}: "),
    ("import-sms --android-backup", ["import-sms", "--db", "{db}", "--android-backup",
                                     "{special}"], "{special}"),
    ("import-sms --gammu-inbox", ["import-sms", "--db", "{db}", "--gammu-inbox", "{special}"],
     "nie można odczytać katalogu {special}: "),
    ("verify --db", ["verify", "--db", "{special}", "--deadline", "2026-01-01T00:00:00Z",
                     "{solution}"], "nie można otworzyć bazy {special}: to "),
    ("verify, a solution", ["verify", "--db", "{db}", "--deadline", "2026-01-01T00:00:00Z",
                            "{special}"], "{special}"),
    ("checkpoint --db", ["checkpoint", "--db", "{special}", "--at", "2026-01-01T00:00:00Z",
                         "--receipt-key", "{private}"], "nie można otworzyć bazy {special}: to "),
    ("checkpoint --receipt-key", ["checkpoint", "--db", "{db}", "--at", "2026-01-01T00:00:00Z",
                                  "--receipt-key", "{special}"], "{special}"),
    ("audit --db", ["audit", "--db", "{special}", "--public-key", "{public}"],
     "nie można otworzyć bazy {special}: to "),
    ("audit --public-key", ["audit", "--db", "{db}", "--public-key", "{special}"], "{special}"),
    ("audit --list", ["audit", "--list", "{special}", "--public-key", "{public}"], "{special}"),
    ("audit --checkpoint", ["audit", "--db", "{chained}", "--public-key", "{public}", "--checkpoint",
                            "{special}"], "{special}"),
    ("public-key --receipt-key", ["public-key", "--receipt-key", "{special}"], "{special}"),
    ("check-receipt --public-key", ["check-receipt", "--public-key", "{special}", "{answer}"],
     "{special}"),
    ("check-receipt, the answer", ["check-receipt", "--public-key", "{public}", "{special}"],
     "{special}"),
]


@pytest.fixture(params=sorted(KINDS))
def special(request, tmp_path):
    """A FIFO nobody writes to, or a device that never ends."""
    if request.param == "device":
        return "/dev/zero"
    fifo = tmp_path / "kolejka"
    os.mkfifo(fifo)
    return fifo


@pytest.mark.parametrize("what,argv,said", CASES, ids=[case[0] for case in CASES])
def test_a_fifo_or_a_device_is_refused_without_waiting(files, special, what, argv, said):
    slots = {name: str(path) for name, path in files.items()}
    slots.update(special=str(special), port=str(free_port()))
    args = [part.format(**slots) for part in argv]
    result = subprocess.run([str(serwer_binary()), *args], capture_output=True,
                            stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT, check=False)
    said = said.format(**slots)
    output = result.stdout.decode("utf-8") + result.stderr.decode("utf-8")
    assert result.returncode != 0, (what, output)
    assert said in output, (what, output)
    # A folder's path that is a file is no folder, whatever file it is.
    if "katalogu" not in said:
        assert KINDS["device" if str(special) == "/dev/zero" else "fifo"] in output, (what, output)
    # Nothing of SQLite's is made beside the special file.
    if str(special) != "/dev/zero":
        assert sorted(os.listdir(special.parent)) == ["kolejka"]
