"""The standalone zglos (zglos-linux-x86_64) and the .deb that scripts/package
makes beside it, tried on minimal roots of Debian 11, 12 and 13 made with
mmdebstrap (scripts/debian-root, cached between runs): with nothing added it
makes the same offline run, byte for byte, as the build under test (Debian
12's own), and names the package to install when libcurl is missing; with
libcurl4, ca-certificates and a test CA in the root's store it reports over
HTTPS; the .deb installs there with apt. Also: what the executable asks of
the loader, and that builds in other folders are bit-identical.

Each test copies the cached root it needs and removes the copy; the roots
themselves are never changed. Where no root can be made here (not root, no
mirror), the tests skip with the reason."""

import contextlib
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import qr_image
import zglos_run
from conftest import PLACEHOLDER_ENDPOINT_URL, PLACEHOLDER_SMS_NUMBER, build_setting
from https_servers import CHECKSUM_PATH, CertificateAuthority, ConnectProxy, HttpsServer, Reply
from zglos_run import (CONTEST_QUESTION, FINAL_PAUSE, SEND_QUESTION, base_env, frozen_clock_env,
                       run_in_terminal)

REPO = pathlib.Path(__file__).resolve().parents[2]
SUITES = ["bullseye", "bookworm", "trixie"]
STANDALONE = "zglos-linux-x86_64"
SOLUTION = b"#include <cstdio>\nint main() { std::puts(\"42\"); }\n"
# Where a test's files go inside a root copy, and the command's folder there.
WORK = "/zglos-test"
# Bound on making one root (mmdebstrap) and on building one stage's files.
ROOT_TIMEOUT = 1200
PACKAGE_TIMEOUT = 1500
# A send through the root's libcurl; starting it in a fresh root takes longer
# than zglos_run's bound.
SEND_TIMEOUT = 60
# Nothing newer than this C library may be asked for.
OLDEST_GLIBC = (2, 28)
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0",
                   "ld-linux-x86-64.so.2"}

CURL_MISSING = ("Wystąpił błąd: brak biblioteki libcurl.so.4 (libcurl.so.4: cannot open shared object "
                "file: No such file or directory), bez której nie da się wysłać sumy przez Internet. "
                "Zainstaluj pakiet libcurl4 (Debian, Ubuntu, openSUSE), libcurl (Fedora, RHEL, Rocky) "
                "lub curl (Arch) i uruchom program jeszcze raz albo wyślij SMS-a\n")


def debian_root(suite, *packages):
    """The cached root of `suite` with `packages`; skips where none can be made."""
    result = subprocess.run([str(REPO / "scripts" / "debian-root"), suite, *packages],
                            capture_output=True, text=True, timeout=ROOT_TIMEOUT)
    if result.returncode == 3:
        pytest.skip(result.stderr.strip().splitlines()[-1])
    assert result.returncode == 0, result.stderr[-3000:]
    return pathlib.Path(result.stdout.strip())


@contextlib.contextmanager
def root_copy(base, tmp_path, files):
    """A copy of the root `base` to change and run in, removed afterwards,
    with the solution and `files` (name: source path) in WORK."""
    copy = tmp_path / "root"
    try:
        subprocess.run(["cp", "-a", str(base), str(copy)], check=True, timeout=600)
        work = copy / WORK.lstrip("/")
        work.mkdir()
        (work / "rozwiazanie.cpp").write_bytes(SOLUTION)
        for name, source in files.items():
            shutil.copy2(source, work / name)
        yield copy
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def in_root(root, *command):
    """`command` run inside `root`, from WORK."""
    return ["chroot", str(root), "/bin/sh", "-c", 'cd "$0" && exec "$@"', WORK, *command]


def stage_settings(zglos):
    """scripts/package options giving the settings of the build under test."""
    url = build_setting(zglos, "CHECKSUM_ENDPOINT_URL", PLACEHOLDER_ENDPOINT_URL)
    number = build_setting(zglos, "SMS_NUMBER_INTERNATIONAL", PLACEHOLDER_SMS_NUMBER)
    deadline = build_setting(zglos, "CONTEST_DEADLINE", "28.03.2022")
    stage = build_setting(zglos, "CONTEST_STAGE_NAME", "II etap 16. KVZ")
    return ["--url", url, "--number", number, "--deadline", deadline, "--stage", stage,
            "--maintainer", "Jan Testowy <jan.testowy@example.org>"]


def git(*arguments):
    """A git command on this checkout, whoever owns it."""
    return ["git", "-C", str(REPO), "-c", f"safe.directory={REPO}", *arguments]


