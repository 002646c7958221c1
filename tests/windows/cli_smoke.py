#!/usr/bin/python3
"""Black-box smoke test of the Windows command line under Wine: vorlin.exe starts its own
vorlin-server.exe (found beside it, with the tool folder beside bin/), compresses a folder into
another and in place, restores, and ends its server after every command.

    tests/windows/cli_smoke.py BUILD_DIR [--arch x86_64|i686]

BUILD_DIR holds bin/vorlin.exe, bin/vorlin-server.exe and tools/*.exe (scripts/windows/build).
The run's folder is inside the Wine prefix's C: drive and the commands run there, so the cache
the Windows build uses by default, "/tmp" of the current drive, is the prefix's C:\\tmp, not the
Linux /tmp. Exits 0 when every check passed, 1 otherwise, printing each check."""
import argparse
import os
import subprocess
import sys
import tempfile

import smoke
from smoke import check, gif_bytes, jpeg_bytes, png_bytes

# Against a hang only: a command takes seconds.
HANG = 600


def wine_prefix(arch):
    """The prefix scripts/windows/wine uses (see common.sh and wine)."""
    if os.environ.get("VORLIN_WINEPREFIX"):
        return os.environ["VORLIN_WINEPREFIX"]
    cache = os.environ.get("VORLIN_WIN_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ["HOME"], ".cache"), "vorlin")
    return os.path.join(cache, "wine-" + arch)


def servers_of(build):
    """vorlin-server.exe processes started from this build (their command line names it)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "vorlin-server.exe" in line and smoke.win(build) in line:
            found.append(line)
    return found


def vorlin(arch, exe, cwd, *args):
    run = subprocess.run([smoke.WINE, "--arch", arch, exe] + list(args), cwd=cwd,
                         capture_output=True, timeout=HANG)
    out, err = run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace")
    print("$ vorlin %s  -> %d\n%s%s" % (" ".join(args), run.returncode, out, err), flush=True)
    return run.returncode, out, err


def images_below(folder):
    found = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            found[os.path.relpath(path, folder)] = open(path, "rb").read()
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--arch", default="x86_64")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    exe = os.path.join(build, "bin", "vorlin.exe")
    tools = os.path.join(build, "tools")

    # Also makes the Wine prefix when it is missing.
    status, out, _ = vorlin(args.arch, exe, build, "--help")
    check(status == 0 and "compress" in out, "vorlin.exe --help lists the commands")

    drive_c = os.path.join(wine_prefix(args.arch), "drive_c")
    with tempfile.TemporaryDirectory(prefix="vorlin-cli-smoke-", dir=drive_c) as work:
        pics = os.path.join(work, "pics")
        os.makedirs(os.path.join(pics, "sub"))
        with open(os.path.join(pics, "a.png"), "wb") as f:
            f.write(png_bytes(640, 480))
        with open(os.path.join(pics, "b.jpg"), "wb") as f:
            f.write(jpeg_bytes(args.arch, tools, work, 320, 240))
        with open(os.path.join(pics, "sub", "c.gif"), "wb") as f:
            f.write(gif_bytes(160, 120))
        originals = images_below(pics)

        # Into another folder: the originals stay, smaller copies in the same formats appear.
        status, out, err = vorlin(args.arch, exe, work, "compress", "pics", "--out", "small")
        check(status == 0, "compress into a folder exits 0")
        results = images_below(os.path.join(work, "small"))
        by_name = {os.path.basename(k): v for k, v in results.items()}
        check(len(results) == 3 and all(
            len(by_name.get(os.path.basename(k), b"")) < len(v) and
            by_name[os.path.basename(k)][:2] == v[:2] for k, v in originals.items()),
              "the output folder holds a smaller file of each image: %s" %
              {k: len(v) for k, v in results.items()})
        check(images_below(pics) == originals, "the originals are unchanged")
        check("Total: 3 images, 3 compressed" in out, "the total line counts three compressed")
        check(not servers_of(build), "the server it started has ended")

        # In place, then restored by a later run.
        status, out, _ = vorlin(args.arch, exe, work, "compress", "pics")
        now = images_below(pics)
        check(status == 0 and all(len(now[k]) < len(v) for k, v in originals.items()),
              "compress in place exits 0 and every image is smaller")
        status, out, _ = vorlin(args.arch, exe, work, "list", "pics")
        check(status == 0 and all(os.path.basename(k) in out for k in originals),
              "list shows the three images")
        status, out, _ = vorlin(args.arch, exe, work, "restore", "pics")
        check(status == 0 and "Restored 3 of 3" in out, "restore exits 0 and restores three")
        check(images_below(pics) == originals, "every image holds its original bytes again")
        check(not servers_of(build), "no server of this build is left running")

        status, _, err = vorlin(args.arch, exe, work, "compress", "nothing-here")
        check(status == 2 and "does not exist" in err, "a missing path is an error with status 2")

    print("windows cli smoke: %s" %
          ("passed" if not smoke.failures else "%d failed" % len(smoke.failures)))
    return 1 if smoke.failures else 0


if __name__ == "__main__":
    sys.exit(main())
