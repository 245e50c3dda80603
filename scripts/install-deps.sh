#!/usr/bin/env bash
# Installs the Debian packages that building and testing zglos need, and only
# those that are missing. Runs apt-get update once, then one apt-get install.
set -euo pipefail

packages=(
    # build
    cmake ninja-build g++ pkg-config
    libssl-dev libqrcodegencpp-dev libcurl4-openssl-dev
    # the Debian package (CPack needs file and dpkg-shlibdeps) and its test
    dpkg-dev file lintian man-db mount ca-certificates
    # tests
    libgtest-dev python3-pytest python3-pexpect faketime zbar-tools openssl time
    locales libc-l10n
    # checking builds: scripts/fuzz (clang's libFuzzer), scripts/memcheck
    clang libclang-rt-14-dev valgrind
    # zglos-serwer serve (Boost.Asio and Boost.Beast over the shared OpenSSL,
    # SQLite) and its fault tests (unshare and nsenter for a private full disk)
    libboost1.81-dev libsqlite3-dev util-linux
    # zglos-serwer import-sms: the time zone database, for the local times in
    # gammu-smsd's file names (--zone)
    tzdata
)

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
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
