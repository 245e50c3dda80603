"""Running zglos in the end-to-end tests: through a pipe or on a real terminal,
with the real clock or a clock frozen by libfaketime, and the texts it prints."""

import glob
import io
import os
import re
import subprocess
import tempfile

import pexpect

CONTEST_QUESTION = (
    "Ta aplikacja służy do wysyłania rozwiązań rozwiązań na II etap 16. KVZ. "
    "Czy to poprawny konkurs? [t/N] > "
)
SEND_QUESTION = "Czy wysłać przez Internet? [t/N] > "
FINAL_PAUSE = "Aby zakończyć pracę programu naciśnij enter"


def consent_to_send(child):
    """Answers yes on `child`'s terminal to what zglos asks before it sends:
    whether this is the contest (asked only when the build names one), then
    whether to send."""
    if child.expect_exact([CONTEST_QUESTION, SEND_QUESTION]) == 0:
        child.sendline("t")
        child.expect_exact(SEND_QUESTION)
    child.sendline("t")


def leave_at_final_pause(child):
    """Presses enter at zglos's closing pause on `child`'s terminal and waits
    for the program to end."""
    child.expect_exact(FINAL_PAUSE)
    child.sendline("")
    child.expect(pexpect.EOF)


# 2022-03-28 00:00:00 UTC: the last second at which the gate still passes.
DEADLINE = 1648425600

# Bound on every run; a program that hangs (e.g. waits on a FIFO it should
# never have opened) fails the test instead of stalling the suite.
TIMEOUT = 10

# Where an accidental send would go: a closed port on this machine, so a run
# that wrongly reports over the Internet fails loudly and never leaves it.
DEAD_PROXY = "http://127.0.0.1:9"


def base_env():
    """The caller's environment without clock or proxy settings of its own."""
    env = dict(os.environ)
    for name in list(env):
        if name.startswith("FAKETIME") or name == "LD_PRELOAD" or name.lower().endswith("_proxy"):
            del env[name]
    for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY"):
        env[name] = DEAD_PROXY
    return env


def libfaketime_path():
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))
    assert found, "libfaketime is missing: install the Debian package faketime"
    return found[0]


def remove_faketime_leftovers(pid):
    """Removes the shared memory and semaphore that libfaketime made for the
    process `pid`. It removes them itself when the process exits normally;
    one killed by a signal leaves them in /dev/shm until the next reboot."""
    for name in (f"faketime_shm_{pid}", f"sem.faketime_sem_{pid}"):
        try:
            os.unlink(os.path.join("/dev/shm", name))
        except FileNotFoundError:
            pass


def frozen_clock_env(seconds, tz="UTC"):
    """An environment whose clock stands still at `seconds` since the epoch,
    in the local time zone `tz`."""
    env = base_env()
    env.update(
        LD_PRELOAD=libfaketime_path(),
        FAKETIME_FMT="%s",  # FAKETIME is given in epoch seconds
        FAKETIME=str(seconds),  # no "@" prefix: the clock does not run on
        TZ=tz,
    )
    return env


def run_piped(command, stdin_bytes, env=None, cwd=None, executable=None, stdin=None, preexec_fn=None):
    """Runs `command` (argv, zglos's argv[0] first) with `stdin_bytes` written
    to its standard input at once, then closed; `stdin` (a file object or a
    descriptor) stands in for them when given. Returns (status, stdout,
    stderr), the outputs decoded as UTF-8 with surrogateescape, so that bytes
    which are not UTF-8 survive and compare with names made by os.fsdecode."""
    result = subprocess.run(
        command,
        input=None if stdin is not None else stdin_bytes,
        stdin=stdin,
        capture_output=True,
        env=base_env() if env is None else env,
        cwd=cwd,
        executable=executable,
        preexec_fn=preexec_fn,
        timeout=TIMEOUT,
        check=False,
    )
    return (
        result.returncode,
        result.stdout.decode("utf-8", "surrogateescape"),
        result.stderr.decode("utf-8", "surrogateescape"),
    )


def run_in_terminal(command, dialogue, env=None, cwd=None):
    """Runs `command` on a pseudo-terminal. `dialogue` is a list of
    (prompt, answer): wait for the prompt text, then type the answer and Enter,
    or Ctrl-D when the answer is None. Returns (status, transcript): everything
    the terminal showed, typed echo included, with its CR LF turned back to LF."""
    shown = io.BytesIO()
    child = pexpect.spawn(
        command[0], command[1:], env=base_env() if env is None else env, cwd=cwd, timeout=TIMEOUT
    )
    child.logfile_read = shown
    try:
        for prompt, answer in dialogue:
            child.expect_exact(prompt.encode("utf-8"))
            if answer is None:
                child.sendeof()
            else:
                child.sendline(answer.encode("utf-8"))
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert child.signalstatus is None, f"zglos was killed by signal {child.signalstatus}"
    return child.exitstatus, shown.getvalue().decode("utf-8").replace("\r\n", "\n")


def report_pattern(path, checksum, sms_number):
    """Regular expression for what a handled file prints up to the send
    question: the checksum line, the QR rows (group "qr"), an empty line and the
    smsto line, whose time field is group "time"."""
    return (
        re.escape(f"{path}: {checksum}\n")
        + "(?P<qr>(?:[█▀▄ ]+\n)+)"
        + "\n"
        + re.escape(f"smsto:{sms_number}:zglaszam ")
        + "(?P<time>[0-9a-f]+)"
        + re.escape(f" plik {checksum}\n")
    )


# The file of trusted roots that Debian's libcurl checks servers against.
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def mount_namespace_unavailable():
    """Why a command can't be run here in a private mount namespace with a
    file bound over another (as with_trusted_roots does), or None when it can.
    That needs root with CAP_SYS_ADMIN, which a default container lacks."""
    if os.geteuid() != 0:
        return "a private mount namespace needs root"
    with tempfile.TemporaryDirectory(prefix="zglos-mount-probe-") as folder:
        source, target = os.path.join(folder, "source"), os.path.join(folder, "target")
        for path in (source, target):
            with open(path, "w", encoding="ascii"):
                pass
        probe = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "mount", "--bind", source, target],
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
            check=False,
        )
    if probe.returncode != 0:
        return f"root may not make a private mount namespace here: {probe.stderr.strip()}"
    return None


def with_trusted_roots(command, roots):
    """`command` run in a private mount namespace where the file `roots` is
    the system's only trusted roots. The process stays the same one through
    unshare and sh, so its status and resource use are the command's."""
    script = f'mount --bind "$0" {SYSTEM_ROOTS} && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, str(roots), *command]
