"""Receipt keys and receipts, end to end: a key made by `zglos-serwer keygen`
and shown by `public-key`; receipts signed apart from zglos-serwer, by the
openssl command line over the signed text as doc/potwierdzenia.md states
it; each checked three ways (`check-receipt`, the documented openssl
commands, the Python checker in doc/), and each of the three says no to a
changed digit. Then the Python checker on a published list and a checkpoint
signed by openssl, before and after the list was edited."""

import base64
import hashlib
import os
import pathlib
import re
import stat
import subprocess

import pytest

from serve_helpers import SERVER_TIMEOUT, ServeProcess, free_port, serwer_binary

REPO = pathlib.Path(__file__).resolve().parents[2]
DOC = REPO / "doc" / "potwierdzenia.md"
CHECKER = REPO / "doc" / "zglos-sprawdz.py"
TIMEOUT = 60

NUMBER = 1234
SECOND = "2022-03-27 21:59:58"
MICROSECONDS = 12345


def run(args, stdin="", cwd=None, env=None):
    return subprocess.run([str(a) for a in args], input=stdin.encode("utf-8"), capture_output=True,
                          cwd=cwd, env=env, timeout=TIMEOUT, check=False)


def serwer(*args, stdin=""):
    result = run([serwer_binary(), *args], stdin=stdin)
    result.stdout = result.stdout.decode("utf-8")
    result.stderr = result.stderr.decode("utf-8")
    return result


def key_identifier(public_pem_path):
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", str(public_pem_path), "-outform", "DER"],
                         capture_output=True, check=True, timeout=TIMEOUT).stdout
    return hashlib.sha256(der[-32:]).hexdigest()


def openssl_sign(private_key, text, folder):
    """Ed25519 signature of `text` (bytes) by the openssl command line."""
    message = folder / "do-podpisu.bin"
    message.write_bytes(text)
    signature = folder / "podpis-openssl.bin"
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(private_key),
                    "-in", str(message), "-out", str(signature)], check=True, timeout=TIMEOUT)
    return signature.read_bytes()


def receipt_text(identifier, number, time_iso, channel, checksum):
    return (f"zglos-potwierdzenie-1 klucz={identifier} nr={number} czas={time_iso} "
            f"kanal={channel} sha256={checksum}").encode("ascii")


def receipt_code(channel, microseconds, signature):
    """The code as the documentation lays out its 70 bytes."""
    data = bytes([1, 1 if channel == "https" else 2]) + microseconds.to_bytes(3, "big") + signature
    data += hashlib.sha256(data).digest()[:1]
    letters = base64.b32encode(data).decode("ascii")
    assert len(letters) == 112 and "=" not in letters
    return "-".join(letters[i:i + 8] for i in range(0, 112, 8))


@pytest.fixture(scope="module")
def stage_key(tmp_path_factory):
    """A key made by keygen: the folder, the private key, the public key
    file as public-key printed it, and keygen's output."""
    folder = tmp_path_factory.mktemp("klucz")
    private = folder / "klucz-potwierdzen.pem"
    made = serwer("keygen", "--receipt-key", private)
    assert made.returncode == 0, made.stderr
    public = folder / "klucz.pem"
    shown = serwer("public-key", "--receipt-key", private)
    assert shown.returncode == 0, shown.stderr
    public.write_text(shown.stdout, encoding="ascii")
    return folder, private, public, made.stdout


def test_keygen_writes_a_private_key_only_once_and_public_key_prints_it(stage_key):
    folder, private, public, keygen_output = stage_key
    assert stat.S_IMODE(private.stat().st_mode) == 0o600
    assert private.read_text().startswith("-----BEGIN PRIVATE KEY-----\n")
    openssl_text = subprocess.run(["openssl", "pkey", "-in", str(private), "-text", "-noout"],
                                  capture_output=True, text=True, check=True, timeout=TIMEOUT).stdout
    assert openssl_text.startswith("ED25519 Private-Key:")

    # The announcement: the PEM openssl derives, the fingerprint, the identifier.
    pem = subprocess.run(["openssl", "pkey", "-in", str(private), "-pubout"], capture_output=True,
                         text=True, check=True, timeout=TIMEOUT).stdout
    identifier = key_identifier(public)
    fingerprint = " ".join(identifier[i:i + 4] for i in range(0, 16, 4))
    expected = f"{pem}Odcisk klucza: {fingerprint}\nIdentyfikator klucza: {identifier}\n"
    assert public.read_text() == expected
    assert keygen_output == expected

    before = private.read_bytes()
    again = serwer("keygen", "--receipt-key", private)
    assert again.returncode == 1
    assert "już istnieje" in again.stderr
    assert private.read_bytes() == before


