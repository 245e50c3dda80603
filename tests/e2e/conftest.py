"""Shared fixtures of the end-to-end tests: where the zglos binary and
post_checksum_driver are, the report number the build carries, a Polish
locale to run zglos under, and the test CAs with their server certificates.

CTest runs the test files at the same time, beside other checkouts' runs on
the same machine, so every file must be safe beside any other:
- ports: free_port() (serve_helpers) or port 0, never a fixed number;
- files: tmp_path / tmp_path_factory (CTest gives each file its own
  --basetemp under the build folder, removed when the file passes), or
  tempfile.mkdtemp removed in a finally where another user must reach the
  folder; no fixed name in /tmp, /dev/shm or the build folder;
- processes: a session of their own, stopped in a finally or a with-block;
  System V objects and namespaces removed with them;
- waiting: for what the test reads (a line, a file, a figure and the time
  it was taken), polled against a bounded deadline; never a fixed sleep that
  hopes the other side is done;
- a resource only one run on the machine may use at a time (a fixed port, a
  systemd unit, the package installed on the system itself) is named in
  tests/CMakeLists.txt with CTest's RESOURCE_LOCK; the Debian roots cache is
  not one (scripts/debian-root never takes a root from under a caller).
"""

import collections
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from https_servers import CertificateAuthority, self_signed_certificate

REPO = pathlib.Path(__file__).resolve().parents[2]

# The status with which a file whose every test was skipped ends, so that CTest
# counts it as skipped rather than passed (tests/CMakeLists.txt gives CTest
# the same number as SKIP_RETURN_CODE).
ALL_SKIPPED_STATUS = 77

# The report number of a build that keeps the placeholder settings.
PLACEHOLDER_SMS_NUMBER = "+48000000000"
PLACEHOLDER_ENDPOINT_URL = "https://zglos.example/api/v1/checksum"


@pytest.fixture(scope="session")
def zglos():
    """Path of the zglos binary under test (CTest passes it in ZGLOS)."""
    path = os.environ.get("ZGLOS", str(REPO / "build" / "zglos"))
    assert os.access(path, os.X_OK), f"no zglos binary at {path}; build it first"
    return path


@pytest.fixture(scope="session")
def driver():
    """Path of post_checksum_driver in the build directory under test."""
    build_dir = pathlib.Path(os.environ.get("ZGLOS_BUILD_DIR", REPO / "build"))
    path = os.environ.get(
        "POST_CHECKSUM_DRIVER", str(build_dir / "tests" / "client" / "onlinereport" / "post_checksum_driver")
    )
    assert os.access(path, os.X_OK), f"no post_checksum_driver at {path}; build it first"
    return path


def build_setting(zglos, name, default):
    """A setting compiled into the binary under test, read from its build's
    CMake cache (CTest passes the build in ZGLOS_BUILD_DIR; otherwise the
    binary's own folder is taken as the build), or `default`."""
    build_dir = pathlib.Path(os.environ.get("ZGLOS_BUILD_DIR", os.path.dirname(zglos)))
    cache = build_dir / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text(encoding="utf-8").splitlines():
            if line.startswith(f"{name}:"):
                return line.split("=", 1)[1]
    return default


@pytest.fixture(scope="session")
def refusing_curl(driver):
    """The folder of the stand-in libcurl.so.4 that refuses the option named
    in REFUSED_CURL_OPTION, to put on LD_LIBRARY_PATH."""
    build_dir = pathlib.Path(os.environ.get("ZGLOS_BUILD_DIR", REPO / "build"))
    folder = build_dir / "tests" / "client" / "onlinereport" / "refusing_curl"
    assert (folder / "libcurl.so.4").exists(), f"no stand-in libcurl.so.4 in {folder}; build it first"
    return str(folder)


@pytest.fixture(scope="session")
def sms_number(zglos):
    """The international report number compiled into the binary under test."""
    return build_setting(zglos, "SMS_NUMBER_INTERNATIONAL", PLACEHOLDER_SMS_NUMBER)


@pytest.fixture(scope="session")
def endpoint_url(zglos):
    """The submission address compiled into the binary under test."""
    return build_setting(zglos, "CHECKSUM_ENDPOINT_URL", PLACEHOLDER_ENDPOINT_URL)


