"""End-to-end tests of what a contestant may wrongly hand to zglos: paths that
cannot be examined or read, names with odd bytes, devices, a named pipe, a
file kept from an unprivileged user, and standard input that is closed, a
directory or empty. Each run must end at once with its one line, the final
pause and status 0, and print nothing on standard error."""

import contextlib
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

import pytest

from zglos_run import (
    CONTEST_QUESTION,
    DEADLINE,
    FINAL_PAUSE,
    SEND_QUESTION,
    base_env,
    frozen_clock_env,
    report_pattern,
    run_piped,
)

ABC_SHA256 = hashlib.sha256(b"abc").hexdigest()
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
TOO_LARGE_WHEN_READ = "Przekroczono dozwolony rozmiar pliku: ponad 200000 bajtów"

# The system's limits on a path and on one of its names (Linux: 4096, 255).
PATH_MAX = os.pathconf("/", "PC_PATH_MAX")
NAME_MAX = os.pathconf("/", "PC_NAME_MAX")

# An unprivileged user and group (nobody and nogroup on Debian).
UNPRIVILEGED_ID = 65534

# Bytes that one writer sends into a named pipe before giving up: far more
# than the size limit, yet bounded.
ENDLESS_WRITER_BYTES = 100 * 65536


def run(command, stdin_bytes=b"t\n", **options):
    """run_piped with "t" for the contest question unless told otherwise."""
    return run_piped(command, stdin_bytes, **options)


def failure_output(line):
    """Standard output of a run that passes the gate with "t" and whose file
    step fails with `line`."""
    return CONTEST_QUESTION + "\n" + line + "\n" + FINAL_PAUSE + "\n"


def hashed_output_pattern(path, checksum, sms_number, gate=True):
    """Regular expression for the standard output of a run that hashes `path`
    and meets end of input at the send question."""
    return (
        (re.escape(CONTEST_QUESTION + "\n") if gate else "")
        + report_pattern(path, checksum, sms_number)
        + re.escape(SEND_QUESTION + "\n" + FINAL_PAUSE + "\n")
    )


