#!/usr/bin/env python3
"""Command-line benchmarks of lmpack, beside gzip and lz4 in the same run.

  bench/lmpack/run.py --lmpack build/release/tools/lmpack/lmpack [--work DIR] [--quick]

Measures, on deterministic data (text, binary, random, zeros, and mixed installer content:
/usr/bin executables, an uncompressed bitmap, 8- and 16-bit WAV, text; 32 MB each by
default):
  1. lmpack compress/decompress with --fast (LZRW1/KH), --good (LZH) and --auto, gzip -6,
     gzip -9 / gzip -d and lz4 / lz4 -d, file to file: ratio, throughput (best of --repeat
     runs), peak RSS; then LZH against gzip -9 (compress) and gzip -d (decompress).
  2. the peak memory of `lmpack decompress` on a 200 MB output, for every method: it must
     stay below 8 MB (LZMA, whose dictionary takes up to 8 MiB: 12 MB).
  3. installer extraction: `lmpack extract` of a 100 MB payload of mixed files, in MB
     installed per second and peak memory, beside `tar -xzf` of the same files; and the
     peak memory for a quarter of that payload, which must be the same (flat).
  4. an installer of incompressible files built with create --method good, fast and auto:
     build time, size and extraction speed.
  5. the mixed payload of 3 built with checksum trailers and with --no-checksum: lmpack
     extract and lmpack test speed, alternating runs (--checksum-only: this table alone).
  6. every core: lmpack create (--method good and auto) and extract of the mixed payload of
     3 with -j 1 against -j N (N: the number of processors), alternating runs: wall time,
     the speed-up, and the CPU time (user + system) each took; the load average of the
     machine before and after, since other work on it steals cores. The installers built
     with -j 1 and -j N must be identical (--parallel-only: this table alone).
  7. beside makensis (--nsis; --nsis-only: this table alone): the many-file program payload
     pinned in bench/lmpack/wine-payload.txt (Wine's DLLs and EXEs) and, with --corpus DIR,
     the benchmark corpus, each built as an installer by lmpack create with every method and
     by makensis with zlib, LZMA and solid LZMA: installer size and build time as whole
     processes, alternating runs; lmpack extract of each with -j 1 and -j N (time, peak
     memory; an LZMA installer's extraction with -j 1 must stay within 12 MB); and the fixed
     cost of an installer of one empty file (the shipped i686 programs with a product's name,
     version, icon and manifest) beside makensis's. Needs makensis (scripts/install-deps
     --bench) and the i686 Windows programs (--windows DIR, holding installer.exe and
     setup-splash.exe).
Peak RSS comes from /usr/bin/time -v ("Maximum resident set size") where it exists, else
from wait4(). Exits 1 when a memory limit is broken.
"""

import argparse
import filecmp
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import time

MB = 1 << 20
DECOMPRESS_RSS_LIMIT_KB = 8 * 1024
# LZMA decodes through a dictionary of up to 8 MiB, the whole process within 12 MB.
LZMA_DECOMPRESS_RSS_LIMIT_KB = 12 * 1024
FLAT_RSS_SLACK_KB = 512  # a quarter and the whole payload may differ by this much at most


# ---------------------------------------------------------------------------------------
# Deterministic data


def text_data(size, seed):
    rng = random.Random(seed)
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    vocab = ["".join(rng.choice(letters[: rng.randint(6, 26)]) for _ in range(rng.randint(2, 10)))
             for _ in range(3000)]
    # Zipf-like word frequencies, with punctuation and line breaks.
    weights = [1.0 / (i + 1) for i in range(len(vocab))]
    out = bytearray()
    while len(out) < size:
        words = rng.choices(vocab, weights, k=4096)
        line = []
        for i, w in enumerate(words):
            line.append(w)
            if i % 13 == 12:
                line.append(".\n")
        out += " ".join(line).encode()
    return bytes(out[:size])


def binary_data(size, seed):
    # Fixed-size records (counters, offsets, small codes, flags) as in program data.
    rng = random.Random(seed)
    codes = [rng.randrange(64) for _ in range(4096)]
    records = []
    n = size // 16 + 1
    for i in range(n):
        records.append(struct.pack("<IIHHI", i, 0x00401000 + 8 * i, codes[i & 4095], (i >> 5) & 0xFF,
                                   (i * 2654435761) & 0xFFFF))
    return b"".join(records)[:size]


def random_data(size, seed):
    return random.Random(seed).randbytes(size)


def zero_data(size, _seed):
    return bytes(size)


