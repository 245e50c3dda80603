"""The whole program against a submission server that answers 200 with a
reply of hundreds of MB. zglos sends to its compiled-in address, so the test
gives it a proxy that tunnels to a loopback server, and runs it in a private
mount namespace where the test CA is the only trusted root (root only).

The run must keep its memory small, show the kept part of the body with the
note that the rest was left out, reach the final pause and end with 0."""

import hashlib
import os
import select
import subprocess
import time
import urllib.parse

import pytest

from https_servers import CHECKSUM_PATH, CertificateAuthority, ConnectProxy, HttpsServer, Reply
from zglos_run import (
    CONTEST_QUESTION,
    FINAL_PAUSE,
    SEND_QUESTION,
    base_env,
    mount_namespace_unavailable,
    with_trusted_roots,
)

# The reply: 320 MiB, sent as one chunk over and over.
CHUNK = b"0123456789abcdef" * 4096
HUGE_REPLY_REPEATS = 320 * 1024 * 1024 // len(CHUNK)

# What the program keeps of a body, and the note after a body cut there.
KEPT_BYTES = 16 * 1024 * 1024
CUT_NOTE = " [dalsza część odpowiedzi pominięta]"

# The run's peak resident memory must stay below this, whatever the server
# sends: well under the reply, which a program that held it would need whole.
# The program with libcurl loaded and the kept body needs some 28 MiB, or
# some 95 MiB built with AddressSanitizer.
PEAK_RSS_LIMIT_KIB = 128 * 1024

RUN_SECONDS = 60


def read_until(process, marker, shown, deadline):
    """Reads the process's standard output onto `shown` (a bytearray) until
    `marker` is in it, the output ends or `deadline` (monotonic) passes."""
    while marker.encode() not in shown:
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"no {marker!r} in time; the end: {bytes(shown[-300:])!r}"
        ready, _, _ = select.select([process.stdout], [], [], remaining)
        if ready:
            chunk = os.read(process.stdout.fileno(), 1 << 20)
            if not chunk:
                return
            shown += chunk


def converse(command, env, cwd):
    """Runs `command`, answering "t" to the contest and send questions and
    Enter to the final pause, each in a read of its own. Gives (status,
    output, peak resident memory in KiB).

    /usr/bin/time starts the command and measures it: Linux counts the
    memory of the process that starts a program in the program's peak, and
    this test process is far bigger than zglos.
    """
    memory_path = cwd / "peak-kib"
    process = subprocess.Popen(
        ["/usr/bin/time", "--format=%M", f"--output={memory_path}", *command],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        env=env,
        cwd=cwd,
    )
    deadline = time.monotonic() + RUN_SECONDS
    shown = bytearray()
    try:
        for prompt, answer in ((CONTEST_QUESTION, b"t\n"), (SEND_QUESTION, b"t\n"), (FINAL_PAUSE, b"\n")):
            read_until(process, prompt, shown, deadline)
            process.stdin.write(answer)
            process.stdin.flush()
        process.stdin.close()
        while chunk := os.read(process.stdout.fileno(), 1 << 20):
            shown += chunk
        process.wait(timeout=max(deadline - time.monotonic(), 1))
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
    # A failed command's status comes first, the figure last.
    peak_kib = int(memory_path.read_text().splitlines()[-1])
    return process.returncode, bytes(shown).decode("utf-8"), peak_kib


@pytest.mark.skipif(mount_namespace_unavailable() is not None, reason=str(mount_namespace_unavailable()))
def test_huge_reply_keeps_memory_small_and_the_run_goes_on(zglos, endpoint_url, tmp_path):
    host = urllib.parse.urlsplit(endpoint_url).hostname
    authority = CertificateAuthority(tmp_path / "ca")
    certificate = authority.issue([host])
    solution = b"int main() {}\n"
    (tmp_path / "a.cpp").write_bytes(solution)
    reply = Reply(200, CHUNK, repeat=HUGE_REPLY_REPEATS)

    with HttpsServer(certificate, {CHECKSUM_PATH: reply}) as server, ConnectProxy(route_to=server.port) as proxy:
        env = base_env()
        env["https_proxy"] = env["HTTPS_PROXY"] = proxy.url()
        command = with_trusted_roots([zglos, "a.cpp"], authority.cert_path)
        status, output, peak_rss_kib = converse(command, env, tmp_path)

        [request] = server.requests
        assert request.body == b"sha256=" + hashlib.sha256(solution).hexdigest().encode()
    kept = (CHUNK * (KEPT_BYTES // len(CHUNK) + 1))[:KEPT_BYTES].decode()
    assert output.endswith(f"\nOK! Odpowiedź serwera: {kept}{CUT_NOTE}\n{FINAL_PAUSE}\n")
    assert status == 0
    print(f"peak RSS of a run given a {len(CHUNK) * HUGE_REPLY_REPEATS} byte reply: {peak_rss_kib} KiB")
    assert peak_rss_kib < PEAK_RSS_LIMIT_KIB
