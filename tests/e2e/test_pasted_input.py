"""One reading of pasted input in every checker: the table of
tests/data/pasted-input.json run against zglos-serwer check-receipt and
audit --list, the Python checker in doc/ and, where they apply, the
documented openssl commands. A receipt, a checkpoint and a list, each
signed by the openssl command line, are changed as a screen, an e-mail, a
web page or a spreadsheet changes them; every checker gives the verdict the
table names (0 genuine, 1 false, 2 unreadable)."""

import importlib.util
import json
import pathlib

import pytest

from test_deadline_checkpoint import documented_checkpoint_check
from test_receipts import (CHECKER, Receipt, key_identifier, linked, run, serwer,
                           signed_checkpoint, stage_key, sums)  # noqa: F401 (a fixture)

REPO = pathlib.Path(__file__).resolve().parents[2]
TABLE = json.loads((REPO / "tests" / "data" / "pasted-input.json").read_text(encoding="utf-8"))
DIGITS = {"fullwidth": 0xFF10, "arabic-indic": 0x0660}
REPORTS = 5


def case_ids(section):
    return [case["case"] for case in TABLE[section]]


def python_checker():
    found = importlib.util.spec_from_file_location("zglos_sprawdz", CHECKER)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("case", TABLE["reading"], ids=case_ids("reading"))
def test_the_python_checker_reads_pasted_text_as_written_down(case):
    # The C++ reading of the same table is tests/server/evidence/pasted_test.cpp.
    checker = python_checker()
    if case["read"] is None:
        with pytest.raises(checker.NotReadable, match="nie da się odczytać: w tekście jest cyfra"):
            checker.normalized(case["input"])
    else:
        assert checker.normalized(case["input"]) == case["read"]


def pasted_receipt(receipt, case):
    code = receipt.code
    if "replace_in_code" in case:
        code = code.replace(*case["replace_in_code"])
    number = case.get("number_prefix", "") + receipt.number
    if "number_digits" in case:
        zero = DIGITS[case["number_digits"]]
        number = "".join(chr(zero + int(digit)) for digit in number)
    code_line = f"Potwierdzenie: {code}"
    if "wrap_code_at" in case:
        width = case["wrap_code_at"]
        code_line = "\n".join(code_line[i:i + width] for i in range(0, len(code_line), width))
    text = (f"{receipt.solution.name}: {receipt.checksum}\n"
            f"OK! Odpowiedź serwera: Przyjęto {receipt.second} UTC, zgłoszenie nr {number}\n"
            f"{code_line}\n")
    if case.get("crlf"):
        text = text.replace("\n", "\r\n")
    if case.get("bom"):
        text = "\ufeff" + text
    return text


@pytest.mark.parametrize("case", TABLE["receipts"], ids=case_ids("receipts"))
def test_every_checker_gives_a_pasted_receipt_the_same_verdict(stage_key, case, tmp_path):
    _, private, public, _ = stage_key
    receipt = Receipt(tmp_path, private, public)
    pasted = pasted_receipt(receipt, case)
    checked = serwer("check-receipt", "--public-key", public, "--checksum", receipt.checksum,
                     stdin=pasted)
    answer = tmp_path / "odpowiedz.txt"
    answer.write_bytes(pasted.encode("utf-8"))
    python = run(["python3", CHECKER, "potwierdzenie", "--klucz", public, "--suma",
                  receipt.checksum, answer])
    said = checked.stdout + checked.stderr + python.stdout.decode() + python.stderr.decode()
    assert (checked.returncode, python.returncode) == (case["verdict"],) * 2, said
    assert "Traceback" not in said


@pytest.fixture()
def published(stage_key, tmp_path):
    """REPORTS reports before the deadline, their list as export writes it
    and the checkpoint at the deadline, both made with openssl's signature."""
    _, private, public, _ = stage_key
    identifier = key_identifier(public)
    rows = [(n, f"2022-03-27T21:5{n}:00.{n:06d}Z", "sms" if n == 3 else "https", sums(n))
            for n in range(1, REPORTS + 1)]
    entries = linked(identifier, rows)
    block = signed_checkpoint(private, tmp_path, identifier, REPORTS, REPORTS, entries[-1][4])
    return identifier, rows, entries, block, public


def list_text(entries):
    lines = ["numer,czas_utc,kanal,sha256,ogniwo"] + [",".join(map(str, e)) for e in entries]
    return "".join(line + "\r\n" for line in lines)


def every_verdict(public, listing, checkpoint):
    audited = serwer("audit", "--list", listing, "--public-key", public, "--checkpoint", checkpoint)
    python = run(["python3", CHECKER, "lista", "--klucz", public, "--lista", listing,
                  "--punkt-kontrolny", checkpoint])
    said = audited.stdout + audited.stderr + python.stdout.decode() + python.stderr.decode()
    assert "Traceback" not in said
    return (audited.returncode, python.returncode), said


def pasted_checkpoint(block, case):
    text = "Punkt kontrolny etapu:\n\n" + block
    if "replace" in case:
        text = text.replace(*case["replace"])
    if case.get("twice"):
        text = text + "\n" + text
    lines = text.split("\n")
    text = "\n".join(case.get("line_prefix", "") + line + case.get("line_suffix", "")
                     if line else line for line in lines)
    if case.get("crlf"):
        text = text.replace("\n", "\r\n")
    if case.get("bom"):
        text = "\ufeff" + text
    return text


@pytest.mark.parametrize("case", TABLE["checkpoints"], ids=case_ids("checkpoints"))
def test_every_checker_gives_a_pasted_checkpoint_the_same_verdict(published, case, tmp_path):
    _, _, entries, block, public = published
    listing = tmp_path / "lista.csv"
    listing.write_text(list_text(entries), encoding="ascii", newline="")
    checkpoint = tmp_path / "punkt-wklejony.txt"
    checkpoint.write_bytes(pasted_checkpoint(block, case).encode("utf-8"))
    verdicts, said = every_verdict(public, listing, checkpoint)
    assert verdicts == (case["verdict"],) * 2, said
    if case["openssl"]:
        openssl = documented_checkpoint_check(tmp_path / "openssl", public, checkpoint)
        verified = b"Signature Verified Successfully" in openssl.stdout
        assert verified == (case["verdict"] == 0), openssl.stdout + openssl.stderr


def changed_list(identifier, rows, entries, case):
    if "drop" in case:
        entries = linked(identifier, [row for row in rows if row[0] != case["drop"]])
    text = list_text(entries)
    if "zero_padded" in case:
        number = case["zero_padded"]
        text = text.replace(f"\r\n{number},", f"\r\n0{number},")
    if case.get("lf"):
        text = text.replace("\r\n", "\n")
    text += case.get("append", "")
    if case.get("bom"):
        text = "\ufeff" + text
    return text


@pytest.mark.parametrize("case", TABLE["lists"], ids=case_ids("lists"))
def test_every_checker_gives_a_saved_list_the_same_verdict(published, case, tmp_path):
    identifier, rows, entries, block, public = published
    listing = tmp_path / "lista.csv"
    listing.write_bytes(changed_list(identifier, rows, entries, case).encode("utf-8"))
    checkpoint = tmp_path / "punkt.txt"
    checkpoint.write_text(block, encoding="ascii")
    verdicts, said = every_verdict(public, listing, checkpoint)
    assert verdicts == (case["verdict"],) * 2, said
