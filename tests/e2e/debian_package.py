"""Reading a built .deb and the system's packages: control fields, Depends,
and which installed packages hold the libraries a binary needs."""

import os
import re
import subprocess
import tempfile


def control_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True,
                          text=True, check=True).stdout.strip()


def parse_depends(depends):
    """{package: version constraint or ""} of a Depends field without
    alternatives."""
    parsed = {}
    for item in depends.split(","):
        match = re.fullmatch(r"\s*([a-z0-9.+-]+)\s*(?:\((.*)\))?\s*", item)
        assert match, f"unexpected Depends item {item!r}"
        parsed[match.group(1)] = match.group(2) or ""
    return parsed


def needed_libraries(binary):
    """The sonames that the binary's dynamic section asks the loader for."""
    dynamic = subprocess.run(["readelf", "--dynamic", str(binary)], capture_output=True,
                             text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)


def packages_owning(soname):
    owners = subprocess.run(["dpkg", "--search", f"*/{soname}"], capture_output=True,
                            text=True).stdout
    return {line.split(":")[0] for line in owners.splitlines()}


def run_lintian(deb):
    """lintian's completed run over `deb`. It leaves cache files in its
    TMPDIR, so it gets a folder of its own, removed afterwards."""
    with tempfile.TemporaryDirectory(prefix="zglos-lintian-") as scratch:
        return subprocess.run(["lintian", str(deb)], capture_output=True, text=True,
                              timeout=300, env=dict(os.environ, TMPDIR=scratch))
