"""zglos-serwer serve under faults, with real signals and a real full disk:
killed with SIGKILL in the middle of a burst, every report it had answered
200 is in the database after a restart; with its database on a full file
system it answers 503, never 200, and takes reports again once there is
space."""

import concurrent.futures
import hashlib
import re
import signal
import subprocess
import threading
import time

from serve_helpers import (ServeProcess, exchange, free_port, in_namespace_of,
                           in_private_mounts, needs_mount_namespace, post_request, read_reports,
                           report_body)

ACCEPTED = re.compile(r"Przyjęto \S+ \S+ UTC, zgłoszenie nr (\d+)")


def tls_args(database, port, certificate, *extra):
    return ["--db", database, "--listen", f"127.0.0.1:{port}", "--cert", certificate.cert_path,
            "--key", certificate.key_path, "--rate-limit", "0", *extra]


def checksum_of(sender, index):
    return hashlib.sha256(f"{sender}/{index}".encode()).hexdigest()


def test_sigkill_during_a_burst_loses_no_acknowledged_report(tmp_path, certificate, authority):
    database = tmp_path / "db.sqlite"
    port = free_port()
    acknowledged = []  # (number, checksum) of every 200, as the senders saw them
    lock = threading.Lock()
    kill_after = 150
    enough = threading.Event()

    def sender(sender_index):
        failures = 0
        for index in range(400):  # bounded; the kill ends it far sooner
            checksum = checksum_of(sender_index, index)
            try:
                answer = exchange(port, post_request(report_body(checksum)), authority.cert_path)
            except OSError:
                failures += 1
                if failures > 3:
                    return
                continue
            if answer.status == 200:
                number = int(ACCEPTED.fullmatch(answer.body).group(1))
                with lock:
                    acknowledged.append((number, checksum))
                    if len(acknowledged) >= kill_after:
                        enough.set()

    with ServeProcess(tls_args(database, port, certificate)) as process:
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            senders = [pool.submit(sender, i) for i in range(16)]
            assert enough.wait(timeout=120), f"only {len(acknowledged)} reports acknowledged"
            process.process.send_signal(signal.SIGKILL)  # mid-burst: senders still going
            assert process.process.wait(timeout=20) == -signal.SIGKILL
            for future in senders:
                future.result(timeout=120)

    # Restarted on the same file, the server finds every acknowledged report.
    port = free_port()
    with ServeProcess(tls_args(database, port, certificate)) as restarted:
        stored = {number: checksum for number, checksum, _, _ in read_reports(database)}
        missing = [(number, checksum) for number, checksum in acknowledged
                   if stored.get(number) != checksum]
        assert len(acknowledged) >= kill_after
        assert missing == []
        # And it goes on numbering after them.
        answer = exchange(port, post_request(report_body(checksum_of("after", 0))),
                          authority.cert_path)
        assert answer.status == 200
        assert int(ACCEPTED.fullmatch(answer.body).group(1)) > max(stored)
        assert restarted.stop() == 0


@needs_mount_namespace("the small file system")
def test_full_disk_gives_503_never_200_and_recovers(tmp_path, certificate, authority):
    disk = tmp_path / "disk"
    disk.mkdir()
    database = disk / "db.sqlite"
    port = free_port()
    filler = disk / "filler"
    health = post_request("", method="GET", path="/healthz", content_type=None)

    def report(name):
        return exchange(port, post_request(report_body(checksum_of(name, 0))),
                        authority.cert_path)

    # The small file system exists only in the server's own mount namespace.
    mount = f"mount -t tmpfs -o size=512k zglos-test {disk}"
    with ServeProcess(tls_args(database, port, certificate),
                      wrapper=lambda argv: in_private_mounts([mount], argv)) as process:
        assert report("before").status == 200

        filled = in_namespace_of(process.process, "dd", "if=/dev/zero", f"of={filler}", "bs=4k")
        assert "No space left on device" in filled.stderr, filled.stderr
        statuses = [report(f"full-{i}").status for i in range(5)]
        assert statuses == [503] * 5
        assert exchange(port, health, authority.cert_path).status == 503
        process.wait_for_line("odpowiedziano 503: brak miejsca na dysku")

        assert in_namespace_of(process.process, "rm", filler).returncode == 0
        assert exchange(port, health, authority.cert_path).status == 200
        assert report("after").status == 200

        rows = in_namespace_of(process.process, "python3", "-c",
                               "import sqlite3, sys; db = sqlite3.connect(sys.argv[1]); "
                               "print(' '.join(r[0] for r in db.execute("
                               "'SELECT sha256 FROM reports ORDER BY number')))", database)
        assert rows.returncode == 0, rows.stderr
        assert rows.stdout.split() == [checksum_of("before", 0), checksum_of("after", 0)]
        assert process.stop() == 0
    # The file system went with the namespace; the folder outside is untouched.
    assert list(disk.iterdir()) == []
