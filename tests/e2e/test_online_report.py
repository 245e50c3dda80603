"""The online report against loopback servers: the request it sends, how it
shows each kind of reply (control characters made harmless, a body cut at
its cap), redirects, failed exchanges (refused connection, untrusted or
misnamed certificates, a libcurl that refuses a security option), and the
proxy taken from the environment.

The tests drive post_checksum_driver, which calls postChecksum with a test
server's URL and the test CA as the only trusted root; the program itself
posts to its compiled-in server with the same code.
"""

import base64

import pytest

from https_servers import (
    CHECKSUM_PATH,
    REDIRECT_BODY,
    ConnectProxy,
    HttpsServer,
    Reply,
    basic_credentials,
    refused_port,
)
from post_driver import EXPECTED_BODY, TIME_LIMIT_MS, failure_cause, post_checksum

# Short, yet long enough for a loopback handshake on a busy machine: the
# reply's headers must arrive before it runs out.
STALL_TIME_LIMIT_MS = 1000


@pytest.fixture
def server(pki):
    """The submission server at localhost, accepting every checksum."""
    with HttpsServer(pki["localhost"], {CHECKSUM_PATH: Reply(200, b"accepted")}) as https:
        yield https


def assert_checksum_post(request):
    assert request.method == "POST"
    assert request.path == CHECKSUM_PATH
    assert request.header("Content-Type") == "application/x-www-form-urlencoded"
    assert request.header("Content-Length") == "71"
    assert request.body == EXPECTED_BODY
    assert request.header("Cookie") is None
    assert request.header("Authorization") is None


@pytest.mark.parametrize(
    "status, body, output, exit_status",
    [
        pytest.param(
            200, "przyjęto sumę kontrolną", "OK! Odpowiedź serwera: przyjęto sumę kontrolną\n", 0,
            id="200 with a body",
        ),
        pytest.param(200, "", "OK! Odpowiedź serwera: \n", 0, id="200 empty"),
        pytest.param(
            200, "thanks\n", "OK! Odpowiedź serwera: thanks\n\n", 0, id="200 ending in a line feed"
        ),
        pytest.param(201, "created", "Błąd! Odpowiedź serwera: created\n", 1, id="201"),
        pytest.param(204, "", "Błąd! Odpowiedź serwera: \n", 1, id="204"),
        pytest.param(
            400, "zła suma kontrolna\n", "Błąd! Odpowiedź serwera: zła suma kontrolna\n\n", 1,
            id="400",
        ),
        pytest.param(
            500, "internal error", "Błąd! Odpowiedź serwera: internal error\n", 1, id="500"
        ),
        # A redirect status with no place to go is an answer like any other.
        pytest.param(
            302, "moved nowhere", "Błąd! Odpowiedź serwera: moved nowhere\n", 1,
            id="302 without Location",
        ),
    ],
)
def test_reply_is_shown_as_sent(driver, pki, server, status, body, output, exit_status):
    server.routes[CHECKSUM_PATH] = Reply(status, body.encode())

    assert post_checksum(driver, server.url(), pki["roots"]) == (output, exit_status)

    [request] = server.requests
    assert_checksum_post(request)


# What stands for each control character of a reply, and the note after a
# body cut at the most that is kept.
STAND_IN = "\N{REPLACEMENT CHARACTER}"
KEPT_BYTES = 16 * 1024 * 1024
# The program cleans and prints a body in slices of this size.
SLICE = 64 * 1024
CUT_NOTE = " [dalsza część odpowiedzi pominięta]"


