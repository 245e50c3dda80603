"""The Debian package of one contest stage, built as organizers build it
(scripts/package) with settings other than the defaults, unpacked into a
fresh root and used from there: its control fields and dependencies, the
installed binary on a file with the stage's own deadline and contest
question, the manual page, lintian's verdict, and the organizers' loopback
check (scripts/check-server) sending a checksum from the installed binary."""

import hashlib
import os
import pathlib
import re
import select
import subprocess
import time
from dataclasses import dataclass

import pexpect
import pytest

from debian_package import (control_field, needed_libraries, packages_owning, parse_depends,
                            run_lintian)
from serve_helpers import free_port, run_bounded, stop_process_group
from zglos_run import frozen_clock_env, mount_namespace_unavailable

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGE_SCRIPT = REPO / "scripts" / "package"
CHECK_SERVER = REPO / "scripts" / "check-server"

HOST = "zgloszenia.example.org"
NUMBER = "+48600100200"
MAINTAINER = "Jan Testowy <jan.testowy@example.org>"
RELEASE = "3"
DEADLINE_DAY = "29.02.2024"
DEADLINE = 1709164800  # 2024-02-29 00:00:00 UTC
STAGE = "finał 17. KVZ (zdalny)"

CONTEST_QUESTION = ("Ta aplikacja służy do wysyłania rozwiązań rozwiązań na finał 17. KVZ (zdalny). "
                    "Czy to poprawny konkurs? [t/N] > ")
SEND_QUESTION = "Czy wysłać przez Internet? [t/N] > "
FINAL_PAUSE = "Aby zakończyć pracę programu naciśnij enter"
# The stage's receipt key, as zglos-serwer public-key prints it.
RECEIPT_KEY_ANNOUNCEMENT = ("-----BEGIN PUBLIC KEY-----\n"
                            "MCowBQYDK2VwAyEA39TwDy859DorIGGNxR5g/jtkKwLVMwNXKpkl5tl+UM4=\n"
                            "-----END PUBLIC KEY-----\n"
                            "Odcisk klucza: aa0c 849a 0c27 af9a\n")
NO_RECEIPT = ("UWAGA: serwer nie dał potwierdzenia. Zachowaj zrzut ekranu i zgłoś to "
              "organizatorom.")
SOLUTION = b"#include <cstdio>\nint main() { std::puts(\"42\"); }\n"


