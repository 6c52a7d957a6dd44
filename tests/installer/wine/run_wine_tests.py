#!/usr/bin/env python3
"""The installer under Wine: real Win32 windows, messages, processes and named objects.

Builds installers with lmpack (the x86_64 installer.exe as stub, the protocol recorder as
entry 0) and runs them in a fresh Wine prefix:

  protocol    one full installation, a decoy "fSplashScreen" window in another process
  bad-dest    an unwritable destination
  no-dest     a WM_UNPACK without a destination
  refusals    the two named objects held by another process, with and without /S
  silent      /S /D=... reaches the splash program's environment
  batches     a splash side that asks for batches of progress gets one record, then batches
              that end each entry with its final count
  links       a symbolic link and a hard link under an entry's name in the destination
  damaged     a damaged entry in a silent install
  checksum    /S with an entry whose stream still decodes after a flipped bit but no
              longer matches its checksum trailer
  solid       an installer of --method best --solid: a block and an entry of its own, byte
              for byte, each member reported by what is written of it in plain records
  methods     installers built with create --method auto and --method best, whose entries
              mix LZH, LZRW1/KH and LZMA (a program with the x86 filter), install every
              file byte for byte; and the time a silent install
              of incompressible files takes when they were packed with --method good and
              with --method fast (printed, not judged)

Run it under an X server (xvfb-run -a). Prints one line per check and a closing
"N passed, N failed"; the exit status is 0 only when every check passed.
"""

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

INSTALLER_BUSY = "Another instance of the installer is already active."
ENGINE_BUSY = "Please close your display properties before installing."
INSTALLER_OBJECT = "Lumetra Installer"
ENGINE_OBJECT = "Lumetra Engine - version 2.0 beta"
SPLASH_NAME = "lumetra splash.exe"  # a space: the command line must quote it


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, condition, what, detail=""):
        if condition:
            self.passed += 1
            print(f"ok    {what}")
        else:
            self.failed += 1
            print(f"FAIL  {what}" + (f": {detail}" if detail else ""))
        sys.stdout.flush()
        return condition


def find_wine_loader():
    explicit = os.environ.get("LUMETRA_WINE64")
    if explicit:
        return explicit
    try:
        listed = subprocess.run(["dpkg", "-L", "wine64"], capture_output=True, text=True,
                                check=False).stdout.split()
    except OSError:
        listed = []
    for path in listed + ["/usr/lib/wine/wine64"]:
        if path.endswith("/wine64") and os.access(path, os.X_OK):
            return path
    return shutil.which("wine64")


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def pattern_bytes(size, seed):
    """Fairly compressible, not trivial bytes."""
    words = [b"lumetra ", b"screen ", b"saver ", b"engine ", b"block ", b"\r\n", b"window "]
    out = bytearray()
    state = seed
    while len(out) < size:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[state % len(words)]
        if state % 5 == 0:
            out.append(state >> 16 & 0xFF)
    return bytes(out[:size])


