#!/usr/bin/env python3
"""Niezależne sprawdzenie dowodów zglos-serwer: potwierdzenia zgłoszenia,
opublikowanej listy zgłoszeń i punktu kontrolnego z terminu.

Tylko biblioteka standardowa Pythona 3 (3.7 lub nowszy) i nic z kodu
zglos-serwer: formaty są opisane w doc/potwierdzenia.md, a weryfikacja
podpisu Ed25519 jest napisana poniżej wprost z opisu w RFC 8032 (Python nie
ma jej w bibliotece standardowej).

  python3 zglos-sprawdz.py potwierdzenie --klucz KLUCZ.pem [--suma SUMA]
          [--termin CZAS | --punkt-kontrolny PUNKT.txt] [ODPOWIEDŹ]
  python3 zglos-sprawdz.py lista --klucz KLUCZ.pem --lista LISTA.csv
          --punkt-kontrolny PUNKT.txt [--punkt-dziennika PUNKT-DZIENNIKA.txt]
          [--potwierdzenie ODPOWIEDŹ --suma SUMA]
  python3 zglos-sprawdz.py dowod --klucz KLUCZ.pem [--swiadek KLUCZ-WERYFIKATORA]...
          [--swiadkowie PLIK] [--wymagane K] [--suma SUMA] [--termin CZAS] [DOWÓD]

Kod wyjścia: 0, gdy wszystko się zgadza; 1, gdy coś nie jest prawdziwe albo
się nie zgadza; 2, gdy czegoś nie da się odczytać.
"""

import argparse
import base64
import csv
import datetime
import hashlib
import io
import math
import re
import sys

# --- Ed25519: weryfikacja podpisu według RFC 8032, punkt 5.1 -------------

