"""A Go program from tests/e2e/go built offline with Debian's Go and its
x/mod sources (golang-golang-x-mod-dev): GOPATH mode, no module proxy,
caches in the test's own folder."""

import os
import pathlib
import shutil

from serve_helpers import REPO, run_bounded

GO_SOURCES = pathlib.Path("/usr/share/gocode")
BUILD_TIMEOUT = 300


def build_go_program(folder, name):
    """tests/e2e/go/<name>.go built into `folder`; the binary's path."""
    assert shutil.which("go"), "no go (Debian package golang-go; scripts/install-deps.sh)"
    assert (GO_SOURCES / "src/golang.org/x/mod/sumdb/tlog").is_dir(), (
        "no Go x/mod sources (Debian package golang-golang-x-mod-dev)")
    package = folder / "gopath/src" / name
    package.mkdir(parents=True)
    shutil.copy(REPO / "tests/e2e/go" / f"{name}.go", package / "main.go")
    env = {"PATH": os.environ["PATH"], "HOME": str(folder), "GO111MODULE": "off",
           "GOPATH": f"{folder / 'gopath'}:{GO_SOURCES}", "GOPROXY": "off", "GOFLAGS": "",
           "GOCACHE": str(folder / "cache"), "CGO_ENABLED": "0"}
    binary = folder / name
    built = run_bounded(["go", "build", "-o", str(binary), name], BUILD_TIMEOUT, env=env,
                        cwd=package)
    assert built.returncode == 0, built.stderr
    return binary
