"""A large import-sms while serve takes reports on the same database: the
import commits in short transactions, so the server's reports never wait
out its busy timeout (a 503); they are stored between the import's
transactions."""

import concurrent.futures
import hashlib
import re
import subprocess
import threading

from serve_helpers import ServeProcess, exchange, free_port, post_request, report_body
from serwer_cli import SUBCOMMAND_TIMEOUT, new_database, serwer_binary

MESSAGES = 200_000
ACCEPTED = re.compile(r"Przyjęto \S+ \S+ UTC, zgłoszenie nr (\d+)")


def write_phone_export(path, count):
    with open(path, "w", encoding="utf-8") as f:
        f.write("received_at,sender,text\n")
        for i in range(count):
            checksum = hashlib.sha256(f"sms/{i}".encode()).hexdigest()
            f.write(f"2022-03-27T{i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}.{i % 1000:03d}Z,"
                    f"+48{600000000 + i},zglaszam 6240fa80 plik {checksum}\n")


def test_reports_are_answered_while_a_large_import_writes(tmp_path):
    database = new_database(tmp_path / "zgloszenia.sqlite")
    phone = tmp_path / "telefon.csv"
    write_phone_export(phone, MESSAGES)
    port = free_port()
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--http",
                       "--rate-limit", "0"]) as server:
        importing = subprocess.Popen([serwer_binary(), "import-sms", "--db", database, "--csv", phone],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        finished = threading.Event()
        answers = []

        def send_reports():
            # One report every 20 ms or so while the import runs; bounded in count.
            for index in range(20_000):
                if finished.wait(0.02):
                    return
                answers.append(exchange(port, post_request(report_body(f"{index:064x}"))))

        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            sender = pool.submit(send_reports)
            try:
                output, errors = importing.communicate(timeout=SUBCOMMAND_TIMEOUT * 3)
            finally:
                if importing.poll() is None:
                    importing.kill()
                    importing.wait()
                finished.set()
            sender.result(timeout=60)
        assert server.stop() == 0

    assert importing.returncode == 0, errors.decode()
    assert output.decode().splitlines()[-1] == (
        f"Wiadomości: {MESSAGES}, nowe zgłoszenia: {MESSAGES}, wczytane już wcześniej: 0, "
        "niebędące zgłoszeniami: 0, pominięte: 0")
    statuses = [answer.status for answer in answers]
    assert statuses and set(statuses) == {200}, [a for a in answers if a.status != 200][:3]
    # Some reports were stored in between the import's own, so the server
    # wrote while the import was writing, not only before or after it.
    numbers = [int(ACCEPTED.fullmatch(answer.body).group(1)) for answer in answers]
    sms_before = [number - 1 - k for k, number in enumerate(numbers)]
    assert any(0 < before < MESSAGES for before in sms_before), (len(sms_before), sms_before[-5:])
