#!/usr/bin/env python3
"""Silent installs under 64-bit Wine, Lumetra beside NSIS, the same files, interleaved runs.

  bench/lmpack/wine_install.py --lmpack build/release/tools/lmpack/lmpack \\
      --windows build/mingw-x86_64 [--corpus /tmp/lzma-corpus] [--work DIR] [--repeat 3]

Payloads (--payloads, default all three):
  program  the Wine DLLs and EXEs pinned in wine-payload.txt, plus a bitmap, a WAV and two
           texts of the benchmark corpus (--corpus: the folder make-corpus.sh wrote)
  empty    one empty file
  tiny     269 files of 2 to 4 bytes (seeded), f000.txt ... f268.txt
Installers of each: lmpack create --method good, --method best and, when lmpack knows
--solid (or --lmpack-solid-args gives the options), --method best --solid; makensis with
the amd64-unicode stubs, solid LZMA and zlib, each script writing an uninstaller and the
product's Uninstall key (the work the setup program does).

Every installer runs silently (/S /D=C:\\bench\\<label>) in one fresh 64-bit Wine prefix,
one X server for the whole run, the wine server kept alive: one discarded warm-up install
each, then --repeat rounds, each in a new order (seeded shuffle), the disk synced before
each run. Each run is timed from spawn to exit, its exit code must be 0, and every
installed file must equal its source (a mismatch stops the run). Medians are reported, with:
  - the floor: the bare x86_64 installer.exe (no payload: it exits after start-up), one
    Wine process start; an install by Lumetra starts two processes (installer and setup
    program), NSIS one;
  - the per-file overhead of each tool: (t(tiny) - t(empty)) / 268;
  - memory: lmpack extract -j 1 and -j N of the (solid) LZMA installer natively: peak RSS
    in all and, less what lmpack list of it takes (no decoding), per decoding thread (limit
    12 MiB each); and under Wine the increase of each install's peak RSS over
    the bare installer's;
  - a closing table with every goal's figure beside NSIS's, PASS or FAIL, the versions, the
    processor count and the load average before and after.
Exit status: 0, or 1 when a memory limit is broken (time goals are reported, not asserted),
2 when something it needs is missing. Needs makensis with the amd64-unicode stubs
(scripts/install-deps --bench), the wine64 loader, xvfb-run (it starts itself under one when
DISPLAY is not set) and the x86_64 installer.exe and setup-splash.exe (--windows: the
mingw-x86_64 build tree, or a folder holding both).
"""

import argparse
import filecmp
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (run.py: the payload and build helpers of table 7)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "installer", "wine"))
from run_wine_tests import find_wine_loader  # noqa: E402  (the Wine tests find it the same way)

MIB = 1 << 20
DECODE_LIMIT_KB = 12 * 1024  # per decoding thread
NSIS_STUBS = "/usr/share/nsis/Stubs"
NSIS_TARGET = "amd64-unicode"
NSIS_NEEDED = ("lzma_solid-" + NSIS_TARGET, "zlib-" + NSIS_TARGET)
CORPUS_FILES = ("img-logo-640x480-8bit.bmp", "wav-speech-22k.wav", "txt-docs.txt",
                "txt-license-gpl3.txt")
TINY_COUNT = 269
INSTALL_TIMEOUT_S = 900


def fail_missing(message):
    print(f"wine_install.py: {message}", file=sys.stderr)
    sys.exit(2)


def windows_programs(folder):
    """installer.exe and setup-splash.exe: in the folder itself or in a mingw build tree."""
    for installer, splash in ((os.path.join(folder, "installer.exe"), os.path.join(folder, "setup-splash.exe")),
                              (os.path.join(folder, "src", "installer", "installer.exe"),
                               os.path.join(folder, "src", "splash", "setup-splash.exe"))):
        if os.path.isfile(installer) and os.path.isfile(splash):
            return installer, splash
    fail_missing(f"--windows {folder} holds no x86_64 installer.exe and setup-splash.exe")


def is_pe64(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[0x3C:0x40], "little")
    return head[pe:pe + 4] == b"PE\0\0" and int.from_bytes(head[pe + 4:pe + 6], "little") == 0x8664


