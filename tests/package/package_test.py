#!/usr/bin/env python3
"""The Debian package, built and checked as a user's system would see it.

Usage: package_test.py build BUILD_DIR OUT_DIR   -- cpack into OUT_DIR, unpacked into OUT_DIR/root
       package_test.py check SOURCE_DIR BUILD_DIR OUT_DIR  -- contents, control fields and Debian's checkers
"""

import glob
import json
import os
import shutil
import struct
import subprocess
import sys

APP_ID = "com.velquarrine.Velquarrine"
ATTRIBUTION = "Contains data from the IPFire Location database, CC BY-SA 4.0"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def the_deb(out):
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1:
        sys.exit(f"expected one .deb in {out}, found {debs}")
    return debs[0]


def build(build_dir, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    made = run(["cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out],
               cwd=build_dir)
    print(made.stdout + made.stderr)
    if made.returncode != 0:
        sys.exit("cpack failed")
    unpacked = run(["dpkg-deb", "-x", the_deb(out), os.path.join(out, "root")])
    if unpacked.returncode != 0:
        sys.exit("dpkg-deb -x failed: " + unpacked.stderr)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                entry[key] = value
    return entry


def check_contents(deb, root, version, build_dir):
    listing = run(["dpkg-deb", "-c", deb]).stdout
    paths = [line.split()[5] for line in listing.splitlines()]
    # Tests and development only: the stand-ins, and the core, which the user supplies.
    for path in paths:
        if "standin" in path or "mihomo" in path or "/binaries" in path:
            fail(f"the package carries {path}")

    program = os.path.join(root, "usr/lib/velquarrine/velquarrine")
    if not os.access(program, os.X_OK):
        fail("no executable usr/lib/velquarrine/velquarrine")
    link = os.path.join(root, "usr/bin/velquarrine")
    if not os.path.islink(link) or os.readlink(link) != "../lib/velquarrine/velquarrine":
        fail("usr/bin/velquarrine is not the relative link ../lib/velquarrine/velquarrine")
    for name in ("tray-icon-blue.png", "tray-icon-gray.png"):
        if not os.path.isfile(os.path.join(root, "usr/lib/velquarrine/icons/tray", name)):
            fail(f"tray icon {name} missing beside the program")

    for size in ICON_SIZES:
        icon = os.path.join(root, f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png")
        if not os.path.isfile(icon) or png_size(icon) != (size, size):
            fail(f"hicolor icon {size}x{size} missing or of another size")
    scalable = os.path.join(root, f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg")
    if not os.path.isfile(scalable) or b"<svg" not in open(scalable, "rb").read():
        fail("scalable icon missing")

    entry = desktop_entry(os.path.join(root, f"usr/share/applications/{APP_ID}.desktop"))
    # Qt names the window class after the application name, the product name of the configuration.
    expected = {"Icon": APP_ID, "Exec": "velquarrine", "Categories": "Network;", "StartupWMClass": "Velquarrine"}
    for key, value in expected.items():
        if entry.get(key) != value:
            fail(f"desktop entry {key}={entry.get(key)!r}, expected {value!r}")

    metainfo = open(os.path.join(root, f"usr/share/metainfo/{APP_ID}.metainfo.xml"), encoding="utf-8").read()
    for part in (f"<id>{APP_ID}</id>", f"<launchable type=\"desktop-id\">{APP_ID}.desktop</launchable>",
                 f"<release version=\"{version}\"", "<summary xml:lang=\"zh-CN\">", "<p xml:lang=\"zh-CN\">"):
        if part not in metainfo:
            fail(f"metainfo lacks {part}")

    doc = os.path.join(root, "usr/share/doc/velquarrine")
    copyright_text = open(os.path.join(doc, "copyright"), encoding="utf-8").read()
    if ATTRIBUTION not in copyright_text:
        fail("the copyright file lacks the GeoIP attribution")
    changelog = run(["zcat", os.path.join(doc, "changelog.gz")]).stdout
    if not changelog.startswith(f"velquarrine ({version}) "):
        fail("changelog.gz does not begin with this version")

    if not os.path.isfile(os.path.join(root, "usr/lib/velquarrine/resources/Country.mmdb")):
        fail("resources/Country.mmdb is not in the package")
    # Whatever the build tree's resources/ holds ships beside the program.
    build_resources = os.path.join(build_dir, "resources")
    if os.path.isdir(build_resources):
        for name in os.listdir(build_resources):
            if not os.path.exists(os.path.join(root, "usr/lib/velquarrine/resources", name)):
                fail(f"resources/{name} of the build is not in the package")


def check_control(deb, version):
    fields = {}
    for field in ("Package", "Version", "Architecture", "Depends", "Recommends", "Section"):
        fields[field] = run(["dpkg-deb", "-f", deb, field]).stdout.strip()
    if (fields["Package"], fields["Version"], fields["Architecture"]) != ("velquarrine", version, "amd64"):
        fail(f"control fields {fields}")
    depends = [d.strip() for d in fields["Depends"].split(",")]
    # Computed from the program's libraries, plus what the proxy switch needs at run time.
    for wanted in ("libc6", "libqt6webenginecore6", "libqt6widgets6"):
        if not any(d.startswith(wanted + " ") or d == wanted for d in depends):
            fail(f"Depends lacks {wanted}: {fields['Depends']}")
    for wanted in ("dconf-gsettings-backend | gsettings-backend", "gsettings-desktop-schemas"):
        if wanted not in depends:
            fail(f"Depends lacks {wanted}: {fields['Depends']}")


def check_tools(deb, root):
    desktop = os.path.join(root, f"usr/share/applications/{APP_ID}.desktop")
    result = run(["desktop-file-validate", desktop])
    if result.returncode != 0 or result.stdout.strip():
        fail("desktop-file-validate:\n" + result.stdout + result.stderr)

    result = run(["appstreamcli", "validate", "--no-net", "--pedantic",
                  os.path.join(root, f"usr/share/metainfo/{APP_ID}.metainfo.xml")])
    print(result.stdout + result.stderr)
    if result.returncode != 0 or any(line.startswith("E:") for line in result.stdout.splitlines()):
        fail("appstreamcli validate reports errors")

    result = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb])
    print(result.stdout + result.stderr)
    if result.returncode != 0 or any(line.startswith("E:") for line in result.stdout.splitlines()):
        fail("lintian reports errors")


def check(source_dir, build_dir, out):
    version = json.load(open(os.path.join(source_dir, "version.json")))["version"]
    deb = the_deb(out)
    root = os.path.join(out, "root")
    check_contents(deb, root, version, build_dir)
    check_control(deb, version)
    check_tools(deb, root)
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("package checks passed")


def main(argv):
    if argv[1:2] == ["build"] and len(argv) == 4:
        build(os.path.abspath(argv[2]), os.path.abspath(argv[3]))
    elif argv[1:2] == ["check"] and len(argv) == 5:
        check(*(os.path.abspath(a) for a in argv[2:5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
