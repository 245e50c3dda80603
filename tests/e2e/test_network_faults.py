"""The online report when the network or the server misbehaves: replies cut
short or dripping past the time limit, certificates that must not be trusted,
TLS the client refuses, and a reply of several megabytes.

Every fault must end in one line, either "Wystąpił błąd: " with a cause that
names the fault, or the status rule once the reply's headers are in, and
never in "OK!" unless the server answered with status 200. Like
test_online_report.py, the tests drive post_checksum_driver against loopback
servers; the faults covered there (refused connection, untrusted or misnamed
certificates, a body cut short, refusing proxies, proxy credentials) are not
repeated here.
"""

import ssl
import subprocess

import pytest

from https_servers import (
    CHECKSUM_PATH,
    HttpsServer,
    Reply,
)
from post_driver import CHECKSUM, environment_without_proxies, failure_cause, post_checksum

# Long enough for a loopback exchange on a busy machine, short enough that a
# reply dripping one byte every DRIP_SECONDS runs out of it.
DRIP_TIME_LIMIT_MS = 2000

# A reply that takes longer to drip than DRIP_TIME_LIMIT_MS allows.
SLOW_BODY = b"accepted, after a long while"

BIG_BODY_LINES = 441_505  # of 19 bytes: 8 MiB
# The driver holds the body as it grows and a copy of it to print, some three
# times the body's size; the bound is generous, so that only a leak or a pile
# of copies fails the test.
MEMORY_PER_BODY_BYTE = 8
MEMORY_BESIDES_BODY = 64 * 1024 * 1024


@pytest.mark.parametrize(
    "reply, time_limit_ms, cause_mentions",
    [
        pytest.param(
            Reply(200, b"accepted", cut_after=b""), 10000, "Empty reply from server",
            id="closed before any reply",
        ),
        # From here on the status line "200 OK" arrives whole but the headers
        # never end, so there is no reply to judge by its status. libcurl
        # itself takes this first one for a whole reply.
        pytest.param(
            Reply(200, b"accepted", cut_after=b"Content-Le"), 10000,
            "connection closed in the middle of the reply's headers",
            id="closed in the middle of a header",
        ),
        # Once it has read Content-Length, libcurl itself misses the body.
        pytest.param(
            Reply(200, b"accepted", cut_after=b"Content-Length: 8\r\n"), 10000,
            "transfer closed with 8 bytes remaining to read",
            id="closed before the blank line",
        ),
        pytest.param(
            Reply(200, b"accepted", drip_after=b"200 OK\r\n"), DRIP_TIME_LIMIT_MS,
            "Operation timed out after",
            id="headers dripping past the time limit",
        ),
    ],
)
def test_reply_without_whole_headers_is_an_error(
    driver, pki, reply, time_limit_ms, cause_mentions
):
    with HttpsServer(pki["localhost"], {CHECKSUM_PATH: reply}) as server:
        output, exit_status = post_checksum(
            driver, server.url(), pki["roots"], time_limit_ms=time_limit_ms
        )

        assert exit_status == 1
        assert cause_mentions in failure_cause(output, server.url())
        assert len(server.requests) == 1


@pytest.mark.parametrize(
    "status, verdict, exit_status", [(200, "OK!", 0), (500, "Błąd!", 1)]
)
def test_body_dripping_past_the_time_limit_is_shown_as_far_as_it_came(
    driver, pki, status, verdict, exit_status
):
    # The headers and the first byte of the body come at once, the rest drips.
    reply = Reply(status, SLOW_BODY, drip_after=b"\r\n\r\n" + SLOW_BODY[:1])
    with HttpsServer(pki["localhost"], {CHECKSUM_PATH: reply}) as server:
        output, actual_exit_status = post_checksum(
            driver, server.url(), pki["roots"], time_limit_ms=DRIP_TIME_LIMIT_MS
        )

    prefix = f"{verdict} Odpowiedź serwera: "
    assert output.startswith(prefix) and output.endswith("\n"), output
    shown = output[len(prefix) : -1].encode()
    assert shown and SLOW_BODY.startswith(shown) and shown != SLOW_BODY, output
    assert actual_exit_status == exit_status


