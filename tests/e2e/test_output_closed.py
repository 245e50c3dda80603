"""End-to-end tests of a run whose standard output leads nowhere: closed, a
full device, or a pipe whose reader has gone. The run must neither hang nor
crash: it goes on to its end and exits with status 0, except that a broken
pipe under the default SIGPIPE disposition ends it quietly by that signal, as
it ends any Unix program that writes into one. Nothing appears on standard
error in any case (no sanitizer or crash report)."""

import os
import signal
import subprocess

import pytest

from zglos_run import DEADLINE, TIMEOUT, base_env, frozen_clock_env, remove_faketime_leftovers


def close_standard_output():
    os.close(1)


def ignore_sigpipe():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


def broken_pipe():
    """The write end of a pipe whose read end is already closed."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


def run_with_output(zglos, folder, env, output, stdin_bytes):
    """Runs `zglos a.cpp` in `folder` with standard output `output`: "closed",
    "full", "broken pipe" or "broken pipe, SIGPIPE ignored". Gives (status,
    stderr). Python ignores SIGPIPE itself, but subprocess restores the default
    disposition in the child unless the child sets it again."""
    stdout = None
    preexec_fn = None
    if output == "closed":
        preexec_fn = close_standard_output
    elif output == "full":
        stdout = os.open("/dev/full", os.O_WRONLY)
    else:
        stdout = broken_pipe()
        if output == "broken pipe, SIGPIPE ignored":
            preexec_fn = ignore_sigpipe
    try:
        process = subprocess.Popen(
            [zglos, "a.cpp"],
            stdin=subprocess.PIPE,
            stdout=stdout,
            stderr=subprocess.PIPE,
            env=env,
            cwd=folder,
            preexec_fn=preexec_fn,
        )
        try:
            _, stderr = process.communicate(stdin_bytes, timeout=TIMEOUT)
        finally:
            process.kill()
            process.wait()
            if process.returncode < 0:
                remove_faketime_leftovers(process.pid)
    finally:
        if stdout is not None:
            os.close(stdout)
    return process.returncode, stderr.decode("utf-8", "replace")


# The gate's question and its "t", or, at the deadline, a run that asks
# nothing before the send question: both go through the whole file step, and
# the send question and final pause meet end of input.
RUNS = [
    pytest.param(None, b"t\n", id="after-deadline"),
    pytest.param(DEADLINE, b"", id="at-deadline"),
]


@pytest.mark.parametrize("output", ["closed", "full", "broken pipe, SIGPIPE ignored"])
@pytest.mark.parametrize("now, stdin_bytes", RUNS)
def test_run_without_output_ends_normally(zglos, tmp_path, output, now, stdin_bytes):
    (tmp_path / "a.cpp").write_bytes(b"abc")
    env = base_env() if now is None else frozen_clock_env(now)

    status, stderr = run_with_output(zglos, tmp_path, env, output, stdin_bytes)

    assert stderr == ""
    assert status == 0


@pytest.mark.parametrize("now, stdin_bytes", RUNS)
def test_broken_pipe_ends_the_run_quietly_by_sigpipe(zglos, tmp_path, now, stdin_bytes):
    (tmp_path / "a.cpp").write_bytes(b"abc")
    env = base_env() if now is None else frozen_clock_env(now)

    status, stderr = run_with_output(zglos, tmp_path, env, "broken pipe", stdin_bytes)

    assert stderr == ""
    assert status == -signal.SIGPIPE
