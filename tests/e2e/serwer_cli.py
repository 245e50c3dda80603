"""Running zglos-serwer's offline subcommands (import-sms, export, verify) in
end-to-end tests, on a database made by serve, and writing SMS messages as
their sources hold them."""

import os
import pathlib
import subprocess

from serve_helpers import ServeProcess, free_port, serwer_binary

SUBCOMMAND_TIMEOUT = 120


def run_serwer(*args, zone="UTC"):
    """zglos-serwer with `args` in the machine zone `zone` (TZ); its
    completed process, output decoded from UTF-8 with line ends kept."""
    env = {**os.environ, "TZ": zone} if zone else {k: v for k, v in os.environ.items() if k != "TZ"}
    result = subprocess.run([str(serwer_binary()), *map(str, args)], capture_output=True,
                            env=env, timeout=SUBCOMMAND_TIMEOUT, check=False)
    result.stdout = result.stdout.decode("utf-8")
    result.stderr = result.stderr.decode("utf-8")
    return result


def new_database(path):
    """An empty reports database at `path`, made the only way there is: by
    zglos-serwer serve, started on it and stopped."""
    with ServeProcess(["--db", path, "--listen", f"127.0.0.1:{free_port()}", "--http"]) as server:
        assert server.stop() == 0
    return path


def cell_value(cell):
    """The value an exported CSV cell holds: a cell that begins with a single
    quote had one put before it, so that a spreadsheet keeps it as text."""
    return cell[1:] if cell.startswith("'") else cell


def write_inbox_file(folder, name, text, inbox_format="unicode"):
    """One gammu-smsd inbox file as the daemon writes it in `inbox_format`:
    "unicode" is UTF-16 big-endian after a byte order mark, "standard" the
    system's charset (UTF-8), "detail" an SMS backup with the text in
    hex-encoded UTF-16 (TextNN lines, at most 70 characters a part)."""
    path = pathlib.Path(folder) / name
    if inbox_format == "unicode":
        path.write_bytes(b"\xfe\xff" + text.encode("utf-16-be"))
    elif inbox_format == "standard":
        path.write_bytes(text.encode("utf-8"))
    else:
        sections = []
        for number, start in enumerate(range(0, max(len(text), 1), 70)):
            part = text[start:start + 70]
            lines = [f"[SMSBackup{number:03d}]"] + [f"; {line}" for line in part.split("\n")]
            hexed = part.encode("utf-16-be").hex().upper()
            lines += [f"Text{i:02d} = {hexed[k:k + 200]}" for i, k in enumerate(range(0, len(hexed), 200))]
            lines += ["PDU = Deliver", "Coding = Unicode_No_Compression", f"Length = {len(part)}", ""]
            sections.append("\n".join(lines))
        header = "; This file format was designed for Gammu and is compatible with Gammu+\n\n"
        path.write_text(header + "\n".join(sections), encoding="utf-8")
    return path


def inbox_file_name(local_time, sender, serial=0, part=0, inbox_format="unicode"):
    """IN<YYYYMMDD>_<HHMMSS>_<serial>_<sender>_<part>.<ext> for a naive
    datetime `local_time`."""
    ext = "smsbackup" if inbox_format == "detail" else "txt"
    return f"IN{local_time:%Y%m%d_%H%M%S}_{serial:02d}_{sender}_{part:02d}.{ext}"
