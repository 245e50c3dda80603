"""zglos-serwer serve against many IPv6 addresses of one household's
network: its per-address limits (connection slots, TLS handshakes, the rate)
count a whole /56 as one address by default (--ipv6-prefix), so that one
network spread over many /64s can't hold every slot or store a report past
the rate from each of its addresses.

The addresses live in a network namespace of the test's own: a process
holds it, the server is started in it with nsenter, and the test's sockets
are made on a thread that has entered it."""

import contextlib
import ctypes
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

from test_serve_status import parse_metrics, sample, status_get
from serve_helpers import (ServeProcess, free_port, post_request, read_answer, read_reports,
                           report_body)

CHECKSUM = "cd" * 32
CLONE_NEWNET = 0x40000000

# One household's /56, spread over 40 of its /64s.
HOUSEHOLD = [f"2001:db8:0:56{n:02x}::1" for n in range(40)]
# 58 addresses of one /64.
ONE_SUBNET = [f"2001:db8:0:5600::{n:x}" for n in range(1, 59)]
# The server's own address, and a client of another network.
SERVER = "2001:db8:0:57ff::1"
NEIGHBOUR = "2001:db8:0:5700::1"


def can_make_network_namespace():
    if os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "--net", "ip", "link", "set", "lo", "up"],
                           capture_output=True, timeout=30)
    return probe.returncode == 0


pytestmark = pytest.mark.skipif(not can_make_network_namespace(),
                                reason="needs a network namespace of its own (root, and a system "
                                       "that allows unshare --net)")


class PrivateNetwork:
    """A network namespace with loopback up and `addresses` on it, held by a
    process that ends when the with-block does (and the namespace with it)."""

    def __init__(self, addresses):
        setup = ["ip link set lo up"] + [f"ip -6 addr add {a}/128 dev lo nodad" for a in addresses]
        script = " && ".join(setup) + " && echo ready && exec cat >/dev/null"
        self.holder = subprocess.Popen(["unshare", "--net", "sh", "-c", script],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       start_new_session=True)
        ready = self.holder.stdout.readline()
        if ready != b"ready\n":
            self.close()
            pytest.fail("could not set up the private network")
        self.path = f"/proc/{self.holder.pid}/ns/net"

    def serve_wrapper(self, argv):
        return ["nsenter", f"--net={self.path}", *argv]

    def run(self, function):
        """What `function` gives, called on a thread inside the namespace, so
        that every socket it makes is one there."""
        outcome = {}

        def inside():
            try:
                namespace = os.open(self.path, os.O_RDONLY)
                try:
                    libc = ctypes.CDLL(None, use_errno=True)
                    if libc.setns(namespace, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                finally:
                    os.close(namespace)
                outcome["value"] = function()
            except BaseException as error:  # raised again on the test's thread
                outcome["error"] = error

        thread = threading.Thread(target=inside)
        thread.start()
        thread.join()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    def close(self):
        with contextlib.suppress(OSError):
            self.holder.stdin.close()
        try:
            self.holder.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.holder.pid, 9)
            self.holder.wait()
        self.holder.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


def tls_connection(port, ca_path, source, timeout):
    raw = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    try:
        raw.bind((source, 0))
        raw.connect((SERVER, port))
        return ssl.create_default_context(cafile=str(ca_path)).wrap_socket(
            raw, server_hostname="127.0.0.1")
    except BaseException:
        raw.close()
        raise


def post_report(port, ca_path, source, timeout=10):
    with tls_connection(port, ca_path, source, timeout) as connection:
        connection.sendall(post_request(report_body(CHECKSUM)))
        return read_answer(connection).status


def refused_connections(status_port):
    samples = parse_metrics(status_get(status_port, "/metrics")[2])
    return (sample(samples, "zglos_requests_refused_total", limit="connections"),
            sample(samples, "zglos_connection_limit_reached_total"))


def test_a_household_of_many_subnets_holds_the_slots_of_one_address(tmp_path, certificate,
                                                                    authority):
    port, status_port = free_port(), free_port()
    per_subnet = 100  # idle, before their TLS hello: the handshake cap of one address
    args = ["--db", tmp_path / "db.sqlite", "--listen", f"[::]:{port}", "--cert",
            certificate.cert_path, "--key", certificate.key_path, "--read-timeout", "60",
            "--status-listen", f"127.0.0.1:{status_port}"]

    def crowd_then_neighbour():
        crowd = []
        try:
            for source in HOUSEHOLD:
                for _ in range(per_subnet):
                    raw = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                    crowd.append(raw)
                    raw.settimeout(10)
                    raw.bind((source, 0))
                    raw.connect((SERVER, port))
            expected = len(HOUSEHOLD) * per_subnet - 100
            refused = None
            for _ in range(200):  # the server has taken every connection from its queue
                refused = refused_connections(status_port)
                if refused[0] >= expected:
                    break
                time.sleep(0.05)
            # The whole /56 holds 100 slots, as one address does, and the
            # server never ran out of connections.
            assert refused == (expected, 0)
            # Another network's report is answered meanwhile, well before the
            # 2 s its client waits here (zglos itself gives up at 30 s).
            assert post_report(port, authority.cert_path, NEIGHBOUR, timeout=2) == 200
        finally:
            for raw in crowd:
                raw.close()

    with PrivateNetwork(HOUSEHOLD + [SERVER, NEIGHBOUR]) as network:
        with ServeProcess(args, wrapper=network.serve_wrapper) as process:
            network.run(crowd_then_neighbour)
            assert process.stop() == 0


@pytest.mark.parametrize("prefix, limited", [([], True), (["--ipv6-prefix", "128"], False)],
                         ids=["default /56: one bucket", "/128: a bucket an address"])
def test_the_rate_limit_counts_a_subnet_as_one_address(tmp_path, certificate, authority, prefix,
                                                       limited):
    port = free_port()
    database = tmp_path / "db.sqlite"
    # A small limit, so that a few posts from each address tell one bucket
    # for the whole /64 from a bucket for each of its addresses.
    rate = 3
    args = ["--db", database, "--listen", f"[::]:{port}", "--cert", certificate.cert_path,
            "--key", certificate.key_path, "--rate-limit", str(rate), *prefix]
    # Two from each address: under its own limit, far over the one of the
    # whole network.
    total = 2 * len(ONE_SUBNET)

    def posts():
        started = time.monotonic()
        statuses = [post_report(port, authority.cert_path, ONE_SUBNET[i % len(ONE_SUBNET)])
                    for i in range(total)]
        return statuses, time.monotonic() - started

    with PrivateNetwork(ONE_SUBNET + [SERVER]) as network:
        with ServeProcess(args, wrapper=network.serve_wrapper) as process:
            statuses, seconds = network.run(posts)
            assert process.stop() == 0
    accepted = statuses.count(200)
    assert statuses.count(429) == total - accepted
    assert len(read_reports(database)) == accepted
    if limited:
        # `rate` at once, then one every 60 / `rate` s while the posts went on.
        assert rate <= accepted <= rate + seconds / (60 / rate) + 1, (accepted, seconds)
        assert statuses[:rate] == [200] * rate
    else:
        assert accepted == total