@pytest.mark.parametrize("args, status, message", [
    (["keygen"], 2, "brak opcji --receipt-key PLIK"),
    (["public-key", "--receipt-key", "/nonexistent/klucz.pem"], 1, "plik nie istnieje"),
    (["check-receipt", "--checksum", "00"], 2, "brak opcji --public-key PLIK"),
    (["check-receipt", "--public-key", "k.pem", "--checksum", "12"], 2, "64 cyfr szesnastkowych"),
])
def test_usage_and_key_errors_are_said_in_polish(args, status, message):
    result = serwer(*args)
    assert result.returncode == status
    assert message in result.stderr


def test_a_key_that_is_not_ed25519_is_refused(tmp_path):
    ec = tmp_path / "ec.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-out", str(ec)], check=True, timeout=TIMEOUT, capture_output=True)
    result = serwer("public-key", "--receipt-key", ec)
    assert result.returncode == 1
    assert "to klucz EC" in result.stderr


# A receipt key's mode and group (None: the file's own, the user's), and
# who the refusal names; None where it is taken.
KEY_FILES = {
    "kept to the user": (0o600, None, None),
    "readable by the service's group": (0o640, None, None),
    "readable by everyone": (0o644, None, "każdy użytkownik tego komputera"),
    "writable by everyone": (0o666, None, "każdy użytkownik tego komputera"),
    "readable by a foreign group": (0o640, 4242, "grupa o numerze 4242"),
}


@pytest.mark.parametrize("case", sorted(KEY_FILES))
def test_a_receipt_key_others_may_read_or_change_is_refused_by_every_command(stage_key, case,
                                                                            tmp_path):
    mode, group, who = KEY_FILES[case]
    if group is not None and os.geteuid() != 0:
        pytest.skip("giving a file to another group takes root")
    _, private, _, _ = stage_key
    key = tmp_path / "klucz.pem"
    key.write_bytes(private.read_bytes())
    key.chmod(mode)
    if group is not None:
        os.chown(key, -1, group)
    database = tmp_path / "zgloszenia.db"
    with ServeProcess(["--db", database, "--listen", f"127.0.0.1:{free_port()}", "--http",
                       "--receipt-key", key], wait_ready=who is None) as server:
        if who is not None:
            server.process.wait(timeout=SERVER_TIMEOUT)
        status = server.stop()
        said = "\n".join(server.lines)
    results = {
        "serve": (status, said),
        "public-key": (lambda r: (r.returncode, r.stderr))(serwer("public-key", "--receipt-key",
                                                                  key)),
        "checkpoint": (lambda r: (r.returncode, r.stderr))(
            serwer("checkpoint", "--db", database, "--at", "2022-03-27T23:59:59+02:00",
                   "--receipt-key", key)),
    }
    for command, (status, stderr) in results.items():
        if who is None:
            assert "może go czytać" not in stderr, command + stderr
            continue
        assert status == 1, command + stderr
        assert (f"nie można wczytać klucza z {key}: może go czytać albo zmieniać {who}") in stderr, \
            command + stderr
        assert ("a kto zna klucz, ten podpisze fałszywe potwierdzenie albo punkt kontrolny; "
                "zostaw plik tylko usłudze, np. chmod 600") in stderr, command + stderr
    if who is None:
        assert results["public-key"][0] == 0 and results["serve"][0] == 0, results


