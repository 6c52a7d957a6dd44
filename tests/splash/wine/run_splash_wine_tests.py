#!/usr/bin/env python3
"""The setup dialog under Wine, with real installers built by lmpack.

Each installer is the x86_64 installer.exe as stub with the real splash program
(setup-splash.exe) as entry 0. In one fresh Wine prefix, on a private Xvfb display:

  silent      /S /D=<folder with a space>: every file byte-identical, exit code 0; the same
              with the installer signed by osslsigncode (throw-away self-signed certificate)
  dialog      splash-driver types a new folder, presses Install, answers the create-folder
              question and waits for the success message; Cancel ends the installer with
              exit code 7 and nothing installed, the system directory's setup program kept
              when it was there before and removed when it was not; /LOG= takes the log
  failure     silent installs into a folder below a file, and into a folder where a payload
              file name is taken by a directory: non-zero exit codes, the failure reported;
              the latter through the dialog too: failure message and error box
  reports     fake-installer plays the installer with scripted failure reports (dwData 1) and
              WM_UNPACKFAILED counts: the splash program names what failed, silent and in the
              dialog, and exits non-zero; a record of unknown kind is not taken for progress
  uninstall   a silent install registers the uninstall key (reg query) and writes the record;
              the QuietUninstallString with a file held open removes the rest, reports the
              file and keeps record and key; run again it removes every installed file, the
              system-directory copy and the key, leaving the folder with the user's file; a
              folder without additions goes too; an edited record and a link lead nowhere
              outside; the confirmation box is answered No (nothing removed) after a screenshot
  uninstall_edges
              a 200-character name in a folder deep enough that its path passes MAX_PATH,
              and a name with a leading blank, install and uninstall completely (the record
              keeps both exactly; its Uninstaller= line edited into another case); an
              install with a damaged entry (installer exit 2) records and registers the
              files it installed, and the usual uninstall removes them and the key
  products    two authors' products (a product block appended to copies of the setup program,
              named <id>-setup.exe): /S without /D= installs into the product's default folder,
              each has its own key and values and its own system-folder program, the dialog
              names the product and offers its registered folder; installing into another
              folder first removes the earlier installation (and stops when that fails);
              uninstalling one leaves the other alone, and keeps a system-folder program that
              another installation's record lists
  screenshot  the dialog in the middle of a large install, kept as a PNG artifact

The Wine helpers (prefix, loader) are the installer's Wine tests' own. Prints one line per
check and a closing "N passed, N failed"; the exit status is 0 only when every check passed.
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "installer" / "wine"))
from run_wine_tests import Checks, Wine, find_wine_loader, pattern_bytes, windows_path  # noqa: E402

SPLASH_TIMEOUT = 180


class Display:
    """A private Xvfb server; -displayfd picks a free display number without races."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        os.environ["DISPLAY"] = ":" + number.strip().decode()
        return self

    def __exit__(self, *exc):
        self.server.terminate()
        self.server.wait(timeout=30)