P = 2**255 - 19                                     # ciało liczb modulo p
L = 2**252 + 27742317777372353535851937790883648493  # rząd punktu bazowego
D = -121665 * pow(121666, P - 2, P) % P             # stała krzywej
SQRT_M1 = pow(2, (P - 1) // 4, P)                   # pierwiastek z -1 mod p


def _inverse(x):
    return pow(x, P - 2, P)


# Punkty we współrzędnych rozszerzonych (X, Y, Z, T), x = X/Z, y = Y/Z,
# x*y = T/Z (RFC 8032, 5.1.4).
def _add(p1, p2):
    x1, y1, z1, t1 = p1
    x2, y2, z2, t2 = p2
    a = (y1 - x1) * (y2 - x2) % P
    b = (y1 + x1) * (y2 + x2) % P
    c = 2 * t1 * t2 * D % P
    dd = 2 * z1 * z2 % P
    e, f, g, h = b - a, dd - c, dd + c, b + a
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def _multiply(scalar, point):
    result = (0, 1, 1, 0)  # punkt neutralny
    while scalar > 0:
        if scalar & 1:
            result = _add(result, point)
        point = _add(point, point)
        scalar >>= 1
    return result


def _same_point(p1, p2):
    x1, y1, z1, _ = p1
    x2, y2, z2, _ = p2
    return (x1 * z2 - x2 * z1) % P == 0 and (y1 * z2 - y2 * z1) % P == 0


def _recover_x(y, sign):
    """x dla danego y i bitu znaku (RFC 8032, 5.1.3); None, gdy nie ma."""
    if y >= P:
        return None
    x2 = (y * y - 1) * _inverse(D * y * y + 1) % P
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P != 0:
        return None
    if x & 1 != sign:
        x = P - x
    return x


def _decode_point(data):
    if len(data) != 32:
        return None
    y = int.from_bytes(data, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    x = _recover_x(y, sign)
    if x is None:
        return None
    return (x, y, 1, x * y % P)


_BASE_Y = 4 * _inverse(5) % P
BASE = (_recover_x(_BASE_Y, 0), _BASE_Y, 1, _recover_x(_BASE_Y, 0) * _BASE_Y % P)


def ed25519_verify(public_key, message, signature):
    """True, gdy `signature` (64 bajty) jest podpisem `message` kluczem
    publicznym `public_key` (32 bajty): [S]B = R + [k]A, k = SHA-512(R || A || M)."""
    if len(public_key) != 32 or len(signature) != 64:
        return False
    a = _decode_point(public_key)
    r = _decode_point(signature[:32])
    s = int.from_bytes(signature[32:], "little")
    if a is None or r is None or s >= L:
        return False
    k = int.from_bytes(hashlib.sha512(signature[:32] + public_key + message).digest(), "little") % L
    return _same_point(_multiply(s, BASE), _add(r, _multiply(k, a)))


# --- Klucz i formaty z doc/potwierdzenia.md ------------------------------

class NotReadable(Exception):
    """Czegoś nie da się odczytać (kod wyjścia 2)."""


# Początek DER klucza publicznego Ed25519 (SubjectPublicKeyInfo), po nim 32 bajty klucza.
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def read_public_key(path):
    """32 bajty klucza publicznego Ed25519 z pliku PEM."""
    try:
        with open(path, encoding="ascii", errors="replace") as file:
            text = file.read()
    except OSError as error:
        raise NotReadable(f"nie można wczytać klucza z {path}: {error.strerror}") from error
    match = re.search(r"-----BEGIN PUBLIC KEY-----(.*?)-----END PUBLIC KEY-----", text, re.S)
    if not match:
        raise NotReadable(f"{path} nie zawiera klucza publicznego PEM")
    try:
        der = base64.b64decode("".join(match.group(1).split()), validate=True)
    except ValueError as error:
        raise NotReadable(f"{path}: uszkodzony PEM") from error
    if len(der) != 44 or not der.startswith(ED25519_SPKI_PREFIX):
        raise NotReadable(f"{path}: to nie jest klucz publiczny Ed25519")
    return der[12:]


def key_identifier(public_key):
    return hashlib.sha256(public_key).hexdigest()


def fingerprint(identifier):
    return " ".join(identifier[i:i + 4] for i in range(0, 16, 4))


def iso_utc(micros):
    """2022-03-27T21:59:58.012345Z"""
    seconds, fraction = divmod(micros, 1_000_000)
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    return f"{moment:%Y-%m-%dT%H:%M:%S}.{fraction:06d}Z"


def receipt_text(identifier, number, time_iso, channel, checksum):
    """Podpisany tekst potwierdzenia: jeden wiersz, bez znaku końca wiersza."""
    return (f"zglos-potwierdzenie-1 klucz={identifier} nr={number} czas={time_iso} "
            f"kanal={channel} sha256={checksum}").encode("ascii")


def first_link(identifier):
    return hashlib.sha256(f"zglos-lancuch-1 klucz={identifier}".encode("ascii")).hexdigest()


def next_link(previous, text):
    return hashlib.sha256(previous.encode("ascii") + text).hexdigest()


# --- Wklejony tekst (doc/potwierdzenia.md, „Wklejony tekst”) ----------------

def _ranges(*pairs):
    return [(first, last) for first, last in pairs]


SPACES = _ranges((0x00A0, 0x00A0), (0x1680, 0x1680), (0x2000, 0x200A), (0x202F, 0x202F),
                 (0x205F, 0x205F), (0x3000, 0x3000))
INVISIBLE = _ranges((0x200B, 0x200D), (0x2060, 0x2060), (0xFEFF, 0xFEFF))
DASHES = _ranges((0x2010, 0x2015), (0x2212, 0x2212), (0xFE58, 0xFE58), (0xFE63, 0xFE63),
                 (0xFF0D, 0xFF0D))
OTHER_DIGITS = _ranges((0x00B2, 0x00B3), (0x00B9, 0x00B9), (0x0660, 0x0669), (0x06F0, 0x06F9),
                       (0x0966, 0x096F), (0x09E6, 0x09EF), (0x2070, 0x2070), (0x2074, 0x2079),
                       (0x2080, 0x2089), (0xFF10, 0xFF19), (0x1D7CE, 0x1D7FF))


def _is_in(ranges, character):
    code = ord(character)
    return any(first <= code <= last for first, last in ranges)


def normalized(text):
    """Tekst tak, jak czyta go każdy program sprawdzający: bez BOM, końce
    wierszy LF, spacje Unicode jako spacja, niewidoczne znaki usunięte,
    myślniki Unicode jako „-”; cyfra spoza 0-9 to NotReadable."""
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    out = []
    for character in text:
        if _is_in(OTHER_DIGITS, character):
            raise NotReadable(f"nie da się odczytać: w tekście jest cyfra spoza 0-9 "
                              f"(U+{ord(character):04X}); przepisz ją zwykłą cyfrą")
        if _is_in(SPACES, character):
            out.append(" ")
        elif _is_in(DASHES, character):
            out.append("-")
        elif not _is_in(INVISIBLE, character):
            out.append(character)
    return "".join(out)


# --- Potwierdzenie ----------------------------------------------------------

ACCEPTED = re.compile(r"Przyj[ęe]to ([0-9]{4}-[0-9]{2}-[0-9]{2}) ([0-9]{2}:[0-9]{2}:[0-9]{2}) UTC"
                      r"( \(po terminie\))?, zg[łl]oszenie nr ([1-9][0-9]*)[ \t]*$")
CODE_ONLY = re.compile(r"[A-Za-z0-9 \t-]+")
CHECKSUM = re.compile(r"(?<![0-9a-fA-F])[0-9a-fA-F]{64}(?![0-9a-fA-F])")


class Receipt:
    """Potwierdzenie odczytane z wklejonej odpowiedzi serwera."""

    def __init__(self, number, time_iso, channel, signature, checksums_seen):
        self.number = number
        self.time_iso = time_iso
        self.channel = channel
        self.signature = signature
        self.checksums_seen = checksums_seen


def decode_code(code):
    """Kanał, mikrosekundy i podpis z kodu; ValueError z opisem, gdy kod jest zły."""
    compact = re.sub(r"[ \t-]", "", code).upper().replace("0", "O").replace("1", "I")
    if len(compact) != 112:
        raise ValueError(f"kod ma {len(compact)} znaków zamiast 112 (bez myślników)")
    try:
        data = base64.b32decode(compact)
    except ValueError as error:
        raise ValueError("kod ma znak spoza liter A-Z i cyfr 2-7") from error
    if hashlib.sha256(data[:69]).digest()[0] != data[69]:
        raise ValueError("kod jest przepisany z błędem albo uszkodzony "
                         "(nie zgadza się jego ostatni, kontrolny bajt)")
    micros = int.from_bytes(data[2:5], "big")
    if data[0] != 1 or data[1] not in (1, 2) or micros >= 1_000_000:
        raise ValueError("kod ma nieznany format")
    return ("https" if data[1] == 1 else "sms"), micros, data[5:69]


def read_receipt(text):
    """Potwierdzenie z wklejonego tekstu. NotReadable, gdy brak wierszy;
    ValueError, gdy kod jest uszkodzony."""
    accepted = code = None
    checksums = []
    lines = [line.strip(" \t") for line in normalized(text).split("\n")]
    index = 0
    while index < len(lines):
        line = lines[index]
        index += 1
        if line.startswith("Potwierdzenie:"):
            if code is None:
                # Wąski terminal zawija kod na kolejne wiersze.
                code = line[len("Potwierdzenie:"):].strip(" \t")
                while (len(re.sub(r"[ \t-]", "", code)) < 112 and index < len(lines)
                       and CODE_ONLY.fullmatch(lines[index])):
                    code += lines[index]
                    index += 1
            continue
        match = ACCEPTED.search(line)
        if match and not accepted:
            accepted = match
        for checksum in CHECKSUM.findall(line):
            if checksum.lower() not in checksums:
                checksums.append(checksum.lower())
    if not accepted:
        raise NotReadable("brak wiersza „Przyjęto RRRR-MM-DD GG:MM:SS UTC, zgłoszenie nr N”")
    if code is None:
        raise NotReadable("brak wiersza „Potwierdzenie: …”")
    try:
        datetime.datetime.strptime(f"{accepted.group(1)} {accepted.group(2)}", "%Y-%m-%d %H:%M:%S")
    except ValueError as error:
        raise NotReadable(f"nie ma takiego czasu: {accepted.group(1)} {accepted.group(2)}") from error
    channel, micros, signature = decode_code(code)
    time_iso = f"{accepted.group(1)}T{accepted.group(2)}.{micros:06d}Z"
    return Receipt(int(accepted.group(4)), time_iso, channel, signature, checksums)


def receipt_checksum(receipt, given):
    if given:
        if not re.fullmatch(r"[0-9a-fA-F]{64}", given.strip()):
            raise NotReadable(f"--suma wymaga 64 cyfr szesnastkowych: {given}")
        return given.strip().lower()
    if len(receipt.checksums_seen) == 1:
        return receipt.checksums_seen[0]
    raise NotReadable("podaj sumę SHA-256 w --suma")


def check_receipt(public_key, receipt, checksum):
    """Podpisany tekst i czy podpis się zgadza."""
    text = receipt_text(key_identifier(public_key), receipt.number, receipt.time_iso,
                        receipt.channel, checksum)
    return text, ed25519_verify(public_key, text, receipt.signature)


def read_text(path):
    """Treść pliku (albo wejścia) bez zmian, jako UTF-8."""
    try:
        if path in (None, "-"):
            return sys.stdin.buffer.read().decode("utf-8", errors="replace")
        with open(path, "rb") as file:
            return file.read().decode("utf-8", errors="replace")
    except OSError as error:
        raise NotReadable(f"nie można wczytać {path}: {error.strerror}") from error


def receipt_command(args):
    public_key = read_public_key(args.klucz)
    deadline = receipt_deadline(args, public_key)
    try:
        receipt = read_receipt(read_text(args.odpowiedz))
    except ValueError as error:
        print(f"NIEPRAWDZIWE albo źle przepisane: {error}.")
        return 1
    checksum = receipt_checksum(receipt, args.suma)
    text, genuine = check_receipt(public_key, receipt, checksum)
    if genuine:
        print(f"PRAWDZIWE: potwierdzenie podpisał klucz {fingerprint(key_identifier(public_key))}.")
    else:
        print("NIEPRAWDZIWE: podpis nie pasuje do tego klucza, numeru, czasu, kanału i sumy.")
    print(f"Sprawdzony tekst: {text.decode('ascii')}")
    if not args.suma:
        print(f"Sprawdzono sumę SHA-256 {checksum} z wklejonego tekstu: porównaj ją z sumą "
              "oddanego pliku (sha256sum PLIK).")
    if genuine and deadline:
        print(deadline_verdict(receipt.time_iso, deadline))
    return 0 if genuine else 1


def zone_label(offset_seconds):
    if offset_seconds == 0:
        return "UTC"
    sign = "-" if offset_seconds < 0 else "+"
    minutes = abs(offset_seconds) // 60
    return f"UTC{sign}{minutes // 60:02d}:{minutes % 60:02d}"


def local_second(seconds, offset_seconds):
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds + offset_seconds)
    return f"{moment:%Y-%m-%d %H:%M:%S}"


def read_deadline(text):
    """Termin RRRR-MM-DDTGG:MM:SS z przesunięciem albo „Z”: (sekundy, przesunięcie)."""
    match = re.fullmatch(r"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
                         r"(Z|[+-][0-9]{2}:[0-9]{2})", text.strip())
    try:
        moment = datetime.datetime.fromisoformat(match.group(1) + match.group(2).replace(
            "Z", "+00:00")) if match else None
    except ValueError:
        moment = None
    if moment is None:
        raise NotReadable(f"--termin wymaga czasu RRRR-MM-DDTGG:MM:SS z przesunięciem "
                          f"(np. 2022-03-27T23:59:59+02:00): {text}")
    return math.floor(moment.timestamp()), int(moment.utcoffset().total_seconds())


def deadline_verdict(time_iso, deadline):
    """Czy zgłoszenie z czasu `time_iso` przyszło do terminu, co do całej sekundy."""
    seconds, offset = deadline
    received = whole_seconds(time_iso)
    zone = zone_label(offset)
    verdict = "W TERMINIE" if received <= seconds else "PO TERMINIE"
    return (f"{verdict}: zgłoszenie przyjęto {time_iso[:10]} {time_iso[11:19]} UTC, czyli "
            f"{local_second(received, offset)} {zone}, a termin to "
            f"{local_second(seconds, offset)} {zone} (liczy się cała sekunda terminu).")


def receipt_deadline(args, public_key):
    """Termin z --termin albo z prawdziwego punktu kontrolnego; None bez nich."""
    if args.termin and args.punkt_kontrolny:
        raise NotReadable("--termin i --punkt-kontrolny wykluczają się")
    if args.termin:
        return read_deadline(args.termin)
    if not args.punkt_kontrolny:
        return None
    fields, signed, signature = read_checkpoint(args.punkt_kontrolny)
    if fields["klucz"] != key_identifier(public_key) or \
            not ed25519_verify(public_key, signed, signature):
        raise NotReadable(f"{args.punkt_kontrolny}: punkt kontrolny nie jest podpisany tym "
                          "kluczem albo go zmieniono; terminu z niego nie biorę")
    return read_deadline(fields["termin"])


# --- Lista i punkt kontrolny -----------------------------------------------

LIST_HEADER = ["numer", "czas_utc", "kanal", "sha256", "ogniwo"]
CHECKPOINT_BEGIN = "-----POCZATEK PUNKTU KONTROLNEGO ZGLOS-----"
CHECKPOINT_END = "-----KONIEC PUNKTU KONTROLNEGO ZGLOS-----"
CHECKPOINT_FIELDS = ["klucz", "termin", "ostatnie-zgloszenie", "liczba-zgloszen", "ogniwo",
                     "wykonano", "wykonano-pozniej"]


def read_list(path):
    """Wiersze opublikowanej listy: (numer, czas, kanał, suma, ogniwo)."""
    text = normalized(read_text(path))
    while text.endswith("\n\n"):  # puste wiersze na końcu niczego nie zmieniają
        text = text[:-1]
    rows = list(csv.reader(io.StringIO(text, newline="")))
    if not rows or rows[0] != LIST_HEADER:
        raise NotReadable(f"{path}: pierwszy wiersz listy to nie {','.join(LIST_HEADER)}")
    entries = []
    for line_number, row in enumerate(rows[1:], start=2):
        if len(row) != 5 or not re.fullmatch(r"[1-9][0-9]*", row[0]):
            raise NotReadable(f"{path}, wiersz {line_number}: to nie jest wiersz listy")
        entries.append((int(row[0]), row[1], row[2], row[3], row[4]))
    return entries


def recompute_links(identifier, entries):
    """Ogniwa wierszy listy przeliczone od początku łańcucha."""
    links, previous = [], first_link(identifier)
    for number, time_iso, channel, checksum, _ in entries:
        previous = next_link(previous, receipt_text(identifier, number, time_iso, channel, checksum))
        links.append(previous)
    return links


def first_difference(entries, links):
    """Opis pierwszego wiersza, którego ogniwo nie jest przeliczonym albo którego
    numer nie rośnie; None, gdy cała lista się zgadza."""
    for index, (number, _, _, _, link) in enumerate(entries):
        previous = entries[index - 1][0] if index > 0 else 0
        if index > 0 and number <= previous:
            return f"zgłoszenie nr {number} stoi po nr {previous}"
        if number > previous + 1:
            missing = (f"zgłoszenia nr {number - 1}" if number == previous + 2
                       else f"zgłoszeń nr {previous + 1}–{number - 1}")
            return (f"przed zgłoszeniem nr {number} nie ma {missing}, a baza numeruje "
                    "zgłoszenia po kolei: usunięto je z listy")
        if links[index] != link:
            return (f"ogniwo zgłoszenia nr {number} nie jest przeliczonym ({links[index]}): "
                    "zmieniono to zgłoszenie albo przed nim coś dodano, usunięto lub zmieniono")
    return None


def whole_seconds(time_iso):
    """Sekundy od 1970 r. czasu ISO 8601 z przesunięciem albo „Z”, bez ułamka."""
    moment = datetime.datetime.fromisoformat(time_iso.replace("Z", "+00:00"))
    return math.floor(moment.timestamp())


def added_after(entries, last, deadline):
    """Opis pierwszego zgłoszenia HTTPS po punkcie kontrolnym podpisanym
    w terminie, przyjętego do terminu (co do sekundy): serwer podpisuje punkt,
    gdy wszystkie takie są już zapisane, więc to dopisano później. None, gdy
    takiego nie ma. (SMS-y wczytuje się po etapie, z ich wcześniejszym czasem.)"""
    limit = whole_seconds(deadline)
    for number, time_iso, channel, _, _ in entries:
        if number > last and channel == "https" and whole_seconds(time_iso) <= limit:
            return (f"zgłoszenie nr {number} (https, {time_iso}) przyjęto do terminu, a punkt "
                    "kontrolny podpisany w terminie go nie obejmuje: dopisano je później")
    return None


def attested_only_by_organizers(entries, last, deadline, afterwards):
    """Zgłoszenia po ostatnim z punktu kontrolnego z czasem do jego chwili,
    których punkt nie obejmuje, a added_after nie liczy przeciw niemu: przy
    punkcie z terminu SMS-y (wczytane po etapie z czasem odebrania przez
    telefon), przy zrobionym później wszystkie. Że przyszły w terminie,
    poświadczają tylko organizatorzy."""
    limit = whole_seconds(deadline)
    return [(number, channel, time_iso) for number, time_iso, channel, _, _ in entries
            if number > last and whole_seconds(time_iso) <= limit
            and (afterwards or channel != "https")]


def read_checkpoint(path):
    """Pola punktu kontrolnego, podpisany tekst i podpis."""
    # Odstępy i „>” cytowania na początku i odstępy na końcu wiersza pomija się.
    lines = [line.rstrip(" \t").lstrip("> \t") for line in normalized(read_text(path)).split("\n")]
    if CHECKPOINT_BEGIN not in lines:
        raise NotReadable(f"{path}: brak wiersza „{CHECKPOINT_BEGIN}”")
    begin = lines.index(CHECKPOINT_BEGIN)
    if CHECKPOINT_END not in lines[begin + 1:]:
        raise NotReadable(f"{path}: brak wiersza „{CHECKPOINT_END}”")
    end = lines.index(CHECKPOINT_END, begin + 1)
    body = lines[begin + 1:end]
    if CHECKPOINT_BEGIN in lines[end + 1:]:
        raise NotReadable(f"{path}: w tekście jest więcej niż jeden punkt kontrolny: podaj sam "
                          "ten, który opublikowano")
    signature = ""
    while body and body[-1].startswith("podpis: "):
        signature = body.pop()[len("podpis: "):] + signature
    if len(body) != 8 or body[0] != "zglos-punkt-kontrolny-1":
        raise NotReadable(f"{path}: punkt kontrolny ma inny układ wierszy")
    fields = {}
    for name, line in zip(CHECKPOINT_FIELDS, body[1:]):
        if not line.startswith(name + ": "):
            raise NotReadable(f"{path}: brak pola „{name}”")
        fields[name] = line[len(name) + 2:]
    if not all(re.fullmatch(r"[0-9]+", fields[name])
               for name in ("ostatnie-zgloszenie", "liczba-zgloszen")):
        raise NotReadable(f"{path}: numer i liczba zgłoszeń w punkcie kontrolnym to nie liczby")
    try:
        signature_bytes = base64.b64decode(signature, validate=True)
    except ValueError:
        signature_bytes = b""
    if len(signature_bytes) != 64:
        raise NotReadable(f"{path}: podpis punktu kontrolnego jest uszkodzony")
    signed = "".join(line + "\n" for line in body).encode("ascii", errors="replace")
    return fields, signed, signature_bytes


def list_command(args):
    public_key = read_public_key(args.klucz)
    identifier = key_identifier(public_key)
    problems = []

    fields, signed, signature = read_checkpoint(args.punkt_kontrolny)
    signature_holds = False
    if fields["klucz"] != identifier:
        problems.append(f"punkt kontrolny jest podpisany innym kluczem ({fingerprint(fields['klucz'])})")
    elif not ed25519_verify(public_key, signed, signature):
        problems.append("podpis punktu kontrolnego nie pasuje: punkt kontrolny zmieniono "
                        "albo nie pochodzi od tego klucza")
    else:
        signature_holds = True
        afterwards = " (wykonany później)" if fields["wykonano-pozniej"] == "tak" else ""
        print(f"Punkt kontrolny jest prawdziwy{afterwards}: termin {fields['termin']}, "
              f"ostatnie zgłoszenie nr {fields['ostatnie-zgloszenie']}, "
              f"zgłoszeń {fields['liczba-zgloszen']}.")

    entries = read_list(args.lista)
    links = recompute_links(identifier, entries)
    mismatch = first_difference(entries, links)
    if mismatch:
        problems.append(f"lista: {mismatch}")
    else:
        print(f"Lista: łańcuch {len(entries)} zgłoszeń się zgadza.")

    if args.punkt_dziennika:
        against_log = list_against_log(args.punkt_dziennika, public_key, identifier, entries)
        if against_log:
            problems.append(against_log)

    # Against the links recomputed from the rows, not the ones the list states.
    last, count = int(fields["ostatnie-zgloszenie"]), int(fields["liczba-zgloszen"])
    if last == 0:
        if count != 0 or fields["ogniwo"] != first_link(identifier):
            problems.append("punkt kontrolny bez zgłoszeń ma niezgodną liczbę albo ogniwo")
    else:
        position = next((i for i, entry in enumerate(entries) if entry[0] == last), None)
        if position is None:
            problems.append(f"na liście nie ma zgłoszenia nr {last}, ostatniego w punkcie kontrolnym")
        elif position + 1 != count:
            problems.append(f"do zgłoszenia nr {last} lista ma {position + 1} zgłoszeń, "
                            f"a punkt kontrolny podaje {count}")
        elif links[position] != fields["ogniwo"]:
            problems.append(f"ogniwo zgłoszenia nr {last} różni się od punktu kontrolnego: "
                            "historia do terminu jest inna niż podpisana")
        else:
            print(f"Lista do zgłoszenia nr {last} to dokładnie historia podpisana w punkcie kontrolnym.")
    if fields["wykonano-pozniej"] == "nie":
        dopisane = added_after(entries, last, fields["termin"])
        if dopisane:
            problems.append(dopisane)
    if signature_holds:
        attested = attested_only_by_organizers(entries, last, fields["termin"],
                                               fields["wykonano-pozniej"] == "tak")
        if attested:
            print(f"Dodane po punkcie kontrolnym: poświadczają je tylko organizatorzy "
                  f"({len(attested)}):")
            for number, channel, time_iso in attested:
                print(f"  zgłoszenie nr {number} ({channel}, {time_iso})")

    if args.potwierdzenie:
        try:
            receipt = read_receipt(read_text(args.potwierdzenie))
        except ValueError as error:
            problems.append(f"potwierdzenie: {error}")
            receipt = None
        if receipt:
            checksum = receipt_checksum(receipt, args.suma)
            _, genuine = check_receipt(public_key, receipt, checksum)
            if not genuine:
                problems.append("potwierdzenie NIE jest prawdziwe")
            elif (receipt.number, receipt.time_iso, receipt.channel, checksum) not in \
                    [entry[:4] for entry in entries]:
                problems.append(f"potwierdzenie jest prawdziwe, ale zgłoszenia nr {receipt.number} "
                                "z tym czasem i sumą nie ma na liście")
            else:
                within = last and receipt.number <= last
                print(f"Potwierdzenie jest prawdziwe, a zgłoszenie nr {receipt.number} jest na liście"
                      + (" przed punktem kontrolnym." if within else "."))

    for problem in problems:
        print(f"NIE ZGADZA SIĘ: {problem}")
    return 1 if problems else 0

# --- Dziennik: dowód włączenia z kontrasygnatami świadków -----------------
# Drzewo Merkle'a z RFC 6962 (punkt 2.1), dowód w postaci c2sp.org/tlog-proof,
# punkt kontrolny jako notka c2sp.org/signed-note i tlog-checkpoint,
# kontrasygnaty świadków według c2sp.org/tlog-cosignature.

PROOF_HEADER = "c2sp.org/tlog-proof@v1"
EM_DASH = "\u2014"
RECEIPT_PATTERN = re.compile(r"zglos-potwierdzenie-1 klucz=([0-9a-f]{64}) nr=([1-9][0-9]*) "
                             r"czas=([0-9T:.Z-]{27}) kanal=(https|sms) sha256=([0-9a-f]{64})")


def leaf_hash(leaf):
    return hashlib.sha256(b"\x00" + leaf).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def root_from_path(index, size, leaf, path):
    """Korzeń drzewa o `size` liściach, jaki daje ścieżka liścia `index`
    (RFC 9162, punkt 2.1.3.2); None, gdy ścieżka ma złą długość."""
    if index >= size:
        return None
    f_n, s_n, r = index, size - 1, leaf_hash(leaf)
    for p in path:
        if s_n == 0:
            return None
        if f_n % 2 == 1 or f_n == s_n:
            r = node_hash(p, r)
            while f_n % 2 == 0 and f_n != 0:
                f_n, s_n = f_n >> 1, s_n >> 1
        else:
            r = node_hash(r, p)
        f_n, s_n = f_n >> 1, s_n >> 1
    return r if s_n == 0 else None


def b64_hash(text, what):
    try:
        value = base64.b64decode(text, validate=True)
    except ValueError:
        value = b""
    if len(value) != 32:
        raise NotReadable(f"{what} nie jest skrótem SHA-256 w base64: {text}")
    return value


def read_proof(text):
    """(treść liścia, indeks, ścieżka, notka punktu kontrolnego) z dowodu."""
    head, separator, note = text.partition("\n\n")
    lines = head.split("\n")
    if not separator or lines[0] != PROOF_HEADER:
        raise NotReadable(f"to nie jest dowód {PROOF_HEADER}")
    lines = lines[1:]
    if not lines or not lines[0].startswith("extra "):
        raise NotReadable("dowód nie ma pola extra z podpisanym tekstem zgłoszenia")
    try:
        leaf = base64.b64decode(lines[0][6:], validate=True)
    except ValueError as error:
        raise NotReadable("pole extra dowodu nie jest w base64") from error
    if len(lines) < 2 or not re.fullmatch(r"index (0|[1-9][0-9]*)", lines[1]):
        raise NotReadable("dowód nie ma wiersza index N")
    path = [b64_hash(line, "wiersz ścieżki dowodu") for line in lines[2:]]
    return leaf, int(lines[1][6:]), path, note


def read_note(note):
    """(tekst notki z końcem wiersza, [(nazwa, bajty podpisu)])."""
    text, separator, signatures = note.rpartition("\n\n")
    if not separator:
        raise NotReadable("punkt kontrolny nie jest podpisaną notką")
    lines = []
    if not signatures.endswith("\n"):
        raise NotReadable("punkt kontrolny nie kończy się znakiem końca wiersza")
    for line in signatures[:-1].split("\n"):
        match = re.fullmatch(EM_DASH + r" (\S+) ([A-Za-z0-9+/=]+)", line)
        if not match:
            raise NotReadable("wiersz podpisu punktu kontrolnego nie ma postaci „— NAZWA PODPIS”")
        lines.append((match.group(1), base64.b64decode(match.group(2))))
    return text + "\n", lines


def read_tree_head(body):
    """(nazwa dziennika, liczba liści, korzeń) z treści punktu kontrolnego."""
    lines = body.split("\n")
    if len(lines) < 4 or not re.fullmatch(r"0|[1-9][0-9]*", lines[1]):
        raise NotReadable("punkt kontrolny nie ma postaci: nazwa dziennika, liczba liści, korzeń")
    return lines[0], int(lines[1]), b64_hash(lines[2], "korzeń punktu kontrolnego")


def signed_by_log(public_key, origin, body, signatures):
    """Czy klucz etapu podpisał punkt kontrolny pod nazwą dziennika."""
    log_id = note_key_id(origin, 0x01, public_key)
    return any(name == origin and signature[:4] == log_id and
               ed25519_verify(public_key, body.encode(), signature[4:])
               for name, signature in signatures)


def tree_root(leaves):
    """Korzeń drzewa Merkle'a (RFC 6962, punkt 2.1) nad treściami liści."""
    if not leaves:
        return hashlib.sha256(b"").digest()
    if len(leaves) == 1:
        return leaf_hash(leaves[0])
    split = 1 << ((len(leaves) - 1).bit_length() - 1)
    return node_hash(tree_root(leaves[:split]), tree_root(leaves[split:]))


def list_against_log(path, public_key, identifier, entries):
    """Czy pierwsze zgłoszenia listy dają drzewo, którego korzeń podpisał
    punkt kontrolny dziennika: opis niezgodności albo None."""
    body, signatures = read_note(read_text(path))
    origin, size, root = read_tree_head(body)
    named = f"punkt kontrolny dziennika {origin} o {size} zgłoszeniach"
    if not signed_by_log(public_key, origin, body, signatures):
        return f"{named} nie jest podpisany kluczem etapu {fingerprint(identifier)}"
    if size > len(entries):
        return f"{named}, a lista ma ich tylko {len(entries)}"
    leaves = [receipt_text(identifier, *entry[:4]) for entry in entries[:size]]
    if tree_root(leaves) != root:
        return (f"pierwsze {size} zgłoszeń listy nie daje korzenia, który podpisał {named}: "
                "lista nie jest dziennikiem, który pokazano świadkom")
    print(f"Lista zgadza się z: {named}.")
    return None


def note_key_id(name, key_type, public_key):
    return hashlib.sha256(name.encode() + b"\n" + bytes([key_type]) + public_key).digest()[:4]


def read_witness_key(text):
    """(nazwa, identyfikator, klucz) z klucza weryfikatora świadka NAZWA+ID+KLUCZ."""
    parts = text.strip().split("+", 2)
    try:
        key = base64.b64decode(parts[2], validate=True) if len(parts) == 3 else b""
    except ValueError:
        key = b""
    if len(key) != 33 or key[0] != 0x04 or \
            note_key_id(parts[0], 0x04, key[1:]).hex() != parts[1]:
        raise NotReadable(f"to nie jest klucz weryfikatora kontrasygnat świadka: {text.strip()}")
    return parts[0], bytes.fromhex(parts[1]), key[1:]


def cosignature_time(witness, body, signatures):
    """Czas (sekundy uniksowe) prawdziwej kontrasygnaty świadka; None bez niej."""
    name, identifier, public_key = witness
    for line_name, signature in signatures:
        if line_name != name or signature[:4] != identifier or len(signature) != 76:
            continue
        timestamp = int.from_bytes(signature[4:12], "big")
        message = f"cosignature/v1\ntime {timestamp}\n".encode() + body.encode()
        if ed25519_verify(public_key, message, signature[12:]):
            return timestamp
    return None


def witness_keys(args):
    texts = list(args.swiadek or [])
    if args.swiadkowie:
        texts += [line for line in read_text(args.swiadkowie).splitlines()
                  if line.strip() and not line.lstrip().startswith("#")]
    return [read_witness_key(text) for text in texts]


def utc_second(seconds):
    return local_second(seconds, 0) + " UTC"


def proof_command(args):
    public_key = read_public_key(args.klucz)
    identifier = key_identifier(public_key)
    witnesses = witness_keys(args)
    required = len(witnesses) if args.wymagane is None else args.wymagane
    if required > len(witnesses):
        raise NotReadable(f"--wymagane {required}, a podano {len(witnesses)} kluczy świadków")
    deadline = read_deadline(args.termin) if args.termin else None
    leaf, index, path, note = read_proof(read_text(args.dowod))
    body, signatures = read_note(note)
    origin, size, root = read_tree_head(body)
    match = RECEIPT_PATTERN.fullmatch(leaf.decode("ascii", errors="replace"))
    if not match:
        raise NotReadable("pole extra dowodu nie jest podpisanym tekstem zgłoszenia")
    number, time_iso, checksum = int(match.group(2)), match.group(3), match.group(5)

    problems = []
    if match.group(1) != identifier:
        problems.append("zgłoszenie jest pod innym kluczem niż podany")
    if args.suma and args.suma.strip().lower() != checksum:
        problems.append(f"suma w dowodzie to {checksum}, a nie podana {args.suma.strip()}")
    if index != number - 1:
        problems.append(f"indeks liścia {index} nie jest numerem zgłoszenia minus 1")
    if root_from_path(index, size, leaf, path) != root:
        problems.append("ścieżka dowodu nie prowadzi od tego zgłoszenia do korzenia punktu "
                        "kontrolnego: dowód albo zgłoszenie zmieniono")
    if not signed_by_log(public_key, origin, body, signatures):
        problems.append(f"punktu kontrolnego dziennika {origin} nie podpisał klucz etapu "
                        f"{fingerprint(identifier)}")
    times = {}
    for witness in witnesses:
        timestamp = cosignature_time(witness, body, signatures)
        if timestamp is None:
            print(f"Świadek {witness[0]}: brak jego prawdziwej kontrasygnaty.")
        else:
            times[witness[0]] = timestamp
            print(f"Świadek {witness[0]}: kontrasygnował {utc_second(timestamp)}.")
    if len(times) < required:
        problems.append(f"kontrasygnaty {len(times)} z wymaganych {required} świadków")
    for problem in problems:
        print(f"NIE ZGADZA SIĘ: {problem}")
    if problems:
        return 1
    seen_by = sorted(times.values())[required - 1] if required else None
    print(f"PRAWDZIWE: zgłoszenie nr {number} z sumą {checksum} (przyjęte {time_iso[:10]} "
          f"{time_iso[11:19]} UTC) jest w dzienniku {origin} o {size} zgłoszeniach.")
    if seen_by is not None:
        print(f"Ten dziennik widziało {required} z {len(witnesses)} świadków najpóźniej "
              f"{utc_second(seen_by)}.")
    if seen_by is not None and deadline:
        seconds, offset = deadline
        zone = zone_label(offset)
        when = ("przed terminem albo w nim" if seen_by <= seconds else
                f"{seen_by - seconds} s po terminie")
        print(f"To {when} ({local_second(seconds, offset)} {zone}).")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(
        prog="zglos-sprawdz.py",
        description="Sprawdza potwierdzenia zgłoszeń, listę zgłoszeń i punkt kontrolny zglos-serwer.")
    commands = parser.add_subparsers(dest="polecenie", required=True)
    receipt = commands.add_parser("potwierdzenie", help="sprawdza potwierdzenie zgłoszenia")
    receipt.add_argument("--klucz", required=True, help="klucz publiczny etapu (PEM)")
    receipt.add_argument("--suma", help="suma SHA-256 zgłoszonego pliku")
    receipt.add_argument("--termin", help="termin etapu, np. 2022-03-27T23:59:59+02:00")
    receipt.add_argument("--punkt-kontrolny", help="opublikowany punkt kontrolny: termin z niego")
    receipt.add_argument("odpowiedz", nargs="?", help="plik z odpowiedzią serwera (bez niego: wejście)")
    listing = commands.add_parser("lista", help="sprawdza listę zgłoszeń z punktem kontrolnym")
    listing.add_argument("--klucz", required=True, help="klucz publiczny etapu (PEM)")
    listing.add_argument("--lista", required=True, help="opublikowana lista zgłoszeń (CSV)")
    listing.add_argument("--punkt-kontrolny", required=True, help="opublikowany punkt kontrolny")
    listing.add_argument("--punkt-dziennika", help="punkt kontrolny dziennika z kontrasygnatami "
                                                   "świadków: lista musi dać jego korzeń")
    listing.add_argument("--potwierdzenie", help="plik z odpowiedzią serwera do odszukania na liście")
    listing.add_argument("--suma", help="suma SHA-256 zgłoszonego pliku")
    proof = commands.add_parser("dowod", help="sprawdza dowód włączenia zgłoszenia do dziennika")
    proof.add_argument("--klucz", required=True, help="klucz publiczny etapu (PEM)")
    proof.add_argument("--swiadek", action="append",
                       help="klucz weryfikatora świadka NAZWA+ID+KLUCZ (można kilka razy)")
    proof.add_argument("--swiadkowie", help="plik z kluczami weryfikatorów świadków, po jednym "
                                            "w wierszu")
    proof.add_argument("--wymagane", type=int, help="ilu świadków musi kontrasygnować "
                                                    "(domyślnie wszyscy podani)")
    proof.add_argument("--suma", help="suma SHA-256 zgłoszonego pliku")
    proof.add_argument("--termin", help="termin etapu, np. 2022-03-27T23:59:59+02:00")
    proof.add_argument("dowod", nargs="?", help="plik z dowodem (bez niego: wejście)")
    args = parser.parse_args(argv)
    commands_run = {"potwierdzenie": receipt_command, "lista": list_command,
                    "dowod": proof_command}
    try:
        return commands_run[args.polecenie](args)
    except NotReadable as error:
        print(f"zglos-sprawdz.py: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
