"""zglos-serwer serve's default number of network threads: one for each CPU
the process may run on (here as taskset restricts it), not one for each core
the machine has; and the test scripts' count of the CPUs they may use."""

import os
import subprocess

import pytest

from serve_helpers import REPO, ServeProcess, free_port

ALLOWED = sorted(os.sched_getaffinity(0))
# Fewer CPUs than this process may use, so that the server's count can only
# come from its own affinity mask: two where there are three or more.
SUBSET = ALLOWED[:2] if len(ALLOWED) >= 3 else ALLOWED[:1]

pytestmark = pytest.mark.skipif(len(ALLOWED) < 2,
                                reason="needs two CPUs to use, to give the server fewer")


def threads_of_server(folder, *extra):
    """The number of threads of a server started under taskset on SUBSET,
    once it says it accepts reports (its threads are all started by then)."""
    folder.mkdir()
    cpus = ",".join(map(str, SUBSET))
    args = ["--db", folder / "db.sqlite", "--listen", f"127.0.0.1:{free_port()}", "--http", *extra]
    with ServeProcess(args, wrapper=lambda argv: ["taskset", "-c", cpus, *argv]) as server:
        count = len(os.listdir(f"/proc/{server.process.pid}/task"))
        assert server.stop() == 0
    return count


def test_default_network_threads_are_one_for_each_cpu_the_server_may_use(tmp_path):
    by_default = threads_of_server(tmp_path / "default")
    assert by_default == threads_of_server(tmp_path / "as-many", "--threads", str(len(SUBSET)))
    # The count shows the network threads: one more is one more thread (from
    # two on, which have a watch of their load beside them).
    more = threads_of_server(tmp_path / "more", "--threads", str(len(SUBSET) + 1))
    assert threads_of_server(tmp_path / "one-more", "--threads", str(len(SUBSET) + 2)) == more + 1


def test_the_test_scripts_count_the_cpus_the_same_way():
    """scripts/test and scripts/sanitize run as many tests at once as
    scripts/usable-cpus says."""
    cpus = ",".join(map(str, SUBSET))
    counted = subprocess.run(["taskset", "-c", cpus, str(REPO / "scripts" / "usable-cpus")],
                             capture_output=True, text=True, timeout=30)
    assert counted.returncode == 0, counted.stderr
    assert counted.stdout == f"{len(SUBSET)}\n"