class Receipt:
    """A receipt signed by openssl for a real file, as zglos shows it."""

    def __init__(self, folder, private, public):
        self.solution = folder / "rozwiazanie.cpp"
        self.solution.write_text("int main() { return 0; }\n")
        self.checksum = hashlib.sha256(self.solution.read_bytes()).hexdigest()
        identifier = key_identifier(public)
        time_iso = f"{SECOND.replace(' ', 'T')}.{MICROSECONDS:06d}Z"
        self.text = receipt_text(identifier, NUMBER, time_iso, "https", self.checksum)
        self.signature = openssl_sign(private, self.text, folder)
        self.code = receipt_code("https", MICROSECONDS, self.signature)
        self.number = str(NUMBER)
        self.second = SECOND

    def screen(self):
        """The two lines of the answer with the rest of zglos's output."""
        return (f"{self.solution.name}: {self.checksum}\n"
                "Czy wysłać przez Internet? [t/N] > t\n"
                f"OK! Odpowiedź serwera: Przyjęto {self.second} UTC, zgłoszenie nr {self.number}\n"
                f"Potwierdzenie: {self.code}\n")

    def answer(self):
        return (f"Przyjęto {self.second} UTC, zgłoszenie nr {self.number}\n"
                f"Potwierdzenie: {self.code}\n")


def changed_digit(text, at):
    digit = text[at]
    return text[:at] + ("1" if digit != "1" else "2") + text[at + 1:]


def changed_code_letter(code):
    """The code with one letter of the signature changed: still base32."""
    at = 40
    return code[:at] + ("A" if code[at] != "A" else "B") + code[at + 1:]


# Each changes one thing the receipt vouches for, as a jury would meet it.
CHANGES = {
    "checksum": lambda r: setattr(r, "checksum", changed_digit(r.checksum, 63)),
    "time": lambda r: setattr(r, "second", changed_digit(r.second, 18)),
    "number": lambda r: setattr(r, "number", changed_digit(r.number, 3)),
    "code": lambda r: setattr(r, "code", changed_code_letter(r.code)),
}


@pytest.fixture()
def receipt(stage_key, tmp_path):
    _, private, public, _ = stage_key
    return Receipt(tmp_path, private, public)


def check_receipt(public, receipt, pasted, with_checksum=True):
    args = ["check-receipt", "--public-key", public]
    if with_checksum:
        args += ["--checksum", receipt.checksum]
    return serwer(*args, stdin=pasted)


def documented_openssl_check(folder, public, receipt):
    """The documentation's openssl commands, run as written, with the
    values from the contestant's screen; the result of the last one."""
    blocks = re.findall(r"```sh\n(.*?)```", DOC.read_text(encoding="utf-8"), re.S)
    commands = next(block for block in blocks if "zglos-potwierdzenie-1" in block)
    (folder / "klucz.pem").write_bytes(public.read_bytes())
    env = {**os.environ, "nr": receipt.number, "czas": receipt.second, "kod": receipt.code,
           "suma": receipt.checksum}
    return run(["sh", "-c", commands], cwd=folder, env=env)


def python_check(folder, public, receipt, pasted):
    answer = folder / "odpowiedz.txt"
    answer.write_text(pasted, encoding="utf-8")
    return run(["python3", CHECKER, "potwierdzenie", "--klucz", public, "--suma", receipt.checksum,
                answer])


def test_a_receipt_signed_by_openssl_is_genuine_to_all_three(stage_key, receipt, tmp_path):
    _, _, public, _ = stage_key
    checked = check_receipt(public, receipt, receipt.screen())
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert checked.stdout.startswith("PRAWDZIWE: to potwierdzenie podpisał klucz ")
    assert f"Zgłoszenie nr {NUMBER} przyjęto 2022-03-27T21:59:58.012345Z (kanał https)" in checked.stdout
    assert f"Sprawdzony tekst: {receipt.text.decode()}\n" in checked.stdout

    # The checksum taken from zglos's own line when none is given.
    assert check_receipt(public, receipt, receipt.screen(), with_checksum=False).returncode == 0

    documented = documented_openssl_check(tmp_path, public, receipt)
    assert documented.returncode == 0, documented.stderr
    assert b"Signature Verified Successfully" in documented.stdout

    python = python_check(tmp_path, public, receipt, receipt.answer())
    assert python.returncode == 0, python.stdout + python.stderr
    assert python.stdout.decode().startswith("PRAWDZIWE")


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_changed_digit_makes_each_of_the_three_say_no(stage_key, receipt, tmp_path, change):
    _, _, public, _ = stage_key
    CHANGES[change](receipt)

    checked = check_receipt(public, receipt, receipt.answer())
    assert checked.returncode == 1, checked.stdout + checked.stderr
    assert checked.stdout.startswith("NIEPRAWDZIWE")

    documented = documented_openssl_check(tmp_path, public, receipt)
    assert documented.returncode == 1
    assert b"Signature Verification Failure" in documented.stdout

    python = python_check(tmp_path, public, receipt, receipt.answer())
    assert python.returncode == 1, python.stdout + python.stderr
    assert python.stdout.decode().startswith("NIEPRAWDZIWE")