@pytest.mark.parametrize(
    "body, shown",
    [
        pytest.param(
            "Przyjęto\x1b]0;przejęty tytuł\x07 zażółć gęślą jaźń\x1b[2J\x1b[8m",
            f"Przyjęto{STAND_IN}]0;przejęty tytuł{STAND_IN} zażółć gęślą jaźń{STAND_IN}[2J{STAND_IN}[8m",
            id="window title, clear screen, concealed text",
        ),
        pytest.param(
            "\x1b]52;c;c2VjcmV0\x1b\\schowek", f"{STAND_IN}]52;c;c2VjcmV0{STAND_IN}\\schowek",
            id="clipboard",
        ),
        pytest.param(
            "ok\rźle\r\nwiersz\r\n", f"ok{STAND_IN}źle\nwiersz\n", id="lone CR and CRLF",
        ),
        pytest.param(
            "\u009b31mczerwony\u0085ł\u009fą\u00a0ż\u0080",
            f"{STAND_IN}31mczerwony{STAND_IN}ł{STAND_IN}ą\u00a0ż{STAND_IN}",
            id="C1 next to Polish letters",
        ),
        pytest.param(
            "\x00\x01\x08\x0b\x0c\x1f\x7f|\t|\n", STAND_IN * 7 + "|\t|\n", id="C0 and DEL",
        ),
        pytest.param(
            "ą" * (SLICE // 2 - 1) + "x\r\n\r\r\nż", "ą" * (SLICE // 2 - 1) + f"x\n{STAND_IN}\nż",
            id="CRLF across a slice boundary",
        ),
        pytest.param(
            "ą" * (SLICE // 2 - 1) + "x\u0085\u009b[8mż", "ą" * (SLICE // 2 - 1) + f"x{STAND_IN}{STAND_IN}[8mż",
            id="C1 across a slice boundary",
        ),
    ],
)
@pytest.mark.parametrize("status, verdict", [(200, "OK!"), (400, "Błąd!")])
def test_control_characters_of_a_reply_are_shown_harmless(driver, pki, server, body, shown, status, verdict):
    server.routes[CHECKSUM_PATH] = Reply(status, body.encode())

    output, exit_status = post_checksum(driver, server.url(), pki["roots"])

    assert output == f"{verdict} Odpowiedź serwera: {shown}\n"
    assert exit_status == (0 if status == 200 else 1)


@pytest.mark.parametrize(
    "length, cut",
    [(KEPT_BYTES, False), (KEPT_BYTES + 1, True), (2 * KEPT_BYTES, True)],
    ids=["exactly the cap", "one byte over", "twice the cap"],
)
@pytest.mark.parametrize("status, verdict", [(200, "OK!"), (500, "Błąd!")])
def test_long_reply_is_cut_at_the_cap_with_a_note(driver, pki, server, length, cut, status, verdict):
    alphabet = b"abcdefghijklmnopqrstuvwxyz"
    body = (alphabet * (length // len(alphabet) + 1))[:length]
    server.routes[CHECKSUM_PATH] = Reply(status, body)

    output, exit_status = post_checksum(driver, server.url(), pki["roots"])

    kept = body[:KEPT_BYTES].decode()
    assert output == f"{verdict} Odpowiedź serwera: {kept}{CUT_NOTE if cut else ''}\n"
    assert exit_status == (0 if status == 200 else 1)


# Options without which the checksum could go out in the clear, follow a
# redirect to plain http, or reach an unverified server: (options refused,
# the one the message names). The protocols go by name, or by bit mask where
# libcurl is older than 7.85.0; only a libcurl that takes neither stops it.
SECURITY_OPTIONS = [
    ("CURLOPT_PROTOCOLS_STR,CURLOPT_PROTOCOLS", "CURLOPT_PROTOCOLS"),
    ("CURLOPT_REDIR_PROTOCOLS_STR,CURLOPT_REDIR_PROTOCOLS", "CURLOPT_REDIR_PROTOCOLS"),
    ("CURLOPT_PROTOCOLS_STR", None),
    ("CURLOPT_REDIR_PROTOCOLS_STR", None),
    ("CURLOPT_SSLVERSION", "CURLOPT_SSLVERSION"),
    ("CURLOPT_SSL_VERIFYPEER", "CURLOPT_SSL_VERIFYPEER"),
    ("CURLOPT_SSL_VERIFYHOST", "CURLOPT_SSL_VERIFYHOST"),
]


@pytest.mark.parametrize("refused, named", SECURITY_OPTIONS)
def test_nothing_is_sent_when_libcurl_refuses_a_security_option(driver, pki, server, refusing_curl, refused,
                                                                 named):
    environment = {"LD_LIBRARY_PATH": refusing_curl, "REFUSED_CURL_OPTION": refused}

    output, exit_status = post_checksum(driver, server.url(), pki["roots"], environment)

    if named is None:
        # As with a libcurl older than 7.85.0: the bit mask does the same.
        assert (output, exit_status) == ("OK! Odpowiedź serwera: accepted\n", 0)
        assert len(server.requests) == 1
        return
    assert exit_status == 1
    assert failure_cause(output, server.url()) == (
        f"libcurl refused option {named}: An unknown option was passed in to libcurl"
    )
    assert server.requests == []


def test_stand_in_libcurl_that_refuses_nothing_sends_as_usual(driver, pki, server, refusing_curl):
    environment = {"LD_LIBRARY_PATH": refusing_curl}

    output = post_checksum(driver, server.url(), pki["roots"], environment)

    assert output == ("OK! Odpowiedź serwera: accepted\n", 0)
    [request] = server.requests
    assert_checksum_post(request)


@pytest.mark.parametrize(
    "code, follow_up_method",
    [(301, "GET"), (302, "GET"), (303, "GET"), (307, "POST"), (308, "POST")],
)
def test_redirect_is_followed(driver, pki, server, code, follow_up_method):
    url = server.url(f"/redirect/{code}/1")

    assert post_checksum(driver, url, pki["roots"]) == ("OK! Odpowiedź serwera: accepted\n", 0)

    first, follow_up = server.requests
    assert (first.method, first.body) == ("POST", EXPECTED_BODY)
    assert follow_up.path == CHECKSUM_PATH
    assert follow_up.method == follow_up_method
    if follow_up_method == "GET":
        assert follow_up.body == b""
        assert follow_up.header("Content-Type") is None
    else:
        assert_checksum_post(follow_up)
    assert follow_up.header("Cookie") is None, "the redirect's cookie must not be sent back"


def test_ten_redirects_are_followed(driver, pki, server):
    url = server.url("/redirect/307/10")

    assert post_checksum(driver, url, pki["roots"]) == ("OK! Odpowiedź serwera: accepted\n", 0)
    assert len(server.requests) == 11


def test_eleventh_redirect_fails(driver, pki, server):
    url = server.url("/redirect/302/11")

    output, exit_status = post_checksum(driver, url, pki["roots"])

    assert exit_status == 1
    assert "redirects" in failure_cause(output, url)
    assert REDIRECT_BODY.decode() not in output
    assert len(server.requests) == 11
    assert CHECKSUM_PATH not in [request.path for request in server.requests]


# Also where libcurl knows only the bit mask of protocols (before 7.85.0).
@pytest.mark.parametrize("refused", ["", "CURLOPT_PROTOCOLS_STR,CURLOPT_REDIR_PROTOCOLS_STR"],
                         ids=["by name", "by bit mask"])
@pytest.mark.parametrize("code", [302, 307])
def test_redirect_to_plain_http_is_refused(driver, pki, server, refusing_curl, code, refused):
    with HttpsServer() as plain:
        server.routes["/moved"] = Reply(code, REDIRECT_BODY, {"Location": plain.url()})
        url = server.url("/moved")
        environment = {"LD_LIBRARY_PATH": refusing_curl, "REFUSED_CURL_OPTION": refused}

        output, exit_status = post_checksum(driver, url, pki["roots"], environment)

        assert exit_status == 1
        assert failure_cause(output, url) == (
            f'redirect to "{plain.url()}" refused: only https addresses are followed'
        )
        assert REDIRECT_BODY.decode() not in output
        assert plain.requests == []


def test_nothing_listening_is_a_refused_connection(driver, pki):
    with refused_port() as port:
        url = f"https://127.0.0.1:{port}{CHECKSUM_PATH}"

        output, exit_status = post_checksum(driver, url, pki["roots"])

    assert exit_status == 1
    cause = failure_cause(output, url)
    assert f"127.0.0.1 port {port}" in cause
    assert "Connection refused" in cause


@pytest.mark.parametrize(
    "certificate, cause_mentions",
    [
        ("stranger's", "SSL certificate problem"),
        ("other name", "no alternative certificate subject name matches target host name"),
        (None, 'Protocol "http"'),
    ],
    ids=["certificate from another CA", "certificate for another name", "plain http"],
)
def test_checksum_never_reaches_an_unverified_server(driver, pki, certificate, cause_mentions):
    with HttpsServer(pki[certificate] if certificate else None) as target:
        url = target.url(host="127.0.0.1")

        output, exit_status = post_checksum(driver, url, pki["roots"])

        assert exit_status == 1
        assert cause_mentions in failure_cause(output, url)
        assert target.requests == []


@pytest.mark.parametrize(
    "status, stall, output",
    [
        (200, False, "OK! Odpowiedź serwera: the first part\n"),
        (500, False, "Błąd! Odpowiedź serwera: the first part\n"),
        (200, True, "OK! Odpowiedź serwera: the first part\n"),
    ],
    ids=["200 dropped", "500 dropped", "200 stalled past the time limit"],
)
def test_body_cut_short_is_shown_as_far_as_it_came(driver, pki, server, status, stall, output):
    server.routes[CHECKSUM_PATH] = Reply(
        status, b"the first part", content_length=1000, stall=stall
    )
    time_limit_ms = STALL_TIME_LIMIT_MS if stall else TIME_LIMIT_MS

    result = post_checksum(driver, server.url(), pki["roots"], time_limit_ms=time_limit_ms)

    assert result == (output, 0 if status == 200 else 1)


@pytest.mark.parametrize(
    "environment, proxied",
    [
        pytest.param({"HTTPS_PROXY": "{proxy}"}, True, id="HTTPS_PROXY"),
        pytest.param({"https_proxy": "{proxy}"}, True, id="https_proxy"),
        pytest.param({"HTTPS_PROXY": "{proxy}", "NO_PROXY": "localhost"}, False, id="NO_PROXY"),
        pytest.param({"https_proxy": "{proxy}", "no_proxy": "localhost"}, False, id="no_proxy"),
        pytest.param(
            {"HTTPS_PROXY": "{proxy}", "NO_PROXY": "other.test, localhost"}, False,
            id="NO_PROXY list",
        ),
        pytest.param({"HTTPS_PROXY": "{proxy}", "NO_PROXY": "*"}, False, id="NO_PROXY star"),
        pytest.param(
            {"HTTPS_PROXY": "{proxy}", "NO_PROXY": "other.test"}, True, id="NO_PROXY other host"
        ),
        # http_proxy is for plain http addresses only.
        pytest.param({"http_proxy": "{proxy}"}, False, id="http_proxy"),
    ],
)
def test_proxy_comes_from_the_environment(driver, pki, server, environment, proxied):
    with ConnectProxy() as proxy:
        environment = {name: value.format(proxy=proxy.url()) for name, value in environment.items()}

        result = post_checksum(driver, server.url(), pki["roots"], environment)

        assert result == ("OK! Odpowiedź serwera: accepted\n", 0)
        expected_targets = [f"localhost:{server.port}"] if proxied else []
        assert [connect.target for connect in proxy.connects] == expected_targets
        [request] = server.requests
        assert_checksum_post(request)


def assert_no_credentials(output):
    for secret in ("secret", base64.b64encode(b"user:secret").decode()):
        assert secret not in output


def test_proxy_gets_credentials_that_the_output_hides(driver, pki, server):
    with ConnectProxy() as proxy:
        environment = {"HTTPS_PROXY": proxy.url("user", "secret")}

        output, exit_status = post_checksum(driver, server.url(), pki["roots"], environment)

        assert (output, exit_status) == ("OK! Odpowiedź serwera: accepted\n", 0)
        [connect] = proxy.connects
        assert connect.header("Proxy-Authorization") == basic_credentials("user", "secret")


@pytest.mark.parametrize("status", [403, 407])
def test_refusing_proxy_hides_credentials(driver, pki, server, status):
    with ConnectProxy(refuse_with=status) as proxy:
        environment = {"HTTPS_PROXY": proxy.url("user", "secret")}

        output, exit_status = post_checksum(driver, server.url(), pki["roots"], environment)

        assert exit_status == 1
        assert f"response {status}" in failure_cause(output, server.url())
        assert_no_credentials(output)
        assert len(proxy.connects) == 1
        assert server.requests == []


def test_unreachable_proxy_hides_credentials(driver, pki, server):
    with refused_port() as port:
        environment = {"HTTPS_PROXY": f"http://user:secret@127.0.0.1:{port}"}

        output, exit_status = post_checksum(driver, server.url(), pki["roots"], environment)

    assert exit_status == 1
    assert f"127.0.0.1 port {port}" in failure_cause(output, server.url())
    assert_no_credentials(output)
    assert server.requests == []
