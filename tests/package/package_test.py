#!/usr/bin/env python3
"""The Debian package, built and checked as a user's system would see it.

Usage: package_test.py build BUILD_DIR OUT_DIR   -- cpack into OUT_DIR, unpacked into OUT_DIR/root
       package_test.py check SOURCE_DIR BUILD_DIR OUT_DIR  -- contents, control fields and Debian's checkers
       package_test.py reproducible SOURCE_DIR BUILD_DIR OUT_DIR  -- no build path, one time, fixed owners
"""

import glob
import io
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile

APP_ID = "com.velquarrine.Velquarrine"
ATTRIBUTION = "Contains data from the IPFire Location database, CC BY-SA 4.0"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
HOMEPAGE = "https://velquarrine.com/"
NOTICES = "usr/share/doc/velquarrine/third-party-notices.txt"
# Licences whose text Debian keeps in /usr/share/common-licenses: copyright may point there.
COMMON_LICENSES = set(os.listdir("/usr/share/common-licenses"))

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
    # Built as by someone whose umask keeps everything private: the package's folders and files
    # must still be readable by every user (check_permissions).
    os.umask(0o077)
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
                 f"<release version=\"{version}\"", "<summary xml:lang=\"zh-CN\">", "<p xml:lang=\"zh-CN\">",
                 f"<url type=\"homepage\">{HOMEPAGE}</url>"):
        if part not in metainfo:
            fail(f"metainfo lacks {part}")
    release = re.search(r"<release [^>]*>(.*?)</release>", metainfo, re.S)
    if not release or not re.search(r"<description>\s*<p>[^<]{20,}</p>", release.group(1)):
        fail("the metainfo's release has no description")

    doc = os.path.join(root, "usr/share/doc/velquarrine")
    copyright_text = open(os.path.join(doc, "copyright"), encoding="utf-8").read()
    if ATTRIBUTION not in copyright_text:
        fail("the copyright file lacks the GeoIP attribution")
    changelog = run(["zcat", os.path.join(doc, "changelog.gz")]).stdout
    if not changelog.startswith(f"velquarrine ({version}) "):
        fail("changelog.gz does not begin with this version")

    # The bundle's resources/ is data of no architecture: under share/, not beside the program.
    if not os.path.isfile(os.path.join(root, "usr/share/velquarrine/Country.mmdb")):
        fail("Country.mmdb is not in usr/share/velquarrine")
    if os.path.exists(os.path.join(root, "usr/lib/velquarrine/resources")):
        fail("the package still has usr/lib/velquarrine/resources")
    build_resources = os.path.join(build_dir, "resources")
    if os.path.isdir(build_resources):
        for name in os.listdir(build_resources):
            if not os.path.exists(os.path.join(root, "usr/share/velquarrine", name)):
                fail(f"resources/{name} of the build is not in usr/share/velquarrine")


def check_permissions(deb):
    """Every folder 0755 and every file 0644 or 0755, whatever the umask of the build."""
    for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        mode, path = line.split()[0], line.split()[5]
        wanted = {"d": ("drwxr-xr-x",), "-": ("-rw-r--r--", "-rwxr-xr-x"), "l": ("lrwxrwxrwx",)}.get(mode[0], ())
        if mode not in wanted:
            fail(f"{path} has mode {mode}")


def installed_kib(root):
    """Installed-Size as dpkg-gencontrol counts it: files and links at their own size, folders 1."""
    kib = 0
    for folder, dirs, files in os.walk(root):
        kib += len(dirs)
        for name in files:
            kib += math.ceil(os.lstat(os.path.join(folder, name)).st_size / 1024)
    return kib


def check_installed_size(deb, root):
    claimed = int(run(["dpkg-deb", "-f", deb, "Installed-Size"]).stdout.strip())
    counted = installed_kib(root)
    # The link in usr/bin counts as a link, not as a second copy of the program.
    if claimed != counted:
        fail(f"Installed-Size {claimed} KiB, the unpacked tree holds {counted} KiB")


