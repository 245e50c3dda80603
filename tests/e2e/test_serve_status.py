"""The organizers' status listener of a running zglos-serwer serve: /metrics
checked against the reports database and by Debian's promtool, the status
page rendered by a real headless Chromium and read back from its DOM, the
certificate's expiry in the log at start and at reload, the allow list (403),
the Host names it answers (421 for others, as a rebinding browser sees it)
and its refusal of frames, and both answering promptly while the
contestants' listener is full."""

import contextlib
import datetime
import hashlib
import html.parser
import http.client
import os
import pathlib
import re
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import time

import pytest

from serve_helpers import (REPO, ServeProcess, exchange, free_port, in_namespace_of,
                           in_private_mounts, needs_mount_namespace, post_request, read_answer,
                           report_body, serwer_binary)
from serwer_cli import new_database, run_serwer

CHROMIUM_TIMEOUT = 120
# The page and the metrics must answer within this while the contestants'
# listener is full: the isolation's promise, with room for a loaded machine.
STATUS_ANSWER_SECONDS = 1.0
METRIC_LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
# Its last 3 characters, all the page shows of a sender, are markup too.
HOSTILE_SENDER = '<i>Ala</i> & "Ola"<b>'


def checksum(n):
    return hashlib.sha256(f"rozwiązanie {n}\n".encode()).hexdigest()


def certificate(directory, days):
    """A self-signed certificate for 127.0.0.1 valid for `days`; (cert, key, notAfter)."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    cert, key = directory / f"cert-{days}.pem", directory / f"key-{days}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", str(days), "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
    end = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", str(cert)],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    not_after = datetime.datetime.strptime(end.strip().split("=", 1)[1], "%b %d %H:%M:%S %Y %Z")
    return cert, key, int(not_after.replace(tzinfo=datetime.timezone.utc).timestamp())


def status_get(port, path, source="127.0.0.1"):
    """(status, headers, body) of GET `path` on the status listener."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                            source_address=(source, 0))
    with contextlib.closing(connection):
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read().decode("utf-8")


def parse_metrics(text):
    """{(name, ((label, value), ...)): value} of every sample."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = METRIC_LINE.match(line)
        assert match, f"not a sample line: {line!r}"
        labels = tuple(sorted(LABEL.findall(match.group(2) or "")))
        samples[(match.group(1), labels)] = float(match.group(3))
    return samples


def sample(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def promtool_check(text):
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                             text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def run_chromium(url, *options):
    """Runs Debian's headless Chromium on `url` with a fresh profile that is
    removed afterwards; its standard output. Every process it started is
    stopped when it ends, also on a timeout."""
    profile = tempfile.mkdtemp(prefix="zglos-chromium-")
    # Its sandbox can't start as root, and is kept for everyone else.
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
    process = subprocess.Popen(
        ["chromium", "--headless", *sandbox, "--disable-gpu", "--disable-quic",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run", f"--user-data-dir={profile}", *options, url],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = process.communicate(timeout=CHROMIUM_TIMEOUT)
        assert process.returncode == 0, err.decode("utf-8", "replace")
        return out.decode("utf-8")
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        shutil.rmtree(profile, ignore_errors=True)


# How long the page's figures of the database may be stale: the server reads
# them again once they are this old (figuresRefreshInterval).
FIGURES_REFRESH_SECONDS = 1
PAGE_TIME = re.compile(r"Stan z (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC([+-]\d\d:\d\d)?;")
PAGE_WAIT_SECONDS = 60


def page_time(dom):
    """The time the page says it shows the state of ("Stan z ..."), in Unix
    seconds."""
    found = PAGE_TIME.search(dom)
    assert found, "the page says no time: " + dom[:2000]
    return datetime.datetime.fromisoformat(found[1] + (found[2] or "+00:00")).timestamp()


def page_with_figures_after(status_port, moment):
    """The status page's DOM, rendered by Chromium, whose database figures
    were read after `moment` (a time.time()): one whose own time is at least
    the refresh interval past it, with the page's whole seconds allowed for.
    A page shown earlier is loaded again once the clock has got there."""
    needed = int(moment) + 1 + FIGURES_REFRESH_SECONDS
    deadline = time.monotonic() + PAGE_WAIT_SECONDS
    while True:
        dom = run_chromium(f"http://127.0.0.1:{status_port}/", "--dump-dom")
        if page_time(dom) >= needed:
            return dom
        assert time.monotonic() < deadline, f"no page from {needed} or later: {dom[:2000]}"
        # Waits for the server's clock to reach the time the page must show.
        time.sleep(max(0.0, min(needed - time.time(), FIGURES_REFRESH_SECONDS + 1)))


class PageReader(html.parser.HTMLParser):
    """The text of every element with an id, the rows of the last reports'
    table, and the names of the elements inside that table's body."""

    def __init__(self):
        super().__init__()
        self.by_id = {}
        self.rows = []
        self.tags_in_rows = set()
        self._open = []  # (tag, id) of the open elements
        self._in_body = False

    def handle_starttag(self, tag, attrs):
        element_id = dict(attrs).get("id")
        self._open.append((tag, element_id))
        if element_id:
            self.by_id.setdefault(element_id, "")
        if tag == "tbody" and any(i == "last-reports" for _, i in self._open):
            self._in_body = True
        elif self._in_body:
            self.tags_in_rows.add(tag)
            if tag == "tr":
                self.rows.append([])
            elif tag == "td":
                self.rows[-1].append("")

    def handle_endtag(self, tag):
        while self._open:
            open_tag, _ = self._open.pop()
            if open_tag == tag:
                break
        if tag == "tbody":
            self._in_body = False

    def handle_data(self, data):
        for _, element_id in self._open:
            if element_id:
                self.by_id[element_id] += data
        if self._in_body and self.rows and self.rows[-1]:
            self.rows[-1][-1] += data


