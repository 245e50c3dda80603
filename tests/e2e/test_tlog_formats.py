"""Our transparency log formats checked by implementations that are not
ours: Go's golang.org/x/mod/sumdb/note and sumdb/tlog (Debian's
golang-golang-x-mod-dev, built offline in GOPATH mode) verify the signed
checkpoints, their roots, every audit path and consistency proof that
tlog_sample writes for a small log; the tests' Python reading of the
offline proof format finds in each proof the same path and checkpoint."""

import base64
import os
import pathlib
import subprocess

import pytest

from go_build import build_go_program
from serve_helpers import REPO, run_bounded
from serwer_cli import run_serwer

LEAVES = 24
ORIGIN = "zgloszenia.example.org/etap-2"


def build_dir():
    return pathlib.Path(os.environ.get("ZGLOS_BUILD_DIR", REPO / "build"))


@pytest.fixture(scope="module")
def go_checker(tmp_path_factory):
    """tlogcheck built from tests/e2e/go."""
    return build_go_program(tmp_path_factory.mktemp("go"), "tlogcheck")


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """What tlog_sample writes for a log of LEAVES leaves, as lines."""
    folder = tmp_path_factory.mktemp("probka")
    key = folder / "klucz.pem"
    assert run_serwer("keygen", "--receipt-key", key).returncode == 0
    made = run_bounded([str(build_dir() / "tlog_sample"), str(key), ORIGIN, str(LEAVES)], 60)
    assert made.returncode == 0, made.stderr
    return made.stdout


def go_check(go_checker, text):
    """tlogcheck run on `text` (one process, started nothing of its own)."""
    return subprocess.run([str(go_checker)], input=text, capture_output=True, text=True,
                          timeout=60, check=False)


def test_go_verifies_our_checkpoints_and_proofs(go_checker, sample):
    checked = go_check(go_checker, sample)
    assert checked.returncode == 0, checked.stderr
    items = sum(1 for line in sample.splitlines() if not line.startswith(("vkey", "proof")))
    expected = LEAVES + LEAVES * (LEAVES + 1) // 2 + LEAVES * (LEAVES - 1) // 2
    assert items == expected
    assert checked.stdout == f"checked {items}\n"


def test_go_refuses_a_changed_hash_or_signature(go_checker, sample):
    """The checker fails on what is wrong: it is no check that passes anything."""
    lines = sample.splitlines(keepends=True)
    inclusion = next(i for i, line in enumerate(lines) if line.startswith("inclusion 3 9 "))
    consistency = next(i for i, line in enumerate(lines) if line.startswith("consistency 5 13 "))
    checkpoint = next(i for i, line in enumerate(lines) if line.startswith("checkpoint 7 "))

    def changed_hash(line):
        head, hashes = line.rsplit(" ", 1)
        first = bytearray(base64.b64decode(hashes.split(",")[0]))
        first[0] ^= 1
        return f"{head} {base64.b64encode(bytes(first)).decode()},{hashes.split(',', 1)[1]}"

    note = base64.b64decode(lines[checkpoint].split()[2]).decode()
    forged = note.replace("\n7\n", "\n8\n")
    for index, replacement, message in [
        (inclusion, changed_hash(lines[inclusion]), "inclusion of 3 in 9"),
        (consistency, changed_hash(lines[consistency]), "consistency of 5 with 13"),
        (checkpoint, f"checkpoint 7 {base64.b64encode(forged.encode()).decode()}\n",
         "note.Open of checkpoint 7"),
    ]:
        altered = lines[:index] + [replacement] + lines[index + 1:]
        checked = go_check(go_checker, "".join(altered))
        assert checked.returncode == 1 and message in checked.stderr, checked.stderr


def test_each_offline_proof_holds_its_path_and_checkpoint(sample):
    lines = sample.splitlines()
    checkpoints = {line.split()[1]: base64.b64decode(line.split()[2]).decode()
                   for line in lines if line.startswith("checkpoint ")}
    paths = {tuple(line.split()[1:3]): line.split()[3]
             for line in lines if line.startswith("inclusion ")}
    proofs = [line.split() for line in lines if line.startswith("proof ")]
    assert len(proofs) == len(paths)
    for _, index, size, encoded in proofs:
        text = base64.b64decode(encoded).decode()
        # c2sp.org/tlog-proof@v1: the header, "index N", the path from the
        # leaf's sibling up, an empty line, the checkpoint verbatim.
        head, checkpoint = text.split("\n\n", 1)
        head_lines = head.split("\n")
        assert head_lines[:2] == ["c2sp.org/tlog-proof@v1", f"index {index}"]
        path = paths[(index, size)]
        assert head_lines[2:] == ([] if path == "-" else path.split(","))
        assert checkpoint == checkpoints[size]
