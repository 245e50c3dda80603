"""The documents against what a reader meets: README.md and every Markdown
file in doc/ rendered by a CommonMark parser as their author meant them;
every command block of the README and the organizers' runbook named and run
by a test; the manual's moment of the contest question against the moment
the program starts asking; and the QR code's room on a terminal, measured
from a real run, against the figures that the manual and the contestants'
page quote."""

import calendar
import math
import os
import pathlib
import re
import subprocess

import pytest
from markdown_it import MarkdownIt

from doc_blocks import RUNNERS, blocks
from zglos_run import CONTEST_QUESTION, DEADLINE, SEND_QUESTION, frozen_clock_env, run_piped

REPO = pathlib.Path(__file__).resolve().parents[2]
MARKDOWN_FILES = [REPO / "README.md", *sorted((REPO / "doc").glob("*.md"))]

# A line that opens or closes a code fence, as an author writes one.
FENCE_LINE = re.compile(r"^\s*(`{3,}|~{3,})")


def intended_structure(lines):
    """What the author meant, read line by line: fences as (opening line,
    closing line), each line that begins with a fence mark toggling; the
    lines beginning with "#" outside them as headings; and the line of a
    fence left open, or None. Lines are counted from 0."""
    fences, headings, opened = [], [], None
    for number, line in enumerate(lines):
        if FENCE_LINE.match(line):
            if opened is None:
                opened = number
            else:
                fences.append((opened, number))
                opened = None
        elif opened is None and line.startswith("#"):
            headings.append(number)
    return fences, headings, opened


def rendering_faults(text):
    """Where CommonMark (markdown-it) reads `text` otherwise than its author
    meant it, one sentence a fault, lines counted from 1; empty when it
    renders as meant."""
    lines = text.split("\n")
    tokens = MarkdownIt("commonmark").enable("table").parse(text)
    fences, headings, opened = intended_structure(lines)
    faults = []
    if opened is not None:
        faults.append(f"the fence opened at line {opened + 1} never closes")

    rendered_fences = []
    for token in tokens:
        if token.type == "fence":
            first, end = token.map
            last = end - 1
            # A closing fence is the opening's mark, at least as long, alone.
            mark = FENCE_LINE.match(lines[first]).group(1)
            closing = re.fullmatch(r"\s*(`{3,}|~{3,})\s*", lines[last])
            closes = (last > first and closing is not None and closing.group(1)[0] == mark[0]
                      and len(closing.group(1)) >= len(mark))
            if not closes:
                faults.append(f"the fence opened at line {first + 1} runs to the end of the file")
            rendered_fences.append((first, last))
        elif token.type == "code_block":
            first, end = token.map
            faults.append(f"lines {first + 1}-{end} are indented, and render as code")
    for first, last in sorted(set(rendered_fences) - set(fences)):
        faults.append(f"the fence opened at line {first + 1} renders as closing at line {last + 1}")
    for first, last in sorted(set(fences) - set(rendered_fences)):
        faults.append(f"the fence meant from line {first + 1} to {last + 1} renders otherwise")

    rendered_headings = [token.map[0] for token in tokens if token.type == "heading_open"]
    for number in sorted(set(headings) - set(rendered_headings)):
        faults.append(f"the heading at line {number + 1} renders as text: {lines[number]!r}")
    for number in sorted(set(rendered_headings) - set(headings)):
        faults.append(f"line {number + 1} renders as a heading: {lines[number]!r}")
    return faults


@pytest.mark.parametrize("path", MARKDOWN_FILES, ids=lambda path: str(path.relative_to(REPO)))
def test_markdown_renders_as_meant(path):
    assert rendering_faults(path.read_text(encoding="utf-8")) == []


GOOD = "# Title\n\nText.\n\n```\ncode\n# not a heading\n```\n\n## Part\n\n- item\n\n  ```sh\n  nested\n  ```\n"