def check_hardening(root):
    program = os.path.join(root, "usr/lib/velquarrine/velquarrine")
    dynamic = run(["readelf", "--dynamic", "--wide", program]).stdout
    if not re.search(r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic):
        fail("the program is not linked with -z now (no BIND_NOW)")
    if not re.search(r"^\s*GNU_RELRO\b", run(["readelf", "--program-headers", "--wide", program]).stdout, re.M):
        fail("the program has no RELRO segment")
    symbols = run(["readelf", "--dyn-syms", "--wide", program]).stdout
    if not re.search(r"\b__stack_chk_fail\b", symbols):
        fail("the program is built without the stack protector (no __stack_chk_fail)")
    fortified = sorted(set(re.findall(r"\b(__\w+_chk)\b", symbols)) - {"__stack_chk_fail"})
    if not fortified:
        fail("the program is built without _FORTIFY_SOURCE (no __*_chk function)")
    print("fortified functions: " + " ".join(fortified))
    # Debian's own judgement, stack clash and control-flow protection among it.
    result = run(["hardening-check", program])
    print(result.stdout + result.stderr)
    if result.returncode != 0:
        fail("hardening-check:\n" + result.stdout + result.stderr)


def bundled_packages(source_dir):
    """name -> version of every npm package the web bundle was made from, by its file list."""
    web = os.path.join(source_dir, "web")
    files = json.load(open(os.path.join(web, "dist-notices/bundle-files.json"), encoding="utf-8"))
    packages = {}
    for file in files:
        at = file.rfind("node_modules/")
        if at < 0:
            continue
        parts = file[at + len("node_modules/"):].split("/")
        folder = file[:at] + "node_modules/" + "/".join(parts[:2 if parts[0].startswith("@") else 1])
        meta = json.load(open(os.path.join(web, folder, "package.json"), encoding="utf-8"))
        packages[meta["name"]] = meta["version"]
    return packages, files


def licence_names(expression):
    return [name for name in re.split(r"[()\s]+|\bor\b|\band\b|\bOR\b|\bAND\b", expression) if name]


def copyright_stanzas(text):
    stanzas = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + line
            elif ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        stanzas.append(fields)
    return stanzas


def check_notices(source_dir, build_dir, root):
    path = os.path.join(root, NOTICES)
    if not os.path.isfile(path):
        fail(f"{NOTICES} is not in the package")
        return
    notices = open(path, encoding="utf-8").read()
    sections = {}
    for section in notices.split("=" * 78 + "\n")[1:]:
        lines = section.split("\n")
        licence = lines[1][len("License: "):] if lines[1].startswith("License: ") else ""
        sections[lines[0]] = (licence, section)
    packages, files = bundled_packages(source_dir)
    if len(packages) < 10:
        fail(f"the bundle's file list names only {len(packages)} npm packages")
    for name, version in sorted(packages.items()):
        entry = sections.get(f"{name} {version}")
        if entry is None:
            fail(f"no notice for the bundled package {name} {version}")
            continue
        licence, text = entry
        body = text.split("\n\n", 1)[1] if "\n\n" in text else ""
        if not licence or len(body.strip()) < 100:
            fail(f"the notice of {name} {version} lacks its licence or the licence text")
    if any(file.endswith("zh-label.woff2") for file in files) and not any("WenQuanYi" in k for k in sections):
        fail("no notice for the glyph of WenQuanYi Micro Hei in zh-label.woff2")
    if not any(k.startswith("@fontsource-variable/inter ") and v[0] == "OFL-1.1" for k, v in sections.items()):
        fail("no OFL-1.1 notice for the Inter font")
    # What Tailwind wrote into the embedded stylesheet, which no module of the bundle shows.
    css = "".join(open(path, encoding="utf-8").read()
                  for path in glob.glob(os.path.join(source_dir, "web/dist/assets/*.css")))
    for marker, package in (("--tw-", "tailwindcss"), ("--tw-enter-", "tailwindcss-animate")):
        if marker in css and not any(k.startswith(package + " ") and v[0] == "MIT" for k, v in sections.items()):
            fail(f"the stylesheet holds {package}'s output, and no MIT notice names {package}")

    # copyright: every licence named in a Files stanza has its text in a License stanza of its
    # own, or is one whose text Debian keeps in /usr/share/common-licenses and is pointed to.
    stanzas = copyright_stanzas(open(os.path.join(root, "usr/share/doc/velquarrine/copyright"),
                                     encoding="utf-8").read())
    texts = {s["License"].split("\n")[0].strip(): s["License"] for s in stanzas if "License" in s and "Files" not in s}
    program = [s for s in stanzas if s.get("Files") == "usr/lib/velquarrine/velquarrine"]
    named = set()
    for stanza in stanzas:
        if "Files" in stanza:
            named.update(licence_names(stanza["License"].split("\n")[0]))
    for name in sorted(named):
        text = texts.get(name)
        if text is None:
            fail(f"copyright: no License stanza for {name}")
        elif name in COMMON_LICENSES and f"/usr/share/common-licenses/{name}" in text:
            continue
        elif len(text.split("\n", 1)[-1].strip()) < (20 if name == "proprietary" else 150):
            fail(f"copyright: the License stanza of {name} does not hold its text")
    if "CC-BY-SA-4.0" in COMMON_LICENSES or "Attribution-ShareAlike 4.0 International Public License" not in texts.get(
            "CC-BY-SA-4.0", ""):
        fail("copyright: the full text of CC-BY-SA-4.0 is missing")
    # The program's stanza names each licence the bundle carries (one of each choice).
    licences = set(licence_names(program[0]["License"].split("\n")[0])) if program else set()
    if not program:
        fail("copyright has no stanza for usr/lib/velquarrine/velquarrine")
    for key, (licence, _) in sections.items():
        if not set(licence_names(licence)) & licences:
            fail(f"copyright: {licence} of {key} is not among the program's licences")
    if program:
        check_compiled_in(build_dir, program[0], licences)