def read_page(dom):
    reader = PageReader()
    reader.feed(dom)
    return reader


def database_counts(database, deadline):
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as db:
        late_from = (deadline + 1) * 1_000_000
        return {
            "total": db.execute("SELECT count(*) FROM reports").fetchone()[0],
            "https_late": db.execute("SELECT count(*) FROM reports WHERE channel = 'https' "
                                     "AND received_us >= ?", (late_from,)).fetchone()[0],
            "https_on_time": db.execute("SELECT count(*) FROM reports WHERE channel = 'https' "
                                        "AND received_us < ?", (late_from,)).fetchone()[0],
            "late": db.execute("SELECT count(*) FROM reports WHERE received_us >= ?",
                               (late_from,)).fetchone()[0],
            "sms": db.execute("SELECT count(*) FROM reports WHERE channel = 'sms'").fetchone()[0],
            "last": db.execute("SELECT number, sha256, client_address, channel FROM reports "
                               "ORDER BY number DESC LIMIT 20").fetchall(),
        }


def screenshot_folder():
    build_dir = pathlib.Path(os.environ.get("ZGLOS_BUILD_DIR", REPO / "build"))
    folder = build_dir / "test-output"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


@pytest.fixture
def stage(tmp_path):
    """A database with two SMS reports from 40 minutes ago (one from a sender
    written in HTML), and the stage's deadline, half a minute ago in +01:00."""
    database = new_database(tmp_path / "zgloszenia.sqlite")
    received = (datetime.datetime.now(datetime.timezone.utc)
                - datetime.timedelta(minutes=40)).replace(microsecond=0)
    phone = tmp_path / "telefon.csv"
    rows = [("+48600100200", received, checksum("sms 1")),
            (HOSTILE_SENDER, received + datetime.timedelta(seconds=5), checksum("sms 2"))]
    phone.write_text("sender,received_at,text\r\n" + "".join(
        f'"{sender.replace(chr(34), chr(34) * 2)}",{when.isoformat()},'
        f"zglaszam {int(when.timestamp()):x} plik {digest}\r\n"
        for sender, when, digest in rows), encoding="utf-8")
    imported = run_serwer("import-sms", "--db", database, "--csv", phone)
    assert imported.returncode == 0, imported.stdout + imported.stderr
    deadline = int(time.time()) - 30
    zone = datetime.timezone(datetime.timedelta(hours=1))
    deadline_text = datetime.datetime.fromtimestamp(deadline, zone).isoformat()
    return database, deadline, deadline_text


