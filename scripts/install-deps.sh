#!/usr/bin/env bash
# Installs the Debian packages of the named groups, and only those that are
# missing: runs apt-get update once, then one apt-get install (apt-utils
# first, on its own, when it is missing).
#
# Usage: scripts/install-deps.sh GROUP...   (no group: every group)
#
# Each group is a plain array named group_<name>; a new group needs nothing
# but its array. Standard output stays empty (scripts print paths there that
# callers capture): apt's progress goes to standard error. No service starts
# while apt installs, and the units that nothing here needs at boot
# (services, below) are left disabled unless they were enabled before.
set -euo pipefail

# Building and running zglos; ca-certificates holds the roots that a sent
# report checks the server against.
group_build=(
    cmake ninja-build g++ pkg-config
    libssl-dev libqrencode-dev libcurl4-openssl-dev ca-certificates
)

# Building zglos-serwer: Boost.Asio and Boost.Beast over the shared OpenSSL,
# SQLite, libsodium (the receipts' signatures); and the time zone database,
# which import-sms reads for the local times in gammu-smsd's file names
# (--zone). Debian names the development package of prometheus-cpp (the
# metrics' registry and text format) prometheus-cpp-dev; its core library
# is the only part linked.
group_server=(
    libboost1.81-dev libsqlite3-dev libsodium-dev tzdata
    prometheus-cpp-dev
)

# The Debian package: CPack needs file and dpkg-shlibdeps.
group_package=(
    dpkg-dev file
)

# Unit and end-to-end tests, the package's test among them (lintian, man,
# the check server's mount namespace).
group_test=(
    libgtest-dev python3-pytest python3-pexpect faketime zbar-tools openssl time
    locales libc-l10n lintian man-db mount
    # the server package's test: systemd-analyze verify on its unit, /bin/kill,
    # and adduser, which dpkg -i needs for the package's Depends; curl asks
    # the installed service as an organizer does
    systemd procps adduser curl
    # setfacl, with which the README lets the service's user read gammu's inbox
    acl
    # the server's tests: unshare and nsenter for a private full disk,
    # taskset for the CPUs it may use, nginx as the reverse proxy in front of
    # --http; ip for the IPv6 networks of a namespace and ss for what the
    # server has read of its connections
    util-linux nginx-light iproute2
    # import-sms against inbox files the real gammu-smsd wrote (dummy phone)
    gammu-smsd
    # the status page and metrics: a headless browser that renders the page,
    # and promtool, which checks the metrics' text format
    chromium prometheus
    # a real spreadsheet opening the CSV that export and verify --csv write
    libreoffice-calc-nogui
    # a CommonMark parser that renders README.md and doc/*.md as a reader sees them
    python3-markdown-it
    # the command line that edits a reports database behind the server's back
    sqlite3
    # implementations of the transparency log formats that are not ours: Go's
    # golang.org/x/mod/sumdb/note and sumdb/tlog, built offline in GOPATH
    # mode, and Ed25519 for the tests' own log and cosignature checker
    golang-go golang-golang-x-mod-dev python3-cryptography
)

# The organizers' loopback check (scripts/check-server): Python, openssl for
# the throwaway certificate, unshare and mount for its run script.
group_checkserver=(
    python3 openssl ca-certificates util-linux mount
)

# Minimal Debian roots of other releases for the tests (scripts/debian-root).
group_roots=(
    mmdebstrap
)

# Checking builds: scripts/fuzz (clang's libFuzzer), scripts/memcheck.
group_check=(
    clang libclang-rt-14-dev valgrind
)

# Units that come with the packages above and that nothing here needs at
# boot (the tests start nginx, Prometheus' promtool and gammu-smsd by hand,
# on ports and files of their own): installed, but neither started nor
# enabled. Enabled, the next boot would start nginx on port 80, Prometheus on
# :9090 of every interface, gammu-smsd on a modem that is not there, and
# man-db's daily job.
services=(nginx.service prometheus.service gammu-smsd.service man-db.timer)

groups=("$@")
if [ ${#groups[@]} -eq 0 ]; then
    for variable in ${!group_@}; do
        groups+=("${variable#group_}")
    done
fi

packages=()
for group in "${groups[@]}"; do
    if ! declare -p "group_$group" >/dev/null 2>&1; then
        known=$(for variable in ${!group_@}; do printf ' %s' "${variable#group_}"; done)
        echo "scripts/install-deps.sh: no group \"$group\"; the groups are:$known" >&2
        exit 2
    fi
    members="group_$group[@]"
    packages+=("${!members}")
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
else
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root, then run this again:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
root() { "${sudo[@]}" "$@"; }

# No service starts while apt installs: a policy-rc.d that refuses every
# start, which invoke-rc.d and deb-systemd-invoke ask, in place for the
# install only, unless the machine has its own. One install of these scripts
# at a time, so that one never removes the file while another installs.
policy=/usr/sbin/policy-rc.d
[ -d /run/lock ] || root mkdir -p /run/lock
exec 8>>/run/lock/zglos-install-deps.lock
flock 8
placed_policy=false
remove_policy() {
    if $placed_policy; then
        root rm -f "$policy"
    fi
}
trap remove_policy EXIT
trap 'exit 130' INT TERM
if [ ! -e "$policy" ]; then
    placed_policy=true
    printf '#!/bin/sh\n# Placed by zglos scripts/install-deps.sh while it installs.\nexit 101\n' |
        root tee "$policy" >/dev/null
    root chmod 0755 "$policy"
fi

unit_enabled() {
    command -v systemctl >/dev/null 2>&1 && systemctl --quiet is-enabled "$1" 2>/dev/null
}
was_enabled=()
for unit in "${services[@]}"; do
    if unit_enabled "$unit"; then
        was_enabled+=("$unit")
    fi
done

# Several scripts may install at once (tests that make roots, say): wait for
# the package lock rather than fail.
apt=(apt-get -q -o DPkg::Lock::Timeout=900)
root "${apt[@]}" update >&2
# Without apt-utils every install says "debconf: delaying package
# configuration", which alarms and means nothing here (nothing asks
# questions): apt-utils goes in first, on its own, and that one install's
# saying so is dropped.
if ! dpkg-query -W -f='${Status}' apt-utils 2>/dev/null | grep -q 'install ok installed'; then
    { root "${apt[@]}" install -y --no-install-recommends apt-utils 2>&1 >&3 |
        grep -v '^debconf: delaying package configuration' >&2 || true; } 3>&2
    dpkg-query -W -f='${Status}' apt-utils 2>/dev/null | grep -q 'install ok installed'
fi
root "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >&2

disabled=()
for unit in "${services[@]}"; do
    if unit_enabled "$unit" && [[ ! " ${was_enabled[*]} " =~ " $unit " ]]; then
        root systemctl --quiet disable "$unit" >&2
        disabled+=("$unit")
    fi
done
if [ ${#disabled[@]} -gt 0 ]; then
    echo "scripts/install-deps.sh: left disabled, as nothing here needs them at boot: ${disabled[*]}" >&2
fi