@pytest.mark.parametrize(
    "text, fault",
    [
        pytest.param(GOOD, None, id="as meant"),
        pytest.param(
            "```\ncode\n``` text right after the fence\n\n## Export\n\nprose\n\n```\nnext block\n```\n",
            "renders as closing at line 9",
            id="a closing fence followed by text",
        ),
        pytest.param("# Title\n\n```\ncode\n", "never closes", id="a fence never closed"),
        pytest.param("# Title\n\n~~~\ncode\n```\n", "runs to the end of the file", id="closed by the other mark"),
        pytest.param("#Title\n\ntext\n", "renders as text", id="a heading without a space"),
        pytest.param("Text.\n\n    indented prose\n", "render as code", id="indented prose"),
        pytest.param("Some text\n---\n", "renders as a heading", id="a line of dashes under text"),
    ],
)
def test_rendering_check_finds_each_fault(text, fault):
    faults = rendering_faults(text)
    if fault is None:
        assert faults == []
    else:
        assert any(fault in found for found in faults), faults


# The moment of the contest question as the manual and README write it.
MOMENT = re.compile(r"od (\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d) UTC")


def moment_seconds(match):
    day, month, year, hour, minute, second = map(int, match.groups())
    return calendar.timegm((year, month, day, hour, minute, second))


@pytest.fixture(scope="module")
def manual_text():
    """The build's manual page of zglos as man shows it, its words joined by
    single spaces."""
    build_dir = pathlib.Path(os.environ.get("ZGLOS_BUILD_DIR", REPO / "build"))
    page = build_dir / "doc" / "zglos.1"
    assert page.exists(), f"no built manual at {page}; configure the build first"
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
    shown = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True, env=env,
                           timeout=60, check=True).stdout
    return " ".join(shown.split())


@pytest.mark.parametrize("tz", ["UTC", "Asia/Tokyo", "America/Los_Angeles"])
def test_manual_names_the_second_the_question_starts(zglos, manual_text, tmp_path, tz):
    moments = {moment_seconds(match) for match in MOMENT.finditer(manual_text)}
    assert len(moments) == 1, f"the manual names {len(moments)} moments of the contest question"
    (moment,) = moments
    (tmp_path / "a.cpp").write_bytes(b"int main() {}\n")

    def asks(now):
        status, stdout, _ = run_piped([zglos, "a.cpp"], b"", env=frozen_clock_env(now, tz), cwd=tmp_path)
        assert status == 0
        return stdout.startswith(CONTEST_QUESTION)

    assert (asks(moment - 1), asks(moment)) == (False, True)


def test_readme_names_the_default_builds_moment():
    readme = " ".join((REPO / "README.md").read_text(encoding="utf-8").split())
    said = re.search(r"A build with the default settings asks the contest question from "
                     r"(\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d) UTC on", readme)
    assert said, "the Set-up section no longer says when the default build asks"
    # The default build reads 28.03.2022 as DEADLINE and asks a second later.
    assert moment_seconds(said) == DEADLINE + 1


# Widths of terminal that the documents give figures for.
WIDTHS = [46, 80, 100]


@pytest.fixture(scope="module")
def qr_room(zglos, sms_number, tmp_path_factory):
    """Measured from a run: the QR code's width and lines, the smsto line's
    length, and, for each of WIDTHS, the rows of a terminal that wraps long
    lines, from the top of the code to the send question where zglos waits."""
    if len(sms_number) != 12:
        pytest.skip(f"the documents' figures are for a report number of 12 characters, "
                    f"this build's is {sms_number}")
    folder = tmp_path_factory.mktemp("room")
    (folder / "a.cpp").write_bytes(b"int main() {}\n")
    # At the deadline no contest question comes first; an 8-digit time.
    status, stdout, _ = run_piped([zglos, "a.cpp"], b"", env=frozen_clock_env(DEADLINE), cwd=folder)
    assert status == 0
    lines = stdout.split("\n")
    # From the line after the checksum's to the send question's, where the
    # cursor waits (the line feed after it is the answer's).
    question = next(number for number, line in enumerate(lines) if line.startswith(SEND_QUESTION))
    block = lines[1 : question + 1]
    code = block[: block.index("")]
    smsto = block[len(code) + 1]
    assert smsto.startswith("smsto:") and len({len(line) for line in code}) == 1

    def rows(width):
        return sum(max(1, math.ceil(len(line) / width)) for line in block)

    return {
        "width": len(code[0]),
        "lines": len(code),
        "smsto": len(smsto),
        "rows": {width: rows(width) for width in WIDTHS},
    }