@pytest.fixture(scope="session")
def polish_locale(tmp_path_factory):
    """Environment settings that put a program in the pl_PL.UTF-8 locale. The
    locale is compiled into a private folder (LOCPATH), so the machine's own
    locale setup stays untouched."""
    locales = tmp_path_factory.mktemp("locales")
    made = subprocess.run(
        ["localedef", "-i", "pl_PL", "-f", "UTF-8", str(locales / "pl_PL.UTF-8")],
        capture_output=True,
        text=True,
        check=False,
    )
    assert made.returncode == 0, f"localedef failed (Debian packages locales, libc-bin):\n{made.stderr}"
    settings = {"LOCPATH": str(locales), "LANG": "pl_PL.UTF-8", "LC_ALL": "pl_PL.UTF-8"}

    # A program that takes its locale from the environment must really see
    # Polish system error texts here, or running zglos so would show nothing.
    probe = subprocess.run(
        [
            sys.executable,
            "-c",
            "import errno, locale, os; locale.setlocale(locale.LC_ALL, ''); "
            "print(os.strerror(errno.ENOENT))",
        ],
        env={**os.environ, **settings},
        capture_output=True,
        text=True,
        check=True,
    )
    assert probe.stdout.strip() != "No such file or directory", (
        f"the Polish locale is not in effect (Debian package libc-l10n?): {probe.stdout!r}"
    )
    return settings


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """The trusted test CA of the online report's servers ("roots"), and
    server certificates: from it for localhost and 127.0.0.1, for another
    name, and an expired one for localhost; from a stranger CA; and a
    self-signed one for localhost."""
    directory = tmp_path_factory.mktemp("pki")
    trusted = CertificateAuthority(directory / "trusted", "zglos trusted test CA")
    stranger = CertificateAuthority(directory / "stranger", "zglos stranger test CA")
    return {
        "roots": trusted.cert_path,
        "localhost": trusted.issue(["localhost", "127.0.0.1"]),
        "other name": trusted.issue(["other.test"]),
        "expired": trusted.issue(["localhost"], expired=True),
        "stranger's": stranger.issue(["localhost", "127.0.0.1"]),
        "self-signed": self_signed_certificate(directory / "self-signed", ["localhost"]),
    }


@pytest.fixture(scope="module")
def authority(tmp_path_factory):
    """A test CA for the zglos-serwer instances of one test file."""
    return CertificateAuthority(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="module")
def certificate(authority):
    """A server certificate from `authority` for the loopback addresses and
    localhost."""
    return authority.issue(["127.0.0.1", "::1", "localhost"])


def pytest_configure(config):
    """Makes the folder that holds a given --basetemp (pytest makes the
    --basetemp folder itself, but not its parents)."""
    if config.option.basetemp:
        pathlib.Path(config.option.basetemp).parent.mkdir(parents=True, exist_ok=True)


def skip_reasons(reports):
    """(reason, how many tests it skipped) for the skipped test reports, in
    the order the reasons first came."""
    counts = collections.Counter()
    for report in reports:
        # A skip's longrepr is (file, line, "Skipped: reason").
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        counts[" ".join(reason.removeprefix("Skipped: ").split())] += 1
    return list(counts.items())


def pytest_sessionfinish(session, exitstatus):
    """Makes skips visible outside pytest: writes each reason and how many
    tests it skipped to ZGLOS_SKIP_DIR/<file name>.txt (scripts/test prints
    them under CTest's closing line), ends a run that skipped everything
    with ALL_SKIPPED_STATUS, which CTest shows as skipped, and removes the
    --basetemp folder of a run that passed (a failed run's is kept to look
    into)."""
    basetemp = session.config.option.basetemp
    if basetemp and exitstatus == 0:
        shutil.rmtree(basetemp, ignore_errors=True)
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None:
        return
    skipped = reporter.stats.get("skipped", [])
    ran = sum(len(reporter.stats.get(kind, [])) for kind in ("passed", "failed", "error", "xfailed", "xpassed"))
    folder = os.environ.get("ZGLOS_SKIP_DIR")
    if folder:
        names = sorted({pathlib.Path(str(path)).stem for path in session.config.args})
        record = pathlib.Path(folder) / (("+".join(names) or "pytest") + ".txt")
        if skipped:
            record.parent.mkdir(parents=True, exist_ok=True)
            record.write_text("".join(f"{count}\t{reason}\n" for reason, count in skip_reasons(skipped)))
        else:
            record.unlink(missing_ok=True)
    if skipped and ran == 0 and exitstatus == 0:
        session.exitstatus = ALL_SKIPPED_STATUS
