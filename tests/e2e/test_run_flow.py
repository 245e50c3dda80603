"""End-to-end tests of a zglos run: the deadline gate, the command line, the
prompts fed from a terminal and from a pipe, and the file step's messages."""

import os
import re
import time

import pytest

from zglos_run import (
    CONTEST_QUESTION,
    DEADLINE,
    FINAL_PAUSE,
    SEND_QUESTION,
    base_env,
    frozen_clock_env,
    report_pattern,
    run_in_terminal,
    run_piped,
)

# SHA-256 of "abc", the standard's own first example.
ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"


@pytest.fixture
def abc_file(tmp_path):
    """A small solution file a.cpp in the run's working folder."""
    (tmp_path / "a.cpp").write_bytes(b"abc")
    return tmp_path


def test_whole_run_on_a_terminal(zglos, abc_file, sms_number):
    before = int(time.time())
    status, shown = run_in_terminal(
        [zglos, "a.cpp"],
        [(CONTEST_QUESTION, "t"), (SEND_QUESTION, "n"), (FINAL_PAUSE, "")],
        cwd=abc_file,
    )
    after = int(time.time())

    # The typed answer and its Enter are the terminal's echo; the one line feed
    # after each of them is the program's.
    expected = (
        re.escape(CONTEST_QUESTION + "t\n\n")
        + report_pattern("a.cpp", ABC_SHA256, sms_number)
        + re.escape(SEND_QUESTION + "n\n\n" + FINAL_PAUSE + "\n\n")
    )
    match = re.fullmatch(expected, shown)
    assert match, shown
    assert before <= int(match["time"], 16) <= after
    assert status == 0


@pytest.mark.parametrize(
    "answer, echo",
    [
        pytest.param("n", "n\n", id="no"),
        pytest.param("", "\n", id="enter-alone"),
        pytest.param(None, "", id="ctrl-d"),
    ],
)
def test_refusal_at_the_gate_ends_the_run(zglos, abc_file, answer, echo):
    status, shown = run_in_terminal([zglos, "a.cpp"], [(CONTEST_QUESTION, answer)], cwd=abc_file)
    # Nothing after the prompt's own line feed: no file line, no final pause.
    assert shown == CONTEST_QUESTION + echo + "\n"
    assert status == 0


@pytest.mark.parametrize(
    "now, tz, asked",
    [
        pytest.param(DEADLINE - 86400, "UTC", False, id="day-before"),
        pytest.param(DEADLINE, "UTC", False, id="deadline-UTC"),
        pytest.param(DEADLINE, "Asia/Tokyo", False, id="deadline-Tokyo"),
        pytest.param(DEADLINE, "America/Los_Angeles", False, id="deadline-Los-Angeles"),
        pytest.param(DEADLINE + 1, "UTC", True, id="second-after-UTC"),
        pytest.param(DEADLINE + 1, "Asia/Tokyo", True, id="second-after-Tokyo"),
        pytest.param(DEADLINE + 1, "America/Los_Angeles", True, id="second-after-Los-Angeles"),
    ],
)
def test_deadline_gate_follows_utc_to_the_second(zglos, abc_file, sms_number, now, tz, asked):
    # Midnight of 28 March in Tokyo is still 27 March in UTC, and in Los Angeles
    # it comes hours later: reading the deadline in the local zone would move
    # the gate in one of the two directions.
    gate = [(CONTEST_QUESTION, "t")] if asked else []
    status, shown = run_in_terminal(
        [zglos, "a.cpp"],
        gate + [(SEND_QUESTION, "n"), (FINAL_PAUSE, "")],
        env=frozen_clock_env(now, tz),
        cwd=abc_file,
    )

    expected = (
        (re.escape(CONTEST_QUESTION + "t\n\n") if asked else "")
        + report_pattern("a.cpp", ABC_SHA256, sms_number)
        + re.escape(SEND_QUESTION + "n\n\n" + FINAL_PAUSE + "\n\n")
    )
    match = re.fullmatch(expected, shown)
    assert match, shown
    # The SMS time shows that the frozen clock is the one the program read.
    assert match["time"] == f"{now:x}"
    assert status == 0


# The program is invoked through this link, so its usage must name the link.
PROGRAM = "./zglos-link"
USAGE = f"Usage of {PROGRAM}:\n"
FINAL_PAUSE_LINE = FINAL_PAUSE + "\n"
MORE_THAN_ONE_FILE = "Podano więcej niż jeden plik\n" + FINAL_PAUSE_LINE


