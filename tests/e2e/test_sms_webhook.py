"""The phone's SMS webhook (POST /api/v1/sms) of a running zglos-serwer
serve over real TLS: events shaped as SMS Gateway for Android documents
them, signed with HMAC-SHA256 as the app signs them (the signer checked
against openssl), each stored as import-sms stores the same message; the
app's retries and a later import of the phone's backup store nothing twice;
every refusal stores nothing; the path has its own rate; /metrics counts the
calls by outcome and the status page, rendered by headless Chromium, shows
the SMS reports (counted, listed and charted) and the phone's last call; and a SIGKILL in the middle of
calls loses none that was answered 2xx."""

import collections
import concurrent.futures
import contextlib
import csv
import datetime
import hashlib
import hmac
import http.client
import json
import re
import signal
import sqlite3
import ssl
import subprocess
import threading
import time

import pytest

from serve_helpers import ServeProcess, exchange, free_port, post_request, report_body
from serwer_cli import new_database, run_serwer
from test_serve_status import page_with_figures_after, read_page

KEY = "klucz-webhooka-Żółw-42"
SUM_A = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
SUM_B = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
SUM_C = "cb8379ac2098aa165029e3938a51da0bcecfc008fd6795f401178647f96c5b34"
WEBHOOK = "/api/v1/sms"
METRIC_LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def signature(body, timestamp, key=KEY):
    """X-Signature as the app makes it: HMAC-SHA256 of the body followed by
    X-Timestamp, under the key's UTF-8 bytes, in lowercase hex."""
    return hmac.new(key.encode(), body + timestamp.encode(), hashlib.sha256).hexdigest()


def event(text, sender="+48600100200", received_at="2026-12-15T23:58:01.000+01:00",
          event_id="Ey6ECgOkVVFjz3CL48B8C", old_version=False, name="sms:received"):
    """A webhook body as the app's documentation shows it; an old version's
    has the sender in phoneNumber alone."""
    payload = {"messageId": "a6ac9f8f", "message": text, "receivedAt": received_at,
               "recipient": "+48600999000", "simNumber": 1}
    if old_version:
        payload.pop("recipient")
        payload["phoneNumber"] = sender
    else:
        payload["sender"] = sender
        payload["phoneNumber"] = sender
    return json.dumps({"deviceId": "ffffffffceb0b1db0000018e937c815b", "event": name,
                       "id": event_id, "payload": payload, "webhookId": "zglos"},
                      ensure_ascii=False).encode()


def webhook_request(body, timestamp=None, sign=True, key=KEY, headers=None):
    """A whole request as the app posts it, signed now unless told otherwise;
    `headers` in place of the signature's when given."""
    timestamp = str(int(time.time())) if timestamp is None else timestamp
    if headers is None:
        headers = [f"X-Timestamp: {timestamp}"]
        if sign:
            headers.append(f"X-Signature: {signature(body, timestamp, key)}")
    return post_request(body, content_type="application/json; charset=utf-8", path=WEBHOOK,
                        extra_headers=headers)


def key_file(directory, mode=0o600):
    path = directory / "sms-webhook-key"
    path.write_text(KEY + "\n", encoding="utf-8")
    path.chmod(mode)
    return path


def serve_args(database, port, certificate, key_path, *extra):
    return ["--db", database, "--listen", f"127.0.0.1:{port}", "--cert", certificate.cert_path,
            "--key", certificate.key_path, "--sms-webhook-key", key_path, *extra]


def rows(database, query):
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as db:
        return db.execute(query).fetchall()


MESSAGES_QUERY = ("SELECT sender, received_us, text, reading, stated_time FROM sms_messages "
                  "ORDER BY received_us")
REPORTS_QUERY = ("SELECT sha256, received_us, client_address, channel FROM reports "
                 "ORDER BY received_us")


def counts(database):
    return (rows(database, "SELECT count(*) FROM sms_messages")[0][0],
            rows(database, "SELECT count(*) FROM reports")[0][0])