def free_bytes_agree(status_port, folder):
    """Waits until /metrics gives the free bytes of `folder`'s file system
    as read just after it, within 64 MiB: whatever else on the machine is
    writing to that file system (a build beside the tests) moves the figure
    between two reads, so one read that agrees is the proof."""
    deadline = time.monotonic() + 60
    while True:
        status, _, text = status_get(status_port, "/metrics")
        assert status == 200
        reported = sample(parse_metrics(text), "zglos_database_filesystem_free_bytes")
        free = shutil.disk_usage(folder).free
        if abs(reported - free) < 64 << 20:
            return
        assert time.monotonic() < deadline, f"free bytes {reported:.0f} on /metrics, {free} read"
        time.sleep(0.2)


def test_metrics_and_page_tell_what_the_database_holds(tmp_path, stage):
    database, deadline, deadline_text = stage
    cert, key, not_after = certificate(tmp_path / "tls", 90)
    port, status_port = free_port(), free_port()
    args = ["--db", database, "--listen", f"127.0.0.1:{port}", "--cert", cert, "--key", key,
            "--deadline", deadline_text, "--rate-limit", "0",
            "--status-listen", f"127.0.0.1:{status_port}"]
    with ServeProcess(args) as server:
        expiry_line = server.wait_for_line("certyfikat ważny do")
        days_left = (not_after - int(time.time())) // 86400
        assert f"jeszcze {days_left} dni" in expiry_line or f"jeszcze {days_left + 1} dni" in expiry_line
        assert not [line for line in server.lines if "uwaga: certyfikat" in line]
        sent = [checksum(n) for n in range(5)]
        for digest in sent:
            answer = exchange(port, post_request(report_body(digest)), cert)
            assert answer.status == 200 and "po terminie" in answer.body, answer
        stored_at = time.time()
        assert exchange(port, post_request(report_body(sent[0]), path="/nie-ma"), cert).status == 404
        assert exchange(port, post_request("sha256=zle"), cert).status == 400

        status, headers, text = status_get(status_port, "/metrics")
        assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
        promtool_check(text)
        samples = parse_metrics(text)
        counts = database_counts(database, deadline)
        assert counts["https_late"] == 5 and counts["sms"] == 2
        assert sample(samples, "zglos_reports_stored_total", timing="late") == counts["https_late"]
        assert sample(samples, "zglos_reports_stored_total", timing="on_time") == counts["https_on_time"]
        assert sample(samples, "zglos_sms_reports_imported_total") == counts["sms"]
        assert sample(samples, "zglos_http_requests_total", code="200") == 5
        assert sample(samples, "zglos_http_requests_total", code="404") == 1
        assert sample(samples, "zglos_http_requests_total", code="400") == 1
        assert sample(samples, "zglos_http_request_duration_seconds_count") == 7
        assert sample(samples, "zglos_commit_batch_reports_sum") == 5
        # Reports one at a time: one network thread takes the new connections.
        assert sample(samples, "zglos_network_threads_active") == 1
        assert sample(samples, "zglos_network_threads") >= 1
        assert sample(samples, "zglos_commit_duration_seconds_count") >= 1
        assert sample(samples, "zglos_tls_certificate_expiry_timestamp_seconds") == not_after
        assert sample(samples, "zglos_deadline_timestamp_seconds") == deadline
        assert sample(samples, "zglos_build_info", version="1.0.0") == 1
        assert abs(sample(samples, "zglos_start_time_seconds") - time.time()) < 120
        assert sample(samples, "zglos_database_size_bytes", file="main") == os.path.getsize(database)
        assert sample(samples, "zglos_database_filesystem_size_bytes") == \
            shutil.disk_usage(database.parent).total
        free_bytes_agree(status_port, database.parent)
        assert sample(samples, "zglos_database_writable") == 1
        assert not any(digest in text for digest in sent)

        shot = screenshot_folder() / "status-page.png"
        run_chromium(f"http://127.0.0.1:{status_port}/", "--window-size=800,1500",
                     f"--screenshot={shot}")
        assert shot.stat().st_size > 10_000
        print(f"status page screenshot: {shot}")
        dom = page_with_figures_after(status_port, stored_at)
        page = read_page(dom)
        assert page.by_id["total"] == str(counts["total"]) == "7"
        assert page.by_id["last-minute"] == "5"
        assert page.by_id["late"] == str(counts["late"]) == "5"
        assert page.by_id["sms"] == "2"
        assert int(page.by_id["cert-days"]) == (not_after - int(time.time())) // 86400
        assert "Wszystko w porządku" in page.by_id["state"]
        assert [(int(row[0]), row[2], row[3]) for row in page.rows] == [
            (number, digest[:12] + "…", "SMS …" + address[-3:] if channel == "sms" else address)
            for number, digest, address, channel in counts["last"]]
        assert ["SMS …<b>"] == [row[3] for row in page.rows if row[3].endswith("<b>")]
        assert "+48600100" not in dom  # an SMS sender shows by its last 3 digits only
        assert page.tags_in_rows <= {"tr", "td", "code"}, "a sender's HTML was taken as markup"
        assert not any(digest in dom for digest in sent + [checksum("sms 1"), checksum("sms 2")])
        assert page.by_id["deadline"] == ""  # the deadline's mark on the chart
        assert "(UTC+01:00)" in dom
    # A new server counts stored reports on from what the database holds.
    with ServeProcess(args) as server:
        samples = parse_metrics(status_get(status_port, "/metrics")[2])
        assert sample(samples, "zglos_reports_stored_total", timing="late") == 5
        assert sample(samples, "zglos_http_requests_total", code="200") == 0