@contextlib.contextmanager
def fifo_writer(path, data=None):
    """A named pipe at `path` with a process that writes `data` into it and
    closes it, or, without `data`, keeps writing zero bytes until the reader
    leaves or ENDLESS_WRITER_BYTES are sent. The writer is stopped on exit,
    also when zglos never opened the pipe."""
    os.mkfifo(path)
    if data is None:
        writing = f"for _ in range({ENDLESS_WRITER_BYTES // 65536}): pipe.write(bytes(65536))"
    else:
        writing = f"pipe.write({data!r})"
    script = f"import sys\nwith open(sys.argv[1], 'wb') as pipe:\n    {writing}\n"
    writer = subprocess.Popen(
        [sys.executable, "-c", script, str(path)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    try:
        yield
    finally:
        writer.kill()
        writer.wait()


def make_loop(folder):
    os.symlink("petla", folder / "petla")


def make_dangling(folder):
    os.symlink("nie-ma-takiego.cpp", folder / "wiszacy")


def make_directory(folder):
    (folder / "katalog").mkdir()


def make_named(name):
    def make(folder):
        (folder / name).write_bytes(b"abc")

    return make


# (argument, what to create in the run's folder beside a.cpp holding "abc",
#  the file line's expected text, or None when the file is hashed: then the
#  checksum to expect)
FILE_CASES = [
    pytest.param(
        "wiszacy",
        make_dangling,
        "wiszacy: Błąd odczytu rozmiaru pliku: stat wiszacy: no such file or directory",
        None,
        id="dangling-symlink",
    ),
    pytest.param(
        "petla",
        make_loop,
        "petla: Błąd odczytu rozmiaru pliku: stat petla: too many levels of symbolic links",
        None,
        id="symlink-loop",
    ),
    pytest.param(
        "a.cpp/x",
        None,
        "a.cpp/x: Błąd odczytu rozmiaru pliku: stat a.cpp/x: not a directory",
        None,
        id="through-regular-file",
    ),
    pytest.param(
        "x" * (NAME_MAX + 1),
        None,
        "{arg}: Błąd odczytu rozmiaru pliku: stat {arg}: file name too long",
        None,
        id="name-too-long",
    ),
    # Every "./" is allowed, and a.cpp exists: only the length, past
    # PATH_MAX, is wrong.
    pytest.param(
        "./" * (PATH_MAX // 2) + "a.cpp",
        None,
        "{arg}: Błąd odczytu rozmiaru pliku: stat {arg}: file name too long",
        None,
        id="path-too-long",
    ),
    pytest.param("wiersz\ndrugi.cpp", make_named("wiersz\ndrugi.cpp"), None, ABC_SHA256, id="line-feed-in-name"),
    pytest.param(
        "\x1b[31mczerwony\x1b[0m.cpp",
        make_named("\x1b[31mczerwony\x1b[0m.cpp"),
        None,
        ABC_SHA256,
        id="escape-sequence-in-name",
    ),
    pytest.param(
        os.fsdecode(b"\xff\xfe\xc3(.cpp"),
        make_named(os.fsdecode(b"\xff\xfe\xc3(.cpp")),
        None,
        ABC_SHA256,
        id="not-utf8-name",
    ),
    pytest.param(
        os.fsdecode(b"brak-\xc5.cpp"),
        None,
        "{arg}: Błąd odczytu rozmiaru pliku: stat {arg}: no such file or directory",
        None,
        id="not-utf8-name-missing",
    ),
    pytest.param(
        "katalog", make_directory, "katalog: Błąd odczytu pliku: read katalog: is a directory", None, id="directory"
    ),
    pytest.param("/dev/null", None, None, EMPTY_SHA256, id="dev-null"),
    pytest.param("/dev/zero", None, "/dev/zero: " + TOO_LARGE_WHEN_READ, None, id="dev-zero"),
    pytest.param("/dev/urandom", None, "/dev/urandom: " + TOO_LARGE_WHEN_READ, None, id="dev-urandom"),
    # Opens, but reading at offset 0 is refused: the one plain read error.
    pytest.param(
        "/proc/self/mem",
        None,
        "/proc/self/mem: Błąd odczytu pliku: read /proc/self/mem: input/output error",
        None,
        id="read-error",
    ),
]


@pytest.mark.parametrize("arg, make, line, checksum", FILE_CASES)
def test_bad_path_gives_one_line_then_the_final_pause(zglos, tmp_path, sms_number, arg, make, line, checksum):
    (tmp_path / "a.cpp").write_bytes(b"abc")
    if make:
        make(tmp_path)

    status, stdout, stderr = run([zglos, arg], cwd=tmp_path)

    if checksum is None:
        assert stdout == failure_output(line.format(arg=arg))
    else:
        assert re.fullmatch(hashed_output_pattern(arg, checksum, sms_number), stdout), stdout
    assert stderr == ""
    assert status == 0


@pytest.mark.parametrize(
    "data, line, checksum",
    [
        pytest.param(b"abc", None, ABC_SHA256, id="short"),
        pytest.param(None, "potok: " + TOO_LARGE_WHEN_READ, None, id="endless"),
    ],
)
def test_named_pipe_with_a_writer(zglos, tmp_path, sms_number, data, line, checksum):
    # A pipe reports size 0, so only reading tells how much it holds.
    with fifo_writer(tmp_path / "potok", data):
        status, stdout, stderr = run([zglos, "potok"], cwd=tmp_path)

    if checksum is None:
        assert stdout == failure_output(line)
    else:
        assert re.fullmatch(hashed_output_pattern("potok", checksum, sms_number), stdout), stdout
    assert stderr == ""
    assert status == 0


@pytest.fixture
def open_folder(zglos):
    """A folder that every user may enter, holding a copy of zglos, a file
    nobody may read and a folder nobody may enter; removed afterwards."""
    folder = tempfile.mkdtemp(prefix="zglos-perm-")
    try:
        os.chmod(folder, 0o755)
        shutil.copy(zglos, os.path.join(folder, "zglos"))
        with open(os.path.join(folder, "tajny.cpp"), "wb") as secret:
            secret.write(b"abc")
        os.chmod(os.path.join(folder, "tajny.cpp"), 0)
        os.mkdir(os.path.join(folder, "zamkniety"))
        with open(os.path.join(folder, "zamkniety", "a.cpp"), "wb") as hidden:
            hidden.write(b"abc")
        os.chmod(os.path.join(folder, "zamkniety"), 0)
        yield folder
    finally:
        # Reopened first, so that a user other than root can remove it.
        if os.path.isdir(os.path.join(folder, "zamkniety")):
            os.chmod(os.path.join(folder, "zamkniety"), stat.S_IRWXU)
        shutil.rmtree(folder)


@pytest.mark.parametrize(
    "arg, line",
    [
        pytest.param(
            "tajny.cpp", "tajny.cpp: Błąd odczytu pliku: open tajny.cpp: permission denied", id="unreadable-file"
        ),
        pytest.param(
            "zamkniety/a.cpp",
            "zamkniety/a.cpp: Błąd odczytu rozmiaru pliku: stat zamkniety/a.cpp: permission denied",
            id="folder-not-enterable",
        ),
    ],
)
def test_file_kept_from_the_user(open_folder, arg, line):
    command = [os.path.join(open_folder, "zglos"), arg]
    if os.geteuid() == 0:
        # Root reads everything: run as an unprivileged user instead.
        command = [
            "setpriv",
            f"--reuid={UNPRIVILEGED_ID}",
            f"--regid={UNPRIVILEGED_ID}",
            "--clear-groups",
        ] + command

    status, stdout, stderr = run(command, cwd=open_folder)

    assert stdout == failure_output(line)
    assert stderr == ""
    assert status == 0


def close_standard_input():
    os.close(0)


@contextlib.contextmanager
def standard_input(kind, folder):
    """Keyword arguments of run() that give zglos the standard input `kind`."""
    if kind == "closed":
        yield {"stdin_bytes": None, "preexec_fn": close_standard_input}
    elif kind == "directory":
        directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            yield {"stdin": directory}
        finally:
            os.close(directory)
    else:
        with open("/dev/null", "rb") as null:
            yield {"stdin": null}


@pytest.mark.parametrize("kind", ["closed", "directory", "dev-null"])
@pytest.mark.parametrize("gate", [True, False], ids=["after-deadline", "at-deadline"])
def test_unusable_standard_input_answers_no_at_once(zglos, tmp_path, sms_number, kind, gate):
    (tmp_path / "a.cpp").write_bytes(b"abc")
    env = base_env() if gate else frozen_clock_env(DEADLINE)

    with standard_input(kind, tmp_path) as stdin:
        status, stdout, stderr = run([zglos, "a.cpp"], env=env, cwd=tmp_path, **stdin)

    if gate:
        # No at the contest question ends the run right after its line feed.
        assert stdout == CONTEST_QUESTION + "\n"
    else:
        # No question is asked, so the whole run goes by, every answer no.
        assert re.fullmatch(hashed_output_pattern("a.cpp", ABC_SHA256, sms_number, gate=False), stdout), stdout
    assert stderr == ""
    assert status == 0


def test_non_blocking_standard_input_is_waited_for(zglos, tmp_path, sms_number):
    # A program run before may leave the shared descriptor non-blocking; the
    # answer still counts when it comes half a second later, and the flag is
    # left as it was found.
    (tmp_path / "a.cpp").write_bytes(b"abc")
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    writer = threading.Timer(0.5, lambda: (os.write(write_end, b"t\n"), os.close(write_end)))
    writer.start()
    try:
        status, stdout, stderr = run([zglos, "a.cpp"], cwd=tmp_path, stdin=read_end)
    finally:
        writer.join()
        still_non_blocking = not os.get_blocking(read_end)
        os.close(read_end)

    # The "t" passed the gate; the send question and final pause met the
    # writer's end of input.
    assert stdout.startswith(CONTEST_QUESTION + "\n")
    assert re.fullmatch(hashed_output_pattern("a.cpp", ABC_SHA256, sms_number), stdout), stdout
    assert stderr == ""
    assert status == 0
    assert still_non_blocking