def test_a_receipt_of_another_key_is_not_genuine(stage_key, tmp_path):
    _, private, _, _ = stage_key
    other = tmp_path / "inny.pem"
    assert serwer("keygen", "--receipt-key", other).returncode == 0
    other_public = tmp_path / "inny-publiczny.pem"
    other_public.write_text(serwer("public-key", "--receipt-key", other).stdout)
    receipt = Receipt(tmp_path, private, other_public)  # names the other key, signed by this one
    checked = check_receipt(other_public, receipt, receipt.answer())
    assert checked.returncode == 1
    assert checked.stdout.startswith("NIEPRAWDZIWE")


def test_what_is_not_a_receipt_is_said_apart_from_a_false_one(stage_key, receipt):
    _, _, public, _ = stage_key
    old_server = f"Przyjęto {SECOND} UTC, zgłoszenie nr {NUMBER}\n"
    result = check_receipt(public, receipt, old_server)
    assert result.returncode == 2
    assert "brak wiersza „Potwierdzenie: …”" in result.stderr

    mistyped = receipt.code[:-1] + ("A" if receipt.code[-1] != "A" else "B")
    result = check_receipt(public, receipt, old_server + f"Potwierdzenie: {mistyped}\n")
    assert result.returncode == 1
    assert "przepisany z błędem" in result.stdout

    # Retyped from a photograph: lower case, no dashes, no Polish letters.
    retyped = (f"Przyjeto {SECOND} UTC, zgloszenie nr {NUMBER}\n"
               f"Potwierdzenie: {receipt.code.replace('-', '').lower()}\n")
    assert check_receipt(public, receipt, retyped).returncode == 0


# --- The Python checker on a published list and a checkpoint ---------------

CHECKPOINT_BEGIN = "-----POCZATEK PUNKTU KONTROLNEGO ZGLOS-----"
CHECKPOINT_END = "-----KONIEC PUNKTU KONTROLNEGO ZGLOS-----"


def linked(identifier, rows):
    """`rows` (number, time, channel, checksum) with their links, as someone
    who knows the chain would make them."""
    previous = hashlib.sha256(f"zglos-lancuch-1 klucz={identifier}".encode()).hexdigest()
    result = []
    for row in rows:
        previous = hashlib.sha256(previous.encode() + receipt_text(identifier, *row)).hexdigest()
        result.append((*row, previous))
    return result


def list_csv(entries):
    lines = ["numer,czas_utc,kanal,sha256,ogniwo"] + [",".join(map(str, e)) for e in entries]
    return "".join(line + "\r\n" for line in lines)


def signed_checkpoint(private, folder, identifier, last, count, link):
    body = (f"zglos-punkt-kontrolny-1\nklucz: {identifier}\ntermin: 2022-03-27T23:59:59+02:00\n"
            f"ostatnie-zgloszenie: {last}\nliczba-zgloszen: {count}\nogniwo: {link}\n"
            "wykonano: 2022-03-27T21:59:59.400000Z\nwykonano-pozniej: nie\n")
    signature = base64.b64encode(openssl_sign(private, body.encode(), folder)).decode()
    return (f"{CHECKPOINT_BEGIN}\n{body}podpis: {signature[:44]}\npodpis: {signature[44:]}\n"
            f"{CHECKPOINT_END}\n")


def sums(n):
    return hashlib.sha256(str(n).encode()).hexdigest()