class Wine:
    def __init__(self, loader, prefix):
        self.loader = loader
        self.prefix = Path(prefix)
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",  # no Mono or Gecko set-up dialogs
        })
        for name in ("LUMETRA_TEST_LOG", "LUMETRA_TEST_DEST", "LUMETRA_SILENT",
                     "LUMETRA_INSTALL_DIR", "LUMETRA_LOG"):
            self.env.pop(name, None)
        server = Path(loader).with_name("wineserver")
        self.server = str(server) if server.exists() else shutil.which("wineserver")

    def run(self, program, *args, extra_env=None, timeout=180):
        env = dict(self.env)
        env.update(extra_env or {})
        return subprocess.run([self.loader, str(program), *args], env=env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)

    def start(self, program, *args):
        return subprocess.Popen([self.loader, str(program), *args], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def boot(self):
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.run("wineboot", "-i", timeout=300)
        self.run("reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog",
                 "/t", "REG_DWORD", "/d", "0", "/f")

    def system_dir(self):
        return self.prefix / "drive_c" / "windows" / "system32"

    def shutdown(self):
        if self.server:
            subprocess.run([self.server, "-k"], env=self.env, check=False, timeout=60)


def read_log(path):
    try:
        return Path(path).read_text(errors="replace").splitlines()
    except FileNotFoundError:
        return []


def parse_progress(line):
    """'progress cb=.. dw=.. from=.. len=.. read=.. written=.. percent=.. name=...'"""
    head, _, name = line.partition(" name=")
    fields = dict(item.split("=", 1) for item in head.split()[1:])
    fields["name"] = name
    return fields


def check_protocol(checks, lines, files, what):
    """Records per entry in table order, then exactly one 'done'."""
    progress = [parse_progress(l) for l in lines if l.startswith("progress")]
    finals = [l for l in lines if l in ("done", "failed", "timeout")]
    checks.check(finals == ["done"], f"{what}: exactly one WM_UNPACKDONE", str(finals))
    checks.check(lines and lines[-1] == "done", f"{what}: the final message comes last")
    checks.check(all(p["cb"] == "265" and p["dw"] == "0" and p["from"] == "control"
                     for p in progress),
                 f"{what}: every record has cbData 265, dwData 0, the control window as sender")
    runs = []
    for p in progress:
        if not runs or runs[-1][0]["name"] != p["name"]:
            runs.append([])
        runs[-1].append(p)
    names = [run[0]["name"] for run in runs]
    checks.check(names == [name for name, _ in files],
                 f"{what}: one run of records per entry, in table order", str(names))
    for run, (name, data) in zip(runs, files):
        checks.check(all(int(p["len"]) == len(name.encode()) for p in run),
                     f"{what}: {name}: length byte is exact")
        counters = [(int(p["read"]), int(p["written"])) for p in run]
        checks.check(all(a[0] <= b[0] and a[1] <= b[1] for a, b in zip(counters, counters[1:])),
                     f"{what}: {name}: counters never decrease")
        checks.check(counters[-1][1] == len(data),
                     f"{what}: {name}: last record carries the final BytesWritten",
                     f"{counters[-1][1]} != {len(data)}")
        checks.check(all(0 <= int(p["percent"]) <= 100 for p in run),
                     f"{what}: {name}: Percent within 0..100")
    big = max(len(run) for run in runs) if runs else 0
    checks.check(big >= 4, f"{what}: the multi-block entry reported block by block", str(big))


def entry_offsets(image, index):
    """StartPos and EndPos of entry index of an unsigned installer image."""
    count = struct.unpack_from("<i", image, len(image) - 4)[0]
    record = len(image) - 4 - 428 * count + 428 * index
    return struct.unpack_from("<ii", image, record + 16)


def checksum_only_damage(lmpack, setup, index, work):
    """A copy of setup with one bit of entry index's stream flipped such that the stream
    still decodes to its declared size and only its checksum trailer tells: the first flip
    for which 'lmpack test' reports a checksum mismatch and nothing else."""
    image = bytearray(setup.read_bytes())
    start, end = entry_offsets(image, index)
    candidate = work / "checksum-damaged.exe"
    for offset in range(start + 8, end - 32):
        for bit in range(8):
            image[offset] ^= 1 << bit
            candidate.write_bytes(image)
            image[offset] ^= 1 << bit
            tested = subprocess.run([lmpack, "test", str(candidate)], capture_output=True,
                                    text=True, check=False)
            lines = tested.stderr.splitlines()
            if len(lines) == 1 and "checksum mismatch" in lines[0]:
                return candidate
    return None


def random_bytes(size, seed):
    """Incompressible bytes, as already-compressed files are."""
    return random.Random(seed).randbytes(size)


def entry_methods(lmpack, setup):
    """The method of each entry, from 'lmpack list --json'."""
    listed = subprocess.run([lmpack, "list", "--json", str(setup)], capture_output=True, text=True,
                            check=False)
    return [json.loads(line)["method"] for line in listed.stdout.splitlines() if line.strip()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--win64-dir", required=True, help="the x86_64 Windows build tree")
    parser.add_argument("--lmpack", required=True, help="the host lmpack tool")
    parser.add_argument("--work", required=True, help="scratch directory (prefix, files)")
    options = parser.parse_args()

    win = Path(options.win64_dir)
    installer = win / "src" / "installer" / "installer.exe"
    recorder = win / "tests" / "installer" / "wine" / "recorder.exe"
    decoy = win / "tests" / "installer" / "wine" / "decoy.exe"
    refusal = win / "tests" / "installer" / "wine" / "refusal.exe"
    loader = find_wine_loader()
    if not loader:
        print("no wine64 loader found")
        return 1

    work = Path(options.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    (work / "payload").mkdir(parents=True)
    checks = Checks()
    wine = Wine(loader, work / "prefix")
    started = time.monotonic()

    # The payload: the recorder as entry 0, a multi-block file, an empty one, a small one.
    shutil.copyfile(recorder, work / "payload" / SPLASH_NAME)
    files = [("several blocks.bin", pattern_bytes(300000, 7)), ("empty.dat", b""),
             ("notes.txt", b"Lumetra screensaver\r\n")]
    for name, data in files:
        (work / "payload" / name).write_bytes(data)
    setup = work / "setup.exe"
    # LZH entries: the checksum check below looks for a flipped bit that still decodes,
    # which an LZMA entry does not have.
    packed = subprocess.run([options.lmpack, "create", "-q", "-o", str(setup), "--stub",
                             str(installer), "--method", "good",
                             "--splash", str(work / "payload" / SPLASH_NAME)] +
                            [str(work / "payload" / name) for name, _ in files],
                            capture_output=True, text=True, check=False)
    if not checks.check(packed.returncode == 0, "lmpack builds the installer", packed.stdout +
                        packed.stderr):
        return 1
    all_files = [(SPLASH_NAME, recorder.read_bytes())] + files
    entry0 = wine.system_dir() / SPLASH_NAME
    entry0_command = f'"C:\\windows\\system32\\{SPLASH_NAME}" /Splash'

    try:
        wine.boot()
        print(f"# Wine prefix ready in {time.monotonic() - started:.0f} s")

        # 1 and 5: a full installation while a decoy splash window lives in another process.
        dest = work / "dest one"
        dest.mkdir()
        decoy_log, ready, stop = work / "decoy.log", work / "decoy.ready", work / "decoy.stop"
        decoy_process = wine.start(decoy, windows_path(decoy_log), windows_path(ready),
                                   windows_path(stop))
        for _ in range(600):
            if ready.exists():
                break
            time.sleep(0.1)
        checks.check(ready.exists(), "protocol: decoy window is up")
        log = work / "protocol.log"
        result = wine.run(setup, extra_env={"LUMETRA_TEST_LOG": windows_path(log),
                                            "LUMETRA_TEST_DEST": windows_path(dest),
                                            "LUMETRA_SILENT": "stale"})
        stop.write_text("")
        decoy_process.wait(timeout=60)
        lines = read_log(log)
        checks.check(result.returncode == 0, "protocol: installer exit code 0",
                     str(result.returncode))
        checks.check(f"cmdline {entry0_command}" in lines,
                     "protocol: splash started with its quoted path and /Splash", str(lines[:1]))
        checks.check("env LUMETRA_SILENT=(unset)" in lines and
                     "env LUMETRA_INSTALL_DIR=(unset)" in lines,
                     "protocol: no silent settings without /S, none inherited")
        check_protocol(checks, lines, all_files, "protocol")
        for name, data in all_files:
            target = dest / name
            checks.check(target.exists() and target.read_bytes() == data,
                         f"protocol: {name} byte-identical")
        checks.check(entry0.exists() and entry0.read_bytes() == all_files[0][1],
                     "protocol: entry 0 in the system directory")
        decoy_lines = read_log(decoy_log)
        checks.check(decoy_lines == ["end"],
                     "protocol: the decoy fSplashScreen window received nothing", str(decoy_lines))

        # 2: an unwritable destination.
        log = work / "bad-dest.log"
        result = wine.run(setup, extra_env={"LUMETRA_TEST_LOG": windows_path(log),
                                            "LUMETRA_TEST_DEST": windows_path(work / "missing")})
        lines = read_log(log)
        checks.check([l for l in lines if l in ("done", "failed")] == ["failed"],
                     "bad-dest: WM_UNPACKFAILED", str(lines[-2:]))
        checks.check(result.returncode != 0, "bad-dest: non-zero exit code",
                     str(result.returncode))

        # 3: WM_UNPACK without a destination.
        log = work / "no-dest.log"
        roots = [wine.prefix / "drive_c", Path("/")]
        before = {root: set(os.listdir(root)) for root in roots}
        result = wine.run(setup, extra_env={"LUMETRA_TEST_LOG": windows_path(log)})
        lines = read_log(log)
        checks.check([l for l in lines if l in ("done", "failed") or l.startswith("progress")]
                     == ["failed"], "no-dest: WM_UNPACKFAILED and no record", str(lines[-2:]))
        checks.check(result.returncode != 0, "no-dest: non-zero exit code",
                     str(result.returncode))
        checks.check(all(set(os.listdir(root)) == before[root] for root in roots),
                     "no-dest: nothing written to the drive roots")

        # 4: the refusals, while another process holds the named objects.
        cases = [
            ("installer object", INSTALLER_OBJECT, [], [INSTALLER_BUSY], 0),
            ("engine object", ENGINE_OBJECT, [], [ENGINE_BUSY], 0),
            ("both objects", f"{INSTALLER_OBJECT}|{ENGINE_OBJECT}", [], [INSTALLER_BUSY], 0),
            ("silent, installer object", INSTALLER_OBJECT, ["/S"], [], 3),
            ("silent, engine object", ENGINE_OBJECT, ["/S", "/D=C:\\Some Dir"], [], 3),
        ]
        for what, names, args, texts, code in cases:
            entry0.unlink(missing_ok=True)
            log = work / "refusal.log"
            wine.run(refusal, windows_path(log), names, windows_path(setup), *args)
            lines = read_log(log)
            boxes = [l for l in lines if l.startswith("box ")]
            checks.check(boxes == [f"box caption= text={text}" for text in texts],
                         f"refusal ({what}): warning boxes as expected", str(lines))
            checks.check(f"exit {code}" in lines, f"refusal ({what}): exit code {code}",
                         str(lines))
            checks.check(not entry0.exists(), f"refusal ({what}): nothing extracted")

        # Silent mode: the settings reach the splash program.
        dest = work / "dest two"
        dest.mkdir()
        log = work / "silent.log"
        result = wine.run(setup, "/S", "/D=C:\\Program Files\\Lumetra Saver",
                          extra_env={"LUMETRA_TEST_LOG": windows_path(log),
                                     "LUMETRA_TEST_DEST": windows_path(dest)})
        lines = read_log(log)
        checks.check(result.returncode == 0 and "done" in lines, "silent: installs, exit code 0",
                     f"{result.returncode} {lines[-1:]}")
        checks.check("env LUMETRA_SILENT=1" in lines and
                     "env LUMETRA_INSTALL_DIR=C:\\Program Files\\Lumetra Saver" in lines,
                     "silent: LUMETRA_SILENT and LUMETRA_INSTALL_DIR reach the splash program",
                     str(lines[:3]))

        # A splash side that asks for batches (faster reports): one record, then batches whose
        # items end each entry with its final count, in table order; then the final message.
        dest = work / "dest batches"
        dest.mkdir()
        log = work / "batches.log"
        result = wine.run(setup, extra_env={"LUMETRA_TEST_LOG": windows_path(log),
                                            "LUMETRA_TEST_DEST": windows_path(dest),
                                            "LUMETRA_TEST_ANNOUNCE": "1"})
        lines = read_log(log)
        records = [l for l in lines if l.startswith("progress")]
        batches = [l for l in lines if l.startswith("batch")]
        checks.check(result.returncode == 0 and lines[-1:] == ["done"],
                     "batches: installs, exit code 0, the final message last",
                     f"{result.returncode} {lines[-1:]}")
        checks.check(len(records) == 1 and batches and all(not b.endswith("=bad") for b in batches),
                     "batches: one record answered, then only batches that parse",
                     f"{len(records)} records, {batches[:3]}")
        learnt = [parse_progress(l) for l in lines if l.startswith("progress") or l.startswith("item")]
        last = {}
        order = []
        for item in learnt:
            if not order or order[-1] != item["name"]:
                order.append(item["name"])
            last[item["name"]] = int(item["written"])
        checks.check(order == [name for name, _ in all_files] and
                     all(last[name] == len(data) for name, data in all_files),
                     "batches: every entry in table order, its last item with its final count",
                     str(order))
        checks.check(all((dest / name).exists() and (dest / name).read_bytes() == data
                         for name, data in all_files),
                     "batches: every file byte-identical")

        # Links under an entry's name: replaced, never written through.
        for kind in ("symbolic", "hard"):
            dest = work / f"dest {kind}"
            dest.mkdir()
            outside = work / f"outside {kind}.txt"
            outside.write_bytes(b"outside content")
            if kind == "symbolic":
                (dest / "notes.txt").symlink_to(outside)
            else:
                os.link(outside, dest / "notes.txt")
            log = work / f"links-{kind}.log"
            result = wine.run(setup, extra_env={"LUMETRA_TEST_LOG": windows_path(log),
                                                "LUMETRA_TEST_DEST": windows_path(dest)})
            lines = read_log(log)
            checks.check(result.returncode == 0 and "done" in lines,
                         f"links ({kind}): installs, exit code 0",
                         f"{result.returncode} {lines[-1:]}")
            checks.check(outside.read_bytes() == b"outside content",
                         f"links ({kind}): the outside file keeps its content",
                         repr(outside.read_bytes()[:40]))
            target = dest / "notes.txt"
            checks.check(not target.is_symlink() and target.stat().st_nlink == 1 and
                         target.read_bytes() == files[2][1],
                         f"links ({kind}): the destination holds the new file")
            checks.check(sorted(os.listdir(dest)) == sorted(name for name, _ in all_files),
                         f"links ({kind}): no temporary left behind", str(os.listdir(dest)))

        # A damaged entry in a silent install: the others are installed, the exit code and
        # the splash program say that the installation failed.
        image = bytearray(setup.read_bytes())
        count = int.from_bytes(image[-4:], "little")
        record = len(image) - 4 - 428 * count + 428 * 1  # entry 1: "several blocks.bin"
        start = int.from_bytes(image[record + 16:record + 20], "little")
        image[start + 4:start + 8] = (1 << 28).to_bytes(4, "little")  # far more than it holds
        damaged = work / "damaged.exe"
        damaged.write_bytes(bytes(image))
        dest = work / "dest damaged"
        dest.mkdir()
        log = work / "damaged.log"
        result = wine.run(damaged, "/S", f"/D={windows_path(dest)}",
                          extra_env={"LUMETRA_TEST_LOG": windows_path(log),
                                     "LUMETRA_TEST_DEST": windows_path(dest)})
        lines = read_log(log)
        checks.check(result.returncode == 2, "damaged: silent install exits with 2",
                     str(result.returncode))
        checks.check(lines[-2:] == ["failed-count 1", "failed"],
                     "damaged: WM_UNPACKFAILED naming one failed file", str(lines[-3:]))
        reports = [parse_progress(l) for l in lines
                   if l.startswith("progress") and " dw=1 " in l]
        checks.check([r["name"] for r in reports] == ["several blocks.bin"],
                     "damaged: one failure report, for the damaged file",
                     str([r.get("name") for r in reports]))
        checks.check(sorted(os.listdir(dest)) ==
                     sorted([SPLASH_NAME, "empty.dat", "notes.txt"]),
                     "damaged: the later entries are installed, the damaged one is not",
                     str(os.listdir(dest)))
        checks.check((dest / "notes.txt").read_bytes() == files[2][1],
                     "damaged: notes.txt byte-identical")

        # Installers whose table cannot be read: cut short by 1000 bytes (the last four bytes
        # then lie inside the records, mostly zeros), and a count of -1. A silent install
        # starts nothing, writes nothing and exits with 2.
        image = setup.read_bytes()
        for what, broken in (("cut short", image[:-1000]),
                             ("count -1", image[:-4] + b"\xff\xff\xff\xff")):
            broken_path = work / f"broken {what}.exe"
            broken_path.write_bytes(broken)
            dest = work / f"dest broken {what}"
            log = work / f"broken {what}.log"
            entry0.unlink(missing_ok=True)
            result = wine.run(broken_path, "/S", f"/D={windows_path(dest)}",
                              extra_env={"LUMETRA_TEST_LOG": windows_path(log),
                                         "LUMETRA_TEST_DEST": windows_path(dest)})
            checks.check(result.returncode == 2, f"table {what}: silent install exits with 2",
                         str(result.returncode))
            checks.check(read_log(log) == [] and not entry0.exists(),
                         f"table {what}: no setup program extracted or started", str(read_log(log)[:2]))
            checks.check(not dest.exists(), f"table {what}: no destination created")

        # An entry damaged in a way only its checksum shows: the silent install goes on
        # with the other entries, ends in WM_UNPACKFAILED and exits non-zero.
        damaged = checksum_only_damage(options.lmpack, setup, 1, work)
        if checks.check(damaged is not None, "checksum: a flipped bit that still decodes"):
            dest = work / "dest checksum"
            dest.mkdir()
            log = work / "checksum.log"
            result = wine.run(damaged, "/S", f"/D={windows_path(dest)}",
                              extra_env={"LUMETRA_TEST_LOG": windows_path(log),
                                         "LUMETRA_TEST_DEST": windows_path(dest)})
            lines = read_log(log)
            checks.check([l for l in lines if l in ("done", "failed")] == ["failed"],
                         "checksum: WM_UNPACKFAILED", str(lines[-2:]))
            checks.check(result.returncode == 2, "checksum: silent install exits with 2",
                         str(result.returncode))
            bad_name = all_files[1][0]
            checks.check(not (dest / bad_name).exists(),
                         "checksum: the damaged entry is not installed")
            checks.check(all((dest / name).exists() and (dest / name).read_bytes() == data
                             for name, data in all_files if name != bad_name),
                         "checksum: the other entries are installed")

        # Mixed methods: --method auto packs each file with the method its samples call
        # for, --method best packs what LZMA shrinks as LZMA (the program with the x86 filter)
        # and the random bytes as LZRW1/KH; the installer decodes each entry by its own id.
        mixed_files = [("text.txt", pattern_bytes(200000, 11)), ("packed.bin", random_bytes(300000, 12)),
                       ("zeros.dat", bytes(150000)), ("more text.txt", pattern_bytes(70000, 13)),
                       ("program.exe", Path(installer).read_bytes())]
        for name, data in mixed_files:
            (work / "payload" / name).write_bytes(data)
        for method, wanted in (("auto", None), ("best", {"LZMA", "LZRW1/KH"})):
            mixed = work / f"mixed-{method}.exe"
            packed = subprocess.run([options.lmpack, "create", "-q", "-o", str(mixed), "--stub",
                                     str(installer), "--method", method, "--splash",
                                     str(work / "payload" / SPLASH_NAME)] +
                                    [str(work / "payload" / name) for name, _ in mixed_files],
                                    capture_output=True, text=True, check=False)
            methods = entry_methods(options.lmpack, mixed)
            used = set(methods[1:])
            checks.check(packed.returncode == 0 and (len(used) >= 2 if wanted is None else used == wanted),
                         f"methods: --method {method} mixes methods ({', '.join(sorted(used))})",
                         packed.stderr + str(methods))
            dest = work / f"dest mixed {method}"
            dest.mkdir()
            log = work / f"mixed-{method}.log"
            result = wine.run(mixed, "/S", f"/D={windows_path(dest)}",
                              extra_env={"LUMETRA_TEST_LOG": windows_path(log),
                                         "LUMETRA_TEST_DEST": windows_path(dest)})
            lines = read_log(log)
            checks.check(result.returncode == 0 and "done" in lines,
                         f"methods: --method {method} installs, exit code 0",
                         f"{result.returncode} {lines[-2:]}")
            checks.check(all((dest / name).exists() and (dest / name).read_bytes() == data
                             for name, data in mixed_files),
                         f"methods: --method {method}: every entry byte-identical, whatever its method")

        # Solid blocks, through the recorder, which knows only the plain records: a block of
        # four members (table order sorted by kind inside it) and a file larger than the
        # block size, which stays an entry of its own. Each member is reported by what is
        # written of it: a record per 32768 bytes, one for a last shorter piece, one at its
        # end, the counters its own bytes and Percent 100 at its end.
        solid_files = [("zeta.txt", pattern_bytes(150000, 31)), ("alpha.dll", Path(installer).read_bytes()[:60000]),
                       ("small.txt", b"solid member\r\n"), ("empty.txt", b""),
                       ("large.bin", pattern_bytes(300000, 32))]
        for name, data in solid_files:
            (work / "payload" / name).write_bytes(data)
        solid = work / "solid.exe"
        packed = subprocess.run([options.lmpack, "create", "-q", "-o", str(solid), "--stub", str(installer),
                                 "--method", "best", "--solid", "--block-size", "256K",
                                 "--splash", str(work / "payload" / SPLASH_NAME)] +
                                [str(work / "payload" / name) for name, _ in solid_files],
                                capture_output=True, text=True, check=False)
        listed = subprocess.run([options.lmpack, "list", "--json", str(solid)], capture_output=True,
                                text=True, check=False)
        table = [json.loads(line) for line in listed.stdout.splitlines() if line.strip()]
        members = [e["name"] for e in table if e["block"] is not None]
        checks.check(packed.returncode == 0 and len(members) == 4 and table[-1]["block"] is None,
                     "solid: --solid builds a block of four and an entry of its own",
                     packed.stderr + str([(e["name"], e["block"]) for e in table]))
        dest = work / "dest solid"
        dest.mkdir()
        log = work / "solid.log"
        result = wine.run(solid,
                          extra_env={"LUMETRA_TEST_LOG": windows_path(log),
                                     "LUMETRA_TEST_DEST": windows_path(dest)})
        lines = read_log(log)
        checks.check(result.returncode == 0 and "done" in lines, "solid: installs, exit code 0",
                     f"{result.returncode} {lines[-2:]}")
        data_of = dict(solid_files)
        checks.check(all((dest / name).exists() and (dest / name).read_bytes() == data
                         for name, data in solid_files), "solid: every file byte-identical")
        progress = [parse_progress(l) for l in lines if l.startswith("progress")]
        checks.check(all(p["cb"] == "265" and p["dw"] == "0" for p in progress),
                     "solid: only plain records (cbData 265, dwData 0)")
        order = []
        for p in progress:
            if not order or order[-1] != p["name"]:
                order.append(p["name"])
        checks.check(order == [e["name"] for e in table], "solid: one run of records per entry, in table order",
                     str(order))
        for name in members:
            size = len(data_of[name])
            run = [p for p in progress if p["name"] == name]
            expected = [32768 * i for i in range(1, size // 32768 + 1)] + ([size] if size % 32768 else []) + [size]
            checks.check([int(p["written"]) for p in run] == expected and
                         all(p["read"] == p["written"] for p in run) and
                         run and run[-1]["percent"] == "100",
                         f"solid: {name}: a record per 32768 bytes written and one at its end, Percent 100",
                         str([(p["read"], p["written"], p["percent"]) for p in run]))

        # Install time of incompressible files by method (a figure, not a check).
        big = [(f"packed{i}.bin", random_bytes(4 << 20, 20 + i)) for i in range(4)]
        for name, data in big:
            (work / "payload" / name).write_bytes(data)
        timings = {}
        for method in ("good", "fast"):
            built = work / f"incompressible-{method}.exe"
            packed = subprocess.run([options.lmpack, "create", "-q", "-o", str(built), "--stub",
                                     str(installer), "--method", method, "--splash",
                                     str(work / "payload" / SPLASH_NAME)] +
                                    [str(work / "payload" / name) for name, _ in big],
                                    capture_output=True, text=True, check=False)
            if not checks.check(packed.returncode == 0, f"methods: --method {method} builds", packed.stderr):
                continue
            dest = work / f"dest incompressible {method}"
            dest.mkdir()
            log = work / f"incompressible-{method}.log"
            begun = time.monotonic()
            result = wine.run(built, "/S", f"/D={windows_path(dest)}",
                              extra_env={"LUMETRA_TEST_LOG": windows_path(log),
                                         "LUMETRA_TEST_DEST": windows_path(dest)})
            timings[method] = time.monotonic() - begun
            checks.check(result.returncode == 0 and
                         all((dest / name).read_bytes() == data for name, data in big),
                         f"methods: the --method {method} installer installs every file",
                         str(result.returncode))
        if len(timings) == 2:
            size = sum(len(d) for _, d in big) / (1 << 20)
            print(f"# install of {size:.0f} MB incompressible files (whole silent install under Wine): "
                  f"--method good {timings['good']:.2f} s, --method fast {timings['fast']:.2f} s, "
                  f"ratio {timings['good'] / timings['fast']:.2f}")
    finally:
        wine.shutdown()

    print(f"# Wine tests took {time.monotonic() - started:.0f} s")
    if checks.failed == 0:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
