"""Running the real zglos-serwer serve in end-to-end tests and talking to it.

- ServeProcess: zglos-serwer serve on a loopback port, its standard error
  collected line by line; stopped (SIGTERM, then SIGKILL) when its with-block
  ends, with every process of its process group.
- stop_process_group(): ends a process started in a session of its own and
  everything it started.
- run_bounded(): subprocess.run with a timeout that ends the command's whole
  process group (a build script's ninja and compilers too), not only the
  command.
- exchange(): one raw request over a fresh (TLS) connection, the answer parsed.
- report_body(): the form body zglos sends.
- read_reports(): the rows of a reports database.
- in_private_mounts(): a command line that runs in a mount namespace of its
  own, for the real client with a test host name and a test CA as the only
  root, or for a server on a file system only it sees.
- spawn_contestant(): the real zglos as a contestant runs it against the test
  server: under pexpect, the test host and CA as its only ones, no proxy.
"""

import contextlib
import datetime
import http.client
import os
import pathlib
import random
import shlex
import signal
import socket
import sqlite3
import ssl
import subprocess
import threading
import time

import pexpect
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"

# Bound on every wait for the server, so that a hung server fails the test.
SERVER_TIMEOUT = 20


def stop_process_group(process, timeout=SERVER_TIMEOUT):
    """Ends `process` (a Popen started with start_new_session=True) and every
    process of its group: SIGTERM, then SIGKILL after `timeout` seconds. Safe
    to call more than once and after the process has ended."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def run_bounded(argv, timeout, **options):
    """Runs `argv` like subprocess.run(capture_output=True, text=True) in a
    session of its own; past `timeout` seconds its whole process group is
    killed and TimeoutExpired raised, so nothing it started runs on."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, **options)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except BaseException:
        stop_process_group(process, timeout=5)
        raise
    finally:
        # Whatever the command left in its group goes with it.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


def serwer_binary():
    build_dir = pathlib.Path(os.environ.get("ZGLOS_BUILD_DIR", REPO / "build"))
    path = build_dir / "zglos-serwer"
    assert os.access(path, os.X_OK), f"no zglos-serwer at {path}; build it first"
    return path


def is_sanitized_build():
    """True when zglos-serwer was built with ASan or UBSan (scripts/sanitize)."""
    dynamic = subprocess.run(["readelf", "--dynamic", str(serwer_binary())],
                             capture_output=True, text=True, check=True).stdout
    return "libasan" in dynamic or "libubsan" in dynamic


# A port the kernel picks (bind to port 0) and the test frees again can be
# handed out anew before the server binds it: to an outgoing connection, or
# to another test file's probe, since CTest runs the files at once, beside
# other checkouts' runs. So the servers' ports come from outside the range
# the kernel gives outgoing connections, and each is claimed for the life of
# the process that took it by an abstract Unix socket named after it: every
# test process on the machine skips a claimed port, and the claim goes with
# the process, leaving no file behind.
_PORT_CLAIM = "\0zglos-tests-port-{}"
_port_claims = []


def _ports_outside_outgoing_range():
    low, high = map(int, pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range")
                    .read_text().split())
    return [port for port in range(1024, 65536) if not low <= port <= high]


def _bindable(port):
    """True when a server could listen on `port` of 127.0.0.1 (and of ::1,
    where the machine has IPv6) right now."""
    families = [(socket.AF_INET, "127.0.0.1")]
    if socket.has_ipv6 and os.path.exists("/proc/net/if_inet6"):
        families.append((socket.AF_INET6, "::1"))
    for family, host in families:
        with socket.socket(family) as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((host, port))
            except OSError:
                return False
    return True


def free_port():
    """A port no other test process on the machine has, that nothing listens
    on, and that the kernel does not give outgoing connections; this process
    keeps it until it ends, so a server may be stopped and started on it
    again."""
    candidates = _ports_outside_outgoing_range()
    assert candidates, "the kernel gives every port to outgoing connections"
    for port in random.SystemRandom().sample(candidates, min(500, len(candidates))):
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind(_PORT_CLAIM.format(port))
        except OSError:
            claim.close()
            continue
        if _bindable(port):
            _port_claims.append(claim)
            return port
        claim.close()
    raise AssertionError("no free port for a test server outside the outgoing range")


