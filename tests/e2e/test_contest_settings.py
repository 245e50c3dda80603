"""The contest settings that organizers set when they configure a build
(cmake/ContestSettings.cmake): which values stop the configuration, with a
message naming the setting, and which go through into the generated header.

Each case configures a small project that includes the settings file, so
the checks run at configure time as in a real build, without a compiler."""

import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]

GOOD_URL = "https://zglos.example/api/v1/checksum"


def url_with_host(host):
    return f"https://{host}/api/v1/checksum"


@pytest.fixture(scope="module")
def settings_project(tmp_path_factory):
    folder = tmp_path_factory.mktemp("settings-project")
    (folder / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\n"
        "project(settings_probe NONE)\n"
        f'include("{REPO}/cmake/ContestSettings.cmake")\n'
    )
    return folder


def configure(project, tmp_path, **settings):
    """Configures `project` with `settings` as -D values; gives (status,
    standard error, the generated header or None)."""
    build = tmp_path / "build"
    arguments = [f"-D{name}={value}" for name, value in settings.items()]
    result = subprocess.run(
        ["cmake", "-S", str(project), "-B", str(build), *arguments],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    header = build / "generated" / "client" / "contest_settings.hpp"
    return result.returncode, result.stderr, header.read_text() if header.exists() else None


ACCEPTED_URLS = [
    GOOD_URL,
    "https://zgloszenia.example.org:8443/api/v1/checksum",
    url_with_host("localhost"),
    url_with_host("1e100.example"),
    url_with_host("127.0.0.1"),
    url_with_host("255.255.255.255:443"),
    url_with_host("[::1]:8443"),
    url_with_host("[::]"),
    url_with_host("[2001:db8::1]"),
    url_with_host("[2001:DB8:0:0:0:0:0:1]"),
    url_with_host("[::ffff:192.0.2.1]"),
    url_with_host("[64:ff9b::192.0.2.1]"),
    url_with_host("a" * 63 + ".example"),
    url_with_host(".".join(["a" * 63] * 3 + ["b" * 61])),  # 253 characters
]

REFUSED_URLS = [
    url_with_host("[:]"),
    url_with_host("[1.2.3.4]"),
    url_with_host("[1::2::3]"),
    url_with_host("[1:2:3:4:5:6:7:8:9]"),
    url_with_host("[1:2:3:4:5:6:7]"),
    url_with_host("[12345::1]"),
    url_with_host("[::ffff:192.0.2.256]"),
    url_with_host("999.999.999.999"),
    url_with_host("1.2.3"),
    url_with_host("1.2.3.4.5"),
    url_with_host("010.0.0.1"),
    url_with_host("a" * 64 + ".example"),
    url_with_host("a" * 300),
    url_with_host(".".join(["a" * 63] * 3 + ["b" * 62])),  # 254 characters
    "http://zglos.example/api/v1/checksum",
    "https://zglos.example:70000/api/v1/checksum",
]

ACCEPTED_DEADLINES = ["28.03.2022", "29.02.2024", "29.02.2000", "31.12.2099", "01.01.1970"]

REFUSED_DEADLINES = [
    "31.02.2023",
    "29.02.2023",
    "29.02.1900",
    "31.04.2024",
    "00.01.2024",
    "32.01.2024",
    "15.13.2024",
    "15.00.2024",
    "1.3.2024",
    "28.03.22",
    "2024-03-28",
    "28/03/2024",
    " 28.03.2022",
    "",
]

ACCEPTED_STAGES = ["II etap 16. KVZ", "finał 17. KVZ", "III etap (zdalny), grupa A/B", "x" * 100]

REFUSED_STAGES = ["", " II etap", 'etap "A"', "etap\\A", "etap\nA", "etap\tA", "x" * 101]


CASES = (
    [pytest.param("CHECKSUM_ENDPOINT_URL", value, True, id=f"url ok {value[:40]}") for value in ACCEPTED_URLS]
    + [pytest.param("CHECKSUM_ENDPOINT_URL", value, False, id=f"url refused {value[:40]}") for value in REFUSED_URLS]
    + [pytest.param("CONTEST_DEADLINE", value, True, id=f"deadline ok {value}") for value in ACCEPTED_DEADLINES]
    + [pytest.param("CONTEST_DEADLINE", value, False, id=f"deadline refused {value!r}") for value in REFUSED_DEADLINES]
    + [pytest.param("CONTEST_STAGE_NAME", value, True, id=f"stage ok {value[:30]}") for value in ACCEPTED_STAGES]
    + [pytest.param("CONTEST_STAGE_NAME", value, False, id=f"stage refused {value[:30]!r}") for value in REFUSED_STAGES]
)


@pytest.mark.parametrize("name, value, accepted", CASES)
def test_setting_is_checked_at_configure_time(settings_project, tmp_path, name, value, accepted):
    status, stderr, header = configure(settings_project, tmp_path, **{name: value})

    if accepted:
        assert status == 0, stderr
        variable = {
            "CHECKSUM_ENDPOINT_URL": "checksumEndpointURL",
            "CONTEST_DEADLINE": "contestDeadline",
            "CONTEST_STAGE_NAME": "contestStageName",
        }[name]
        assert f'inline constexpr char {variable}[] = "{value}";' in header
    else:
        assert status != 0
        assert f"{name} " in stderr, stderr
        assert header is None


def test_defaults_are_the_stage_the_program_was_written_for(settings_project, tmp_path):
    status, stderr, header = configure(settings_project, tmp_path)

    assert status == 0, stderr
    assert 'contestDeadline[] = "28.03.2022";' in header
    assert 'contestStageName[] = "II etap 16. KVZ";' in header


SAMPLE_KEY_BODY = "MCowBQYDK2VwAyEA39TwDy859DorIGGNxR5g/jtkKwLVMwNXKpkl5tl+UM4="
SAMPLE_KEY = f"-----BEGIN PUBLIC KEY-----\n{SAMPLE_KEY_BODY}\n-----END PUBLIC KEY-----\n"


def openssl_public_key(algorithm):
    """A public key PEM of `algorithm` (openssl genpkey's names), and the
    private key's PEM."""
    private = subprocess.run(["openssl", "genpkey", *algorithm], capture_output=True, check=True,
                             timeout=60, text=True).stdout
    public = subprocess.run(["openssl", "pkey", "-pubout"], input=private, capture_output=True,
                            check=True, timeout=60, text=True).stdout
    return public, private


@pytest.mark.parametrize("case", ["text", "announcement file", "no file", "EC key", "private key",
                                  "cut short", "not a key"])
def test_receipt_key_is_an_ed25519_public_key_given_as_text_or_file(settings_project, tmp_path,
                                                                    case):
    ec_public, ed_private = (None, None)
    if case == "EC key":
        ec_public, _ = openssl_public_key(["-algorithm", "EC", "-pkeyopt",
                                           "ec_paramgen_curve:P-256"])
    if case == "private key":
        _, ed_private = openssl_public_key(["-algorithm", "ED25519"])
    announcement = tmp_path / "ogloszenie.txt"
    announcement.write_text(SAMPLE_KEY + "Odcisk klucza: aa0c 849a 0c27 af9a\n")
    value, accepted, message = {
        "text": (SAMPLE_KEY, True, None),
        "announcement file": (str(announcement), True, None),
        "no file": (str(tmp_path / "brak.pem"), False, "nie ma takiego pliku"),
        "EC key": (ec_public, False, "nie zawiera klucza publicznego Ed25519"),
        "private key": (ed_private, False, "nie zawiera klucza publicznego Ed25519"),
        "cut short": (SAMPLE_KEY.replace("+UM4=", "="), False, "nie zawiera"),
        "not a key": ("-----BEGIN PUBLIC KEY-----", False, "nie zawiera"),
    }[case]

    status, stderr, header = configure(settings_project, tmp_path, RECEIPT_PUBLIC_KEY=value)

    if accepted:
        assert status == 0, stderr
        pem = SAMPLE_KEY.replace("\n", "\\n")
        assert f'inline constexpr char receiptPublicKey[] = "{pem}";' in header
    else:
        assert status != 0
        assert "RECEIPT_PUBLIC_KEY " in stderr and message in " ".join(stderr.split()), stderr
        assert header is None


def test_without_a_receipt_key_no_receipt_is_checked(settings_project, tmp_path):
    status, stderr, header = configure(settings_project, tmp_path)

    assert status == 0, stderr
    assert 'inline constexpr char receiptPublicKey[] = "";' in header
