"""Reading a built .deb and the system's packages: control fields, Depends,
and which installed packages hold the libraries a binary needs."""

import re
import subprocess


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