def test_certificate_expiry_is_logged_at_reload_and_warned_of(tmp_path):
    cert, key, _ = certificate(tmp_path / "tls", 90)
    soon_cert, soon_key, soon_not_after = certificate(tmp_path / "soon", 3)
    live_cert, live_key = tmp_path / "fullchain.pem", tmp_path / "privkey.pem"
    shutil.copy(cert, live_cert)
    shutil.copy(key, live_key)
    port, status_port = free_port(), free_port()
    with ServeProcess(["--db", tmp_path / "z.sqlite", "--listen", f"127.0.0.1:{port}",
                       "--cert", live_cert, "--key", live_key,
                       "--status-listen", f"127.0.0.1:{status_port}"]) as server:
        # Whole days left, rounded down: 90 within the second it was made.
        assert re.search(r"certyfikat ważny do \S+ \S+ UTC, jeszcze (89|90) dni$",
                         server.wait_for_line("certyfikat ważny do"))
        assert not [line for line in server.lines if "uwaga" in line]
        shutil.copy(soon_cert, live_cert)
        shutil.copy(soon_key, live_key)
        server.process.send_signal(signal.SIGHUP)
        until = datetime.datetime.fromtimestamp(soon_not_after, datetime.timezone.utc)
        warning = server.wait_for_line("uwaga: certyfikat wygasa za")
        days = int(re.search(r"za (\d) dni", warning).group(1))
        assert days in (2, 3)
        assert warning == (f"zglos-serwer: uwaga: certyfikat wygasa za {days} dni "
                           f"({until:%Y-%m-%d %H:%M:%S} UTC); odnów go")
        assert len([line for line in server.lines if "certyfikat ważny do" in line]) == 2
        samples = parse_metrics(status_get(status_port, "/metrics")[2])
        assert sample(samples, "zglos_tls_certificate_expiry_timestamp_seconds") == soon_not_after
        page = status_get(status_port, "/")[2]
        assert "Uwaga: coś jest nie tak" in page
        # The page counts from its own moment: a day fewer once a day boundary passed.
        shown = re.search(r"Certyfikat wygasa za (\d+) (?:dni|dzień) \((.*?) UTC\): odnów go\.",
                          page)
        assert shown and int(shown.group(1)) in (days - 1, days)
        assert shown.group(2) == f"{until:%Y-%m-%d %H:%M:%S}"


