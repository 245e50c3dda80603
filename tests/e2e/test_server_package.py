"""The Debian package of zglos-serwer, built as organizers build it
(scripts/package-server): its control fields and dependencies, its files,
lintian's verdict, the manual page, and the package installed with dpkg into
a throwaway copy of this system (overlays over /etc, /usr and /var in a
private mount namespace): the service's user, its receipt key, its systemd
unit checked by systemd-analyze, the certbot deploy hook, and a purge that
keeps the reports."""

import os
import pathlib
import re
import subprocess
import textwrap
from dataclasses import dataclass

import pytest

from debian_package import (control_field, needed_libraries, packages_owning, parse_depends,
                            run_lintian)
from doc_blocks import block
from https_servers import CertificateAuthority
from serve_helpers import free_port, run_bounded

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGE_SCRIPT = REPO / "scripts" / "package-server"
MAINTAINER = "Jan Testowy <jan.testowy@example.org>"
RELEASE = "4"
UNIT = "/lib/systemd/system/zglos-serwer.service"
TLS_DIR = "/etc/zglos-serwer/tls"
RECEIPT_KEY = "/etc/zglos-serwer/potwierdzenia.key"
# What the organizers read on the server and publish for a stage.
PUBLISHED_DOCS = sorted(["organizatorzy.md", "sms-z-telefonu.md", "potwierdzenia.md",
                         "zglos-dla-uczestnikow.md", "zglos-sprawdz.py"]
                        + (["odwolanie.md"] if (REPO / "doc" / "odwolanie.md").exists() else []))

needs_root = pytest.mark.skipif(os.geteuid() != 0,
                                reason="installing into a mount namespace needs root")


@dataclass
class Package:
    deb: pathlib.Path
    root: pathlib.Path  # the package unpacked with dpkg -x


def run_package_script(*args):
    # A bound for a build that hangs, not for a slow one: on two cores, beside
    # the rest of the suite, the server's build takes many minutes.
    return run_bounded([str(PACKAGE_SCRIPT), *map(str, args)], timeout=2400)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    build_dir = tmp_path_factory.mktemp("build")
    result = run_package_script("--maintainer", MAINTAINER, "--release", RELEASE,
                                "--build-dir", build_dir)
    assert result.returncode == 0, result.stderr
    # The path alone: the runbook captures it with $(...) to copy it.
    assert result.stdout.count("\n") == 1, result.stdout
    deb = pathlib.Path(result.stdout.strip())
    assert deb.parent == build_dir and deb.is_file()
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg", "-x", str(deb), str(root)], check=True)
    return Package(deb, root)


def installed(package, tmp_path, script, **env):
    """Runs the shell `script` (with `env` added to its environment) after
    `dpkg -i` of the package, in a private mount namespace where /etc, /usr
    and /var are overlays whose changes live in a tmpfs: the system itself is
    left as it was. The script runs as the first process of a PID namespace
    of its own, so that whatever it starts ends with it, also when it fails
    or times out."""
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    setup = textwrap.dedent("""\
        mount -t tmpfs scratch "$SCRATCH"
        for top in etc usr var; do
            mkdir "$SCRATCH/$top.upper" "$SCRATCH/$top.work"
            mount -t overlay overlay \
                -o "lowerdir=/$top,upperdir=$SCRATCH/$top.upper,workdir=$SCRATCH/$top.work" "/$top"
        done
        dpkg -i "$DEB" >"$SCRATCH/dpkg.log" 2>&1 || { cat "$SCRATCH/dpkg.log" >&2; exit 99; }
        """)
    env = dict(os.environ, SCRATCH=str(scratch), DEB=str(package.deb), LC_ALL="C.UTF-8",
               **{name: str(value) for name, value in env.items()})
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                           "--kill-child", "--mount-proc", "sh", "-ec", setup + script],
                          capture_output=True, text=True, env=env, timeout=180)


def test_control_fields(package):
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    assert control_field(package.deb, "Package") == "zglos-serwer"
    assert control_field(package.deb, "Version").endswith(f"-{RELEASE}")
    assert control_field(package.deb, "Maintainer") == MAINTAINER
    assert control_field(package.deb, "Architecture") == arch
    assert control_field(package.deb, "Section") == "net"
    summary = control_field(package.deb, "Description").splitlines()[0]
    assert summary == "serwer zgłoszeń sum kontrolnych konkursu programistycznego"
    # A minimal server has no man to open the manual page with.
    assert control_field(package.deb, "Recommends") == "man-db"