@pytest.mark.parametrize(
    "args, stdout_after_gate, stderr, status",
    [
        pytest.param([], "Nie podano żadnego pliku\n" + FINAL_PAUSE_LINE, "", 0, id="no-file"),
        pytest.param(["a.cpp", "b.cpp"], MORE_THAN_ONE_FILE, "", 0, id="two-files"),
        pytest.param(["a.cpp", "-x"], MORE_THAN_ONE_FILE, "", 0, id="option-after-file"),
        pytest.param(
            ["-x", "a.cpp"], "", "flag provided but not defined: -x\n" + USAGE, 2, id="undefined-option"
        ),
        pytest.param(["-h"], "", USAGE, 0, id="h"),
        pytest.param(["--help"], "", USAGE, 0, id="help-two-dashes"),
        pytest.param(["-help=1"], "", USAGE, 0, id="help-with-value"),
        pytest.param(["---x"], "", "bad flag syntax: ---x\n" + USAGE, 2, id="three-dashes"),
        pytest.param(["-=x"], "", "bad flag syntax: -=x\n" + USAGE, 2, id="dash-equals"),
        pytest.param(
            ["--", "-x"],
            "-x: Błąd odczytu rozmiaru pliku: stat -x: no such file or directory\n" + FINAL_PAUSE_LINE,
            "",
            0,
            id="double-dash-ends-options",
        ),
        pytest.param(
            ["-"],
            "-: Błąd odczytu rozmiaru pliku: stat -: no such file or directory\n" + FINAL_PAUSE_LINE,
            "",
            0,
            id="dash-is-a-file-name",
        ),
    ],
)
def test_command_line(zglos, tmp_path, args, stdout_after_gate, stderr, status):
    os.symlink(zglos, tmp_path / "zglos-link")
    # a.cpp and b.cpp are FIFOs: opening one would block the run until the
    # timeout, so a run that finishes has opened neither.
    os.mkfifo(tmp_path / "a.cpp")
    os.mkfifo(tmp_path / "b.cpp")

    got_status, got_stdout, got_stderr = run_piped([PROGRAM] + args, b"t\n", cwd=tmp_path)

    assert got_stdout == CONTEST_QUESTION + "\n" + stdout_after_gate
    assert got_stderr == stderr
    assert got_status == status


def test_answers_piped_in_one_write_reach_only_the_first_prompt(zglos, abc_file, sms_number):
    # Both "t" answers arrive in the gate's single read; the rest of that read
    # is dropped, so the send question meets end of input and answers no
    # (a send would print the failure of the dead proxy).
    status, stdout, stderr = run_piped([zglos, "a.cpp"], b"t\nt\n", cwd=abc_file)

    expected = (
        re.escape(CONTEST_QUESTION + "\n")
        + report_pattern("a.cpp", ABC_SHA256, sms_number)
        + re.escape(SEND_QUESTION + "\n" + FINAL_PAUSE + "\n")
    )
    assert re.fullmatch(expected, stdout), stdout
    assert stderr == ""
    assert status == 0


def test_end_of_input_at_the_gate_ends_the_run(zglos, abc_file):
    status, stdout, stderr = run_piped([zglos, "a.cpp"], b"", cwd=abc_file)
    assert stdout == CONTEST_QUESTION + "\n"
    assert stderr == ""
    assert status == 0


@pytest.fixture(params=["C", "pl_PL.UTF-8"])
def locale_env(request):
    """The run's environment: the C locale, or a Polish one, whose system error
    texts are Polish; the program's reasons must stay English either way."""
    env = base_env()
    if request.param == "C":
        env.update(LANG="C", LC_ALL="C")
    else:
        env.update(request.getfixturevalue("polish_locale"))
    return env


@pytest.mark.parametrize(
    "make, arg, line",
    [
        pytest.param(
            None,
            "a.cpp",
            "a.cpp: Błąd odczytu rozmiaru pliku: stat a.cpp: no such file or directory",
            id="missing",
        ),
        pytest.param(
            "200001 bytes",
            "a.cpp",
            "a.cpp: Przekroczono dozwolony rozmiar pliku: 200001/200000 bajtów (100.00%)",
            id="over-limit",
        ),
        pytest.param(
            "directory",
            "{tmp}/rozwiazanie",
            "{tmp}/rozwiazanie: Błąd odczytu pliku: read {tmp}/rozwiazanie: is a directory",
            id="directory",
        ),
        pytest.param(
            None,
            "/dev/zero",
            "/dev/zero: Przekroczono dozwolony rozmiar pliku: ponad 200000 bajtów",
            id="endless-device",
        ),
    ],
)
def test_file_step_failure_is_one_line_then_the_final_pause(
    zglos, tmp_path, locale_env, make, arg, line
):
    if make == "200001 bytes":
        (tmp_path / "a.cpp").write_bytes(b"x" * 200001)
    elif make == "directory":
        (tmp_path / "rozwiazanie").mkdir()
    path = arg.format(tmp=tmp_path)

    status, stdout, stderr = run_piped([zglos, path], b"t\n", env=locale_env, cwd=tmp_path)

    assert stdout == CONTEST_QUESTION + "\n" + line.format(tmp=tmp_path) + "\n" + FINAL_PAUSE + "\n"
    assert stderr == ""
    assert status == 0