@pytest.fixture()
def published(stage_key, tmp_path):
    """Five reports before the deadline and one after, their checkpoint at
    the deadline (signed by openssl), the public key and a folder."""
    _, private, public, _ = stage_key
    identifier = key_identifier(public)
    rows = [(n, f"2022-03-27T21:5{n}:00.{n:06d}Z", "sms" if n == 3 else "https", sums(n))
            for n in range(1, 6)] + [(6, "2022-03-27T22:10:00.000000Z", "https", sums(6))]
    entries = linked(identifier, rows)
    checkpoint = tmp_path / "punkt.txt"
    checkpoint.write_text("Punkt kontrolny etapu:\r\n\r\n" +
                          signed_checkpoint(private, tmp_path, identifier, 5, 5, entries[4][4])
                          .replace("\n", "\r\n"))
    return {"identifier": identifier, "rows": rows, "entries": entries, "checkpoint": checkpoint,
            "public": public, "private": private, "folder": tmp_path}


def python_list_check(published, entries, *extra):
    listing = published["folder"] / "lista.csv"
    listing.write_text(list_csv(entries), newline="")
    return run(["python3", CHECKER, "lista", "--klucz", published["public"], "--lista", listing,
                "--punkt-kontrolny", published["checkpoint"], *extra])


def test_the_list_as_published_agrees_with_the_checkpoint(published):
    result = python_list_check(published, published["entries"])
    assert result.returncode == 0, result.stdout.decode() + result.stderr.decode()
    out = result.stdout.decode()
    assert "Punkt kontrolny jest prawdziwy" in out
    assert "Lista: łańcuch 6 zgłoszeń się zgadza." in out


def test_a_checkpoint_changed_after_signing_is_refused(published):
    """A list edited after the stage, and its checkpoint edited to match it,
    without the key: the signature gives the checkpoint away."""
    rows = edited_rows(published["rows"], "report deleted")
    entries = linked(published["identifier"], rows)
    checkpoint = published["checkpoint"]
    checkpoint.write_text(checkpoint.read_text()
                          .replace("liczba-zgloszen: 5", "liczba-zgloszen: 4")
                          .replace(published["entries"][4][4], entries[3][4]))
    result = python_list_check(published, entries)
    assert result.returncode == 1
    assert "podpis punktu kontrolnego nie pasuje" in result.stdout.decode()


def edited_rows(rows, edit):
    rows = list(rows)
    if edit == "earlier report inserted":
        rows.insert(2, (7, "2022-03-27T21:52:30.000000Z", "https", sums(7)))
    elif edit == "report deleted":
        del rows[1]
    elif edit == "checksum changed":
        rows[3] = rows[3][:3] + (sums(99),)
    elif edit == "two reports swapped":
        rows[1], rows[2] = rows[2], rows[1]
    return rows


@pytest.mark.parametrize("edit", ["earlier report inserted", "report deleted", "checksum changed",
                                  "two reports swapped"])
def test_an_edited_list_is_told_apart_even_with_its_links_made_again(published, edit):
    rows = edited_rows(published["rows"], edit)
    # Edited with the links left as they were published.
    stale = [row + (published["entries"][min(i, len(published["entries"]) - 1)][4],)
             for i, row in enumerate(rows)]
    # Edited by someone who knows how the links are made.
    relinked = linked(published["identifier"], rows)
    for entries in (stale, relinked):
        result = python_list_check(published, entries)
        assert result.returncode == 1, edit
        assert "NIE ZGADZA SIĘ" in result.stdout.decode(), edit


def test_a_receipt_is_found_on_the_list(published):
    _, time_iso, channel, checksum = published["rows"][1]
    folder = published["folder"]
    text = receipt_text(published["identifier"], 2, time_iso, channel, checksum)
    code = receipt_code(channel, int(time_iso[20:26]), openssl_sign(published["private"], text, folder))
    answer = folder / "odpowiedz.txt"
    answer.write_text(f"Przyjęto {time_iso[:10]} {time_iso[11:19]} UTC, zgłoszenie nr 2\n"
                      f"Potwierdzenie: {code}\n")
    args = ["--potwierdzenie", answer, "--suma", checksum]
    result = python_list_check(published, published["entries"], *args)
    assert result.returncode == 0, result.stdout.decode()
    assert "zgłoszenie nr 2 jest na liście przed punktem kontrolnym" in result.stdout.decode()

    without_it = [e for e in published["entries"] if e[0] != 2]
    result = python_list_check(published, linked(published["identifier"],
                                                 [e[:4] for e in without_it]), *args)
    assert result.returncode == 1
    assert "zgłoszenia nr 2 z tym czasem i sumą nie ma na liście" in result.stdout.decode()