@pytest.mark.parametrize(
    "certificate, cause_mentions",
    [
        ("expired", "SSL certificate problem: certificate has expired"),
        ("self-signed", "SSL certificate problem: self-signed certificate"),
    ],
    ids=["expired", "self-signed"],
)
def test_certificate_fault_stops_the_checksum(driver, pki, certificate, cause_mentions):
    with HttpsServer(pki[certificate]) as server:
        output, exit_status = post_checksum(driver, server.url(), pki["roots"])

        assert exit_status == 1
        assert cause_mentions in failure_cause(output, server.url())
        assert server.requests == []


@pytest.mark.parametrize(
    "newest_tls, ciphers, cause_mentions",
    [
        pytest.param(ssl.TLSVersion.TLSv1, None, "alert protocol version", id="TLS 1.0"),
        pytest.param(ssl.TLSVersion.TLSv1_1, None, "alert protocol version", id="TLS 1.1"),
        pytest.param(
            ssl.TLSVersion.TLSv1_2, "eNULL", "alert handshake failure", id="no encryption"
        ),
        pytest.param(
            ssl.TLSVersion.TLSv1_2, "aNULL", "alert handshake failure", id="no authentication"
        ),
    ],
)
def test_tls_the_client_refuses_stops_the_checksum(
    driver, pki, newest_tls, ciphers, cause_mentions
):
    with HttpsServer(pki["localhost"], newest_tls=newest_tls, ciphers=ciphers) as server:
        output, exit_status = post_checksum(driver, server.url(), pki["roots"])

        assert exit_status == 1
        assert cause_mentions in failure_cause(output, server.url())
        assert server.requests == []


def test_tls_1_2_with_a_sound_cipher_is_enough(driver, pki):
    # The same narrowing as above, but to what the client must still accept:
    # many servers offer nothing newer.
    routes = {CHECKSUM_PATH: Reply(200, b"accepted")}
    with HttpsServer(
        pki["localhost"], routes, ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-GCM-SHA256"
    ) as server:
        result = post_checksum(driver, server.url(), pki["roots"])

        assert result == ("OK! Odpowiedź serwera: accepted\n", 0)
        assert len(server.requests) == 1


def run_with_peak_memory(command, output_directory):
    """Runs `command` with its standard output and error in files of
    `output_directory`; gives its exit status and its peak memory in bytes.

    /usr/bin/time starts the command: Linux counts the memory of the process
    that starts a program in the program's peak, and this test process is
    far bigger than the driver.
    """
    memory_path = output_directory / "peak-kib"
    with open(output_directory / "stdout", "wb") as stdout, open(
        output_directory / "stderr", "wb"
    ) as stderr:
        result = subprocess.run(
            ["/usr/bin/time", "--format=%M", f"--output={memory_path}", *command],
            stdout=stdout,
            stderr=stderr,
            env=environment_without_proxies(),
            timeout=60,
        )
    # A failed command's status comes first, the figure last.
    peak_kib = int(memory_path.read_text().splitlines()[-1])
    return result.returncode, peak_kib * 1024


def test_several_megabyte_reply_is_shown_whole(driver, pki, tmp_path):
    # Numbered lines, so that any part lost, doubled or moved shows.
    body = b"".join(b"odpowied\xc5\xba %07d\n" % line for line in range(BIG_BODY_LINES))
    routes = {CHECKSUM_PATH: Reply(200, body)}
    with HttpsServer(pki["localhost"], routes) as server:
        command = [driver, server.url(), str(pki["roots"]), "10000", CHECKSUM]

        exit_status, peak_memory = run_with_peak_memory(command, tmp_path)

    assert exit_status == 0
    assert (tmp_path / "stderr").read_bytes() == b""
    assert (tmp_path / "stdout").read_bytes() == "OK! Odpowiedź serwera: ".encode() + body + b"\n"
    assert peak_memory < MEMORY_PER_BODY_BYTE * len(body) + MEMORY_BESIDES_BODY