def lmpack_help(lmpack):
    return subprocess.run([lmpack, "create", "--help"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).stdout.decode(errors="replace")


def load_average():
    try:
        return " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        return "?"


# ---------------------------------------------------------------------------------------
# Payloads


def program_payload(work, corpus):
    folder, names = bench.wine_payload(work, quick=False)
    for name in CORPUS_FILES:
        source = os.path.join(corpus, name)
        if not os.path.isfile(source):
            fail_missing(f"{source} is missing (build the corpus with make-corpus.sh --out {corpus})")
        target = os.path.join(folder, name)
        if not os.path.exists(target) or not filecmp.cmp(source, target, shallow=False):
            shutil.copyfile(source, target)
        names.append(name)
    return folder, names


def empty_payload(work):
    folder = os.path.join(work, "payload-empty")
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, "empty.txt"), "wb").close()
    return folder, ["empty.txt"]


def tiny_payload(work):
    folder = os.path.join(work, "payload-tiny")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(25)
    names = []
    for i in range(TINY_COUNT):
        name = f"f{i:03d}.txt"
        data = bytes(rng.randrange(0x21, 0x7F) for _ in range(rng.randrange(2, 5)))
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        names.append(name)
    return folder, names


# ---------------------------------------------------------------------------------------
# Builds


class Installer:
    def __init__(self, tool, variant, payload, path, files_dir, names, args=()):
        self.tool, self.variant, self.payload = tool, variant, payload
        self.path, self.files_dir, self.names = path, files_dir, names
        self.args = list(args)  # extra arguments of the install
        self.label = f"{payload}-{tool}-{variant}".replace(" ", "-").replace("/", "").replace("=", "")
        self.times = []
        self.rss = []


def lmpack_variants(lmpack, solid_args):
    help_text = lmpack_help(lmpack)
    variants = []
    for method in ("good", "best"):
        if bench.lmpack_has_method(lmpack, method):
            variants.append((f"{method}", ["--method", method]))
    if solid_args is None and "--solid" in help_text:
        solid_args = "--method best --solid"
    if solid_args:
        variants.append(("best-solid", solid_args.split()))
    return variants


def build_lmpack(lmpack, work, payload, files_dir, names, variant, options, installer, splash):
    out = os.path.join(work, f"lmpack-{payload}-{variant}.exe")
    product_id = f"Bench-{payload}-{variant}"  # one product per installer: never moved away
    argv = ([lmpack, "create", "-q", "-f", "-o", out, "--stub", installer, "--splash", splash,
             "--name", f"Bench {payload} {variant}", "--id", product_id, "--product-version", "1.0.0",
             "--publisher", "Bench Publisher"] + options + names)
    return argv, out


def build_nsis(work, payload, files_dir, names, compressor):
    key = f"Bench-{payload}-{compressor.replace(' ', '-')}"
    extra = ['WriteUninstaller "$INSTDIR\\uninstall.exe"',
             f'WriteRegStr HKCU "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{key}" '
             '"DisplayName" "Bench Product"',
             f'WriteRegStr HKCU "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{key}" '
             '"UninstallString" "$\\"$INSTDIR\\uninstall.exe$\\""',
             f'WriteRegStr HKCU "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{key}" '
             '"InstallLocation" "$INSTDIR"']
    uninstall = [f'Delete "$INSTDIR\\{n}"' for n in names] + [
        'Delete "$INSTDIR\\uninstall.exe"', 'RMDir "$INSTDIR"',
        f'DeleteRegKey HKCU "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{key}"']
    label = f"{payload}-{compressor.replace(' ', '-')}-amd64"
    return bench.nsis_build(work, label, files_dir, names, compressor, target=NSIS_TARGET,
                            extra_lines=extra, uninstall_lines=uninstall)


# ---------------------------------------------------------------------------------------
# Wine