@pytest.mark.parametrize("allow, source, status", [
    (None, "127.0.0.1", 200),
    ("127.0.0.2/32", "127.0.0.1", 403),
    ("127.0.0.2/32", "127.0.0.2", 200),
    ("10.0.0.0/8,127.0.0.0/30", "127.0.0.3", 200),
    ("10.0.0.0/8,127.0.0.0/30", "127.0.0.4", 403),
])
def test_only_allowed_addresses_see_the_status(tmp_path, allow, source, status):
    port, status_port = free_port(), free_port()
    args = ["--db", tmp_path / "z.sqlite", "--listen", f"127.0.0.1:{port}", "--http",
            "--status-listen", f"127.0.0.1:{status_port}"]
    if allow:
        args += ["--status-allow", allow]
    with ServeProcess(args):
        for path in ("/", "/metrics"):
            answer_status, _, body = status_get(status_port, path, source=source)
            assert answer_status == status, body
            if status == 403:
                assert body == "Ten adres nie ma dostępu do strony stanu (--status-allow)\n"
                assert "zglos_" not in body


def test_status_port_answers_oversized_requests_and_head_as_the_report_port_does(tmp_path):
    """Both ports run the same listener: a request over the status port's
    limits gets its answer (431, 413) rather than a silent close, and HEAD
    tells the GET's length without the body."""
    port, status_port = free_port(), free_port()
    with ServeProcess(["--db", tmp_path / "z.sqlite", "--listen", f"127.0.0.1:{port}", "--http",
                       "--status-listen", f"127.0.0.1:{status_port}"]):
        for headers, body, status, text in [
                ({"X-Wypelnienie": "x" * 9000}, None, 431, "Nagłówki zapytania są za duże\n"),
                ({"Content-Type": "text/plain"}, "x" * 2000, 413, "Zapytanie jest za duże\n")]:
            connection = http.client.HTTPConnection("127.0.0.1", status_port, timeout=10)
            with contextlib.closing(connection):
                connection.request("POST" if body else "GET", "/", body=body, headers=headers)
                response = connection.getresponse()
                assert (response.status, response.read().decode()) == (status, text)
        _, _, page = status_get(status_port, "/")
        connection = http.client.HTTPConnection("127.0.0.1", status_port, timeout=10)
        with contextlib.closing(connection):
            connection.request("HEAD", "/")
            response = connection.getresponse()
            assert response.status == 200 and response.read() == b""
            # The page's clock may have ticked between the two: the same size, give or take.
            assert abs(int(response.getheader("Content-Length")) - len(page.encode())) < 200


def test_status_answers_while_the_contestants_listener_is_full(tmp_path):
    cert, key, _ = certificate(tmp_path / "tls", 90)
    port, status_port = free_port(), free_port()
    slots = 30
    with ServeProcess(["--db", tmp_path / "z.sqlite", "--listen", f"127.0.0.1:{port}",
                       "--cert", cert, "--key", key, "--max-connections", str(slots),
                       "--read-timeout", "60", "--status-listen",
                       f"127.0.0.1:{status_port}"]), contextlib.ExitStack() as held:
        # Connections that never start their TLS handshake hold a slot each
        # until the read timeout; the ones past the limit wait in the queue.
        for _ in range(slots + 20):
            held.enter_context(socket.create_connection(("127.0.0.1", port), timeout=10))
        deadline = time.monotonic() + 20
        while True:
            samples = parse_metrics(status_get(status_port, "/metrics")[2])
            if sample(samples, "zglos_connections_open") == slots:
                break
            assert time.monotonic() < deadline, "the slots did not fill"
            time.sleep(0.1)
        # A contestant now waits: no handshake within a second.
        with socket.create_connection(("127.0.0.1", port), timeout=1) as raw:
            with pytest.raises(OSError):
                ssl.create_default_context(cafile=str(cert)).wrap_socket(
                    raw, server_hostname="127.0.0.1")
        for path in ("/metrics", "/", "/metrics", "/"):
            started = time.monotonic()
            answer_status, _, body = status_get(status_port, path)
            took = time.monotonic() - started
            assert answer_status == 200 and body, path
            assert took < STATUS_ANSWER_SECONDS, f"{path} took {took:.2f} s"
        samples = parse_metrics(status_get(status_port, "/metrics")[2])
        assert sample(samples, "zglos_connection_limit_reached_total") >= 1
        assert sample(samples, "zglos_connections_max") == slots
        # The 20 past the slots wait in the kernel's queue, and are told so
        # (the one that gave up on its handshake may still be queued too).
        assert sample(samples, "zglos_connections_waiting") >= 20
        # Connections wait on a thread that can take none: every thread is
        # open to new ones.
        assert sample(samples, "zglos_network_threads_active") == \
            sample(samples, "zglos_network_threads")
        page = status_get(status_port, "/")[2]
        waiting = re.search(r'<strong id="connections-waiting">(\d+) czeka na wolne miejsce</strong>',
                            page)
        assert waiting and int(waiting[1]) >= 20, page