# Header folders of C++ libraries whose code the compiler puts into the program, by the name
# and the licence the copyright file gives them.
HEADER_LIBRARIES = {
    "/usr/include/nlohmann": ("nlohmann-json", "MIT"),
    "/usr/include/fmt": ("fmt", "MIT"),
    "/usr/include/spdlog": ("spdlog", "MIT"),
    "/usr/include/boost": ("Boost", "BSL-1.0"),
}


def check_compiled_in(build_dir, stanza, licences):
    """Every header library whose code the build's program holds (its line tables name the
    folder) is named, with its licence, in the program's stanza."""
    program = os.path.join(build_dir, "velquarrine")
    # DWARF 5 keeps the line tables' folder and file names in this one section.
    dirs = "\n".join(re.sub(r"^\s*\[\s*\w+\]\s+", "", line)
                     for line in run(["readelf", "--string-dump=.debug_line_str", "--wide", program]).stdout.splitlines())
    named = stanza.get("Comment", "") + stanza.get("Copyright", "")
    found = [folder for folder in HEADER_LIBRARIES if re.search(re.escape(folder) + r"(/|\s|$)", dirs, re.M)]
    if not found:
        fail(f"no header library found in the line tables of {program}")
    for folder in found:
        name, licence = HEADER_LIBRARIES[folder]
        if name not in named or licence not in licences:
            fail(f"copyright: the program compiles in {name} ({folder}), which its stanza does not name with {licence}")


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

    result = run(["lintian", "--fail-on", "error,warning", "--pedantic", "--display-info", "--info",
                  "--tag-display-limit", "0", deb])
    print(result.stdout + result.stderr)
    if result.returncode != 0 or any(line.startswith(("E:", "W:")) for line in result.stdout.splitlines()):
        fail("lintian reports errors or warnings")
    # Hardening and licence tags at any level, the pedantic ones included.
    for line in result.stdout.splitlines():
        if re.match(r"[EWIPX]: \S+: (hardening-|\S*licen[cs]e|\S*copyright|\S*dep5)", line):
            fail("lintian: " + line)


def check(source_dir, build_dir, out):
    version = json.load(open(os.path.join(source_dir, "version.json")))["version"]
    deb = the_deb(out)
    root = os.path.join(out, "root")
    check_contents(deb, root, version, build_dir)
    check_installed_size(deb, root)
    check_hardening(root)
    check_notices(source_dir, build_dir, root)
    check_permissions(deb)
    check_control(deb, version)
    check_tools(deb, root)
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("package checks passed")


# Reproducibility: the causes of a package that differs by folder and hour, each checked
# cheaply; scripts/check-reproducible compares two whole builds.


