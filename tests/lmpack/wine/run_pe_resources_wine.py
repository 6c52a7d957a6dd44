#!/usr/bin/env python3
"""The resource writer's output under Wine: a program Windows loads and reads.

Rewrites the x86_64 installer.exe with a product's version information and an icon of two
images made here (the set_product_resources host tool, which calls SetProductResources), then
in a fresh Wine prefix:

  resources   version-probe.exe reads the version strings and numbers with
              GetFileVersionInfoW/VerQueryValueW, counts the icons with ExtractIconExW
              and the images of the first icon group, loads the icon at 16, 32 and 48
              pixels and finds the manifest, before and after
  bare        the rewritten installer, without payload, starts and ends with exit code 0
  package     an installer built by lmpack create on the rewritten stub installs silently,
              and its resources still read the same with the payload behind them

Run it under an X server (xvfb-run -a). Prints one line per check and a closing
"N passed, N failed"; the exit status is 0 only when every check passed.
"""

import argparse
import shutil
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "installer" / "wine"))
from run_wine_tests import Checks, Wine, find_wine_loader, windows_path  # noqa: E402

NAME = "Acme Viewer \u00fc"
VERSION = "2.1.3-beta"
PUBLISHER = "Acme Corp."


def probe(wine, probe_exe, program):
    """The probe's lines as a dict, and its exit code."""
    result = wine.run(probe_exe, windows_path(program))
    lines = result.stdout.decode("utf-8", "replace").splitlines()
    return dict(line.split("=", 1) for line in lines if "=" in line), result.returncode


def product_icon(path):
    """A .ico file of two 32-bit images, 16 and 32 pixels: a plain orange square."""
    images = []
    for edge in (16, 32):
        mask = (edge + 31) // 32 * 4 * edge
        header = struct.pack("<IiiHHIIiiII", 40, edge, 2 * edge, 1, 32, 0, edge * edge * 4 + mask,
                             0, 0, 0, 0)
        images.append(header + bytes((0x20, 0x80, 0xF0, 0xFF)) * (edge * edge) + bytes(mask))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for edge, image in zip((16, 32), images):
        out += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    Path(path).write_bytes(out + b"".join(images))


def check_icon(checks, seen, what, images):
    checks.check(seen.get("Icons") == "1", f"{what}: one icon", seen.get("Icons", "none"))
    checks.check(seen.get("IconImages") == str(images), f"{what}: the icon has {images} images",
                 seen.get("IconImages", "none"))
    for edge in (16, 32, 48):
        checks.check(seen.get(f"Icon{edge}") == f"{edge}x{edge}",
                     f"{what}: the icon loads at {edge} pixels", seen.get(f"Icon{edge}", "none"))
    checks.check(seen.get("Manifest") == "requireAdministrator",
                 f"{what}: the manifest asks for an administrator", seen.get("Manifest", "none"))


def check_product(checks, seen, what):
    expected = {"ProductName": NAME, "FileDescription": NAME + " Setup", "CompanyName": PUBLISHER,
                "ProductVersion": VERSION, "FileVersion": VERSION,
                "FixedFileVersion": "2.1.3.0"}
    for key, value in expected.items():
        checks.check(seen.get(key) == value, f"{what}: {key}", repr(seen.get(key)))
    check_icon(checks, seen, what, 2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--win64-dir", required=True, help="the x86_64 Windows build tree")
    parser.add_argument("--lmpack", required=True, help="the host lmpack tool")
    parser.add_argument("--writer", required=True, help="the set_product_resources host tool")
    parser.add_argument("--work", required=True, help="scratch directory (prefix, files)")
    options = parser.parse_args()

    win = Path(options.win64_dir)
    installer = win / "src" / "installer" / "installer.exe"
    splash = win / "src" / "splash" / "setup-splash.exe"
    probe_exe = win / "tests" / "lmpack" / "wine" / "version-probe.exe"
    loader = find_wine_loader()
    if not loader:
        print("no wine64 loader found")
        return 1

    work = Path(options.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    checks = Checks()
    rewritten = work / "acme-installer.exe"
    icon = work / "acme.ico"
    product_icon(icon)
    written = subprocess.run([options.writer, str(installer), str(rewritten), NAME, VERSION,
                              PUBLISHER, str(icon)], capture_output=True, text=True, check=False)
    if not checks.check(written.returncode == 0, "the writer rewrites installer.exe", written.stderr):
        return 1
    (work / "readme.txt").write_bytes(b"Acme Viewer\r\n")
    setup = work / "acme-setup.exe"
    packed = subprocess.run([options.lmpack, "create", "-q", "-o", str(setup), "--stub", str(rewritten),
                             "--splash", str(splash), str(work / "readme.txt")],
                            capture_output=True, text=True, check=False)
    if not checks.check(packed.returncode == 0, "lmpack create takes the rewritten stub",
                        packed.stdout + packed.stderr):
        return 1

    wine = Wine(loader, work / "prefix")
    try:
        wine.boot()
        seen, code = probe(wine, probe_exe, installer)
        checks.check(code == 0, "resources: the probe reads the built installer.exe")
        checks.check(seen.get("ProductName") == "Lumetra Installer",
                     "resources: the built installer.exe is the Lumetra Installer", repr(seen))
        check_icon(checks, seen, "resources: built", 3)

        seen, code = probe(wine, probe_exe, rewritten)
        checks.check(code == 0, "resources: the probe reads the rewritten installer.exe")
        check_product(checks, seen, "resources: rewritten")

        bare = wine.run(rewritten)
        checks.check(bare.returncode == 0, "bare: the rewritten installer runs and ends with 0",
                     f"exit code {bare.returncode}")

        dest = work / "acme dest"
        installed = wine.run(setup, "/S", "/D=" + windows_path(dest))
        checks.check(installed.returncode == 0, "package: a silent install from the rewritten stub",
                     f"exit code {installed.returncode}: {installed.stdout[-400:]!r}")
        checks.check((dest / "readme.txt").read_bytes() == b"Acme Viewer\r\n"
                     if (dest / "readme.txt").exists() else False, "package: the file is installed")
        seen, code = probe(wine, probe_exe, setup)
        checks.check(code == 0, "package: the probe reads the package")
        check_product(checks, seen, "package")
    finally:
        wine.shutdown()

    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