class Wine:
    def __init__(self, loader, prefix):
        self.loader = loader
        self.prefix = prefix
        self.env = dict(os.environ)
        self.env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEARCH": "win64",
                         "WINEDLLOVERRIDES": "mscoree,mshtml="})
        for name in ("LUMETRA_SILENT", "LUMETRA_INSTALL_DIR", "LUMETRA_LOG", "LUMETRA_TEST_LOG"):
            self.env.pop(name, None)
        server = os.path.join(os.path.dirname(loader), "wineserver")
        self.server = server if os.path.exists(server) else shutil.which("wineserver")
        self.server_process = None

    def boot(self):
        shutil.rmtree(self.prefix, ignore_errors=True)
        subprocess.run([self.loader, "wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=600, check=False)
        subprocess.run([self.loader, "reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v",
                        "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0", "/f"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=False)
        # Kept alive for the whole run: no install pays for the server's start.
        self.server_process = subprocess.Popen([self.server, "-p"], env=self.env)

    def drive_c(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)

    def timed(self, program, args):
        """Runs a Windows program; returns (seconds, exit code, peak RSS KB of the process tree
        that it waited for, the wine server excluded)."""
        start = time.perf_counter()
        proc = subprocess.Popen([self.loader, program] + args, env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        return seconds, proc.returncode, usage.ru_maxrss

    def shutdown(self):
        if self.server:
            subprocess.run([self.server, "-k"], env=self.env, check=False, timeout=60)
        if self.server_process:
            try:
                self.server_process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass


def install_once(wine, inst):
    dest_rel = ("bench", inst.label)
    dest = wine.drive_c(*dest_rel)
    bench.remove(dest)
    os.sync()  # what earlier runs wrote reaches the disk before this one is timed
    seconds, code, rss = wine.timed(inst.path, ["/S"] + inst.args + ["/D=C:\\" + "\\".join(dest_rel)])
    if code != 0:
        raise RuntimeError(f"{inst.label}: exit code {code}")
    for name in inst.names:
        installed = os.path.join(dest, name)
        if not os.path.isfile(installed) or not filecmp.cmp(os.path.join(inst.files_dir, name),
                                                            installed, shallow=False):
            raise RuntimeError(f"{inst.label}: {name} was not installed as it is in the payload")
    return seconds, rss


# ---------------------------------------------------------------------------------------
# Report


def fmt_ratio(a, b):
    return f"{a / b:.2f}" if b else "n/a"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lmpack", required=True, help="lmpack (a Release build)")
    parser.add_argument("--windows", required=True,
                        help="the x86_64 installer.exe and setup-splash.exe: the mingw-x86_64 build tree or a folder")
    parser.add_argument("--corpus", default="/tmp/lzma-corpus", help="the benchmark corpus (program payload)")
    parser.add_argument("--work", default=None, help="scratch folder (default: beside lmpack)")
    parser.add_argument("--repeat", type=int, default=3, help="timed rounds (after one warm-up)")
    parser.add_argument("--payloads", default="program,empty,tiny", help="comma-separated: program, empty, tiny")
    parser.add_argument("--lmpack-solid-args", default=None,
                        help="options of the solid lmpack build (default: '--method best --solid' when "
                             "'lmpack create --help' lists --solid; '' leaves it out)")
    parser.add_argument("--solid-j1", action="store_true",
                        help="also run the solid installer with /J=1 (an installer that decodes ahead)")
    parser.add_argument("--compare-windows", default=None,
                        help="other x86_64 installer.exe and setup-splash.exe (an earlier build): their lmpack "
                             "installers run in the same rotation, as variants marked 'ref'")
    parser.add_argument("--methods", default=None,
                        help="comma-separated lmpack variants to build (good, best, best-solid; default all)")
    args = parser.parse_args()

    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            fail_missing("no DISPLAY and no xvfb-run")
        # One X server for the whole run.
        os.execvp("xvfb-run", ["xvfb-run", "-a", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    if not shutil.which("makensis"):
        fail_missing("makensis is not installed (scripts/install-deps --bench)")
    for stub in NSIS_NEEDED:
        if not os.path.exists(os.path.join(NSIS_STUBS, stub)):
            fail_missing(f"makensis has no {stub} stub ({NSIS_STUBS})")
    loader = find_wine_loader()
    if not loader:
        fail_missing("no wine64 loader (the wine64 package)")
    lmpack = os.path.abspath(args.lmpack)
    if not os.access(lmpack, os.X_OK):
        fail_missing(f"{lmpack} is not a program")
    installer_exe, splash_exe = windows_programs(os.path.abspath(args.windows))
    programs = [("", installer_exe, splash_exe)]
    if args.compare_windows:
        programs.append(("-ref",) + windows_programs(os.path.abspath(args.compare_windows)))
    for _, installer_path, splash_path in programs:
        if not (is_pe64(installer_path) and is_pe64(splash_path)):
            fail_missing("installer.exe and setup-splash.exe must be the x86_64 builds")
    payload_names = [p.strip() for p in args.payloads.split(",") if p.strip()]
    if "program" in payload_names and not os.path.isdir(args.corpus):
        fail_missing(f"the corpus {args.corpus} is missing (make-corpus.sh --out DIR)")

    work = os.path.abspath(args.work or os.path.join(os.path.dirname(lmpack), "wine-install-bench"))
    os.makedirs(work, exist_ok=True)
    load_before = load_average()
    wine_version = subprocess.run([loader, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=dict(os.environ, WINEDEBUG="-all")).stdout.decode().strip()
    nsis_version = subprocess.run(["makensis", "-VERSION"], stdout=subprocess.PIPE).stdout.decode().strip()
    print(f"lmpack {lmpack}\nwindows programs {os.path.dirname(installer_exe)}\nwork {work}\n"
          f"{wine_version}, makensis {nsis_version}, {os.cpu_count()} processors, load {load_before}")

    # Payloads and builds.
    payloads = {}
    for name in payload_names:
        if name == "program":
            payloads[name] = program_payload(work, args.corpus)
        elif name == "empty":
            payloads[name] = empty_payload(work)
        elif name == "tiny":
            payloads[name] = tiny_payload(work)
        else:
            fail_missing(f"unknown payload {name}")
    variants = lmpack_variants(lmpack, args.lmpack_solid_args)
    if args.methods:
        wanted = set(args.methods.split(","))
        variants = [v for v in variants if v[0] in wanted]
    installers = []
    print("\nBuilds (installer sizes, bytes)\n")
    sizes = {}
    for payload, (files_dir, names) in payloads.items():
        total = sum(os.path.getsize(os.path.join(files_dir, n)) for n in names)
        print(f"{payload}: {len(names)} files, {total:,} bytes")
        for (base_variant, options), (mark, installer_path, splash_path) in [
                (v, p) for v in variants for p in programs]:
            variant = base_variant + mark
            argv, out = build_lmpack(lmpack, work, payload, files_dir, names, variant, options,
                                     installer_path, splash_path)
            started = time.perf_counter()
            bench.run(argv, cwd=files_dir)
            print(f"  lmpack {variant:11} {os.path.getsize(out):14,}  built in {time.perf_counter() - started:6.1f} s")
            installers.append(Installer("lmpack", variant, payload, out, files_dir, names))
            sizes[(payload, "lmpack", variant)] = os.path.getsize(out)
            if variant == "best-solid" and args.solid_j1:
                installers.append(Installer("lmpack", "best-solid /J=1", payload, out, files_dir, names, ["/J=1"]))
        for compressor in ("lzma solid", "zlib"):
            argv, out = build_nsis(work, payload, files_dir, names, compressor)
            started = time.perf_counter()
            bench.run(argv, cwd=files_dir)
            print(f"  makensis {compressor:9} {os.path.getsize(out):14,}  built in {time.perf_counter() - started:6.1f} s")
            installers.append(Installer("nsis", compressor, payload, out, files_dir, names))
            sizes[(payload, "nsis", compressor)] = os.path.getsize(out)
    # The floor: the bare installer program, one Wine process start.
    bare = os.path.join(work, "bare-installer.exe")
    shutil.copyfile(installer_exe, bare)

    wine = Wine(loader, os.path.join(work, "prefix"))
    ok = True
    try:
        started = time.perf_counter()
        wine.boot()
        print(f"\nWine prefix ready in {time.perf_counter() - started:.0f} s")
        floor_times, floor_rss = [], []

        def floor_once():
            os.sync()
            seconds, code, rss = wine.timed(bare, [])
            if code != 0:
                raise RuntimeError(f"the bare installer ended with {code}")
            return seconds, rss

        # Warm-up: every installer once, discarded.
        floor_once()
        for inst in installers:
            install_once(wine, inst)
        runs = [None] + installers  # None: the bare installer
        for r in range(args.repeat):
            # A new order each round (seeded, so runs repeat): with a fixed cycle every
            # installer would follow the same one in every round, and a small install after
            # a 191 MB one would always pay for the other's writing.
            order = list(runs)
            random.Random(r).shuffle(order)
            for inst in order:
                if inst is None:
                    seconds, rss = floor_once()
                    floor_times.append(seconds)
                    floor_rss.append(rss)
                else:
                    seconds, rss = install_once(wine, inst)
                    inst.times.append(seconds)
                    inst.rss.append(rss)
            print(f"  round {r + 1} of {args.repeat} done")
    finally:
        wine.shutdown()

    floor = bench.median(floor_times)
    floor_peak = max(floor_rss)
    by_key = {(i.payload, i.tool, i.variant): i for i in installers}
    print(f"\nSilent installs under Wine: median of {args.repeat} interleaved rounds (seconds)\n")
    print(f"{'payload':8} {'tool':7} {'variant':16} {'bytes':>12} {'median s':>9} {'min s':>7} {'max s':>7} "
          f"{'above floor':>11} {'RSS +MB':>8}")
    for inst in installers:
        med = bench.median(inst.times)
        starts = 2 if inst.tool == "lmpack" else 1
        print(f"{inst.payload:8} {inst.tool:7} {inst.variant:16} {os.path.getsize(inst.path):12,} {med:9.3f} "
              f"{min(inst.times):7.3f} {max(inst.times):7.3f} {med - starts * floor:11.3f} "
              f"{(max(inst.rss) - floor_peak) / 1024:8.1f}")
    print(f"\nfloor: the bare installer.exe (one Wine process start) {floor:.3f} s; Lumetra starts two "
          f"processes: {2 * floor:.3f} s")
    if ("empty", "nsis", "lzma solid") in by_key:
        print(f"NSIS solid LZMA, one empty file: {bench.median(by_key[('empty', 'nsis', 'lzma solid')].times):.3f} s")

    per_file = {}
    if "empty" in payloads and "tiny" in payloads:
        print(f"\nPer-file overhead: (t(tiny) - t(empty)) / {TINY_COUNT - 1}, ms, of the medians\n")
        for inst in installers:
            if inst.payload != "tiny":
                continue
            empty = by_key.get(("empty", inst.tool, inst.variant))
            if empty is None:
                continue
            ms = (bench.median(inst.times) - bench.median(empty.times)) / (TINY_COUNT - 1) * 1000
            per_file[(inst.tool, inst.variant)] = ms
            # From the fastest runs too: other work on a shared machine slows some runs a lot.
            fastest = (min(inst.times) - min(empty.times)) / (TINY_COUNT - 1) * 1000
            print(f"  {inst.tool:7} {inst.variant:16} {ms:7.2f}   (fastest runs: {fastest:.2f})")

    # Memory: the LZMA installer's decoding natively, one thread and every core.
    jobs = os.cpu_count() or 1
    memory_rows = []
    source = None
    for payload in ("program", "tiny", "empty"):
        for variant in ("best-solid", "best"):
            if (payload, "lmpack", variant) in by_key:
                source = by_key[(payload, "lmpack", variant)]
                break
        if source:
            break
    if source:
        dest = os.path.join(work, "extract-check")
        # The process without any decoding (the same program reading the same table): what
        # lmpack itself takes, so that what each decoding thread adds can be told apart.
        _, _, base = bench.run_cpu([lmpack, "list", source.path])
        for j in sorted({1, jobs}):
            bench.remove(dest)
            os.makedirs(dest)
            _, _, rss = bench.run_cpu([lmpack, "extract", "-q", "-j", str(j), "-C", dest, source.path])
            per_thread = (rss - base) / j
            memory_rows.append((j, rss, per_thread))
            ok = ok and per_thread <= DECODE_LIMIT_KB
        bench.remove(dest)
        print(f"\nMemory of lmpack extract of {os.path.basename(source.path)} (native, peak RSS)\n")
        print(f"  lmpack list (no decoding): {base / 1024:6.1f} MB")
        for j, rss, per_thread in memory_rows:
            print(f"  -j {j}: {rss / 1024:6.1f} MB in all, {per_thread / 1024:5.1f} MB per decoding thread "
                  f"(limit {DECODE_LIMIT_KB / 1024:.0f} MB) {'ok' if per_thread <= DECODE_LIMIT_KB else 'OVER LIMIT'}")

    # Closing table.
    print("\nGoals, figures from this run\n")
    ours_variant = "best-solid" if any(v[0] == "best-solid" for v in variants) else "best"
    rows = []
    size_ours = sizes.get(("program", "lmpack", ours_variant))
    size_nsis = sizes.get(("program", "nsis", "lzma solid"))
    if size_ours and size_nsis:
        ratio = size_ours / size_nsis
        rows.append((f"size, lmpack {ours_variant} / NSIS solid LZMA (program) <= 0.95",
                     f"{size_ours:,} / {size_nsis:,} = {ratio:.3f}", ratio <= 0.95))
    t_ours = by_key.get(("program", "lmpack", ours_variant))
    t_nsis = by_key.get(("program", "nsis", "lzma solid"))
    if t_ours and t_nsis:
        a, b = bench.median(t_ours.times), bench.median(t_nsis.times)
        rows.append((f"install time, lmpack {ours_variant} <= NSIS solid LZMA (program)",
                     f"{a:.3f} s / {b:.3f} s = {a / b:.2f}", a <= b))
        rows.append(("  the same above the floor (2 starts vs 1)",
                     f"{a - 2 * floor:.3f} s / {b - floor:.3f} s = {fmt_ratio(a - 2 * floor, b - floor)}",
                     a - 2 * floor <= b - floor))
    for variant in [v[0] + p[0] for v in variants for p in programs]:
        pf_ours = per_file.get(("lmpack", variant))
        pf_nsis = per_file.get(("nsis", "lzma solid"))
        if pf_ours is not None and pf_nsis is not None:
            rows.append((f"per-file overhead, lmpack {variant} <= 1.5 x NSIS solid LZMA",
                         f"{pf_ours:.2f} ms / {pf_nsis:.2f} ms = {fmt_ratio(pf_ours, pf_nsis)}",
                         pf_ours <= 1.5 * pf_nsis))
    for j, rss, per_thread in memory_rows:
        rows.append((f"decode memory per thread, lmpack extract -j {j} <= {DECODE_LIMIT_KB / 1024:.0f} MB",
                     f"{per_thread / 1024:.1f} MB ({rss / 1024:.1f} MB in all)", per_thread <= DECODE_LIMIT_KB))
    if not (size_ours and size_nsis):
        rows.append((f"size, lmpack {ours_variant} / NSIS solid LZMA (program) <= 0.95",
                     "not measured (needs the program payload and both builds)", None))
    if not (t_ours and t_nsis):
        rows.append((f"install time, lmpack {ours_variant} <= NSIS solid LZMA (program)",
                     "not measured (needs the program payload and both builds)", None))
    if not per_file:
        rows.append(("per-file overhead <= 1.5 x NSIS solid LZMA",
                     "not measured (needs the empty and tiny payloads)", None))
    for what, figure, passed in rows:
        mark = "n/a " if passed is None else "PASS" if passed else "FAIL"
        print(f"  {mark}  {what}: {figure}")
    print(f"\n{wine_version}; makensis {nsis_version}; {os.cpu_count()} processors; "
          f"load average before {load_before}, after {load_average()}")
    if not ok:
        print("\nA memory limit was broken.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