def metrics(port):
    """{(name, ((label, value), ...)): value} of /metrics, checked by promtool."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    with contextlib.closing(connection):
        connection.request("GET", "/metrics")
        text = connection.getresponse().read().decode("utf-8")
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                             text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            match = METRIC_LINE.match(line)
            labels = tuple(sorted(LABEL.findall(match.group(2) or "")))
            samples[(match.group(1), labels)] = float(match.group(3))
    return samples


def webhook_calls(samples, outcome):
    return samples[("zglos_sms_webhook_calls_total", (("outcome", outcome),))]


# (what, text, sender, receivedAt, old version, answer)
DOCUMENTED = [
    ("a report", f"zglaszam 6240fa80 plik {SUM_A}", "+48600100200",
     "2026-12-15T23:58:01.000+01:00", False, "Przyjęto zgłoszenie SMS nr 1"),
    ("not a report", "Kiedy będą wyniki?", "+48600100201", "2026-12-15T22:00:00.000Z", False,
     "Zapisano wiadomość: Nie jest zgłoszeniem"),
    ("a multipart text, its parts joined",
     f"Zglaszam 6240fa81 plik {SUM_B} " + "Pozdrowienia z sali 12 od całej drużyny. " * 6,
     "+48600100202", "2026-12-15T23:59:30.250+01:00", False, "Przyjęto zgłoszenie SMS nr 2"),
    ("Polish letters", "Zażółć gęślą jaźń — ZGŁASZAM? Nie, pytam o salę.", "+48600100203",
     "2026-12-15T23:00:00.000+01:00", False, "Zapisano wiadomość: Nie jest zgłoszeniem"),
    ("an old version's payload", f"zglaszam 6240FA82  PLIK {SUM_C.upper()}", "+48600100204",
     "2026-12-16T00:00:00.000+01:00", True, "Przyjęto zgłoszenie SMS nr 3"),
]


def test_signer_matches_openssl():
    """The tests' signer is the app's HMAC, as openssl computes it."""
    body = event("zażółć")
    made = subprocess.run(["openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt",
                           f"key:{KEY}"], input=body + b"1765843200", capture_output=True,
                          timeout=60, check=True)
    assert made.stdout.decode().split("= ")[-1].strip() == signature(body, "1765843200")


def test_documented_events_are_stored_as_import_sms_stores_them(tmp_path, certificate,
                                                                  authority):
    database = tmp_path / "webhook.sqlite"
    port, status_port = free_port(), free_port()
    with ServeProcess(serve_args(database, port, certificate, key_file(tmp_path),
                                 "--status-listen", f"127.0.0.1:{status_port}")) as server:
        server.wait_for_line(f"przyjmuję SMS-y z telefonu na https://127.0.0.1:{port}{WEBHOOK}")
        for index, (what, text, sender, received_at, old, expected) in enumerate(DOCUMENTED):
            body = event(text, sender, received_at, f"E{index}", old)
            answer = exchange(port, webhook_request(body), authority.cert_path)
            assert (answer.status, answer.body) == (200, expected), what
        stored_at = time.time()
        # The app retries with the same event and a new timestamp: a second
        # later than the last one signed.
        while int(time.time()) <= int(stored_at):
            time.sleep(int(stored_at) + 1 - time.time())
        for index, (what, text, sender, received_at, old, _) in enumerate(DOCUMENTED):
            body = event(text, sender, received_at, f"E{index}", old)
            answer = exchange(port, webhook_request(body), authority.cert_path)
            assert (answer.status, answer.body) == (200, "Ta wiadomość jest już zapisana"), what
        server.wait_for_line("webhook SMS: zgłoszenie nr 3: " + SUM_C)

        # The status page, as headless Chromium renders it: the SMS reports
        # counted and listed with their senders masked, the phone's last call.
        page = read_page(page_with_figures_after(status_port, stored_at))
        assert page.by_id["sms"] == page.by_id["total"] == "3"
        assert [(row[0], row[3]) for row in page.rows] == [
            ("3", "SMS …204"), ("2", "SMS …202"), ("1", "SMS …200")]
        assert page.by_id["phone"].startswith("ostatnie wywołanie ")

        samples = metrics(status_port)
        assert webhook_calls(samples, "report") == 3
        assert webhook_calls(samples, "not_report") == 2
        assert webhook_calls(samples, "known") == 5
        assert webhook_calls(samples, "unauthorized") == 0
        assert samples[("zglos_sms_reports_imported_total", ())] == 3
        last_call = samples[("zglos_sms_webhook_last_call_timestamp_seconds", ())]
        assert abs(last_call - time.time()) < 60
        assert server.stop() == 0

    # The same messages from a CSV export, by import-sms, into a fresh database.
    exported = tmp_path / "telefon.csv"
    with open(exported, "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["received_at", "sender", "text"])
        for _, text, sender, received_at, _, _ in DOCUMENTED:
            writer.writerow([received_at, sender, text])
    imported = new_database(tmp_path / "import.sqlite")
    result = run_serwer("import-sms", "--db", imported, "--csv", exported)
    assert result.returncode == 0, result.stdout + result.stderr
    assert rows(database, MESSAGES_QUERY) == rows(imported, MESSAGES_QUERY)
    assert rows(database, REPORTS_QUERY) == rows(imported, REPORTS_QUERY)
    assert [source for (source,) in rows(database, "SELECT source FROM sms_messages ORDER BY id")
            ] == [f"webhook, zdarzenie E{index}" for index in range(len(DOCUMENTED))]

    # The phone's backup after the stage has each message a second after the
    # network's time: import-sms adds nothing twice.
    backup = tmp_path / "sms-kopia.xml"
    items = []
    for _, text, sender, received_at, _, _ in DOCUMENTED:
        when = datetime.datetime.fromisoformat(received_at.replace("Z", "+00:00"))
        millis = int(when.timestamp() * 1000) + 1000
        escaped = (text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;"))
        items.append(f'  <sms protocol="0" address="{sender}" date="{millis}" type="1" '
                     f'body="{escaped}" read="1" status="-1" locked="0" />')
    backup.write_text("<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n"
                      f'<smses count="{len(items)}">\n' + "\n".join(items) + "\n</smses>\n",
                      encoding="utf-8")
    before = rows(database, MESSAGES_QUERY)
    again = run_serwer("import-sms", "--db", database, "--android-backup", backup)
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout.splitlines()[-1] == (
        "Wiadomości: 5, nowe zgłoszenia: 0, wczytane już wcześniej: 5, "
        "niebędące zgłoszeniami: 2, pominięte: 0")
    assert rows(database, MESSAGES_QUERY) == before


def refusal_cases(stored_body, stored_timestamp):
    """(what, request, status, start of the answer)."""
    now = int(time.time())
    fine = event("Kiedy wyniki?", "+48600100299", event_id="R1")
    too_large = event("x" * (16 * 1024), "+48600100299", event_id="R2")
    bad_utf8 = event("zażółć", "+48600100299", event_id="R3").replace("ż".encode(), b"\xff", 1)
    as_number = event("x", "+48600100299", event_id="R4").replace(b'"message": "x"',
                                                                  b'"message": 48600')
    no_offset = event("Kiedy wyniki?", "+48600100299", "2026-12-15T23:58:01.000", "R5")
    old_signature = signature(stored_body, stored_timestamp)
    refused = "Odrzucono wywołanie webhooka SMS: "
    bad = "Błędne zdarzenie webhooka SMS: "
    return [
        ("a wrong signature", webhook_request(fine, key="inny klucz"), 401,
         refused + "zły podpis X-Signature"),
        ("no X-Signature", webhook_request(fine, sign=False), 401,
         refused + "brak nagłówka X-Signature"),
        ("no X-Timestamp", webhook_request(fine, headers=[
            f"X-Signature: {signature(fine, str(now))}"]), 401,
         refused + "brak nagłówka X-Timestamp"),
        ("a timestamp 6 minutes off", webhook_request(fine, timestamp=str(now - 360)), 401,
         refused + "X-Timestamp różni się od zegara serwera o 36"),
        ("a body signed without its timestamp", webhook_request(fine, headers=[
            f"X-Timestamp: {now}",
            f"X-Signature: {hmac.new(KEY.encode(), fine, hashlib.sha256).hexdigest()}"]), 401,
         refused + "zły podpis X-Signature"),
        ("a stored call replayed with a new timestamp and its old signature",
         webhook_request(stored_body, headers=[f"X-Timestamp: {now}",
                                               f"X-Signature: {old_signature}"]), 401,
         refused + "zły podpis X-Signature"),
        ("a body over the path's limit", webhook_request(too_large), 413,
         "Treść wywołania webhooka SMS jest za duża (najwięcej 16384 bajtów)"),
        ("malformed JSON", webhook_request(fine[:-1]), 400,
         bad + "treść urywa się przed końcem dokumentu JSON"),
        ("a JSON number where a string belongs", webhook_request(as_number), 400,
         bad + "pole payload.message jest liczbą, a powinno być napisem"),
        ("a text that is not UTF-8", webhook_request(bad_utf8), 400,
         bad + "treść nie jest tekstem UTF-8"),
        ("a receivedAt without an offset", webhook_request(no_offset), 400,
         bad + "czas payload.receivedAt „2026-12-15T23:58:01.000” nie jest czasem ISO 8601 "
         "z przesunięciem"),
    ]


def test_refused_calls_store_nothing_and_are_counted(tmp_path, certificate, authority):
    database = tmp_path / "webhook.sqlite"
    port, status_port = free_port(), free_port()
    with ServeProcess(serve_args(database, port, certificate, key_file(tmp_path),
                                 "--status-listen", f"127.0.0.1:{status_port}")) as server:
        # Received a moment ago, so that the status page's chart shows it.
        received = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=1)))
        stored_body = event(f"zglaszam 6240fa80 plik {SUM_A}",
                            received_at=received.isoformat(timespec="milliseconds"))
        stored_timestamp = str(int(time.time()) - 2)
        stored = exchange(port, webhook_request(stored_body, stored_timestamp),
                          authority.cert_path)
        assert stored.status == 200, stored.body
        stored_at = time.time()
        stored_counts = counts(database)
        assert stored_counts == (1, 1)

        # The journal tells why, in the answer's words.
        journal = {401: ("Odrzucono wywołanie webhooka SMS: ",
                         "webhook SMS: odrzucono wywołanie (401): "),
                   400: ("Błędne zdarzenie webhooka SMS: ",
                         "webhook SMS: błędne zdarzenie (400), nic nie zapisano: ")}
        for what, request, status, answer_start in refusal_cases(stored_body, stored_timestamp):
            answer = exchange(port, request, authority.cert_path)
            assert answer.status == status, (what, answer)
            assert answer.body.startswith(answer_start), (what, answer.body)
            assert counts(database) == stored_counts, what
            if status in journal:
                said, logged = journal[status]
                server.wait_for_line(logged + answer.body.removeprefix(said) + " (od 127.0.0.1)")

        # An event of another kind is taken, and stores nothing.
        ping = event("", name="system:ping", event_id="P1")
        answer = exchange(port, webhook_request(ping), authority.cert_path)
        assert (answer.status, answer.body) == (
            200, "Zdarzenie pominięte: serwer zapisuje tylko sms:received")
        assert counts(database) == stored_counts

        # The SMS report is its own series in the chart, in the minute it came.
        dom = page_with_figures_after(status_port, stored_at)
        assert read_page(dom).by_id["sms"] == "1"
        minute = received.astimezone(datetime.timezone.utc).strftime("%H:%M")
        assert re.search(rf'<rect class="sms" [^>]*><title>{minute}: SMS 1</title>', dom), dom

        samples = metrics(status_port)
        assert webhook_calls(samples, "report") == 1
        assert webhook_calls(samples, "unauthorized") == 6
        assert webhook_calls(samples, "too_large") == 1
        assert webhook_calls(samples, "bad_request") == 4
        assert webhook_calls(samples, "other_event") == 1
        assert webhook_calls(samples, "known") == 0
        assert server.stop() == 0


def test_the_path_is_off_without_the_key_and_the_key_must_be_the_services(
        tmp_path, certificate, authority):
    database = tmp_path / "webhook.sqlite"
    port = free_port()
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{port}", "--cert",
                       certificate.cert_path, "--key", certificate.key_path]) as server:
        answer = exchange(port, webhook_request(event("Kiedy wyniki?")), authority.cert_path)
        assert (answer.status, answer.body) == (404, "Nie ma takiej strony")
        assert server.stop() == 0
    assert counts(database) == (0, 0)

    exposed = key_file(tmp_path, mode=0o644)
    with ServeProcess(serve_args(database, free_port(), certificate, exposed),
                      wait_ready=False) as server:
        assert server.process.wait(timeout=20) == 1
        server.wait_for_line(f"plik klucza webhooka {exposed}: może go czytać albo zmieniać "
                             "każdy użytkownik tego komputera")


def test_the_path_has_its_own_rate_per_address(tmp_path, certificate, authority):
    database = tmp_path / "webhook.sqlite"
    port = free_port()
    with ServeProcess(serve_args(database, port, certificate, key_file(tmp_path))) as server:
        context = ssl.create_default_context(cafile=str(authority.cert_path))
        connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=20)
        statuses = []
        with contextlib.closing(connection):
            for index in range(700):  # a minute's allowance is 600
                body = event("", name="system:ping", event_id=f"P{index}")
                timestamp = str(int(time.time()))
                connection.request("POST", WEBHOOK, body, {
                    "Content-Type": "application/json", "X-Timestamp": timestamp,
                    "X-Signature": signature(body, timestamp)})
                response = connection.getresponse()
                response.read()
                statuses.append(response.status)
                if response.status != 200:
                    break
        assert statuses[-1] == 429
        assert len(statuses) > 600
        # The report path keeps its own allowance for the same address.
        report = exchange(port, post_request(report_body(SUM_B)), authority.cert_path)
        assert report.status == 200, report.body
        assert server.stop() == 0


def test_sigkill_during_webhook_calls_loses_no_answered_message(tmp_path, certificate,
                                                                authority):
    database = tmp_path / "webhook.sqlite"
    port = free_port()
    answered = []  # (sender, text) of every 2xx, as the phone saw it
    lock = threading.Lock()
    kill_after = 60
    enough = threading.Event()

    def phone(index):
        failures = 0
        for call in range(300):  # bounded; the kill ends it far sooner
            sender, text = f"+4860010{index:04d}", f"wiadomość {call} z telefonu {index}"
            body = event(text, sender, event_id=f"K{index}-{call}")
            try:
                answer = exchange(port, webhook_request(body), authority.cert_path)
            except OSError:
                failures += 1
                if failures > 3:
                    return
                continue
            if 200 <= answer.status < 300:
                with lock:
                    answered.append((sender, text))
                    if len(answered) >= kill_after:
                        enough.set()

    with ServeProcess(serve_args(database, port, certificate, key_file(tmp_path))) as server:
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            phones = [pool.submit(phone, i) for i in range(8)]
            assert enough.wait(timeout=120), f"only {len(answered)} calls answered"
            server.process.send_signal(signal.SIGKILL)  # calls still in flight
            assert server.process.wait(timeout=20) == -signal.SIGKILL
            for future in phones:
                future.result(timeout=120)

    stored = set(rows(database, "SELECT sender, text FROM sms_messages"))
    assert len(answered) >= kill_after
    assert [call for call in answered if call not in stored] == []


SUMMARY = re.compile(r"webhook SMS: od [-0-9: ]+ UTC odrzucono jeszcze (\d+) wywoła\w+ "
                     r"\((\d{3}): ([^)]*)\), z adresów: 127\.0\.0\.1 \((\d+)\)$")


def test_unsigned_floods_from_the_phones_address_never_hold_up_its_signed_calls(
        tmp_path, certificate, authority):
    database = tmp_path / "webhook.sqlite"
    port, status_port = free_port(), free_port()
    flood_size = 1000
    flooded = threading.Event()
    flood_statuses = []

    def https_connection():
        context = ssl.create_default_context(cafile=str(authority.cert_path))
        return http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=20)

    def flood():
        """Calls without a valid signature on one kept-alive connection, a
        new one whenever the server closes it (after each 429)."""
        connection = https_connection()
        with contextlib.closing(connection):
            for index in range(flood_size):
                body = event("Kiedy wyniki?", event_id=f"F{index}")
                timestamp = str(int(time.time()))
                headers = {"Content-Type": "application/json", "X-Timestamp": timestamp}
                if index % 2 == 0:  # signed under another key: an HMAC to compute
                    headers["X-Signature"] = signature(body, timestamp, key="inny klucz")
                connection.request("POST", WEBHOOK, body, headers)
                response = connection.getresponse()
                response.read()
                flood_statuses.append(response.status)
                if response.getheader("Connection", "").lower() == "close":
                    connection.close()
        flooded.set()

    with ServeProcess(serve_args(database, port, certificate, key_file(tmp_path),
                                 "--status-listen", f"127.0.0.1:{status_port}")) as server:
        phone_statuses = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            flooding = pool.submit(flood)
            connection = https_connection()
            with contextlib.closing(connection):
                # The phone's calls all through the flood, and one after it.
                for call in range(300):  # bounded; the flood ends it sooner
                    done = flooded.is_set()
                    body = event(f"zglaszam 6240fa80 plik {SUM_A} wiadomość {call}",
                                 event_id=f"S{call}")
                    timestamp = str(int(time.time()))
                    connection.request("POST", WEBHOOK, body, {
                        "Content-Type": "application/json", "X-Timestamp": timestamp,
                        "X-Signature": signature(body, timestamp)})
                    response = connection.getresponse()
                    phone_statuses.append((response.status, response.read().decode()))
                    if done:
                        break
            flooding.result(timeout=120)

        assert len(flood_statuses) == flood_size
        assert set(flood_statuses) == {401, 429}, collections.Counter(flood_statuses)
        assert all(status == 200 for status, _ in phone_statuses), phone_statuses
        assert flood_statuses.count(429) > 0
        # Every phone's call stored, none of the flood's.
        assert counts(database)[0] == len(phone_statuses)

        # Metrics count every call, refused or not.
        samples = metrics(status_port)
        assert webhook_calls(samples, "unauthorized") == flood_statuses.count(401)
        assert webhook_calls(samples, "rate_limited") == flood_statuses.count(429)
        assert (webhook_calls(samples, "report") + webhook_calls(samples, "not_report")
                == len(phone_statuses))
        assert server.stop() == 0

    # The journal: each reason's first refusal in full, the rest of its
    # minute summed up in one line (here at the stop), adding up to the flood.
    first_lines = [line for line in server.lines if "webhook SMS: odrzucono wywołanie" in line]
    summaries = [SUMMARY.search(line) for line in server.lines if "odrzucono jeszcze" in line]
    assert None not in summaries, server.lines
    assert len(first_lines) == 3, first_lines
    assert sorted(match.group(2) for match in summaries) == ["401", "401", "429"], summaries
    assert all(match.group(1) == match.group(4) for match in summaries)
    assert len(first_lines) + sum(int(match.group(1)) for match in summaries) == flood_size
