"""End-to-end tests of the SMS report block: the smsto line at a frozen time,
the layout of the half-block QR code, and that a scanner reads the printed
code back as exactly the smsto line."""

import hashlib
import re

import pytest

import qr_image
from zglos_run import DEADLINE, SEND_QUESTION, frozen_clock_env, run_piped

SOLUTION = b"#include <cstdio>\nint main() { std::puts(\"ok\"); }\n"


@pytest.fixture(
    scope="module",
    params=[
        # At the deadline the gate passes without a question: nothing to answer.
        pytest.param((DEADLINE, b"", "6240fa80"), id="deadline"),
        # A nine-digit time makes the content one byte longer than above,
        # past the capacity of the symbol that served it.
        pytest.param((2**32, b"t\n", "100000000"), id="nine-digit-time"),
    ],
)
def sms_run(request, zglos, sms_number, tmp_path_factory):
    """One run on SOLUTION with the clock frozen; gives the expected smsto line
    and the printed lines from the checksum line on."""
    now, gate_answer, hex_time = request.param
    folder = tmp_path_factory.mktemp("sms")
    (folder / "a.cpp").write_bytes(SOLUTION)
    status, stdout, stderr = run_piped(
        [zglos, "a.cpp"], gate_answer, env=frozen_clock_env(now), cwd=folder
    )
    assert (status, stderr) == (0, "")

    checksum = hashlib.sha256(SOLUTION).hexdigest()
    start = stdout.index(f"a.cpp: {checksum}\n")
    expected_line = f"smsto:{sms_number}:zglaszam {hex_time} plik {checksum}"
    return expected_line, stdout[start:].split("\n")


def qr_lines(printed):
    """The QR rows: the lines between the checksum line and the empty line."""
    return printed[1 : printed.index("")]


def test_sms_line_at_a_frozen_time(sms_run):
    expected_line, printed = sms_run
    after_qr = printed[len(qr_lines(printed)) + 1 :]
    # The rows end with one empty line, then the smsto line, then the next prompt.
    assert after_qr[:3] == ["", expected_line, SEND_QUESTION]


def test_qr_block_layout(sms_run):
    _, printed = sms_run
    lines = qr_lines(printed)
    side = len(lines[0])
    assert side % 2 == 1
    assert all(len(line) == side for line in lines)
    assert all(re.fullmatch("[█▀▄ ]+", line) for line in lines)
    assert len(lines) == (side + 1) // 2
    # The light quiet zone: two full lines on top, a full pair of rows above
    # the last line, and the last line holding only the odd bottom row.
    assert lines[0] == lines[1] == lines[-2] == "█" * side
    assert lines[-1] == "▀" * side


def test_scanner_reads_the_smsto_line(sms_run, tmp_path):
    expected_line, printed = sms_run
    picture = tmp_path / "qr.pgm"
    qr_image.write_pgm(qr_image.modules_from_text(qr_lines(printed)), picture)
    assert qr_image.decode(picture) == expected_line