def test_depends_covers_linked_libraries_and_the_scripts_tools(package):
    depends = parse_depends(control_field(package.deb, "Depends"))
    needed = needed_libraries(package.root / "usr" / "bin" / "zglos-serwer")
    assert "libc.so.6" in needed
    for soname in needed:
        assert packages_owning(soname) & depends.keys(), (soname, depends)
    # postinst makes the user with adduser; the unit reloads with /bin/kill.
    assert {"adduser", "procps"} <= depends.keys()
    result = subprocess.run(["apt-get", "install", "--simulate", "--no-install-recommends",
                             str(package.deb)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.findall(r"^Inst (\S+)", result.stdout, re.MULTILINE) == ["zglos-serwer"]


def test_package_holds_program_unit_settings_hook_and_docs(package):
    files = sorted(str(p.relative_to(package.root)) for p in package.root.rglob("*")
                   if p.is_file())
    assert files == ["etc/default/zglos-serwer",
                     "lib/systemd/system/zglos-serwer.service",
                     "usr/bin/zglos-serwer",
                     "usr/libexec/zglos-serwer/certbot-deploy-hook",
                     *sorted(f"usr/share/doc/zglos-serwer/{name}" for name in PUBLISHED_DOCS
                             + ["changelog.Debian.gz", "copyright",
                                "examples/prometheus.yml", "examples/zglos-serwer-alerts.yml"]),
                     "usr/share/man/man8/zglos-serwer.8.gz"]
    # The organizers publish these from the server as they are: the very
    # files of the repository, uncompressed.
    for name in PUBLISHED_DOCS:
        shipped = package.root / "usr/share/doc/zglos-serwer" / name
        assert shipped.read_bytes() == (REPO / "doc" / name).read_bytes(), name
    for program in ("usr/bin/zglos-serwer", "usr/libexec/zglos-serwer/certbot-deploy-hook"):
        assert os.access(package.root / program, os.X_OK), program
    conffiles = subprocess.run(["dpkg-deb", "--info", str(package.deb), "conffiles"],
                               capture_output=True, text=True, check=True).stdout
    assert conffiles.split() == ["/etc/default/zglos-serwer"]


def test_lintian_reports_no_error(package):
    result = run_lintian(package.deb)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert errors == [] and result.returncode == 0, result.stdout + result.stderr


def test_manual_page_opens_with_man_and_covers_every_subcommand(package):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
    result = subprocess.run(["man", "--warnings", "-M", str(package.root / "usr/share/man"),
                             "8", "zglos-serwer"], capture_output=True, text=True, env=env,
                            timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    words = " ".join(result.stdout.split())
    for section in ("NAZWA", "SKŁADNIA", "OPIS", "POLECENIA", "USŁUGA SYSTEMD", "SYGNAŁY",
                    "STAN ZAKOŃCZENIA", "PLIKI"):
        assert f" {section} " in words, section
    for usage in ("zglos-serwer serve --db plik --listen host:port",
                  "zglos-serwer export --db plik [--sms-messages | --public]",
                  "zglos-serwer checkpoint --db plik --at czas --receipt-key plik",
                  "zglos-serwer audit (--db plik | --list plik) --public-key plik [--checkpoint plik]",
                  "/etc/zglos-serwer/potwierdzenia.key", "punkt-kontrolny.txt",
                  "numer,sha256,czas_utc,kanal,adres_klienta,nadawca,czas_w_sms",
                  "zglos-serwer import-sms --db plik (--gammu-inbox folder [--zone strefa] | --csv plik | --android-backup plik)",
                  "zglos-serwer verify --db plik --deadline czas [--csv] ścieżka...",
                  "plik,sha256,https_czas,https_numer,sms_czas,sms_nadawca,werdykt",
                  "--cert plik", "--key plik", "--receipt-key plik", "--http", "--trusted-proxy adresy", "--rate-limit n",
                  "SIGHUP", "SIGTERM", "/etc/default/zglos-serwer", "certbot-deploy-hook"):
        assert usage in words, usage


@needs_root
def test_installed_unit_passes_systemd_analyze_verify(package, tmp_path):
    # Run on the installed unit, so that its programs and manual page are
    # where the unit names them.
    result = installed(package, tmp_path, f"systemd-analyze verify {UNIT}")
    assert result.returncode == 0 and result.stdout + result.stderr == "", result.stderr


@needs_root
def test_install_makes_a_system_user_without_login(package, tmp_path):
    result = installed(package, tmp_path, textwrap.dedent("""\
        getent passwd zglos-serwer
        getent group zglos-serwer
        dpkg -i "$DEB" >/dev/null 2>&1
        getent passwd zglos-serwer
        stat -c '%U %G %a' /var/lib/zglos-serwer
        cat "$SCRATCH/dpkg.log" >&2
        """))
    assert result.returncode == 0, result.stderr
    user, group, again, home_folder = result.stdout.splitlines()
    # adduser found the home folder (no warning that it can't be accessed),
    # and it is the service's.
    assert "warning" not in result.stderr.lower(), result.stderr
    assert home_folder == "zglos-serwer zglos-serwer 750"
    name, _, uid, gid, _, home, shell = user.split(":")
    assert (name, home, shell) == ("zglos-serwer", "/var/lib/zglos-serwer", "/usr/sbin/nologin")
    assert int(uid) < 1000
    assert group.split(":")[:3:2] == ["zglos-serwer", gid]
    # Installing over itself keeps the same user.
    assert again == user


@needs_root
def test_install_makes_a_receipt_key_for_the_service_alone_kept_until_purge(package, tmp_path):
    # Like a host key: made once, read by the service's user alone, the same
    # key after a reinstall and a remove (the published announcement names
    # it), gone on purge with a word about it.
    result = installed(package, tmp_path, textwrap.dedent(f"""\
        grep -F 'public-key --receipt-key {RECEIPT_KEY}' "$SCRATCH/dpkg.log" >/dev/null \
            && echo told
        stat -c '%U %G %a' {RECEIPT_KEY}
        head -n 1 {RECEIPT_KEY}
        runuser -u zglos-serwer -- zglos-serwer public-key --receipt-key {RECEIPT_KEY} \
            > "$SCRATCH/first.txt" && echo service reads
        runuser -u nobody -- cat {RECEIPT_KEY} >/dev/null 2>&1 || echo others do not
        dpkg -i "$DEB" >/dev/null 2>&1
        zglos-serwer public-key --receipt-key {RECEIPT_KEY} | cmp - "$SCRATCH/first.txt" \
            && echo same after reinstall
        dpkg --remove zglos-serwer >/dev/null 2>&1
        stat -c '%U %G %a' {RECEIPT_KEY}
        dpkg -i "$DEB" >/dev/null 2>&1
        zglos-serwer public-key --receipt-key {RECEIPT_KEY} | cmp - "$SCRATCH/first.txt" \
            && echo same after remove and install
        dpkg --purge zglos-serwer >/dev/null 2>"$SCRATCH/purge.log"
        [ -e {RECEIPT_KEY} ] || echo gone after purge
        cat "$SCRATCH/purge.log" >&2
        """))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines == ["told", "zglos-serwer zglos-serwer 600", "-----BEGIN PRIVATE KEY-----",
                     "service reads", "others do not", "same after reinstall",
                     "zglos-serwer zglos-serwer 600", "same after remove and install",
                     "gone after purge"], result.stderr
    assert f"usunięto klucz potwierdzeń {RECEIPT_KEY}" in result.stderr


@needs_root
def test_install_keeps_a_receipt_key_the_organizers_put_there(package, tmp_path):
    # A key made before the package (say, on the machine that made the
    # announcement) is the stage's: the package uses it and makes none.
    result = installed(package, tmp_path, textwrap.dedent(f"""\
        dpkg --purge zglos-serwer >/dev/null 2>&1
        install -d /etc/zglos-serwer
        cp "$OWN_KEY" {RECEIPT_KEY}
        dpkg -i "$DEB" >/dev/null 2>&1
        cmp "$OWN_KEY" {RECEIPT_KEY} && echo kept
        """), OWN_KEY=own_receipt_key(package, tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["kept"]


def own_receipt_key(package, tmp_path):
    """A receipt key made outside the package, with the packaged program."""
    key = tmp_path / "own.key"
    subprocess.run([str(package.root / "usr/bin/zglos-serwer"), "keygen", "--receipt-key",
                    str(key)], check=True, capture_output=True, timeout=60)
    return key


@pytest.fixture
def certificate_folder(tmp_path):
    """A folder laid out as certbot's live/DOMAIN: fullchain.pem, privkey.pem."""
    issued = CertificateAuthority(tmp_path / "ca").issue(["zgloszenia.example.org"])
    folder = tmp_path / "live"
    folder.mkdir()
    (folder / "fullchain.pem").write_bytes(issued.cert_path.read_bytes())
    (folder / "privkey.pem").write_bytes(issued.key_path.read_bytes())
    for name in ("fullchain.pem", "privkey.pem"):
        (folder / name).chmod(0o600)
    return folder


HOOK = "/usr/libexec/zglos-serwer/certbot-deploy-hook"


@needs_root
def test_deploy_hook_gives_the_service_group_alone_the_certificate(package, tmp_path,
                                                                     certificate_folder):
    result = installed(package, tmp_path, textwrap.dedent(f"""\
        RENEWED_LINEAGE="$LIVE" {HOOK}
        stat -c '%n %U %G %a' {TLS_DIR} {TLS_DIR}/fullchain.pem {TLS_DIR}/privkey.pem
        cmp "$LIVE/privkey.pem" {TLS_DIR}/privkey.pem
        cmp "$LIVE/fullchain.pem" {TLS_DIR}/fullchain.pem
        runuser -u zglos-serwer -- cat {TLS_DIR}/privkey.pem >/dev/null && echo service reads
        runuser -u nobody -- cat {TLS_DIR}/privkey.pem >/dev/null 2>&1 || echo others do not
        ls -A {TLS_DIR}
        """), LIVE=certificate_folder)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{TLS_DIR} root zglos-serwer 750",
        f"{TLS_DIR}/fullchain.pem root zglos-serwer 640",
        f"{TLS_DIR}/privkey.pem root zglos-serwer 640",
        "service reads",
        "others do not",
        "fullchain.pem",
        "privkey.pem",
    ]


@needs_root
@pytest.mark.parametrize("call, status, complaint", [
    ("{hook}", 2, "podaj folder z fullchain.pem i privkey.pem"),
    ("{hook} $LIVE/missing", 1, "nie mogę odczytać $LIVE/missing/fullchain.pem"),
    ("rm $LIVE/privkey.pem; RENEWED_LINEAGE=$LIVE {hook}", 1,
     "nie mogę odczytać $LIVE/privkey.pem"),
], ids=["no folder", "missing folder", "no key"])
def test_deploy_hook_refuses_an_incomplete_certificate(package, tmp_path, certificate_folder,
                                                       call, status, complaint):
    live = tmp_path / "copy"
    subprocess.run(["cp", "-a", str(certificate_folder), str(live)], check=True)
    result = installed(package, tmp_path, textwrap.dedent(f"""\
        set +e
        {call.format(hook=HOOK)}
        echo "status $?"
        ls -A {TLS_DIR} 2>/dev/null | wc -l
        """), LIVE=live)
    assert result.stdout.splitlines() == [f"status {status}", "0"], result.stderr
    assert f"certbot-deploy-hook: {complaint.replace('$LIVE', str(live))}" in result.stderr


@needs_root
def test_purge_keeps_the_reports_and_removes_the_key_copy(package, tmp_path,
                                                           certificate_folder):
    result = installed(package, tmp_path, textwrap.dedent(f"""\
        {HOOK} "$LIVE"
        install -d -o zglos-serwer -g zglos-serwer /var/lib/zglos-serwer
        echo evidence > /var/lib/zglos-serwer/zgloszenia.db
        dpkg --purge zglos-serwer >/dev/null
        cat /var/lib/zglos-serwer/zgloszenia.db
        for path in {TLS_DIR} {RECEIPT_KEY} /etc/default/zglos-serwer /usr/bin/zglos-serwer \
                {UNIT}; do
            [ -e "$path" ] && echo "left: $path"
        done
        true
        """), LIVE=certificate_folder)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["evidence"]


@needs_root
def test_runbook_lets_the_service_user_read_gammus_inbox(package, tmp_path):
    # gammu-smsd's inbox belongs to its own user; the runbook's ACL commands
    # open it to the service's user, also for messages that arrive later
    # (setfacl is installed here: the tests' packages bring acl).
    commands = [line for line in block(REPO / "doc" / "organizatorzy.md", "acl").splitlines()
                if line != "apt-get install -y acl"]
    assert len(commands) == 2 and all(line.startswith("setfacl ") for line in commands), commands
    result = installed(package, tmp_path, textwrap.dedent("""\
        install -d -o nobody -m 0700 /var/spool/gammu /var/spool/gammu/inbox
        runuser -u nobody -- sh -c 'umask 077; echo earlier > /var/spool/gammu/inbox/IN1.txt'
        {commands}
        runuser -u nobody -- sh -c 'umask 077; echo later > /var/spool/gammu/inbox/IN2.txt'
        runuser -u zglos-serwer -- cat /var/spool/gammu/inbox/IN1.txt /var/spool/gammu/inbox/IN2.txt
        runuser -u zglos-serwer -- ls /var/spool/gammu/inbox
        runuser -u zglos-serwer -- sh -c 'echo x > /var/spool/gammu/inbox/IN3.txt' 2>/dev/null \
            || echo "no writing"
        """).format(commands="\n".join(commands)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["earlier", "later", "IN1.txt", "IN2.txt", "no writing"]


def exec_start(unit_text, settings):
    """The unit's ExecStart as argv, with `settings` substituted as systemd
    does: ${NAME} is one word, $NAME is split at white space."""
    line = re.search(r"^ExecStart=(.*)$", unit_text, re.MULTILINE).group(1)
    argv = []
    for word in line.split():
        whole = re.fullmatch(r"\$\{(\w+)\}", word)
        split = re.fullmatch(r"\$(\w+)", word)
        if whole:
            argv.append(settings[whole.group(1)])
        elif split:
            argv.extend(settings[split.group(1)].split())
        else:
            argv.append(re.sub(r"\$\{(\w+)\}", lambda m: settings[m.group(1)], word))
    return argv


def default_settings(text):
    return dict(re.findall(r"^([A-Z_]+)=(.*)$", text, re.MULTILINE))


@needs_root
def test_service_command_runs_as_its_user_with_the_hooks_certificate(
        package, tmp_path, certificate_folder):
    # What systemd would start, once the operator has set the address and
    # deadline and run the hook; StateDirectory= makes the state folder.
    # (The sandboxing options need a running systemd and are not applied.)
    port = free_port()
    settings = default_settings((package.root / "etc/default/zglos-serwer").read_text())
    assert settings == {"LISTEN": "0.0.0.0:443", "DEADLINE": "", "OPTIONS": ""}
    settings.update(LISTEN=f"127.0.0.1:{port}", DEADLINE="2022-03-27T23:59:59+02:00")
    argv = exec_start((package.root / UNIT[1:]).read_text(), settings)
    assert argv[argv.index("--receipt-key") + 1] == RECEIPT_KEY
    ca = certificate_folder.parent / "ca" / "ca.pem"
    checksum = "ab" * 32
    result = installed(package, tmp_path, textwrap.dedent(f"""\
        {HOOK} "$LIVE"
        install -d -o zglos-serwer -g zglos-serwer -m 0750 /var/lib/zglos-serwer
        setpriv --reuid zglos-serwer --regid zglos-serwer --init-groups \
            {" ".join(argv)} 2>"$SCRATCH/serve.log" &
        server=$!
        tries=0
        until curl -s --cacert "$CA" --resolve zgloszenia.example.org:{port}:127.0.0.1 \\
                -o /dev/null https://zgloszenia.example.org:{port}/healthz; do
            tries=$((tries + 1)); [ $tries -lt 100 ] || {{ cat "$SCRATCH/serve.log" >&2; exit 1; }}
            sleep 0.1
        done
        curl -sS --cacert "$CA" --resolve zgloszenia.example.org:{port}:127.0.0.1 \\
             -d sha256={checksum} https://zgloszenia.example.org:{port}/api/v1/checksum \\
             > "$SCRATCH/answer.txt"
        echo >> "$SCRATCH/answer.txt"
        head -n 1 "$SCRATCH/answer.txt"
        zglos-serwer public-key --receipt-key {RECEIPT_KEY} \\
            | sed -n '/-----BEGIN/,/-----END/p' > "$SCRATCH/klucz.pem"
        zglos-serwer check-receipt --public-key "$SCRATCH/klucz.pem" --checksum {checksum} \\
            "$SCRATCH/answer.txt" >/dev/null && echo receipt genuine
        kill -HUP $server
        sleep 0.5
        kill -TERM $server
        wait $server && echo "stopped with 0"
        stat -c '%U %G' /var/lib/zglos-serwer/zgloszenia.db
        python3 -c 'import sqlite3; print(sqlite3.connect("/var/lib/zglos-serwer/zgloszenia.db").execute("select sha256, channel from reports").fetchall())'
        cat "$SCRATCH/serve.log" >&2
        """), LIVE=certificate_folder, CA=ca)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert re.fullmatch(r"Przyjęto 20\d\d-\d\d-\d\d \d\d:\d\d:\d\d UTC \(po terminie\), "
                        r"zgłoszenie nr 1", lines[0]), lines
    assert lines[1:] == ["receipt genuine", "stopped with 0", "zglos-serwer zglos-serwer",
                         f"[('{checksum}', 'https')]"]
    assert "wczytano ponownie certyfikat i klucz" in result.stderr