class Setup:
    """Builds installers and runs them in the prefix."""

    def __init__(self, wine, lmpack, installer, splash, driver, work, fake=None):
        self.fake = fake
        self.wine = wine
        self.lmpack = lmpack
        self.installer = installer
        self.splash = splash
        self.driver = driver
        self.work = work
        self.drive_c = wine.prefix / "drive_c"

    def build(self, name, payload_dir, files, options=()):
        setup = self.work / name
        if setup.exists():  # built by an earlier case from the same files
            return setup
        subprocess.run([self.lmpack, "create", "-q", "-o", str(setup), "--stub", str(self.installer),
                        "--splash", str(self.splash), *options, *[f for f, _ in files]],
                       cwd=payload_dir, check=True)
        return setup

    def env(self, log):
        env = dict(self.wine.env)
        env["LUMETRA_LOG"] = windows_path(log)
        return env

    def run_silent(self, setup, folder, log):
        """Runs "setup.exe /S /D=folder"; returns the exit code and the splash program's log."""
        log.unlink(missing_ok=True)
        folder_argument = [] if folder is None else ["/D=" + folder]
        result = subprocess.run([self.wine.loader, str(setup), "/S", *folder_argument], env=self.env(log),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=SPLASH_TIMEOUT,
                                check=False)
        return result.returncode, read_text(log)

    def start(self, setup, log, *args):
        log.unlink(missing_ok=True)
        return subprocess.Popen([self.wine.loader, str(setup), *args], env=self.env(log),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def drive(self, *args, wait=True):
        command = [self.wine.loader, str(self.driver), *args]
        if not wait:
            return subprocess.Popen(command, env=self.wine.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
        return subprocess.run(command, env=self.wine.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=SPLASH_TIMEOUT, check=False)

    def unix(self, windows):
        assert windows[:3].upper() == "C:\\"
        return self.drive_c.joinpath(*windows[3:].split("\\"))


def read_text(path):
    try:
        return path.read_text(errors="replace")
    except OSError:
        return ""


def differences(folder, files):
    """Names of the payload files that are missing or not byte-identical in folder."""
    bad = []
    for name, data in files:
        target = folder / name
        if not target.is_file() or target.read_bytes() != data:
            bad.append(name)
    return bad


def wait_exit(process, timeout=SPLASH_TIMEOUT):
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        return "timeout"


def case_silent(checks, setup, payload, files):
    installer = setup.build("setup.exe", payload, files)
    folder = "C:\\Some Dir\\Lumetra"
    # What a killed installer left: a stale temporary (removed), beside the user's file (kept).
    setup.unix(folder).mkdir(parents=True, exist_ok=True)
    (setup.unix(folder) / ".lumetra-x.tmp").write_bytes(b"left by a killed installer")
    (setup.unix(folder) / "keep.txt").write_bytes(b"the user's")
    code, log = setup.run_silent(installer, folder, setup.work / "silent.log")
    checks.check(code == 0, "silent: installer exit code 0", f"{code}; {log}")
    checks.check(not (setup.unix(folder) / ".lumetra-x.tmp").exists()
                 and (setup.unix(folder) / "keep.txt").read_bytes() == b"the user's",
                 "silent: a stale temporary in the destination is removed, the user's file stays")
    bad = differences(setup.unix(folder), files)
    checks.check(not bad, "silent: every file byte-identical", str(bad))
    checks.check((setup.unix(folder) / setup.splash.name).read_bytes() == setup.splash.read_bytes(),
                 "silent: the splash program itself is installed too")
    checks.check("exit code 0" in log and "has been installed" in log, "silent: splash program reports success",
                 log)

    key, cert = setup.work / "key.pem", setup.work / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=Lumetra Test Signing"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    signed = setup.work / "setup-signed.exe"
    subprocess.run(["osslsigncode", "sign", "-certs", str(cert), "-key", str(key), "-n", "Lumetra Setup",
                    "-in", str(installer), "-out", str(signed)], check=True, stdout=subprocess.DEVNULL)
    verify = subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(signed)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    checks.check(verify.returncode == 0, "signed: osslsigncode verify accepts the signed installer",
                 verify.stdout[-400:])
    checks.check(signed.stat().st_size > installer.stat().st_size, "signed: a certificate table was appended")
    folder = "C:\\Signed Dir\\Lumetra"
    code, log = setup.run_silent(signed, folder, setup.work / "signed.log")
    checks.check(code == 0, "signed: installer exit code 0", f"{code}; {log}")
    bad = differences(setup.unix(folder), files)
    checks.check(not bad, "signed: every file byte-identical", str(bad))


def case_dialog(checks, setup, payload, files):
    installer = setup.build("setup.exe", payload, files)
    registered = (reg_query(setup) or {}).get("InstallLocation")
    folder = "C:\\Dialog Dir\\Lumetra"
    log = setup.work / "dialog.log"
    process = setup.start(installer, log)
    driven = setup.drive("install", folder)
    code = wait_exit(process)
    checks.check(driven.returncode == 0, "dialog: Install, create-folder question, success message",
                 driven.stdout)
    offered = registered or "C:\\Program Files\\Lumetra"
    checks.check(f"default folder: {offered}\n" in driven.stdout.replace("\r", "")
                 and "title: Lumetra\n" in driven.stdout.replace("\r", ""),
                 "dialog: titled Lumetra, offers the registered folder (else the one under Program Files)",
                 f"{registered}; {driven.stdout}")
    checks.check("question:" in driven.stdout, "dialog: asked before creating the new folder", driven.stdout)
    checks.check(code == 0, "dialog: installer exit code 0", str(code))
    bad = differences(setup.unix(folder), files)
    checks.check(not bad, "dialog: every file byte-identical", str(bad))
    checks.check("exit code 0" in read_text(log), "dialog: splash program exit code 0", read_text(log))

    # Cancel before Install: the installer ends with exit code 7 and nothing is installed. The
    # setup program in the system directory was there before (the install above): it stays.
    default = setup.unix("C:\\Program Files\\Lumetra")
    shutil.rmtree(default, ignore_errors=True)
    system_copy = setup.wine.system_dir() / setup.splash.name
    log = setup.work / "cancel.log"
    process = setup.start(installer, log)
    driven = setup.drive("cancel")
    code = wait_exit(process, 60)
    checks.check(driven.returncode == 0 and code == 7, "cancel: dialog and installer end, exit code 7",
                 f"{code}; {driven.stdout}")
    checks.check(not default.exists(), "cancel: nothing installed in the default folder")
    checks.check("cancelled" in read_text(log) and "exit code 7" in read_text(log),
                 "cancel: splash program reports the cancellation, exit code 7", read_text(log))
    checks.check(system_copy.exists(), "cancel: a setup program that was in the system directory before stays")

    # The same with a setup program new to the system directory, and /LOG=: the copy is gone
    # afterwards, and the log (not the inherited LUMETRA_LOG) holds both programs' lines.
    fresh_splash = setup.work / "cancel-setup.exe"
    shutil.copyfile(setup.splash, fresh_splash)
    fresh = setup.work / "cancel-fresh.exe"
    subprocess.run([setup.lmpack, "create", "-q", "-o", str(fresh), "--stub", str(setup.installer),
                    "--splash", str(fresh_splash), *[f for f, _ in files]], cwd=payload, check=True)
    fresh_copy = setup.wine.system_dir() / fresh_splash.name
    fresh_copy.unlink(missing_ok=True)
    inherited, switch_log = setup.work / "cancel-inherited.log", setup.work / "cancel switch.log"
    switch_log.unlink(missing_ok=True)
    process = setup.start(fresh, inherited, f'/LOG={windows_path(switch_log)}')
    driven = setup.drive("cancel")
    code = wait_exit(process, 60)
    text = read_text(switch_log)
    checks.check(driven.returncode == 0 and code == 7, "cancel, new setup program: exit code 7",
                 f"{code}; {driven.stdout}")
    checks.check(not fresh_copy.exists(), "cancel, new setup program: its copy in the system directory is gone")
    checks.check("lumetra-splash: cancelled" in text and "lumetra-splash: exit code 7" in text
                 and "lumetra-installer: removed C:\\windows\\system32\\cancel-setup.exe" in text
                 and "lumetra-installer: exit code 7" in text and not inherited.exists(),
                 "cancel, /LOG=: both programs write their lines there, not to LUMETRA_LOG", text)


def case_failure(checks, setup, payload, files):
    installer = setup.build("setup.exe", payload, files)
    (setup.drive_c / "not a folder").write_bytes(b"a file where a folder should be\r\n")
    folder = "C:\\not a folder\\Lumetra"
    code, log = setup.run_silent(installer, folder, setup.work / "fail-file.log")
    checks.check(code != 0, "below a file: installer exit code non-zero", f"{code}")
    checks.check("cannot create the folder" in log and "exit code 1" in log,
                 "below a file: splash program reports the failure, exit code 1", log)

    # "/S" without "/D=": the default folder, here the one Lumetra is registered in.
    folder = (reg_query(setup) or {}).get("InstallLocation") or "C:\\Program Files\\Lumetra"
    code, log = setup.run_silent(installer, None, setup.work / "fail-nofolder.log")
    checks.check(code == 0 and "exit code 0" in log and not differences(setup.unix(folder), files)
                 and "LUMETRA_INSTALL_DIR" not in log,
                 "no folder: /S without /D= installs into the registered (else default) folder", f"{code}; {log}")

    blocked = setup.drive_c / "Blocked"
    shutil.rmtree(blocked, ignore_errors=True)
    (blocked / files[1][0]).mkdir(parents=True)  # a directory takes the second file's name
    code, log = setup.run_silent(installer, "C:\\Blocked", setup.work / "fail-blocked.log")
    checks.check(code != 0, "name taken by a folder: installer exit code non-zero", f"{code}")
    checks.check(("The installation failed" in log or "The installation is incomplete" in log)
                 and "exit code 1" in log,
                 "name taken by a folder: splash program reports the failure, exit code 1", log)
    checks.check("could not be created or replaced" in log and "damaged" not in log,
                 "name taken by a folder: the message gives that cause, not damage", log)

    # The same failure in the dialog: a failure message and an error box, then Close.
    log = setup.work / "fail-dialog.log"
    process = setup.start(installer, log)
    driven = setup.drive("install", "C:\\Blocked", "--expect", "failure")
    code = wait_exit(process)
    # The blocked file is one failed entry; the others are installed, so the dialog calls
    # the installation incomplete and names the file.
    checks.check(driven.returncode == 0
                 and "error box: The installation is incomplete" in driven.stdout
                 and f'"{files[1][0]}"' in driven.stdout,
                 "dialog failure: failure message and error box shown", driven.stdout)
    checks.check(code not in (0, "timeout") and "exit code 1" in read_text(log),
                 "dialog failure: installer and splash program exit codes non-zero",
                 f"{code}; {read_text(log)}")


def case_reports(checks, setup):
    """The splash program against fake-installer's scripted reports."""
    def silent(script, folder, name):
        log = setup.work / f"{name}.log"
        log.unlink(missing_ok=True)
        env = setup.env(log)
        env.update({"LUMETRA_SILENT": "1", "LUMETRA_INSTALL_DIR": folder})
        result = subprocess.run([setup.wine.loader, str(setup.fake), windows_path(setup.splash), script],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=SPLASH_TIMEOUT, check=False)
        deadline = time.monotonic() + 30  # the splash program outlives its peer by a moment
        while "exit code" not in read_text(log) and time.monotonic() < deadline:
            time.sleep(0.2)
        return result, read_text(log)

    cases = [
        # script, what must be in the log, what must not
        ("progress:a.txt:10,fail:bad one.bin:5,progress:c.txt:7,fail:x1:0,fail:x2:0,fail:x3:0,failed:4",
         ["4 files could not be installed", '"bad one.bin", "x1", "x2" and 1 more', 'failed: "bad one.bin"',
          "exit code 1"], ["has been installed"]),
        ("failed:0", ["The installation failed: setup could not install the files", "exit code 1"],
         ["incomplete"]),
        # WM_UNPACKDONE after a failure report: still incomplete.
        ("progress:a.txt:10,fail:ghost.bin:5,done", ['1 file could not be installed ("ghost.bin")', "exit code 1"],
         ["has been installed"]),
        # A record of unknown kind is neither progress nor failure.
        ("progress:a.txt:10,other:ghost.bin:5,progress:c.txt:7,done", ["(2 files, 17 bytes)", "exit code 0"],
         ["ghost"]),
    ]
    for number, (script, wanted, unwanted) in enumerate(cases):
        folder = f"C:\\Reports {number}"
        result, log = silent(script, folder, f"reports-{number}")
        checks.check(result.returncode == 0 and all(w in log for w in wanted) and not any(u in log for u in unwanted),
                     f"reports: {script}", f"{result.stdout}; {log}")

    # The dialog says the same and shows the error box.
    log = setup.work / "reports-dialog.log"
    log.unlink(missing_ok=True)
    fake = subprocess.Popen([setup.wine.loader, str(setup.fake), windows_path(setup.splash),
                             "progress:first.txt:10,fail:second.bin:5,progress:third.txt:7,failed:1"],
                            env=setup.env(log), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driven = setup.drive("install", "C:\\Reports Dialog", "--expect", "failure")
    wait_exit(fake)
    checks.check(driven.returncode == 0 and 'incomplete: 1 file could not be installed ("second.bin")' in driven.stdout,
                 "reports: the dialog names the failed file in its status and error box", driven.stdout)


UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumetra"


def reg_query(setup, key=UNINSTALL_KEY):
    """The uninstall key's values as a dict, None when the key does not exist."""
    # reg writes in the console's code page: texts beyond ASCII are compared through "reg export".
    result = subprocess.run([setup.wine.loader, "reg", "query", key], env=setup.wine.env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                            timeout=120, check=False)
    if result.returncode != 0:
        return None
    values = {}
    for line in result.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2] if len(parts) == 3 else ""
    return values


def run_command_line(setup, command_line, log, timeout=SPLASH_TIMEOUT):
    """Runs a Windows command line as the registry holds it: "program" arguments."""
    assert command_line.startswith('"'), command_line
    program, _, arguments = command_line[1:].partition('"')
    log.unlink(missing_ok=True)
    result = subprocess.run([setup.wine.loader, str(setup.unix(program)), *arguments.split()], env=setup.env(log),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, check=False)
    return result.returncode, read_text(log)


def install_silently(checks, setup, installer, folder, name):
    log = setup.work / f"{name}.log"
    code, text = setup.run_silent(installer, folder, log)
    deadline = time.monotonic() + 30  # the splash program ends just after the installer
    while "exit code" not in read_text(log) and time.monotonic() < deadline:
        time.sleep(0.2)
    text = read_text(log)
    checks.check(code == 0 and "exit code 0" in text, f"{name}: silent install, exit code 0", f"{code}; {text}")
    return text


def case_uninstall(checks, setup, payload, files, artifacts):
    installer = setup.build("setup.exe", payload, files)
    folder = "C:\\Uninstall Dir\\Lumetra"
    unix = setup.unix(folder)
    system_copy = setup.wine.system_dir() / setup.splash.name
    install_silently(checks, setup, installer, folder, "uninstall-install")
    values = reg_query(setup) or {}
    program = f"{folder}\\{setup.splash.name}"
    expected = {"DisplayName": "Lumetra", "Publisher": "Lumetra", "InstallLocation": folder,
                "UninstallString": f'"{program}" /Uninstall', "QuietUninstallString": f'"{program}" /Uninstall /S',
                "DisplayIcon": f"{program},0", "NoModify": "0x1", "NoRepair": "0x1"}
    wrong = {k: values.get(k) for k, v in expected.items() if values.get(k) != v}
    checks.check(not wrong and "DisplayVersion" in values and int(values.get("EstimatedSize", "0"), 16) > 0,
                 "uninstall: the silent install registered the key with its values", f"{wrong}; {values}")
    record = (unix / "uninstall.dat").read_bytes().decode(errors="replace") if (unix / "uninstall.dat").exists() else ""
    checks.check(record.startswith("Lumetra uninstall record 1") and all(f" {n}\r\n" in record for n, _ in files)
                 and f"{setup.splash.name}\r\n" in record and "SystemProgram=" in record,
                 "uninstall: the record lists every installed file and the system copy", record)
    leftovers = [p.name for p in unix.iterdir() if p.name.endswith(".tmp")] if unix.exists() else []
    checks.check(not leftovers, "uninstall: no temporary file is left in the folder after the install", str(leftovers))

    # A file the user added, and an installed file held open.
    (unix / "my notes.txt").write_bytes(b"mine\r\n")
    ready, release = setup.work / "held", setup.work / "release"
    held = files[1][0]
    holder = setup.drive("hold", windows_path(unix / held), windows_path(ready), windows_path(release), wait=False)
    deadline = time.monotonic() + 60
    while not ready.exists() and holder.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    quiet = values.get("QuietUninstallString", f'"{program}" /Uninstall /S')
    code, log = run_command_line(setup, quiet, setup.work / "uninstall-1.log")
    release.write_bytes(b"")
    holder.communicate(timeout=60)
    checks.check(code == 1 and f'"{held}"' in log and "uninstall again" in log,
                 "uninstall: a file in use: exit code 1, the file named", f"{code}; {log}")
    checks.check(reg_query(setup) is not None and (unix / "uninstall.dat").exists() and (unix / held).exists()
                 and (unix / setup.splash.name).exists(),
                 "uninstall: a file in use: record, key, the file and the uninstaller stay")

    code, log = run_command_line(setup, quiet, setup.work / "uninstall-2.log")
    left = sorted(p.name for p in unix.iterdir()) if unix.exists() else None
    checks.check(code == 0 and "has been removed" in log and '"my notes.txt"' in log,
                 "uninstall: the second run finishes: exit code 0, the user's file named", f"{code}; {log}")
    checks.check(left == ["my notes.txt"], "uninstall: every installed file and the record removed, the user's file stays",
                 str(left))
    checks.check(reg_query(setup) is None, "uninstall: the key is removed")
    checks.check(not system_copy.exists(), "uninstall: the copy in the system directory is removed")

    # An installation without additions goes with its folder; a reinstall updates the record.
    folder = "C:\\Clean Dir"
    unix = setup.unix(folder)
    install_silently(checks, setup, installer, folder, "uninstall-clean")
    install_silently(checks, setup, installer, folder, "uninstall-again")
    (unix / ".lumetra-y.tmp").write_bytes(b"left by a killed setup program")  # stale: removed too
    values = reg_query(setup) or {}
    checks.check(values.get("InstallLocation") == folder, "uninstall: a reinstall keeps the key on the folder",
                 str(values))
    code, log = run_command_line(setup, values.get("QuietUninstallString", '""'), setup.work / "uninstall-3.log")
    checks.check(code == 0 and not unix.exists() and reg_query(setup) is None,
                 "uninstall: with nothing added the folder goes too", f"{code}; {log}")

    # An edited record and a link never lead outside the folder.
    folder = "C:\\Edited Dir"
    unix = setup.unix(folder)
    install_silently(checks, setup, installer, folder, "uninstall-edited")
    outside = setup.drive_c / "outside.txt"
    outside.write_bytes(b"not Lumetra's\r\n")
    original = (unix / "uninstall.dat").read_bytes()
    (unix / "uninstall.dat").write_bytes(original + b"File=16 ..\\..\\outside.txt\r\n")
    quiet = f'"{folder}\\{setup.splash.name}" /Uninstall /S'
    code, log = run_command_line(setup, quiet, setup.work / "uninstall-4.log")
    checks.check(code == 3 and outside.exists() and (unix / files[0][0]).exists() and "Nothing was removed" in log,
                 "uninstall: a record naming a file outside is refused whole (exit code 3)", f"{code}; {log}")
    (unix / "uninstall.dat").write_bytes(original)
    (unix / files[0][0]).unlink()
    os.symlink(outside, unix / files[0][0])
    code, log = run_command_line(setup, quiet, setup.work / "uninstall-5.log")
    checks.check(outside.read_bytes() == b"not Lumetra's\r\n",
                 "uninstall: a link in the folder under an installed name leaves its target alone", f"{code}; {log}")
    checks.check(code in (0, 1) and ("has been removed" in log or "outside the installation folder" in log),
                 "uninstall: the link is removed or reported", f"{code}; {log}")
    # Where the link stays reported, its registration would stop the next install elsewhere
    # (the earlier installation cannot be removed): forget it.
    subprocess.run([setup.wine.loader, "reg", "delete", UNINSTALL_KEY, "/f"], env=setup.wine.env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=False)

    # The confirmation box: a screenshot, then No: nothing removed.
    folder = "C:\\Confirm Dir"
    unix = setup.unix(folder)
    install_silently(checks, setup, installer, folder, "uninstall-confirm")
    paused, resume = setup.work / "confirm-paused", setup.work / "confirm-resume"
    log = setup.work / "uninstall-confirm.log"
    uninstaller = subprocess.Popen([setup.wine.loader, str(unix / setup.splash.name), "/Uninstall"],
                                   env=setup.env(log), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = setup.drive("confirm", "no", "--paused-file", windows_path(paused), "--resume-file",
                         windows_path(resume), wait=False)
    deadline = time.monotonic() + SPLASH_TIMEOUT
    while not paused.exists() and driver.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    shot = setup.work / "uninstall-confirm.png"
    if paused.exists():
        subprocess.run(["import", "-window", "root", "-trim", "+repage", str(shot)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=False)
    resume.write_bytes(b"")
    driven = driver.communicate(timeout=SPLASH_TIMEOUT)[0]
    code = wait_exit(uninstaller)
    checks.check("Do you want to remove Lumetra" in driven and code == 4 and (unix / files[0][0]).exists()
                 and reg_query(setup) is not None,
                 "uninstall: the confirmation box answered No: exit code 4, nothing removed", f"{code}; {driven}")
    checks.check(shot.exists(), "uninstall: screenshot of the confirmation box taken")
    if shot.exists():
        artifacts.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(shot, artifacts / "uninstall-confirm.png")
        print(f"# screenshot: {artifacts / 'uninstall-confirm.png'}")


def product_block(name, version, publisher, product_id, default_dir):
    """The product block docs/formats/product.md describes, as lmpack create appends it."""
    body = "Lumetra product 1\n" + "".join(
        f"{key}={value}\n" for key, value in [("name", name), ("version", version), ("publisher", publisher),
                                              ("id", product_id), ("default-dir", default_dir)])
    body = body.encode("utf-8")
    return body + struct.pack("<I", len(body)) + b"LMPRODCT"


def product_installer(setup, payload, files, details):
    """An installer of an author's product: the setup program with the product block, named
    <id>-setup.exe, as entry 0."""
    product_dir = setup.work / f"product-{details[3]}"
    product_dir.mkdir(exist_ok=True)
    program = product_dir / f"{details[3]}-setup.exe"
    program.write_bytes(setup.splash.read_bytes() + product_block(*details))
    installer = setup.work / f"{details[3]}-installer.exe"
    subprocess.run([setup.lmpack, "create", "-q", "-o", str(installer), "--stub", str(setup.installer),
                    "--splash", str(program), *[f for f, _ in files]], cwd=payload, check=True)
    return installer, program.name


def case_products(checks, setup, payload, files):
    root = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    acme = ("Acme Viewer", "2.5", "Acme Ltd", "AcmeViewer", "{ProgramFiles}\\Acme Viewer")
    other = ("Other T\u00f6\u00f6l", "1.0-beta", "Other Co", "OtherTool", "C:\\Other Tool")
    acme_setup, acme_program = product_installer(setup, payload, files, acme)
    other_setup, other_program = product_installer(setup, payload, files, other)
    system = setup.wine.system_dir()

    # /S without /D=: the product's default folder.
    acme_folder = "C:\\Program Files\\Acme Viewer"
    install_silently(checks, setup, acme_setup, None, "products-acme")
    checks.check(not differences(setup.unix(acme_folder), files) and (system / acme_program).exists(),
                 "products: /S without /D= installs Acme into its default folder, its setup program in the "
                 "system folder under its own name")
    other_folder = "C:\\Other Tool"
    install_silently(checks, setup, other_setup, other_folder, "products-other")
    for details, folder, program in [(acme, acme_folder, acme_program), (other, other_folder, other_program)]:
        values = reg_query(setup, root + details[3]) or {}
        expected = {"DisplayVersion": details[1], "Publisher": details[2],
                    "InstallLocation": folder, "QuietUninstallString": f'"{folder}\\{program}" /Uninstall /S',
                    "DisplayIcon": f"{folder}\\{program},0"}
        wrong = {k: values.get(k) for k, v in expected.items() if values.get(k) != v}
        checks.check(not wrong, f"products: {details[3]} has its own key with its own values", f"{wrong}; {values}")
        record = (setup.unix(folder) / "uninstall.dat").read_bytes().decode(errors="replace")
        checks.check(f"Id={details[3]}\r\nName={details[0]}\r\n" in record and f"Version={details[1]}\r\n" in record,
                     f"products: {details[3]}'s record names the product (UTF-8)", record)
        # The name as the registry holds it (reg export writes UTF-16, whatever the locale).
        exported = setup.work / f"{details[3]}.reg"
        subprocess.run([setup.wine.loader, "reg", "export", root + details[3], windows_path(exported), "/y"],
                       env=setup.wine.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                       check=False)
        text = exported.read_bytes().decode("utf-16", errors="replace") if exported.exists() else ""
        checks.check(f'"DisplayName"="{details[0]}"' in text, f"products: {details[3]}'s DisplayName is its name",
                     text)

    # The dialog names the product and offers its registered folder.
    process = setup.start(acme_setup, setup.work / "products-dialog.log")
    driven = setup.drive("cancel")
    wait_exit(process, 60)
    shown = driven.stdout.replace("\r", "")
    checks.check("title: Acme Viewer\n" in shown and "subtitle: Setup: install Acme Viewer 2.5 on this computer\n"
                 in shown and f"default folder: {acme_folder}\n" in shown,
                 "products: the dialog names Acme and offers its registered folder", driven.stdout)

    # Another folder: the earlier installation goes first, through its own uninstaller. While
    # one of its files is in use that fails, and nothing is installed.
    moved = "C:\\Acme Moved"
    ready, release = setup.work / "products-held", setup.work / "products-release"
    holder = setup.drive("hold", windows_path(setup.unix(acme_folder) / files[0][0]), windows_path(ready),
                         windows_path(release), wait=False)
    deadline = time.monotonic() + 60
    while not ready.exists() and holder.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    code, log = setup.run_silent(acme_setup, moved, setup.work / "products-blocked.log")
    release.write_bytes(b"")
    holder.communicate(timeout=60)
    values = reg_query(setup, root + "AcmeViewer") or {}
    checks.check(code not in (0, "timeout") and "could not be removed" in log and "exit code 1" in log
                 and not (setup.unix(moved) / files[0][0]).exists() and values.get("InstallLocation") == acme_folder,
                 "products: when the earlier installation cannot be removed, nothing is installed elsewhere",
                 f"{code}; {log}")
    install_silently(checks, setup, acme_setup, moved, "products-moved")
    values = reg_query(setup, root + "AcmeViewer") or {}
    checks.check(not differences(setup.unix(moved), files) and not (setup.unix(acme_folder) / files[0][0]).exists()
                 and values.get("InstallLocation") == moved and (system / acme_program).exists(),
                 "products: reinstalling into another folder removes the earlier one, the key follows, the "
                 "system-folder program stays", str(values))

    # Another installation's record listing Acme's system-folder program (as records written
    # before programs had per-product names do): uninstalling Acme keeps it.
    legacy = "C:\\Legacy Copy"
    record = (setup.unix(moved) / "uninstall.dat").read_bytes().decode()
    setup.unix(legacy).mkdir(parents=True, exist_ok=True)
    (setup.unix(legacy) / "uninstall.dat").write_bytes(
        record.replace(f"Destination={moved}\r\n", f"Destination={legacy}\r\n").encode("utf-8"))
    subprocess.run([setup.wine.loader, "reg", "add", root + "LegacyCopy", "/v", "InstallLocation", "/d", legacy,
                    "/f"], env=setup.wine.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                   check=False)
    code, log = run_command_line(setup, values.get("QuietUninstallString", '""'), setup.work / "products-u.log")
    checks.check(code == 0 and not setup.unix(moved).exists() and reg_query(setup, root + "AcmeViewer") is None,
                 "products: uninstalling Acme removes its files and key", f"{code}; {log}")
    checks.check((system / acme_program).exists() and "lists it too" in log,
                 "products: a system-folder program another record lists is kept, and the log says why", log)
    checks.check(not differences(setup.unix(other_folder), files) and (system / other_program).exists()
                 and (reg_query(setup, root + "OtherTool") or {}).get("InstallLocation") == other_folder,
                 "products: Other Tool's files, key and system-folder program stay")

    # A damaged block (the magic, but a length no block has): refused before anything else.
    damaged = setup.work / "product-damaged" / "Damaged-setup.exe"
    damaged.parent.mkdir(exist_ok=True)
    damaged.write_bytes(setup.splash.read_bytes() + struct.pack("<I", 0x7FFFFFFF) + b"LMPRODCT")
    log = setup.work / "products-damaged.log"
    result = subprocess.run([setup.wine.loader, str(damaged), "/Uninstall", "/S"], env=setup.env(log),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=SPLASH_TIMEOUT, check=False)
    code, text = result.returncode, read_text(log)
    checks.check(code == 1 and "damaged" in text and "exit code 1" in text,
                 "products: a setup program with a damaged product block refuses to run (exit code 1)",
                 f"{code}; {text}")


def entry_bounds(installer, wanted):
    """StartPos and EndPos of the entry named wanted, read from the installer's table."""
    data = installer.read_bytes()
    count = struct.unpack_from("<i", data, len(data) - 4)[0]
    table = len(data) - 4 - 428 * count
    for i in range(count):
        record = table + 428 * i
        start, end = struct.unpack_from("<ii", data, record + 16)
        name = data[record + 25:record + 25 + data[record + 24]].decode("latin-1")
        if name == wanted:
            return start, end
    raise KeyError(wanted)


def case_uninstall_edges(checks, setup):
    """A long name in a deep folder, a name with a leading blank, an Uninstaller= line in
    another case, and a failed install: each installs what it can and uninstalls fully."""
    payload = setup.work / "edges"
    payload.mkdir()
    long_name = "L" * 196 + ".txt"
    files = [(" leading blank.txt", b"blank first\r\n"), (long_name, b"long name\r\n" * 10),
             ("third.bin", pattern_bytes(50000, 7))]
    for name, data in files:
        (payload / name).write_bytes(data)
    installer = setup.build("edges-setup.exe", payload, files)

    # Deep enough that the long name's path passes MAX_PATH by far (about 360 characters).
    folder = "C:\\Deep" + "".join(f"\\level {i} " + "d" * 30 for i in range(4))
    unix = setup.unix(folder)
    install_silently(checks, setup, installer, folder, "edges-install")
    bad = differences(unix, files)
    checks.check(not bad and len(f"{folder}\\{long_name}") > 300,
                 "edges: a 200-character name in a deep folder and a leading blank install", str(bad))
    record = (unix / "uninstall.dat").read_bytes().decode("latin-1") if (unix / "uninstall.dat").exists() else ""
    checks.check(f"File={len(files[0][1])}  leading blank.txt\r\n" in record and f" {long_name}\r\n" in record,
                 "edges: the record keeps the leading blank and the long name exactly", record)
    # An edited record whose Uninstaller= differs from its File line in case only.
    program = setup.splash.name
    (unix / "uninstall.dat").write_bytes(record.replace(f"Uninstaller={program}", f"Uninstaller={program.upper()}")
                                         .encode("latin-1"))
    values = reg_query(setup) or {}
    code, log = run_command_line(setup, values.get("QuietUninstallString", '""'), setup.work / "edges-uninstall.log")
    checks.check(code == 0 and not unix.exists(),
                 "edges: uninstall removes the long name, the leading blank and the folder (Uninstaller= in "
                 "another case)", f"{code}; {log}")

    # A failed install: the middle entry damaged. The installed files are recorded and
    # registered, and the usual uninstall removes them.
    damaged = setup.work / "edges-damaged.exe"
    data = bytearray(installer.read_bytes())
    start, end = entry_bounds(installer, "third.bin")
    data[(start + end) // 2] ^= 0x55
    damaged.write_bytes(bytes(data))
    folder = "C:\\Failed Install\\Lumetra"
    unix = setup.unix(folder)
    log_path = setup.work / "edges-failed.log"
    code, _ = setup.run_silent(damaged, folder, log_path)
    deadline = time.monotonic() + 30
    while "exit code" not in read_text(log_path) and time.monotonic() < deadline:
        time.sleep(0.2)
    text = read_text(log_path)
    record = (unix / "uninstall.dat").read_bytes().decode("latin-1") if (unix / "uninstall.dat").exists() else ""
    listed = sorted(line.split(" ", 1)[1] for line in record.split("\r\n") if line.startswith("File="))
    expected = sorted([program, files[0][0], long_name])
    checks.check(code == 2 and "exit code 1" in text and listed == expected and not (unix / "third.bin").exists(),
                 "edges: a failed install (installer exit 2, setup exit 1) records the files it installed",
                 f"{code}; {listed}; {text}")
    values = reg_query(setup) or {}
    checks.check(values.get("InstallLocation") == folder, "edges: a failed install registers its files", str(values))
    code, log = run_command_line(setup, values.get("QuietUninstallString", '""'), setup.work / "edges-failed-u.log")
    checks.check(code == 0 and not unix.exists() and reg_query(setup) is None,
                 "edges: the usual uninstall removes what the failed install left, and the key", f"{code}; {log}")


def case_screenshot(checks, setup, artifacts):
    payload = setup.work / "big"
    payload.mkdir()
    files = [("Aurora.scr", pattern_bytes(12_000_000, 3)), ("readme.txt", b"Aurora Screensaver\r\n" * 100)]
    for name, data in files:
        (payload / name).write_bytes(data)
    # An author's product, as the README shows it: its name and version in the dialog.
    installer = setup.build("big-setup.exe", payload, files,
                            ["--name", "Aurora Screensaver", "--product-version", "2.1.0",
                             "--publisher", "Northlight Software"])
    paused, resume = setup.work / "paused", setup.work / "resume"
    process = setup.start(installer, setup.work / "screenshot.log")
    driver = setup.drive("install", "C:\\Screenshot Dir\\Aurora", "--pause-at", "40",
                         "--pause-in", files[0][0], "--paused-file",
                         windows_path(paused), "--resume-file", windows_path(resume), wait=False)
    deadline = time.monotonic() + SPLASH_TIMEOUT
    while not paused.exists() and driver.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    full = setup.work / "screen.png"
    shot = None
    if paused.exists():
        # The screen is black around the dialog: -trim keeps the dialog alone.
        shot = subprocess.run(["import", "-window", "root", "-trim", "+repage", str(full)],
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60, check=False)
    resume.write_bytes(b"")
    driven = driver.communicate(timeout=SPLASH_TIMEOUT)[0]
    code = wait_exit(process)
    checks.check(shot is not None and shot.returncode == 0 and full.exists(),
                 "screenshot: taken while the install was paused mid-way", driven)
    checks.check(driver.returncode == 0 and code == 0, "screenshot: the install then completes",
                 f"{code}; {driven}")
    checks.check("title: Aurora Screensaver\n" in driven.replace("\r", ""),
                 "screenshot: the dialog shows the author's product", driven)
    bad = differences(setup.unix("C:\\Screenshot Dir\\Aurora"), files)
    checks.check(not bad, "screenshot: every file byte-identical", str(bad))
    if full.exists():
        artifacts.mkdir(parents=True, exist_ok=True)
        target = artifacts / "splash-dialog.png"
        shutil.copyfile(full, target)
        size = subprocess.run(["identify", "-format", "%w %h", str(target)], stdout=subprocess.PIPE,
                              text=True, check=False).stdout.split()
        checks.check(len(size) == 2 and int(size[0]) >= 300 and int(size[1]) >= 200,
                     f"screenshot: {target} holds the dialog", str(size))
        pause_line = next((line for line in driven.splitlines() if line.startswith("paused")), "")
        print(f"# screenshot: {target} ({' x '.join(size)}); {pause_line}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--win64-dir", required=True, help="the x86_64 Windows build tree")
    parser.add_argument("--lmpack", required=True, help="the host lmpack tool")
    parser.add_argument("--work", required=True, help="scratch directory (prefix, files)")
    parser.add_argument("--artifacts", required=True, help="where the screenshot is kept")
    parser.add_argument("--cases",
                        default="silent,dialog,failure,reports,uninstall,products,uninstall_edges,screenshot")
    options = parser.parse_args()

    win = Path(options.win64_dir).resolve()
    lmpack = str(Path(options.lmpack).resolve())
    loader = find_wine_loader()
    if not loader:
        print("no wine64 loader found")
        return 1
    work = Path(options.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    payload = work / "payload"
    payload.mkdir(parents=True)
    files = [("read me.txt", b"Lumetra screensaver\r\nInstalled by the setup dialog.\r\n"),
             ("several blocks.bin", pattern_bytes(300000, 11)),
             ("noise.bin", random.Random(5).randbytes(100000)),
             ("empty.dat", b"")]
    for name, data in files:
        (payload / name).write_bytes(data)

    checks = Checks()
    started = time.monotonic()
    with Display():
        wine = Wine(loader, work / "prefix")
        try:
            wine.boot()
            print(f"# Wine prefix ready in {time.monotonic() - started:.0f} s")
            setup = Setup(wine, lmpack, win / "src" / "installer" / "installer.exe",
                          win / "src" / "splash" / "setup-splash.exe",
                          win / "tests" / "splash" / "wine" / "splash-driver.exe", work,
                          win / "tests" / "splash" / "wine" / "fake-installer.exe")
            for case in options.cases.split(","):
                case_started = time.monotonic()
                try:
                    if case == "silent":
                        case_silent(checks, setup, payload, files)
                    elif case == "dialog":
                        case_dialog(checks, setup, payload, files)
                    elif case == "failure":
                        case_failure(checks, setup, payload, files)
                    elif case == "reports":
                        case_reports(checks, setup)
                    elif case == "uninstall":
                        case_uninstall(checks, setup, payload, files, Path(options.artifacts).resolve())
                    elif case == "products":
                        case_products(checks, setup, payload, files)
                    elif case == "uninstall_edges":
                        case_uninstall_edges(checks, setup)
                    elif case == "screenshot":
                        case_screenshot(checks, setup, Path(options.artifacts).resolve())
                    else:
                        checks.check(False, f"unknown case {case}")
                except (OSError, subprocess.SubprocessError) as failure:
                    checks.check(False, f"{case}: ran to its end", repr(failure))
                print(f"# {case}: {time.monotonic() - case_started:.0f} s")
        finally:
            wine.shutdown()

    print(f"# Wine tests took {time.monotonic() - started:.0f} s")
    if checks.failed == 0:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