def copy_checkout(destination):
    """The files of this checkout that git knows, copied to `destination`."""
    listed = subprocess.run(git("ls-files", "-z", "--cached", "--others", "--exclude-standard"),
                            capture_output=True, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        source = REPO / name
        if source.is_file():
            target = destination / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)


def run_package(checkout, build_dir, options, epoch):
    result = subprocess.run([str(checkout / "scripts" / "package"), *options, "--build-dir",
                             str(build_dir)], capture_output=True, text=True,
                            timeout=PACKAGE_TIMEOUT, env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
    if result.returncode == 3:
        pytest.skip(result.stderr.strip().splitlines()[-1])
    assert result.returncode == 0, result.stderr[-3000:]
    standalone, sums, deb = (pathlib.Path(line) for line in result.stdout.splitlines())
    assert standalone == build_dir / STANDALONE and sums == build_dir / "SHA256SUMS"
    assert deb.parent == build_dir and deb.name.endswith("_amd64.deb")
    return standalone, sums, deb


@pytest.fixture(scope="module")
def stage(zglos, tmp_path_factory):
    """The stage's files built twice with the settings of the build under
    test: from this checkout and from a copy of it elsewhere, into different
    folders and at different times. Gives each build's (standalone, sums, deb)."""
    if os.geteuid() != 0:
        pytest.skip("the standalone zglos is built in a Debian root, which needs root")
    epoch = subprocess.run(git("log", "-1", "--format=%ct"), capture_output=True, text=True,
                           check=True).stdout.strip()
    first = run_package(REPO, tmp_path_factory.mktemp("stage"), stage_settings(zglos), epoch)
    checkout = tmp_path_factory.mktemp("checkout")
    copy_checkout(checkout)
    second = run_package(checkout, tmp_path_factory.mktemp("elsewhere") / "build",
                         stage_settings(zglos), epoch)
    shutil.rmtree(checkout)
    return {"first": first, "second": second}


@pytest.fixture
def standalone(stage):
    return stage["first"][0]


@pytest.fixture
def deb(stage):
    return stage["first"][2]


def test_builds_in_other_folders_are_identical(stage):
    for first, second in zip(stage["first"], stage["second"]):
        assert first.name == second.name
        assert first.read_bytes() == second.read_bytes(), f"{first.name} differs between builds"


def test_sha256sums_checks_both_files(stage):
    standalone, sums, deb = stage["first"]
    assert sorted(line.split("  ")[1] for line in sums.read_text().splitlines()) == sorted(
        [standalone.name, deb.name])
    checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=sums.parent,
                             capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_asks_the_loader_for_glibc_2_28_at_most(standalone):
    dynamic = subprocess.run(["readelf", "--dynamic", "--wide", str(standalone)],
                             capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
    assert "libc.so.6" in needed and needed <= GLIBC_LIBRARIES, needed
    # objdump -p lists every version the binary needs, the ones that tie no
    # symbol (GLIBC_ABI_DT_RELR) too.
    headers = subprocess.run(["objdump", "-p", str(standalone)], capture_output=True,
                             text=True, check=True).stdout
    references = headers.split("Version References:")[1]
    versions = re.findall(r"\s(GLIBC_\S+)\n", references)
    assert versions and all(re.fullmatch(r"GLIBC_[0-9.]+", v) for v in versions), versions
    newest = max(tuple(int(part) for part in v[len("GLIBC_"):].split(".")) for v in versions)
    assert newest <= OLDEST_GLIBC, versions


def terminal_run(command, answers, env, cwd=None):
    """`command` on a terminal answering the contest question "t", the send
    question `answers`, then Enter; gives the transcript."""
    dialogue = [(CONTEST_QUESTION, "t"), (SEND_QUESTION, answers), (FINAL_PAUSE, "")]
    status, shown = run_in_terminal(command, dialogue, env=env, cwd=cwd)
    assert status == 0, shown
    return shown


def report_time(shown, sms_number):
    """The report time (epoch seconds) in the smsto line of a transcript."""
    match = re.search(re.escape(f"smsto:{sms_number}:zglaszam ") + "([0-9a-f]+) plik ", shown)
    assert match, shown
    return int(match.group(1), 16)


@pytest.mark.parametrize("suite", SUITES)
def test_offline_run_prints_what_the_bookworm_build_prints(suite, standalone, zglos, sms_number,
                                                           tmp_path):
    base = debian_root(suite)
    with root_copy(base, tmp_path, {STANDALONE: standalone}) as root:
        shown = terminal_run(in_root(root, f"./{STANDALONE}", "rozwiazanie.cpp"), "n", base_env())

    # The same run of the build under test, on this machine, at the second
    # the standalone one reported.
    (tmp_path / "rozwiazanie.cpp").write_bytes(SOLUTION)
    expected = terminal_run([zglos, "rozwiazanie.cpp"], "n",
                            frozen_clock_env(report_time(shown, sms_number)), cwd=tmp_path)
    assert shown == expected

    qr_lines = [line for line in shown.splitlines() if line and set(line) <= set("█▀▄ ")]
    picture = tmp_path / "qr.pgm"
    qr_image.write_pgm(qr_image.modules_from_text(qr_lines), picture)
    smsto = next(line for line in shown.splitlines() if line.startswith("smsto:"))
    assert qr_image.decode(picture) == smsto


@pytest.mark.parametrize("suite", SUITES)
def test_send_without_libcurl_names_the_package_and_the_run_ends(suite, standalone, tmp_path):
    base = debian_root(suite)
    with root_copy(base, tmp_path, {STANDALONE: standalone}) as root:
        shown = terminal_run(in_root(root, f"./{STANDALONE}", "rozwiazanie.cpp"), "t", base_env())

    # The SMS report stays above the line, the final pause below it. Each
    # answer shows as its echo and the line feed zglos writes after it.
    assert "smsto:" in shown
    assert shown.endswith(f"{SEND_QUESTION}t\n\n{CURL_MISSING}{FINAL_PAUSE}\n\n"), shown[-600:]


def trust_in_root(root, ca):
    """Adds the test CA to the root's own store, as its administrator would."""
    shutil.copy2(ca.cert_path, root / "usr/local/share/ca-certificates/zglos-test-ca.crt")
    result = subprocess.run(["chroot", str(root), "update-ca-certificates"], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("suite", SUITES)
def test_online_report_through_the_roots_libcurl_is_acknowledged(suite, standalone, endpoint_url,
                                                                 tmp_path, monkeypatch):
    monkeypatch.setattr(zglos_run, "TIMEOUT", SEND_TIMEOUT)
    base = debian_root(suite, "libcurl4", "ca-certificates")
    host = re.match(r"https://(\[[^]]+\]|[^:/]+)", endpoint_url).group(1)
    ca = CertificateAuthority(tmp_path / "ca")
    with root_copy(base, tmp_path, {STANDALONE: standalone}) as root:
        trust_in_root(root, ca)
        routes = {CHECKSUM_PATH: Reply(200, "Przyjęto, zgłoszenie nr 7".encode())}
        # The proxy, which the root's libcurl takes from the environment,
        # tunnels the compiled-in server's name to the loopback server.
        with HttpsServer(ca.issue([host.strip("[]")]), routes) as server, \
                ConnectProxy(route_to=server.port) as proxy:
            env = base_env()
            for name in ("https_proxy", "HTTPS_PROXY", "ALL_PROXY"):
                env[name] = proxy.url()
            shown = terminal_run(in_root(root, f"./{STANDALONE}", "rozwiazanie.cpp"), "t", env)
            requests = server.requests

    checksum = re.search(r"rozwiazanie\.cpp: ([0-9a-f]{64})\n", shown).group(1)
    assert f"OK! Odpowiedź serwera: Przyjęto, zgłoszenie nr 7\n{FINAL_PAUSE}" in shown, shown[-600:]
    assert [(r.method, r.path, r.body) for r in requests] == [
        ("POST", CHECKSUM_PATH, f"sha256={checksum}".encode())]


@pytest.mark.parametrize("suite", SUITES)
def test_deb_installs_with_apt_and_its_zglos_runs(suite, deb, standalone, tmp_path):
    # The root has the packages the .deb depends on, from its own release:
    # apt installs the .deb alone when their versions satisfy its Depends.
    base = debian_root(suite, "libcurl4", "ca-certificates")
    with root_copy(base, tmp_path, {deb.name: deb}) as root:
        installed = subprocess.run(
            in_root(root, "apt-get", "install", "-y", "--no-install-recommends",
                    "-o", "Dpkg::Use-Pty=0", f"{WORK}/{deb.name}"),
            capture_output=True, text=True, timeout=300,
            env=dict(base_env(), DEBIAN_FRONTEND="noninteractive"))
        assert installed.returncode == 0, installed.stdout + installed.stderr
        assert re.search(r"^0 upgraded, 1 newly installed", installed.stdout, re.MULTILINE), \
            installed.stdout
        assert (root / "usr/bin/zglos").read_bytes() == standalone.read_bytes()
        shown = terminal_run(in_root(root, "zglos", "rozwiazanie.cpp"), "n", base_env())

    assert re.search(r"^rozwiazanie\.cpp: [0-9a-f]{64}\n", shown, re.MULTILINE), shown
    assert shown.endswith(f"{FINAL_PAUSE}\n\n")