@needs_mount_namespace("the small file system")
def test_a_full_disk_is_told_on_the_page_and_in_the_metrics(tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    port, status_port = free_port(), free_port()
    # The small file system exists only in the server's own mount namespace.
    mount = f"mount -t tmpfs -o size=512k zglos-test {disk}"
    with ServeProcess(["--db", disk / "db.sqlite", "--listen", f"127.0.0.1:{port}", "--http",
                       "--status-listen", f"127.0.0.1:{status_port}"],
                      wrapper=lambda argv: in_private_mounts([mount], argv)) as server:
        assert exchange(port, post_request(report_body(checksum("przed")))).status == 200
        filled = in_namespace_of(server.process, "dd", "if=/dev/zero", f"of={disk / 'filler'}",
                                 "bs=4k")
        assert "No space left on device" in filled.stderr, filled.stderr
        for n in range(3):
            assert exchange(port, post_request(report_body(checksum(n)))).status == 503
        # An answer is counted once it is sent whole, which may come just
        # after the client has read it.
        for _ in range(50):
            samples = parse_metrics(status_get(status_port, "/metrics")[2])
            if samples.get(("zglos_http_requests_total", (("code", "503"),))) == 3:
                break
            time.sleep(0.1)

        status, _, page = status_get(status_port, "/")
        assert status == 200
        problems = re.findall(r"<li>(.*?)</li>", page)
        assert problems[0] == "Baza nie przyjmuje zgłoszeń: brak miejsca na dysku."
        assert problems[1].startswith("Dysk z bazą jest prawie pełny: wolne 0 B z 512,0 KiB")
        assert problems[2] == ("W ostatnich 5 minutach serwer 3 razy odpowiedział 503: "
                               "zgłoszenia nie zostały zapisane.")
        samples = parse_metrics(status_get(status_port, "/metrics")[2])
        assert sample(samples, "zglos_database_writable") == 0
        assert sample(samples, "zglos_commit_failures_total") == 3
        assert sample(samples, "zglos_http_requests_total", code="503") == 3
        assert sample(samples, "zglos_reports_stored_total", timing="on_time") == 1
        assert sample(samples, "zglos_database_filesystem_free_bytes") == 0


def test_example_prometheus_configuration_and_alerts_are_valid():
    checked = subprocess.run(["promtool", "check", "config",
                              str(REPO / "doc" / "prometheus" / "prometheus.yml")],
                             capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "SUCCESS: 8 rules found" in checked.stdout


def raw_status(port, request):
    """The answer to the raw bytes `request` on a fresh status connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(request)
        return read_answer(connection, "GET")


def test_status_answers_only_its_own_names_and_never_in_a_frame(tmp_path):
    port, status_port = free_port(), free_port()
    args = ["--db", tmp_path / "z.sqlite", "--listen", f"127.0.0.1:{port}", "--http",
            "--status-listen", f"127.0.0.1:{status_port}", "--status-host", "stan.example.org"]
    with ServeProcess(args):
        for host, status in [
            (f"127.0.0.1:{status_port}", 200),
            ("localhost:8080", 200),  # through an ssh tunnel's own port
            ("[::1]:8080", 200),
            ("Stan.Example.org:9180", 200),
            (f"evil.example:{status_port}", 421),  # a page's name rebound to 127.0.0.1
            ("127.0.0.1.nip.example", 421),
        ]:
            for path in ("/", "/metrics"):
                answer = raw_status(status_port, f"GET {path} HTTP/1.1\r\nHost: {host}\r\n"
                                                 "Connection: close\r\n\r\n".encode())
                assert answer.status == status, (host, path, answer)
                assert "frame-ancestors 'none'" in answer.headers["content-security-policy"]
                if status == 421:
                    assert answer.body == ("Ta nazwa nie jest nazwą strony stanu; dodaj ją do "
                                           "--status-host\n")
                    assert "zglos_" not in answer.body
        for request in [b"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n",
                        b"GET /metrics HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n"
                        b"Connection: close\r\n\r\n"]:
            answer = raw_status(status_port, request)
            assert answer.status == 400 and "zglos_" not in answer.body, (request, answer)
        # HTTP/1.0 needs no Host, and no browser leaves it out.
        assert raw_status(status_port, b"GET /metrics HTTP/1.0\r\n\r\n").status == 200

        # A real browser that resolves the attacker's name to the status
        # port's address reads the refusal, not the page.
        rebound = run_chromium(f"http://zgloszenia-stan.example:{status_port}/",
                               "--host-resolver-rules=MAP zgloszenia-stan.example 127.0.0.1",
                               "--dump-dom")
        assert "Ta nazwa nie jest nazwą strony stanu" in rebound
        assert "<h2>Zgłoszenia</h2>" not in rebound
        assert "<h2>Zgłoszenia</h2>" in run_chromium(f"http://localhost:{status_port}/",
                                                     "--dump-dom")


def test_a_status_listener_on_the_report_port_is_a_usage_error(tmp_path):
    port = free_port()
    for listen, status in [(f"127.0.0.1:{port}", f"127.0.0.1:{port}"),
                           (f"0.0.0.0:{port}", f"127.0.0.1:{port}")]:
        result = subprocess.run(
            [str(serwer_binary()), "serve", "--db", str(tmp_path / "z.sqlite"), "--listen", listen,
             "--cert", str(tmp_path / "c.pem"), "--key", str(tmp_path / "k.pem"),
             "--status-listen", status], capture_output=True, text=True, timeout=30)
        assert result.returncode == 2, result.stderr
        assert result.stderr.splitlines()[0] == (
            f"zglos-serwer: --status-listen {status} i --listen {listen} to ten sam port na tym "
            "samym adresie; strona stanu potrzebuje własnego portu, np. 127.0.0.1:9180")
        assert not (tmp_path / "z.sqlite").exists()


def test_the_shipped_alert_for_a_full_server_fires_only_while_contestants_wait(tmp_path):
    """promtool runs the shipped rules over series of a full server: every
    slot taken with connections waiting for a minute fires the alert; full
    with none waiting, or waiting for less than a minute, does not."""
    rules = REPO / "doc" / "prometheus" / "zglos-serwer-alerts.yml"
    cases = tmp_path / "full-server-test.yml"
    cases.write_text(f"""
rule_files:
  - {rules}
evaluation_interval: 15s
tests:
  - interval: 15s
    input_series:
      - series: 'zglos_connections_max{{job="zglos-serwer"}}'
        values: '1000x12'
      - series: 'zglos_connections_open{{job="zglos-serwer"}}'
        values: '1000x12'
      - series: 'zglos_connections_waiting{{job="zglos-serwer"}}'
        values: '0 0 0 40 40 40 40 40 40 40 40 40 40'
    alert_rule_test:
      - eval_time: 45s
        alertname: ZglosServerFull
        exp_alerts: []
      - eval_time: 90s
        alertname: ZglosServerFull
        exp_alerts: []
      - eval_time: 2m
        alertname: ZglosServerFull
        exp_alerts:
          - exp_labels: {{severity: warning, job: zglos-serwer}}
            exp_annotations:
              summary: >-
                zglos-serwer ma zajęte wszystkie miejsca na połączenia, a 40 czeka w kolejce;
                podnieś --max-connections (i LimitNOFILE) albo dodaj procesorów
  - interval: 15s
    input_series:
      - series: 'zglos_connections_max{{job="zglos-serwer"}}'
        values: '1000x12'
      - series: 'zglos_connections_open{{job="zglos-serwer"}}'
        values: '999x12'
      - series: 'zglos_connections_waiting{{job="zglos-serwer"}}'
        values: '3x12'
    alert_rule_test:
      - eval_time: 3m
        alertname: ZglosServerFull
        exp_alerts: []
""")
    tested = subprocess.run(["promtool", "test", "rules", str(cases)], capture_output=True,
                            text=True, timeout=60)
    assert tested.returncode == 0, tested.stdout + tested.stderr