@dataclass
class Stage:
    url: str
    build_dir: pathlib.Path
    deb: pathlib.Path
    root: pathlib.Path  # the package unpacked with dpkg -x
    stderr: str  # what scripts/package said while it built

    @property
    def binary(self):
        return self.root / "usr" / "bin" / "zglos"


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(zglos VERSION ([0-9.]+)", text).group(1)


def run_package_script(*args):
    # The standalone zglos inside is built in a Debian 11 root, made first
    # when it is not cached yet.
    return run_bounded([str(PACKAGE_SCRIPT), *map(str, args)], timeout=1500)


@pytest.fixture(scope="module")
def stage(tmp_path_factory):
    """A stage whose server is on a free port, packaged and unpacked."""
    if os.geteuid() != 0:
        pytest.skip("the standalone zglos in the package is built in a Debian root, which needs root")
    url = f"https://{HOST}:{free_port()}/api/v1/checksum"
    build_dir = tmp_path_factory.mktemp("build")
    receipt_key = tmp_path_factory.mktemp("announcement") / "klucz-etapu.txt"
    receipt_key.write_text(RECEIPT_KEY_ANNOUNCEMENT)
    result = run_package_script("--url", url, "--number", NUMBER, "--deadline", DEADLINE_DAY,
                                "--stage", STAGE, "--maintainer", MAINTAINER,
                                "--receipt-public-key", receipt_key,
                                "--release", RELEASE, "--build-dir", build_dir)
    if result.returncode == 3:
        pytest.skip(result.stderr.strip().splitlines()[-1])
    assert result.returncode == 0, result.stderr
    deb = pathlib.Path(result.stdout.strip().splitlines()[-1])
    assert deb.parent == build_dir and deb.is_file()
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg", "-x", str(deb), str(root)], check=True)
    return Stage(url, build_dir, deb, root, result.stderr)


@pytest.fixture
def solution(tmp_path):
    path = tmp_path / "rozwiazanie.cpp"
    path.write_bytes(SOLUTION)
    return path


def test_control_fields_carry_the_stage(stage):
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    assert control_field(stage.deb, "Package") == "zglos"
    assert control_field(stage.deb, "Version") == f"{project_version()}-{RELEASE}"
    assert control_field(stage.deb, "Maintainer") == MAINTAINER
    assert control_field(stage.deb, "Architecture") == arch
    description = control_field(stage.deb, "Description")
    for setting in (stage.url, NUMBER, DEADLINE_DAY, STAGE):
        assert setting in description
    # A minimal system has no man to open the manual page with.
    assert control_field(stage.deb, "Recommends") == "man-db"


def test_depends_covers_linked_and_loaded_libraries(stage):
    depends = parse_depends(control_field(stage.deb, "Depends"))
    # Every library the loader must find comes from a package in Depends.
    needed = needed_libraries(stage.binary)
    assert "libc.so.6" in needed
    for soname in needed:
        assert packages_owning(soname) & depends.keys(), (soname, depends)
    # Declared by hand: libcurl is loaded only when a report is sent, and
    # ca-certificates holds the roots it checks the server against.
    assert depends["libcurl4"] == ">= 7.74.0"
    assert "ca-certificates" in depends


def test_dependencies_are_satisfied_by_real_packages(stage):
    # apt resolves every Depends item against the system: a misspelt name or
    # an impossible version makes it fail, a satisfied one installs nothing else.
    result = subprocess.run(["apt-get", "install", "--simulate", "--no-install-recommends",
                             str(stage.deb)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    installed = re.findall(r"^Inst (\S+)", result.stdout, re.MULTILINE)
    assert installed == ["zglos"], result.stdout


def test_package_holds_binary_manual_and_docs(stage):
    files = sorted(str(p.relative_to(stage.root)) for p in stage.root.rglob("*") if p.is_file())
    assert files == ["usr/bin/zglos",
                     "usr/share/doc/zglos/changelog.Debian.gz",
                     "usr/share/doc/zglos/copyright",
                     "usr/share/man/man1/zglos.1.gz"]
    assert os.access(stage.binary, os.X_OK)


def test_cmake_install_puts_binary_and_manual_page(stage, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(stage.build_dir), "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=120)
    assert os.access(prefix / "bin" / "zglos", os.X_OK)
    page = (prefix / "share" / "man" / "man1" / "zglos.1").read_text()
    assert stage.url in page and ".SH NAZWA" in page


def test_installed_binary_checks_a_file(stage, solution):
    # The deadline has passed, so the contest question comes first; piped all
    # at once, the answers reach that question alone and the rest is no.
    result = subprocess.run([str(stage.binary), solution.name], input=b"t\n",
                            cwd=solution.parent, capture_output=True, timeout=30)
    out = result.stdout.decode()
    checksum = hashlib.sha256(SOLUTION).hexdigest()
    assert result.returncode == 0
    assert out.startswith(CONTEST_QUESTION + "\n" + f"rozwiazanie.cpp: {checksum}\n")
    assert re.search(rf"^smsto:\{NUMBER}:zglaszam [0-9a-f]+ plik {checksum}$", out, re.MULTILINE)
    assert out.endswith(f"{SEND_QUESTION}\n{FINAL_PAUSE}\n")


@pytest.mark.parametrize("now, asked", [(DEADLINE, False), (DEADLINE + 1, True)],
                         ids=["on the stage's deadline", "a second after it"])
def test_installed_binary_keeps_the_stage_deadline(stage, solution, now, asked):
    result = subprocess.run([str(stage.binary), solution.name], input=b"t\n",
                            cwd=solution.parent, capture_output=True, timeout=30,
                            env=frozen_clock_env(now))
    out = result.stdout.decode()
    assert result.returncode == 0
    assert out.startswith(CONTEST_QUESTION) == asked
    assert "rozwiazanie.cpp: " in out


def test_manual_page_opens_with_man(stage):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
    result = subprocess.run(["man", "--warnings", "-M", str(stage.root / "usr/share/man"),
                             "zglos"], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    words = " ".join(result.stdout.split())
    for section in ("NAZWA", "SKŁADNIA", "OPIS", "PYTANIA", "STAN ZAKOŃCZENIA",
                    "ŚRODOWISKO", "PLIKI"):
        assert f" {section} " in words
    for text in (stage.url, NUMBER, CONTEST_QUESTION.strip(), SEND_QUESTION.strip(),
                 f"od {DEADLINE_DAY} 00:00:01 UTC", "HTTPS_PROXY", "NO_PROXY", "SSLKEYLOGFILE",
                 "OPENSSL_CONF"):
        assert text in words, text


def test_build_says_when_the_question_starts(stage):
    # The moment the installed binary starts asking (see the test above),
    # in UTC and in the build machine's own time zone.
    asks_from = DEADLINE + 1
    local = time.localtime(asks_from)
    offset = local.tm_gmtoff
    sign, offset = ("+", offset) if offset >= 0 else ("-", -offset)
    local_text = (time.strftime("%Y-%m-%d %H:%M:%S %Z", local)
                  + f", UTC{sign}{offset // 3600:02d}:{offset % 3600 // 60:02d}")
    said = [line for line in stage.stderr.splitlines() if "asks the contest question" in line]
    assert said == [f"scripts/package: the built zglos asks the contest question from {DEADLINE_DAY} "
                    f"00:00:01 UTC on ({local_text}, on this machine's clock)"]


def test_lintian_reports_no_error(stage):
    result = run_lintian(stage.deb)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert errors == [] and result.returncode == 0, result.stdout + result.stderr


def read_until(pipe, marker, deadline_seconds):
    """What `pipe` (a binary pipe) gives, decoded, up to and including the
    chunk that holds `marker`, waiting at most `deadline_seconds`."""
    data = b""
    deadline = time.monotonic() + deadline_seconds
    while marker.encode() not in data:
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"no {marker!r} within {deadline_seconds} s; got {data!r}"
        ready, _, _ = select.select([pipe], [], [], remaining)
        if ready:
            chunk = os.read(pipe.fileno(), 4096)
            assert chunk, f"pipe closed before {marker!r}; got {data!r}"
            data += chunk
    return data.decode()


@pytest.mark.skipif(mount_namespace_unavailable() is not None,
                    reason=f"the check's wrapper can't run here: {mount_namespace_unavailable()}")
def test_check_server_receives_checksum_from_installed_binary(stage, solution, tmp_path):
    check_dir = tmp_path / "check"
    shared_files = [pathlib.Path("/etc/hosts"), pathlib.Path("/etc/ssl/certs/ca-certificates.crt")]
    before = [path.read_bytes() for path in shared_files]
    server = subprocess.Popen([str(CHECK_SERVER), stage.url, "--dir", str(check_dir)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              start_new_session=True)
    child = None
    try:
        banner = read_until(server.stdout, "Stop with Ctrl-C.", 60)
        assert f"{check_dir}/run zglos" in banner

        child = pexpect.spawn(str(check_dir / "run"), [str(stage.binary), solution.name],
                              cwd=str(solution.parent), encoding="utf-8", timeout=40)
        child.expect_exact(CONTEST_QUESTION)
        child.sendline("t")
        child.expect_exact(SEND_QUESTION)
        child.sendline("t")
        # The check server gives no receipt, and the stage's key is built in.
        child.expect_exact("OK! Odpowiedź serwera: OK\r\n" + NO_RECEIPT + "\r\n")
        child.expect_exact(FINAL_PAUSE)
        child.sendline("")
        child.expect(pexpect.EOF)
        child.close()
        assert child.exitstatus == 0

        request = read_until(server.stdout, "-> 200 OK", 10)
        assert "POST /api/v1/checksum" in request
        assert f"sha256={hashlib.sha256(SOLUTION).hexdigest()}" in request
    finally:
        if child is not None and child.isalive():
            child.close(force=True)
        stop_process_group(server, timeout=10)
    # The host entry and the test root stayed inside the check's namespace,
    # and the server took its files away.
    assert [path.read_bytes() for path in shared_files] == before
    assert not check_dir.exists()


GOOD = {"--url": "https://zgloszenia.example.org/api/v1/checksum", "--number": NUMBER,
        "--deadline": DEADLINE_DAY, "--stage": STAGE, "--maintainer": MAINTAINER}


@pytest.mark.parametrize("change, complaint", [
    ({"--maintainer": None}, "--maintainer are required"),
    ({"--deadline": None}, "--maintainer are required"),
    ({"--stage": None}, "--maintainer are required"),
    ({"--deadline": "31.02.2024"}, "CONTEST_DEADLINE"),
    ({"--stage": 'etap "A"'}, "CONTEST_STAGE_NAME"),
    ({"--maintainer": "Jan Testowy"}, "ZGLOS_PACKAGE_MAINTAINER"),
    ({"--maintainer": "<jan@example.org>"}, "ZGLOS_PACKAGE_MAINTAINER"),
    ({"--release": "x1"}, "ZGLOS_PACKAGE_RELEASE"),
    ({"--url": "http://zgloszenia.example.org/api/v1/checksum"}, "CHECKSUM_ENDPOINT_URL"),
    ({"--number": "600100200"}, "SMS_NUMBER_INTERNATIONAL"),
    ({"--receipt-public-key": "/nonexistent/klucz-etapu.txt"}, "--receipt-public-key: can't read"),
    ({"--receipt-public-key": str(REPO / "README.md")}, "RECEIPT_PUBLIC_KEY"),
], ids=["no maintainer", "no deadline", "no stage", "deadline that does not exist",
        "stage with quotes", "maintainer without address", "maintainer without name",
        "release not a number", "plain http", "number without country code",
        "receipt key file missing", "receipt key file without a key"])
def test_package_script_refuses_bad_settings(change, complaint, tmp_path):
    settings = {**GOOD, **change}
    args = [arg for name, value in settings.items() if value is not None
            for arg in (name, value)]
    result = run_package_script(*args, "--build-dir", tmp_path / "build")
    assert result.returncode != 0
    assert complaint in result.stderr
    assert not list((tmp_path / "build").glob("*.deb"))
