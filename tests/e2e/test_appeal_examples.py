"""The worked examples of doc/odwolanie.md, run as a jury would run them:
a stage served by the real serve with the receipt key and a deadline a few
seconds ahead (three reports in time, one late), an SMS imported after it,
the list exported and the checkpoint signed at the deadline; each example's
commands run as the page writes them, each printing the lines the page
says it prints."""

import csv
import datetime
import io
import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

from serve_helpers import (SERVER_TIMEOUT, ServeProcess, exchange, free_port, post_request,
                           report_body, serwer_binary)
from serwer_cli import run_serwer
from test_receipt_chain import stage_key, sums  # noqa: F401 (a fixture)
from test_receipts import key_identifier, linked

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGE = REPO / "doc" / "odwolanie.md"
ZONE = datetime.timezone(datetime.timedelta(hours=2))
IN_TIME = 3


def examples():
    """(title, commands, lines printed) of each example on the page."""
    found = re.findall(r"^### (.+?)\n.*?```sh\n(.*?)```\s*```text\n(.*?)```", PAGE.read_text(
        encoding="utf-8"), re.S | re.M)
    return [(title, commands, [line for line in said.split("\n") if line])
            for title, commands, said in found]


def list_without(listing, number, identifier):
    """The list with report `number` dropped and the links made again."""
    rows = [(int(r[0]), r[1], r[2], r[3])
            for r in list(csv.reader(io.StringIO(listing, newline="")))[1:]]
    entries = linked(identifier, [row for row in rows if row[0] != number])
    lines = ["numer,czas_utc,kanal,sha256,ogniwo"] + [",".join(map(str, e)) for e in entries]
    return "".join(line + "\r\n" for line in lines)


@pytest.fixture(scope="module")
def appeal(stage_key, tmp_path_factory):  # noqa: F811 (the fixture imported above)
    private, public = stage_key
    folder = tmp_path_factory.mktemp("odwolanie")
    database = folder / "zgloszenia.db"
    deadline = datetime.datetime.fromtimestamp(int(time.time()) + 4, ZONE)
    port = free_port()
    answers = {}
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http",
                       "--deadline", deadline.isoformat(), "--receipt-key", private]) as server:
        for n in range(1, IN_TIME + 1):
            answers[n] = exchange(port, post_request(report_body(sums(n)))).body
        server.wait_for_line("punkt kontrolny z terminu", timeout=SERVER_TIMEOUT + 10)
        answers[IN_TIME + 1] = exchange(port, post_request(report_body(sums(IN_TIME + 1)))).body
        assert server.stop() == 0
    shutil.copy(database.with_name(database.name + ".punkt-kontrolny.txt"), folder / "punkt.txt")
    received = (deadline - datetime.timedelta(minutes=1)).astimezone(datetime.timezone.utc)
    phone = folder / "telefon.csv"
    phone.write_text(f"received_at,sender,text\n{received:%Y-%m-%dT%H:%M:%SZ},+48600100200,"
                     f"zglaszam 1 plik {sums(9)}\n")
    assert run_serwer("import-sms", "--db", database, "--csv", phone).returncode == 0
    exported = run_serwer("export", "--public", "--db", database)
    assert exported.returncode == 0, exported.stderr
    (folder / "lista.csv").write_text(exported.stdout, encoding="ascii", newline="")
    (folder / "lista-bez-2.csv").write_text(list_without(exported.stdout, 2,
                                                         key_identifier(public)),
                                            encoding="ascii", newline="")
    shutil.copy(public, folder / "klucz.pem")
    shutil.copy(REPO / "doc" / "zglos-sprawdz.py", folder)
    for n, answer in answers.items():
        (folder / f"rozwiazanie-{n}.cpp").write_text(f"rozwiazanie {n}")
        (folder / f"odpowiedz-{n}.txt").write_text(
            f"rozwiazanie-{n}.cpp: {sums(n)}\nOK! Odpowiedź serwera: {answer}\n",
            encoding="utf-8")
    return folder


def test_the_pages_examples_are_found():
    # Without this a changed layout would leave nothing below to run.
    titles = [title for title, _, _ in examples()]
    assert len(titles) == 5 and len(set(titles)) == 5, titles


@pytest.mark.parametrize("example", examples(), ids=[title for title, _, _ in examples()])
def test_each_worked_example_prints_what_the_page_says(appeal, example):
    title, commands, said = example
    env = {**os.environ, "PATH": f"{serwer_binary().parent}:{os.environ['PATH']}", "TZ": "UTC"}
    result = subprocess.run(["sh", "-c", commands], cwd=appeal, env=env, capture_output=True,
                            text=True, timeout=120, check=False)
    printed = result.stdout.splitlines()
    for line in said:
        assert any(out.startswith(line) for out in printed), (title, line, result.stdout,
                                                              result.stderr)