def usr_bin_executables(size):
    """The ELF files of /usr/bin in name order, concatenated (empty when unreadable)."""
    out = bytearray()
    try:
        names = sorted(os.listdir("/usr/bin"))
    except OSError:
        return b""
    for name in names:
        path = os.path.join("/usr/bin", name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        if data[:4] != b"\x7fELF":
            continue
        out += data
        if len(out) >= size:
            break
    return bytes(out[:size])


def bitmap_data(size, seed):
    """An uncompressed 24-bit BMP: gradients with filled rectangles and a little noise."""
    rng = random.Random(seed)
    width = 640
    height = max(1, (size - 54) // (width * 3))
    rects = [(rng.randrange(width), rng.randrange(height), rng.randrange(20, 200), rng.randrange(20, 200),
              bytes(rng.randrange(256) for _ in range(3))) for _ in range(40)]
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            row += bytes(((x + y) & 255, (x * 2) & 255, (y // 2) & 255))
        for rx, ry, rw, rh, colour in rects:
            if ry <= y < ry + rh:
                x0, x1 = rx, min(width, rx + rw)
                row[x0 * 3:x1 * 3] = colour * (x1 - x0)
        for _ in range(8):
            row[rng.randrange(len(row))] = rng.randrange(256)
        rows.append(bytes(row))
    pixels = b"".join(rows)
    header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54) + struct.pack(
        "<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return (header + pixels)[:size]


def wav_data(size, seed, bits):
    """A PCM WAV file, mono 22050 Hz, of a few mixed tones with a little noise."""
    import math
    rng = random.Random(seed)
    width = bits // 8
    count = max(0, (size - 44) // width)
    tones = [(rng.uniform(110, 1760), rng.uniform(0.1, 0.3)) for _ in range(4)]
    samples = bytearray()
    for i in range(count):
        t = i / 22050.0
        v = sum(a * math.sin(2 * math.pi * f * t) for f, a in tones) + rng.uniform(-0.02, 0.02)
        v = max(-1.0, min(1.0, v))
        if bits == 8:
            samples.append(int(128 + 127 * v))
        else:
            samples += struct.pack("<h", int(32767 * v))
    header = b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 22050, 22050 * width, width, bits) + b"data" + struct.pack("<I", len(samples))
    return (header + bytes(samples))[:size]


def mixed_data(size, seed):
    """Installer-like content: executables, bitmaps, 8- and 16-bit WAV, text, in fifths."""
    part = size // 5
    parts = [usr_bin_executables(part) or binary_data(part, seed), bitmap_data(part, seed + 1),
             wav_data(part, seed + 2, 8), wav_data(part, seed + 3, 16),
             text_data(size - 4 * part, seed + 4)]
    out = b"".join(parts)
    return (out + text_data(size - len(out), seed + 5))[:size] if len(out) < size else out[:size]


GENERATORS = {"text": text_data, "binary": binary_data, "random": random_data, "zeros": zero_data,
              "mixed": mixed_data}


def make_file(path, size, kind, seed):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open(path, "wb") as f:
        f.write(GENERATORS[kind](size, seed))


def make_big_file(path, size, seed):
    """A large text file, written in pieces so the generator's memory stays small."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    piece = text_data(8 * MB, seed)
    with open(path, "wb") as f:
        left = size
        i = 0
        while left > 0:
            # Vary each piece a little so that the whole is not one long repeat.
            chunk = piece[i % 7 * 1000:] + piece[: i % 7 * 1000]
            f.write(chunk[:left])
            left -= min(left, len(chunk))
            i += 1


# ---------------------------------------------------------------------------------------
# Running commands


TIME = "/usr/bin/time" if os.path.exists("/usr/bin/time") else None


def run(argv, cwd=None, stdout=subprocess.DEVNULL):
    """Runs argv; returns (seconds, peak RSS in KB). Raises on a non-zero exit."""
    if TIME:
        full = [TIME, "-v"] + argv
        start = time.perf_counter()
        proc = subprocess.Popen(full, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE)
        _, err = proc.communicate()
        seconds = time.perf_counter() - start
        if proc.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed:\n{err.decode(errors='replace')}")
        rss = 0
        for line in err.decode(errors="replace").splitlines():
            if "Maximum resident set size" in line:
                rss = int(line.split(":")[1])
        return seconds, rss
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        raise RuntimeError(f"{' '.join(argv)} failed")
    return seconds, usage.ru_maxrss


def best_of(repeat, argv, cwd=None, before=None):
    best = None
    rss = 0
    for _ in range(repeat):
        if before:
            before()
        seconds, peak = run(argv, cwd=cwd)
        best = seconds if best is None else min(best, seconds)
        rss = max(rss, peak)
    return best, rss


def run_cpu(argv, cwd=None):
    """Runs argv; returns (seconds, CPU seconds (user + system), peak RSS in KB). With
    /usr/bin/time the figures are those of lmpack alone; wait4() of a child forked from
    this script would count the script's own memory in the peak."""
    full = [TIME, "-v"] + argv if TIME else argv
    start = time.perf_counter()
    proc = subprocess.Popen(full, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if status != 0:
        raise RuntimeError(f"{' '.join(argv)} failed:\n{err}")
    if not TIME:
        return seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss
    fields = {}
    for line in err.splitlines():
        key, _, value = line.strip().partition(": ")
        fields[key] = value
    return (seconds, float(fields["User time (seconds)"]) + float(fields["System time (seconds)"]),
            int(fields["Maximum resident set size (kbytes)"]))


def remove(*paths):
    for p in paths:
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.exists(p):
            os.remove(p)


# ---------------------------------------------------------------------------------------
# The three measurements


def codec_table(lmpack, work, size, repeat):
    tools = {
        "lmpack --fast": (lambda f: [lmpack, "compress", "-q", "-k", "-f", "--fast", f], ".lmz",
                          lambda c, o: [lmpack, "decompress", "-q", "-k", "-f", "-o", o, c]),
        "lmpack --good": (lambda f: [lmpack, "compress", "-q", "-k", "-f", "--good", f], ".lmz",
                          lambda c, o: [lmpack, "decompress", "-q", "-k", "-f", "-o", o, c]),
        "lmpack --auto": (lambda f: [lmpack, "compress", "-q", "-k", "-f", "--auto", f], ".lmz",
                          lambda c, o: [lmpack, "decompress", "-q", "-k", "-f", "-o", o, c]),
        "gzip -6": (lambda f: ["gzip", "-6", "-k", "-f", f], ".gz",
                    lambda c, o: ["sh", "-c", f"gzip -d -c '{c}' > '{o}'"]),
        "gzip -9": (lambda f: ["gzip", "-9", "-k", "-f", f], ".gz",
                    lambda c, o: ["sh", "-c", f"gzip -d -c '{c}' > '{o}'"]),
        "lz4": (lambda f: ["lz4", "-q", "-f", f, f + ".lz4"], ".lz4",
                lambda c, o: ["lz4", "-q", "-d", "-f", c, o]),
    }
    rows = []
    for kind in GENERATORS:
        src = os.path.join(work, f"{kind}.dat")
        make_file(src, size, kind, 1)
        for name, (compress, suffix, decompress) in tools.items():
            if shutil.which(compress(src)[0]) is None:
                rows.append((kind, name, None))
                continue
            packed = src + suffix
            out = src + ".out"
            c_s, c_rss = best_of(repeat, compress(src))
            d_s, d_rss = best_of(repeat, decompress(packed, out))
            with open(src, "rb") as a, open(out, "rb") as b:
                if a.read() != b.read():
                    raise RuntimeError(f"{name} did not round-trip {kind}")
            ratio = os.path.getsize(packed) / size
            rows.append((kind, name, (ratio, size / MB / c_s, size / MB / d_s, c_rss, d_rss)))
            remove(packed, out)
    print(f"\n1. Compression, {size // MB} MB per input (best of {repeat}; MB/s of original data)\n")
    print(f"{'input':8} {'tool':15} {'ratio':>7} {'comp MB/s':>10} {'dec MB/s':>10} {'comp RSS':>10} {'dec RSS':>10}")
    for kind, name, r in rows:
        if r is None:
            print(f"{kind:8} {name:15} {'(not installed)':>7}")
            continue
        ratio, cs, ds, crss, drss = r
        print(f"{kind:8} {name:15} {ratio:7.3f} {cs:10.1f} {ds:10.1f} {crss / 1024:8.1f}MB {drss / 1024:8.1f}MB")
    # LZH beside gzip, as whole processes in this run: compress against gzip -9, decompress
    # against gzip -d.
    table = {(kind, name): r for kind, name, r in rows if r is not None}
    print(f"\n{'input':8} {'LZH comp / gzip -9':>20} {'LZH dec / gzip -d':>19}")
    for kind in GENERATORS:
        good, gz9 = table.get((kind, "lmpack --good")), table.get((kind, "gzip -9"))
        if good and gz9:
            print(f"{kind:8} {good[1] / gz9[1]:19.2f}x {good[2] / gz9[2]:18.2f}x")


def decompress_memory(lmpack, work, size):
    big = os.path.join(work, "big.txt")
    make_big_file(big, size, 2)
    ok = True
    print(f"\n2. Peak memory of lmpack decompress, {size // MB} MB output (limit "
          f"{DECOMPRESS_RSS_LIMIT_KB // 1024} MB; LZMA {LZMA_DECOMPRESS_RSS_LIMIT_KB // 1024} MB)\n")
    print(f"{'method':10} {'stream':>10} {'dec s':>8} {'dec MB/s':>9} {'peak RSS':>10}  verdict")
    for flag, name, limit in (("--fast", "LZRW1/KH", DECOMPRESS_RSS_LIMIT_KB), ("--good", "LZH", DECOMPRESS_RSS_LIMIT_KB),
                              ("--best", "LZMA", LZMA_DECOMPRESS_RSS_LIMIT_KB)):
        usage = subprocess.run([lmpack, "compress", "--help"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT).stdout.decode(errors="replace")
        if flag not in usage.split():
            continue  # an lmpack without the method
        run([lmpack, "compress", "-q", "-k", "-f", flag, big])
        seconds, rss = run([lmpack, "decompress", "-q", "-k", "-f", "-o", os.devnull, big + ".lmz"])
        verdict = "ok" if rss < limit else f"OVER LIMIT ({limit // 1024} MB)"
        ok = ok and rss < limit
        print(f"{name:10} {os.path.getsize(big + '.lmz') / MB:8.1f}MB {seconds:8.2f} {size / MB / seconds:9.1f} "
              f"{rss / 1024:8.2f}MB  {verdict}")
        remove(big + ".lmz")
    return ok


def mixed_payload(work, payload_size):
    """The files of the installer benchmarks: 40 files of 0.5 to 4.5 MB (scaled to
    payload_size in all) cycling through the four kinds, and a stub."""
    files_dir = os.path.join(work, "payload")
    os.makedirs(files_dir, exist_ok=True)
    rng = random.Random(3)
    sizes = [rng.randint(MB // 2, 9 * MB // 2) for _ in range(40)]
    scale = payload_size / sum(sizes)
    sizes = [max(1, int(s * scale)) for s in sizes]
    kinds = list(GENERATORS)
    names = []
    for i, s in enumerate(sizes):
        name = f"file{i:02d}.{kinds[i % 4]}"
        make_file(os.path.join(files_dir, name), s, kinds[i % 4], 100 + i)
        names.append(name)
    stub = os.path.join(work, "stub.exe")
    with open(stub, "wb") as f:
        f.write(b"MZ" + bytes(4094))
    return files_dir, names, stub


def extraction(lmpack, work, payload_size, repeat):
    files_dir, names, stub = mixed_payload(work, payload_size)

    results = []
    quarter = names[:10]
    for label, subset in (("all", names), ("quarter", quarter)):
        total = sum(os.path.getsize(os.path.join(files_dir, n)) for n in subset)
        setup = os.path.join(work, f"setup-{label}.exe")
        tarball = os.path.join(work, f"payload-{label}.tar.gz")
        build_s, _ = run([lmpack, "create", "-q", "-f", "-o", setup, "--stub", stub, "--splash",
                          subset[0]] + subset[1:], cwd=files_dir)
        remove(tarball)
        run(["tar", "-czf", tarball] + subset, cwd=files_dir)
        dest = os.path.join(work, "dest")

        def fresh():
            remove(dest)
            os.makedirs(dest)

        lm_s, lm_rss = best_of(repeat, [lmpack, "extract", "-q", "-C", dest, setup], before=fresh)
        for n in subset:
            with open(os.path.join(files_dir, n), "rb") as a, open(os.path.join(dest, n), "rb") as b:
                if a.read() != b.read():
                    raise RuntimeError(f"extraction of {n} differs")
        tar_s, tar_rss = best_of(repeat, ["tar", "-xzf", tarball, "-C", dest], before=fresh)
        results.append((label, len(subset), total, os.path.getsize(setup), os.path.getsize(tarball),
                        build_s, lm_s, lm_rss, tar_s, tar_rss))
        remove(dest)

    print(f"\n3. Installer extraction, mixed files (best of {repeat}; MB installed per second)\n")
    print(f"{'payload':8} {'files':>5} {'MB':>7} {'setup MB':>9} {'tgz MB':>7} {'create s':>9} "
          f"{'lmpack MB/s':>12} {'lmpack RSS':>11} {'tar MB/s':>9} {'tar RSS':>8}")
    for label, count, total, setup_size, tgz_size, build_s, lm_s, lm_rss, tar_s, tar_rss in results:
        print(f"{label:8} {count:5} {total / MB:7.1f} {setup_size / MB:9.1f} {tgz_size / MB:7.1f} {build_s:9.1f} "
              f"{total / MB / lm_s:12.1f} {lm_rss / 1024:9.2f}MB {total / MB / tar_s:9.1f} {tar_rss / 1024:6.2f}MB")
    flat = abs(results[0][7] - results[1][7]) <= FLAT_RSS_SLACK_KB
    print(f"\nlmpack extract peak memory: {results[1][7] / 1024:.2f} MB for {results[1][2] / MB:.0f} MB, "
          f"{results[0][7] / 1024:.2f} MB for {results[0][2] / MB:.0f} MB: {'flat' if flat else 'NOT FLAT'}")
    return flat


def checksum_cost(lmpack, work, payload_size, repeat):
    """lmpack extract and test of the mixed payload, built with checksum trailers (the
    default, verified while extracting) and with --no-checksum, timed alternately in the
    same run."""
    files_dir, names, stub = mixed_payload(work, payload_size)
    total = sum(os.path.getsize(os.path.join(files_dir, n)) for n in names)
    setups = {}
    for label, flags in (("trailers", []), ("no checksum", ["--no-checksum"])):
        setups[label] = os.path.join(work, f"setup-{label.replace(' ', '-')}.exe")
        run([lmpack, "create", "-q", "-f", "-o", setups[label], "--stub", stub] + flags +
            ["--splash", names[0]] + names[1:], cwd=files_dir)
    dest = os.path.join(work, "dest-checksum")

    def fresh():
        remove(dest)
        os.makedirs(dest)

    best = {(label, what): float("inf") for label in setups for what in ("extract", "test")}
    for _ in range(repeat):
        for label, setup in setups.items():
            seconds, _ = best_of(1, [lmpack, "extract", "-q", "-C", dest, setup], before=fresh)
            best[(label, "extract")] = min(best[(label, "extract")], seconds)
            seconds, _ = best_of(1, [lmpack, "test", "-q", setup])
            best[(label, "test")] = min(best[(label, "test")], seconds)
    remove(dest)

    print(f"\n5. Checksum trailers: {total / MB:.0f} MB of mixed files, best of {repeat} "
          f"alternating runs (MB installed or tested per second)\n")
    print(f"{'installer':12} {'setup bytes':>12} {'extract MB/s':>13} {'test MB/s':>10}")
    for label, setup in setups.items():
        print(f"{label:12} {os.path.getsize(setup):12} {total / MB / best[(label, 'extract')]:13.1f} "
              f"{total / MB / best[(label, 'test')]:10.1f}")


def incompressible_install(lmpack, work, payload_size, repeat):
    """Installer of already-compressed (random) files built with each --method: extraction speed."""
    files_dir = os.path.join(work, "incompressible")
    os.makedirs(files_dir, exist_ok=True)
    names = []
    for i in range(8):
        name = f"packed{i}.bin"
        make_file(os.path.join(files_dir, name), payload_size // 8, "random", 500 + i)
        names.append(name)
    stub = os.path.join(work, "stub.exe")
    with open(stub, "wb") as f:
        f.write(b"MZ" + bytes(4094))
    total = sum(os.path.getsize(os.path.join(files_dir, n)) for n in names)
    dest = os.path.join(work, "dest-incompressible")

    def fresh():
        remove(dest)
        os.makedirs(dest)

    print(f"\n4. Installer of incompressible files ({total / MB:.0f} MB random data), by --method "
          f"(best of {repeat})\n")
    print(f"{'method':8} {'create s':>9} {'setup MB':>9} {'extract s':>10} {'MB/s':>8}")
    for method in ("good", "fast", "auto"):
        setup = os.path.join(work, f"setup-{method}.exe")
        create_s, _ = run([lmpack, "create", "-q", "-f", "-o", setup, "--stub", stub, "--method", method,
                           "--splash", names[0]] + names[1:], cwd=files_dir)
        ext_s, _ = best_of(repeat, [lmpack, "extract", "-q", "-C", dest, setup], before=fresh)
        print(f"{method:8} {create_s:9.2f} {os.path.getsize(setup) / MB:9.1f} {ext_s:10.2f} {total / MB / ext_s:8.1f}")
        remove(setup)
    remove(dest)


def parallel_table(lmpack, work, payload_size, repeat):
    """create and extract of the mixed payload with -j 1 and -j N, alternating."""
    files_dir, names, stub = mixed_payload(work, payload_size)
    total = sum(os.path.getsize(os.path.join(files_dir, n)) for n in names)
    jobs = os.cpu_count() or 1
    dest = os.path.join(work, "dest-parallel")
    load_before = os.getloadavg()
    rows = []
    for method in ("good", "auto"):
        setups = {j: os.path.join(work, f"setup-{method}-j{j}.exe") for j in (1, jobs)}
        best = {}
        for _ in range(repeat):
            for j, setup in setups.items():
                wall, cpu, rss = run_cpu([lmpack, "create", "-q", "-f", "-j", str(j), "-o", setup,
                                          "--stub", stub, "--method", method, "--splash", names[0]] +
                                         names[1:], cwd=files_dir)
                old = best.get(("create", j))
                if old is None or wall < old[0]:
                    best[("create", j)] = (wall, cpu, max(rss, old[2] if old else 0))
        if not filecmp.cmp(setups[1], setups[jobs], shallow=False):
            raise RuntimeError(f"create -j {jobs} --method {method} differs from -j 1")
        for _ in range(repeat):
            for j in setups:
                remove(dest)
                os.makedirs(dest)
                wall, cpu, rss = run_cpu([lmpack, "extract", "-q", "-j", str(j), "-C", dest, setups[1]])
                old = best.get(("extract", j))
                if old is None or wall < old[0]:
                    best[("extract", j)] = (wall, cpu, max(rss, old[2] if old else 0))
        for n in names:
            if not filecmp.cmp(os.path.join(files_dir, n), os.path.join(dest, n), shallow=False):
                raise RuntimeError(f"extraction of {n} with -j {jobs} differs")
        for what in ("create", "extract"):
            one, many = best[(what, 1)], best[(what, jobs)]
            rows.append((what, method, one, many, os.path.getsize(setups[1])))
        for setup in setups.values():
            remove(setup)
    remove(dest)
    load_after = os.getloadavg()

    print(f"\n6. Every core: {len(names)} mixed files, {total / MB:.0f} MB, -j 1 against -j {jobs} "
          f"(best of {repeat} alternating runs; CPU = user + system of that run)\n")
    print(f"{'command':8} {'method':6} {'setup MB':>9} {'-j1 s':>7} {'-j1 CPU s':>10} {'-jN s':>7} "
          f"{'-jN CPU s':>10} {'speed-up':>9} {'-j1 RSS':>8} {'-jN RSS':>8}")
    for what, method, one, many, size in rows:
        print(f"{what:8} {method:6} {size / MB:9.1f} {one[0]:7.2f} {one[1]:10.2f} {many[0]:7.2f} "
              f"{many[1]:10.2f} {one[0] / many[0]:8.2f}x {one[2] / 1024:6.1f}MB {many[2] / 1024:6.1f}MB")
    print(f"\nload average (1, 5, 15 min) before: {load_before[0]:.2f} {load_before[1]:.2f} "
          f"{load_before[2]:.2f}; after: {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f} "
          f"on {jobs} processors")


# ---------------------------------------------------------------------------------------
# 7. Beside makensis

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
WINE_PAYLOAD_LIST = os.path.join(BENCH_DIR, "wine-payload.txt")
WINE_PAYLOAD_DIR = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
LZMA_EXTRACT_RSS_LIMIT_KB = LZMA_DECOMPRESS_RSS_LIMIT_KB
LMPACK_METHODS = ("fast", "good", "auto", "best")
NSIS_COMPRESSORS = {"zlib": "SetCompressor /FINAL zlib",
                    "lzma": "SetCompressor /FINAL lzma",
                    "lzma solid": "SetCompressor /FINAL /SOLID lzma"}
PRODUCT = ["--name", "Bench Product", "--product-version", "1.0.0", "--publisher", "Bench Publisher"]


def wine_payload(work, quick):
    """Copies the pinned files; returns (folder, names). Says which files differ from the pin
    (another libwine): the figures are then not those of the pinned payload."""
    pinned = []
    with open(WINE_PAYLOAD_LIST) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, size, digest = line.split()
            pinned.append((name, int(size), digest))
    if quick:
        pinned = [p for p in pinned if p[0].endswith(".dll")][:20] + [p for p in pinned if p[0].endswith(".exe")][:2]
    folder = os.path.join(work, "wine-payload")
    os.makedirs(folder, exist_ok=True)
    differ = []
    for name, size, digest in pinned:
        source = os.path.join(WINE_PAYLOAD_DIR, name)
        if not os.path.isfile(source):
            raise RuntimeError(f"{source} is missing: install Debian's libwine package (scripts/install-deps)")
        target = os.path.join(folder, name)
        if not os.path.exists(target) or os.path.getsize(target) != os.path.getsize(source):
            shutil.copyfile(source, target)
        with open(target, "rb") as g:
            if hashlib.sha256(g.read()).hexdigest() != digest:
                differ.append(name)
    if differ:
        print(f"NOTE: {len(differ)} files differ from the pinned payload (another libwine), e.g. {differ[0]}")
    return folder, [p[0] for p in pinned]


# What make-corpus.sh writes beside the corpus's 19 files: their list and a tarball, which
# the corpus's figures leave out.
CORPUS_EXTRAS = ("MANIFEST", "mixed.tar")


def corpus_payload(corpus):
    names = sorted(n for n in os.listdir(corpus)
                   if os.path.isfile(os.path.join(corpus, n)) and n not in CORPUS_EXTRAS)
    if not names:
        raise RuntimeError(f"{corpus} holds no files")
    return corpus, names


def nsis_build(work, label, files_dir, names, compressor, target=None, extra_lines=None,
               uninstall_lines=None):
    """Writes the script of a plain installer of the files (directory page, install page)
    and returns the makensis command line and the installer's path. target: a makensis
    Target ("amd64-unicode"; default: makensis's own, the x86 stubs); extra_lines: script
    lines at the end of the install section; uninstall_lines: an uninstall section of these
    lines (table 7 uses none of the three)."""
    out = os.path.join(work, f"nsis-{label}.exe")
    script = os.path.join(work, f"nsis-{label}.nsi")
    lines = ["Unicode true"] + ([f"Target {target}"] if target else [])
    lines += ['Name "Bench Product"', f'OutFile "{out}"', NSIS_COMPRESSORS[compressor],
              "RequestExecutionLevel user", 'InstallDir "$PROGRAMFILES\\Bench Product"',
              "Page directory", "Page instfiles", "Section", 'SetOutPath "$INSTDIR"']
    lines += [f'File "{os.path.join(files_dir, n)}"' for n in names]
    lines += list(extra_lines or [])
    lines += ["SectionEnd"]
    if uninstall_lines:
        lines += ['Section "Uninstall"'] + list(uninstall_lines) + ["SectionEnd"]
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    return ["makensis", "-V1", script], out


def lmpack_build(lmpack, work, label, files_dir, names, method, windows):
    out = os.path.join(work, f"lmpack-{label}.exe")
    return ([lmpack, "create", "-q", "-f", "-o", out, "--method", method,
             "--stub", os.path.join(windows, "installer.exe"),
             "--splash", os.path.join(windows, "setup-splash.exe")] + PRODUCT + names), out


def lmpack_has_method(lmpack, method):
    probe = subprocess.run([lmpack, "create", "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    for line in probe.stdout.decode(errors="replace").splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "--method":
            return method in words[1].split("|")
    return False


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def payload_rows(lmpack, work, label, files_dir, names, windows, repeat, jobs):
    """Builds every installer of one payload, alternating the builds; then extracts the
    lmpack ones with -j 1 and -j N. Returns the rows and whether the memory limit held."""
    total = sum(os.path.getsize(os.path.join(files_dir, n)) for n in names)
    builds = {}
    for method in LMPACK_METHODS:
        if lmpack_has_method(lmpack, method):
            builds[("lmpack", method)] = lmpack_build(lmpack, work, f"{label}-{method}", files_dir, names,
                                                      method, windows)
    for compressor in NSIS_COMPRESSORS:
        builds[("makensis", compressor)] = nsis_build(work, f"{label}-{compressor.replace(' ', '-')}",
                                                      files_dir, names, compressor)
    times = {key: [] for key in builds}
    for _ in range(repeat):
        for key, (argv, _) in builds.items():
            seconds, cpu, _ = run_cpu(argv, cwd=files_dir)
            times[key].append((seconds, cpu))
    ok = True
    rows = []
    dest = os.path.join(work, "dest-nsis")
    for key, (argv, out) in builds.items():
        size = os.path.getsize(out)
        build_s = median([t[0] for t in times[key]])
        build_cpu = median([t[1] for t in times[key]])
        extract = {}
        if key[0] == "lmpack":
            for j in (1, jobs):
                runs = []
                for _ in range(repeat):
                    remove(dest)
                    os.makedirs(dest)
                    runs.append(run_cpu([lmpack, "extract", "-q", "-j", str(j), "-C", dest, out]))
                for n in names:
                    if not filecmp.cmp(os.path.join(files_dir, n), os.path.join(dest, n), shallow=False):
                        raise RuntimeError(f"{out}: extraction of {n} differs")
                extract[j] = (median([r[0] for r in runs]), max(r[2] for r in runs))
            if key[1] == "best" and extract[1][1] > LZMA_EXTRACT_RSS_LIMIT_KB:
                ok = False
        rows.append((key, size, build_s, build_cpu, extract))
    remove(dest)
    return total, rows, ok


def empty_installer_rows(lmpack, work, windows):
    folder = os.path.join(work, "empty-payload")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "empty.txt"), "wb"):
        pass
    rows = []
    for method in LMPACK_METHODS:
        if lmpack_has_method(lmpack, method):
            argv, out = lmpack_build(lmpack, work, f"empty-{method}", folder, ["empty.txt"], method, windows)
            run(argv, cwd=folder)
            rows.append((f"lmpack --method {method}", os.path.getsize(out)))
    for compressor in NSIS_COMPRESSORS:
        argv, out = nsis_build(work, f"empty-{compressor.replace(' ', '-')}", folder, ["empty.txt"], compressor)
        run(argv, cwd=folder)
        rows.append((f"makensis {compressor}", os.path.getsize(out)))
    return rows


def nsis_table(lmpack, work, windows, corpus, repeat, quick, no_wine=False):
    if shutil.which("makensis") is None:
        print("\n7. Beside makensis: makensis is not installed (scripts/install-deps --bench)")
        return True
    for program in ("installer.exe", "setup-splash.exe"):
        if not os.path.isfile(os.path.join(windows or "", program)):
            raise RuntimeError("--windows DIR must hold the i686 installer.exe and setup-splash.exe "
                               "(e.g. build/mingw-i686/src/installer and .../src/splash copied together)")
    jobs = os.cpu_count() or 1
    payloads = [] if no_wine else [("wine",) + wine_payload(work, quick)]
    if corpus:
        payloads.append(("corpus",) + corpus_payload(corpus))
    ok = True
    print(f"\n7. Beside makensis ({subprocess.run(['makensis', '-VERSION'], stdout=subprocess.PIPE).stdout.decode().strip()}): "
          f"installers of the same files, whole processes, median of {repeat} alternating builds; "
          f"extraction by lmpack extract with -j 1 and -j {jobs}")
    for label, files_dir, names in payloads:
        total, rows, held = payload_rows(lmpack, work, label, files_dir, names, windows, repeat, jobs)
        ok = ok and held
        print(f"\n{label}: {len(names)} files, {total:,} bytes\n")
        print(f"{'builder':9} {'method':11} {'installer bytes':>16} {'of input':>9} {'build s':>8} {'CPU s':>7} "
              f"{'x -j1 s':>8} {'x -j1 RSS':>10} {'x -jN s':>8} {'x -jN RSS':>10}")
        sizes = {}
        extracts = {}
        for (builder, method), size, build_s, build_cpu, extract in rows:
            sizes[(builder, method)] = size
            extracts[(builder, method)] = extract
            line = (f"{builder:9} {method:11} {size:16,} {size / total:9.3f} {build_s:8.1f} {build_cpu:7.1f}")
            if extract:
                line += (f" {extract[1][0]:8.2f} {extract[1][1] / 1024:8.1f}MB {extract[jobs][0]:8.2f} "
                         f"{extract[jobs][1] / 1024:8.1f}MB")
            print(line)
        def ratio(a, b, what):
            if a in sizes and b in sizes:
                print(f"  {what}: {sizes[a] / sizes[b]:.3f}")
        print()
        ratio(("lmpack", "best"), ("lmpack", "good"), "size, lmpack best / lmpack good")
        ratio(("lmpack", "best"), ("makensis", "lzma solid"), "size, lmpack best / makensis solid LZMA")
        ratio(("lmpack", "best"), ("makensis", "lzma"), "size, lmpack best / makensis LZMA")
        ratio(("lmpack", "good"), ("makensis", "lzma solid"), "size, lmpack good / makensis solid LZMA")
        best, good = extracts.get(("lmpack", "best")), extracts.get(("lmpack", "good"))
        if best and good:
            print(f"  extract time, best / good with -j 1: {best[1][0] / good[1][0]:.2f}; "
                  f"best with -j {jobs} / good with -j 1: {best[jobs][0] / good[1][0]:.2f}")
            print(f"  peak memory of extracting best with -j 1: {best[1][1] / 1024:.1f} MB (limit "
                  f"{LZMA_EXTRACT_RSS_LIMIT_KB // 1024} MB): "
                  f"{'ok' if best[1][1] <= LZMA_EXTRACT_RSS_LIMIT_KB else 'OVER LIMIT'}")
    print("\nFixed cost: an installer of one empty file (lmpack: the i686 programs with the product's "
          "name, version, icon and manifest)\n")
    for label, size in empty_installer_rows(lmpack, work, windows):
        print(f"{label:26} {size:10,} bytes")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lmpack", required=True, help="the lmpack program to measure (a Release build)")
    parser.add_argument("--work", default=None, help="directory for the data (default: beside lmpack)")
    parser.add_argument("--size-mb", type=int, default=32, help="size of each input of table 1")
    parser.add_argument("--big-mb", type=int, default=200, help="output size for the memory check")
    parser.add_argument("--payload-mb", type=int, default=100, help="installer payload size")
    parser.add_argument("--repeat", type=int, default=3, help="runs per timing (the best counts)")
    parser.add_argument("--quick", action="store_true", help="small sizes, one run: a smoke test")
    parser.add_argument("--parallel-only", action="store_true",
                        help="only table 6: -j 1 against -j N for create and extract")
    parser.add_argument("--checksum-only", action="store_true",
                        help="only table 5: extraction with and without checksum trailers")
    parser.add_argument("--nsis", action="store_true", help="add table 7: installers beside makensis")
    parser.add_argument("--nsis-only", action="store_true", help="only table 7")
    parser.add_argument("--windows", default=None,
                        help="table 7: a folder with the i686 installer.exe and setup-splash.exe")
    parser.add_argument("--no-wine", action="store_true", help="table 7: leave out the pinned payload")
    parser.add_argument("--corpus", default=None,
                        help="table 7: also the benchmark corpus in this folder "
                             "(shared/corpus/make-corpus.sh --out DIR builds it)")
    args = parser.parse_args()
    if args.quick:
        args.size_mb, args.big_mb, args.payload_mb, args.repeat = 4, 16, 16, 1
    lmpack = os.path.abspath(args.lmpack)
    work = os.path.abspath(args.work or os.path.join(os.path.dirname(lmpack), "bench-data"))
    os.makedirs(work, exist_ok=True)
    print(f"lmpack: {lmpack}\ndata:   {work}\npeak RSS from: {TIME + ' -v' if TIME else 'wait4()'}")

    if args.checksum_only:
        checksum_cost(lmpack, work, args.payload_mb * MB, args.repeat)
        return 0
    if args.parallel_only:
        parallel_table(lmpack, work, args.payload_mb * MB, args.repeat)
        return 0
    if args.nsis_only:
        if not nsis_table(lmpack, work, args.windows, args.corpus, args.repeat, args.quick, args.no_wine):
            print("\nA memory limit was broken.")
            return 1
        return 0
    codec_table(lmpack, work, args.size_mb * MB, args.repeat)
    memory_ok = decompress_memory(lmpack, work, args.big_mb * MB)
    flat = extraction(lmpack, work, args.payload_mb * MB, args.repeat)
    incompressible_install(lmpack, work, args.size_mb * MB, args.repeat)
    checksum_cost(lmpack, work, args.payload_mb * MB, args.repeat)
    parallel_table(lmpack, work, args.payload_mb * MB, args.repeat)
    if args.nsis:
        memory_ok = nsis_table(lmpack, work, args.windows, args.corpus, args.repeat, args.quick) and memory_ok
    if not (memory_ok and flat):
        print("\nA memory limit was broken.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