def wait_until_server_has_read(port, timeout=SERVER_TIMEOUT):
    """Waits until the server on `port` has taken every connection from its
    listening queue and read every byte sent to it so far: `ss` shows no
    queued connection and no unread byte (Recv-Q) on its side."""
    deadline = time.monotonic() + timeout
    while True:
        listed = subprocess.run(["ss", "-Htan", f"( sport = :{port} )"], capture_output=True,
                                text=True, timeout=30, check=True).stdout
        # State, Recv-Q, Send-Q, ...: a listening socket's Recv-Q is its
        # queue of connections not yet accepted.
        unread = [line for line in listed.splitlines()
                  if line.split()[0] in ("LISTEN", "ESTAB") and line.split()[1] != "0"]
        if not unread:
            return
        assert time.monotonic() < deadline, "the server has not read:\n" + "\n".join(unread)
        time.sleep(0.02)


def can_make_mount_namespace():
    """True when this process may make a private mount namespace (root, and
    a kernel and container that allow it)."""
    if os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, timeout=30)
    return probe.returncode == 0


def in_private_mounts(setup, command):
    """argv that runs the shell commands `setup` (a list of strings) in a mount
    namespace of its own, then execs `command` (a list) there."""
    script = " && ".join([*setup, 'exec "$@"'])
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
            *map(str, command)]


def spawn_contestant(binary, solution, authority, hosts, cwd):
    """pexpect child of `binary` on `solution` in a mount namespace where
    `hosts` is /etc/hosts and the test CA `authority` the only root, with no
    proxy taken from the environment."""
    command = in_private_mounts(
        [f"mount --bind {authority.cert_path} /etc/ssl/certs/ca-certificates.crt",
         f"mount --bind {hosts} /etc/hosts"],
        [binary, solution.name])
    env = {name: value for name, value in os.environ.items()
           if not name.lower().endswith("_proxy")}
    env.update(no_proxy="*", NO_PROXY="*")
    return pexpect.spawn(command[0], command[1:], cwd=str(cwd), env=env, encoding="utf-8",
                         timeout=40)


