"""The cache of Debian roots (scripts/debian-root), shared by every test and
every checkout's run on the machine at once: a root is made once however
many ask for it together, handed out again while it is fresh, made again
when it is a week old without taking the old one from a caller that may
still be copying it, and removed a day after it could last have been
handed out. mmdebstrap is replaced here by a program that makes an empty
folder, because what is tested is the cache, not the making."""

import concurrent.futures
import os
import pathlib
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DAY = 24 * 3600
MAKER = """#!/bin/sh
# mmdebstrap's stand-in: the target folder, a line a root made.
for target; do :; done
mkdir "$target"
echo "$target" >>"$(dirname "$0")/made.log"
"""


@pytest.fixture
def cache(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("scripts/debian-root makes roots only as root")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    maker = bin_dir / "mmdebstrap"
    maker.write_text(MAKER)
    maker.chmod(0o755)
    return tmp_path / "roots", bin_dir / "made.log"


def debian_root(cache_dir, *packages):
    env = dict(os.environ, ZGLOS_ROOT_CACHE=str(cache_dir),
               PATH=f"{cache_dir.parent / 'bin'}:{os.environ['PATH']}")
    result = subprocess.run([str(REPO / "scripts" / "debian-root"), "bookworm", *packages],
                            capture_output=True, text=True, timeout=600, env=env)
    assert result.returncode == 0, result.stderr
    return pathlib.Path(result.stdout.strip())


def made(log):
    return log.read_text().splitlines() if log.exists() else []


def age(root, days):
    """Makes `root` look as if it was made `days` ago."""
    then = time.time() - days * DAY
    os.utime(root / ".made-by-debian-root", (then, then))


def test_many_callers_at_once_get_one_root(cache):
    cache_dir, log = cache
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        roots = set(pool.map(lambda _: debian_root(cache_dir, "git"), range(6)))
    assert len(roots) == 1 and len(made(log)) == 1
    root = roots.pop()
    assert root.is_dir() and (root / ".made-by-debian-root").is_file()
    assert debian_root(cache_dir, "git") == root
    assert len(made(log)) == 1
    # Another set of packages is another root.
    assert debian_root(cache_dir, "curl", "git") != root
    assert len(made(log)) == 2


def test_a_week_old_root_is_made_again_and_the_old_one_kept_a_day(cache):
    cache_dir, log = cache
    first = debian_root(cache_dir, "git")
    age(first, 8.5)
    second = debian_root(cache_dir, "git")
    assert second != first and len(made(log)) == 2
    # A caller handed the first one just before may still be copying it.
    assert first.is_dir()
    assert debian_root(cache_dir, "git") == second
    assert first.is_dir()
    # It was handed out last when it was a week old: a day after that it goes.
    age(first, 9.5)
    assert debian_root(cache_dir, "git") == second
    assert not first.exists() and second.is_dir()
    assert len(made(log)) == 2


def test_a_root_of_the_layout_without_generations_is_taken_on(cache):
    cache_dir, log = cache
    for name, days in (("bookworm-git", 30), ("bookworm", 1)):
        old = cache_dir / name
        old.mkdir(parents=True)
        (old / ".made-by-debian-root").touch()
        age(old, days)
    # A fresh one is handed out as it is; an old one is made again, and goes
    # a day after it could last have been handed out.
    assert debian_root(cache_dir) == cache_dir / "bookworm"
    remade = debian_root(cache_dir, "git")
    assert remade != cache_dir / "bookworm-git" and len(made(log)) == 1
    assert (cache_dir / "bookworm-git").is_dir()
    assert debian_root(cache_dir, "git") == remade
    assert not (cache_dir / "bookworm-git").exists()