def rendered(path):
    return " ".join(path.read_text(encoding="utf-8").split())


def test_contestants_page_quotes_the_measured_room(qr_room):
    text = rendered(REPO / "doc" / "zglos-dla-uczestnikow.md")
    rows = qr_room["rows"]
    expected = [
        rf"Kod QR ma {qr_room['width']} kolumn szerokości i {qr_room['lines']} wiersz\w* wysokości",
        rf"wiersz `smsto:` pod nim ma {qr_room['smsto']} znaków",
        *(rf"\| {width} \| {rows[width]} \|" for width in WIDTHS),
        rf"80×24 brakuje więc {rows[80] - 24} wiersz\w*",
        rf"co najmniej {qr_room['width'] + 1} kolumn i {rows[46]} wiersz\w*",
    ]
    assert [pattern for pattern in expected if not re.search(pattern, text)] == []


def test_manual_quotes_the_measured_room(qr_room, manual_text):
    rows = qr_room["rows"]
    expected = [
        rf"ma {qr_room['width']} kolumn szerokości i {qr_room['lines']} wiersz\w* wysokości",
        rf"smsto: pod nim ma {qr_room['smsto']} znaków",
        *(rf"w oknie szerokim na {width} kolumn: {rows[width]} wiersz\w*" for width in WIDTHS),
        rf"80×24 brakuje więc {rows[80] - 24} wiersz\w*",
        rf"co najmniej {qr_room['width'] + 1} kolumn i {rows[46]} wiersz\w*",
    ]
    assert [pattern for pattern in expected if not re.search(pattern, manual_text)] == []


# The documents whose every command block a test runs, and who may run it.
RUN_DOCUMENTS = {"README.md": {"setup"}, "doc/organizatorzy.md": {"organizer", "e2e", "none"}}


def block_faults(name, allowed):
    """Why the blocks of the document `name` could drift from the programs:
    a fence without a language, a command block not named or not marked
    with who runs it, a name twice, a block marked for a runner that never
    runs it (.ci/fresh-root for setup and organizer, a test in tests/e2e/
    for e2e)."""
    fresh_root = (REPO / ".ci" / "fresh-root").read_text(encoding="utf-8")
    tests = "".join(path.read_text(encoding="utf-8")
                    for path in sorted((REPO / "tests" / "e2e").glob("test_*.py")))
    faults, names = [], []
    for found in blocks(REPO / name):
        where = f"{name}:{found.line}"
        if not found.language:
            faults.append(f"{where}: a fence without a language")
        if found.language != "sh":
            continue
        block_id, runners = found.marks.get("id"), found.runners
        if not block_id or not runners or not set(runners) <= allowed:
            faults.append(f"{where}: a command block without id= and run= one of {sorted(allowed)}")
            continue
        names.append(block_id)
        ran_by_fresh_root = re.search(rf"\b(run_block|doc_block) \S+ {re.escape(block_id)}\b", fresh_root)
        if {"setup", "organizer"} & set(runners) and not ran_by_fresh_root:
            faults.append(f"{where}: .ci/fresh-root never runs the block {block_id}")
        if "e2e" in runners and f'"{block_id}"' not in tests:
            faults.append(f"{where}: no test in tests/e2e/ runs the block {block_id}")
    faults += [f"{name}: two blocks id={twice}" for twice in sorted({n for n in names if names.count(n) > 1})]
    return faults


@pytest.mark.parametrize("name", RUN_DOCUMENTS)
def test_every_command_block_is_named_and_run_by_a_test(name):
    assert set(RUN_DOCUMENTS[name]) <= set(RUNNERS)
    assert block_faults(name, RUN_DOCUMENTS[name]) == []