class ServeProcess:
    """zglos-serwer serve with `args`, optionally started through `wrapper`
    (a function from argv to argv, e.g. for a mount namespace); another of
    its daemons with `subcommand`, ready once it writes the line `ready`."""

    def __init__(self, args, wrapper=None, wait_ready=True, subcommand="serve",
                 ready="przyjmuję zgłoszenia na"):
        argv = [str(serwer_binary()), subcommand, *map(str, args)]
        if wrapper is not None:
            argv = wrapper(argv)
        self.lines = []
        self._changed = threading.Condition()
        # A session of its own: whatever a wrapper starts goes with it.
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        start_new_session=True)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        if wait_ready:
            try:
                self.wait_for_line(ready)
            except BaseException:
                # No with-block has begun yet to stop it.
                self._kill_group()
                raise

    def _read_stderr(self):
        for raw in self.process.stderr:
            with self._changed:
                self.lines.append(raw.decode("utf-8").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for_line(self, fragment, timeout=SERVER_TIMEOUT):
        """The first line of standard error that holds `fragment`."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = [line for line in self.lines if fragment in line]
                if found:
                    return found[0]
                remaining = deadline - time.monotonic()
                assert remaining > 0 and (self.process.poll() is None or self._reader.is_alive()), (
                    f"no {fragment!r} from the server; it said:\n" + "\n".join(self.lines))
                self._changed.wait(min(remaining, 0.2))

    def stop(self, sig=signal.SIGTERM, timeout=SERVER_TIMEOUT):
        """Sends `sig` and waits for the exit; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            status = self.process.wait(timeout=timeout)
        finally:
            self._kill_group()
        self._reader.join(timeout=5)
        return status

    def _kill_group(self):
        """SIGKILL to the server and anything left in its process group."""
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        if self.process.poll() is None:
            self.stop(signal.SIGKILL)
        self._kill_group()


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # {lowercase name: value}
        self.body = body  # text

    def __repr__(self):
        return f"Answer({self.status}, {self.headers}, {self.body!r})"


def needs_mount_namespace(why):
    """Skips a test, saying `why`, where no private mount namespace can be made."""
    return pytest.mark.skipif(not can_make_mount_namespace(),
                              reason=f"{why} needs a private mount namespace (root, and a "
                                     "system that allows unshare --mount)")


def build_client_for(host, build_dir, settings=()):
    """zglos built in `build_dir` for https://HOST:PORT/api/v1/checksum on a
    free port, with the further CMake `settings` (-DNAME=VALUE); (binary,
    port)."""
    port = free_port()
    url = f"https://{host}:{port}/api/v1/checksum"
    configured = run_bounded(
        ["cmake", "-S", str(REPO), "-B", str(build_dir), "-G", "Ninja", "-DBUILD_TESTING=OFF",
         "-DZGLOS_SERVER=OFF", "-DCMAKE_BUILD_TYPE=Release", f"-DCHECKSUM_ENDPOINT_URL={url}",
         *settings],
        timeout=300)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = run_bounded(["ninja", "-C", str(build_dir), "-j2", "zglos"], timeout=540)
    assert built.returncode == 0, built.stdout + built.stderr
    return pathlib.Path(build_dir) / "zglos", port


def client_tls(ca_path):
    context = ssl.create_default_context(cafile=str(ca_path))
    return context


def connect(port, ca_path=None, source="127.0.0.1", timeout=SERVER_TIMEOUT):
    """A connection to the server on `port`: TLS checked against `ca_path`,
    or plain TCP without one, from the loopback address `source`."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                   source_address=(source, 0))
    if ca_path is None:
        return raw
    return client_tls(ca_path).wrap_socket(raw, server_hostname="127.0.0.1")


def read_answer(connection, method="POST"):
    """The next HTTP answer on `connection`, to a request of `method`."""
    response = http.client.HTTPResponse(connection, method=method)
    response.begin()
    body = response.read().decode("utf-8")
    headers = {name.lower(): value for name, value in response.getheaders()}
    return Answer(response.status, headers, body)


def exchange(port, request, ca_path=None, source="127.0.0.1"):
    """Sends the raw bytes `request` on a fresh connection and reads the answer."""
    with contextlib.closing(connect(port, ca_path, source)) as connection:
        connection.sendall(request)
        return read_answer(connection, request.split(b" ", 1)[0].decode("ascii", "replace"))


def post_request(body, content_type="application/x-www-form-urlencoded", path="/api/v1/checksum",
                 extra_headers=(), method="POST"):
    """A whole HTTP/1.1 request as zglos sends it, with the given changes."""
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Accept: */*"]
    if content_type is not None:
        lines.append(f"Content-Type: {content_type}")
    lines.append(f"Content-Length: {len(body)}")
    lines += list(extra_headers)
    lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def report_body(checksum):
    return f"sha256={checksum}"


def read_reports(database):
    """(number, sha256, client_address, channel) of every stored report."""
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as db:
        return db.execute("SELECT number, sha256, client_address, channel FROM reports "
                          "ORDER BY number").fetchall()


def receipt_texts(database, key_id):
    """Each stored report's receipt text (bytes), in number order, as the
    receipt format describes it: the leaves of the log's tree."""
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as db:
        rows = db.execute("SELECT number, received_us, channel, sha256 FROM reports "
                          "ORDER BY number").fetchall()
    texts = []
    for number, micros, channel, sha256 in rows:
        moment = datetime.datetime.fromtimestamp(micros // 1_000_000, datetime.timezone.utc)
        stamp = moment.strftime("%Y-%m-%dT%H:%M:%S") + f".{micros % 1_000_000:06d}Z"
        texts.append(f"zglos-potwierdzenie-1 klucz={key_id} nr={number} czas={stamp} "
                     f"kanal={channel} sha256={sha256}".encode())
    return texts


def quoted(*words):
    return " ".join(shlex.quote(str(word)) for word in words)


def in_namespace_of(process, *command):
    """Runs `command` in the mount namespace of `process` (a Popen), with the
    process's root: entering a mount namespace alone puts a command at the
    namespace's own root, outside the chroot that the tests may run in."""
    return subprocess.run(["nsenter", "--target", str(process.pid), "--mount", "--root",
                           *map(str, command)], capture_output=True, text=True, timeout=60)
