"""Runs post_checksum_driver, the program's own postChecksum in a small
process, against a test server, and reads the one line it prints."""

import hashlib
import os
import subprocess

CHECKSUM = hashlib.sha256(b"int main() { return 0; }\n").hexdigest()
EXPECTED_BODY = b"sha256=" + CHECKSUM.encode()
FAILURE_PREFIX = 'Wystąpił błąd: Post "{url}": '

# Generous: only tests about a stalled or dripping reply should reach a limit.
TIME_LIMIT_MS = 10000


def environment_without_proxies(extra=None):
    environment = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    environment.update(extra or {})
    return environment


def post_checksum(driver, url, roots, environment=None, time_limit_ms=TIME_LIMIT_MS):
    """Runs the driver once; gives its standard output and exit status."""
    result = subprocess.run(
        [driver, url, str(roots), str(time_limit_ms), CHECKSUM],
        env=environment_without_proxies(environment),
        capture_output=True,
        timeout=60,
    )
    assert result.stderr == b"", "only the option parser writes to standard error"
    return result.stdout.decode("utf-8"), result.returncode


def failure_cause(output, url):
    """The cause in a one-line "Wystąpił błąd" message about `url`."""
    prefix = FAILURE_PREFIX.format(url=url)
    assert output.startswith(prefix), output
    assert output.endswith("\n") and output.count("\n") == 1, output
    cause = output[len(prefix) : -1]
    assert cause.strip(), "the message must name a cause"
    return cause