def commit_time(source_dir):
    """The one time of the build: SOURCE_DATE_EPOCH, or else the last commit's time."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch:
        epoch = run(["git", "log", "-1", "--format=%ct"], cwd=source_dir).stdout.strip()
    if not epoch.isdigit():
        sys.exit(f"no SOURCE_DATE_EPOCH and no commit time in {source_dir}")
    return int(epoch)


def build_paths(source_dir, build_dir):
    paths = {source_dir, build_dir, os.path.realpath(source_dir), os.path.realpath(build_dir)}
    return sorted({os.fsencode(p.rstrip("/")) for p in paths}, key=len, reverse=True)


def check_no_build_path(source_dir, build_dir, root):
    """The built program with its debug information and notes, and every file of the package."""
    paths = build_paths(source_dir, build_dir)
    files = [os.path.join(build_dir, "velquarrine")]
    for folder, _, names in os.walk(root):
        files += [os.path.join(folder, n) for n in names if not os.path.islink(os.path.join(folder, n))]
    for file in files:
        with open(file, "rb") as f:
            data = f.read()
        for path in paths:
            at = data.find(path)
            if at >= 0:
                text = data[max(0, at - 40):at + len(path) + 40].decode("latin-1")
                fail(f"{file} holds the build path {path.decode()}: {text!r}")
                break


def ar_members(deb):
    """(name, mtime, uid, gid, data) of each member of a .deb's ar archive."""
    with open(deb, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        sys.exit(f"{deb} is not an ar archive")
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        members.append((header[:16].decode().strip().rstrip("/"), int(header[16:28]), int(header[28:34]),
                        int(header[34:40]), data[at + 60:at + 60 + size]))
        at += 60 + size + size % 2
    return members


def check_archive_times(deb, epoch):
    """The archive's members and every entry of its control and data archives carry the commit's time,
    belong to root:root and stand in the order of their names."""
    for name, mtime, uid, gid, data in ar_members(deb):
        if mtime != epoch or (uid, gid) != (0, 0):
            fail(f"{name} in the .deb: time {mtime}, owner {uid}:{gid}; expected {epoch}, 0:0")
        if not name.startswith(("control.tar", "data.tar")):
            continue
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            entries = tar.getmembers()
        wrong = [e for e in entries if e.mtime != epoch or (e.uid, e.gid, e.uname, e.gname) != (0, 0, "root", "root")]
        for e in wrong[:5]:
            fail(f"{name}: {e.name} time {e.mtime}, owner {e.uname}:{e.gname} ({e.uid}:{e.gid}); "
                 f"expected {epoch}, root:root")
        # dpkg-deb's order: by name, links after everything else.
        names = [(e.issym(), e.name.rstrip("/").encode()) for e in entries]
        if names != sorted(names):
            fail(f"{name}: entries out of order: {[n.decode() for _, n in names[:8]]}")


def check_resource_times(build_dir, epoch):
    """rcc's output for the program holds no file time but the commit's: the first format holds
    none, later ones a time after each entry of the resource tree."""
    sources = glob.glob(os.path.join(build_dir, "src", "*_autogen", "**", "qrc_*.cpp"), recursive=True)
    if not sources:
        fail(f"no rcc output under {build_dir}/src: the program embeds page/bridge.js through rcc")
    for source in sources:
        text = open(source, encoding="utf-8").read()
        version = re.search(r"int version = (\d+);", text)
        tree = re.search(r"qt_resource_struct\[\] = \{(.*?)\};", text, re.S)
        if not version or not tree:
            fail(f"{source}: no resource tree found")
            continue
        if int(version.group(1)) < 2:
            continue
        data = bytes(int(b, 16) for b in re.findall(r"0x[0-9a-fA-F]+", re.sub(r"//[^\n]*", "", tree.group(1))))
        for at in range(14, len(data), 22):
            millis = int.from_bytes(data[at:at + 8], "big")
            if millis not in (0, epoch * 1000):
                fail(f"{source}: a resource carries the time {millis // 1000}, not the commit's {epoch}")


def check_reproducible(source_dir, build_dir, out):
    epoch = commit_time(source_dir)
    check_no_build_path(source_dir, build_dir, os.path.join(out, "root"))
    check_archive_times(the_deb(out), epoch)
    check_resource_times(build_dir, epoch)
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print(f"no build path and one time ({epoch}) throughout")


def main(argv):
    if argv[1:2] == ["build"] and len(argv) == 4:
        build(os.path.abspath(argv[2]), os.path.abspath(argv[3]))
    elif argv[1:2] == ["check"] and len(argv) == 5:
        check(*(os.path.abspath(a) for a in argv[2:5]))
    elif argv[1:2] == ["reproducible"] and len(argv) == 5:
        check_reproducible(*(os.path.abspath(a) for a in argv[2:5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
