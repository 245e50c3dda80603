"""The organizers' status port of a running zglos-serwer serve against
peers that misuse it: an endless chunked request held in bounded memory,
whether its peer is allowed (413) or refused at accept (403, its request
never read), and slow connections that can't lock the organizers out,
neither from a refused address (it holds no slot) nor from one allowed
address (it holds only its own few)."""

import contextlib
import re
import select
import socket
import threading
import time

import pytest

from serve_helpers import ServeProcess, free_port, is_sanitized_build, read_answer
from test_serve_status import status_get

STREAM_SECONDS = 25
# What one endless request may grow the server by, at most: buffers of a
# few connections, not the request.
GROWTH_LIMIT_KIB = 4 * 1024
CHUNKED_HEAD = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
CHUNK = b"1000\r\n" + b"x" * 0x1000 + b"\r\n"
REFUSED_LINE = "Ten adres nie ma dostępu do strony stanu (--status-allow)\n"


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1))


def status_args(tmp_path, status_port, allow):
    return ["--db", tmp_path / "z.sqlite", "--listen", f"127.0.0.1:{free_port()}", "--http",
            "--status-listen", f"127.0.0.1:{status_port}", "--status-allow", allow]


def first_answer(port, source):
    """The answer to an endless chunked POST from `source`, read after its
    first chunk."""
    with socket.create_connection(("127.0.0.1", port), timeout=10,
                                  source_address=(source, 0)) as connection:
        connection.sendall(CHUNKED_HEAD + CHUNK)
        return read_answer(connection, "POST")


def stream_chunks(port, source, until, sent):
    """Sends one endless chunked POST after another from `source` until
    `until` (reconnecting whenever the server closes); adds what it sent
    to sent[source]."""
    connections = 0
    while time.monotonic() < until and connections < 100_000:
        connections += 1
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2,
                                          source_address=(source, 0)) as connection:
                connection.sendall(CHUNKED_HEAD)
                while time.monotonic() < until:
                    connection.sendall(CHUNK)
                    sent[source] += len(CHUNK)
        except OSError:
            time.sleep(0.005)  # the server answered and closed


@pytest.mark.skipif(is_sanitized_build(),
                    reason="AddressSanitizer keeps freed memory in quarantine, so resident "
                           "memory would measure the sanitizer, not the server")
def test_endless_requests_to_the_status_port_are_held_in_bounded_memory(tmp_path):
    status_port = free_port()
    allowed, refused = "127.0.0.1", "127.0.0.2"
    with ServeProcess(status_args(tmp_path, status_port, "127.0.0.1/32")) as server:
        # Each door as the stream meets it: the size cap for an allowed peer,
        # the allow-list at accept for a refused one.
        assert first_answer(status_port, allowed).status == 413
        refusal = first_answer(status_port, refused)
        assert (refusal.status, refusal.body) == (403, REFUSED_LINE)
        assert status_get(status_port, "/metrics")[0] == 200  # the page's code paths warmed up
        start = resident_kib(server.process.pid)

        sent = {allowed: 0, refused: 0}
        until = time.monotonic() + STREAM_SECONDS
        streams = [threading.Thread(target=stream_chunks, args=(status_port, source, until, sent))
                   for source in (allowed, refused)]
        for stream in streams:
            stream.start()
        peak = start
        try:
            while any(stream.is_alive() for stream in streams):
                peak = max(peak, resident_kib(server.process.pid))
                time.sleep(0.2)
        finally:
            for stream in streams:
                stream.join(timeout=STREAM_SECONDS + 10)
        assert all(not stream.is_alive() for stream in streams)
        # Both really streamed: many requests' worth of bytes, not one.
        assert sent[allowed] > 1024 * 1024 and sent[refused] > 1024 * 1024, sent
        assert peak - start < GROWTH_LIMIT_KIB, f"grew by {peak - start} KiB from {start} KiB"
        assert status_get(status_port, "/metrics")[0] == 200
        assert server.stop() == 0


def hold_slowly(port, source, count, until, stop, settled=None):
    """Holds `count` connections from `source`, each sending a byte every two
    seconds and opened again whenever the server closes it, until `until`
    or `stop` is set. Sets `settled` once every connection has been tried
    and has sent its second byte (or been opened again)."""
    held = [None] * count
    try:
        while time.monotonic() < until and not stop.is_set():
            for i in range(count):
                if held[i] is None:
                    try:
                        held[i] = socket.create_connection(("127.0.0.1", port), timeout=1,
                                                           source_address=(source, 0))
                        held[i].sendall(b"G")
                    except OSError:
                        if held[i] is not None:
                            held[i].close()
                        held[i] = None
                        continue
            stop.wait(2)
            for i, connection in enumerate(held):
                if connection is None:
                    continue
                try:
                    if select.select([connection], [], [], 0)[0]:
                        connection.recv(4096)  # an answer or the close: open it again
                        raise OSError
                    connection.sendall(b"E")
                except OSError:
                    connection.close()
                    held[i] = None
            if settled is not None:
                settled.set()
    finally:
        for connection in held:
            if connection is not None:
                connection.close()


@pytest.mark.parametrize("allow, holder", [
    ("127.0.0.1/32", "127.0.0.2"),  # refused at accept: it holds no slot at all
    ("127.0.0.0/8", "127.0.0.2"),  # allowed: it holds only its address's few
], ids=["refused address", "one allowed address"])
def test_slow_connections_from_one_address_leave_the_status_to_others(tmp_path, allow, holder):
    status_port = free_port()
    with ServeProcess(status_args(tmp_path, status_port, allow)) as server:
        stop, settled = threading.Event(), threading.Event()
        holding = threading.Thread(target=hold_slowly, args=(status_port, holder, 40,
                                                             time.monotonic() + 60, stop, settled))
        holding.start()
        try:
            assert settled.wait(timeout=30), "the 40 holders did not get in"
            for _ in range(8):
                connection = socket.create_connection(("127.0.0.1", status_port), timeout=1,
                                                      source_address=("127.0.0.1", 0))
                with contextlib.closing(connection):
                    connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       b"Connection: close\r\n\r\n")
                    answer = read_answer(connection, "GET")
                assert answer.status == 200 and "zglos_" in answer.body, answer
                time.sleep(0.5)
            assert holding.is_alive()  # the holders were there all along
        finally:
            stop.set()
            holding.join(timeout=10)
        assert not holding.is_alive()
        assert server.stop() == 0
