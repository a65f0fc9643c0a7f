#!/usr/bin/env python3
"""`cmake --install` of a built tree puts the program, its menu entry and its icons where the
desktop looks for them; the entry passes the desktop's checker and starts the installed program;
the install manifest takes everything away again. Also the packaging icons the build makes.

  install_test.py --build <build folder> --source <source folder>
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("not a PNG: " + path)
    return struct.unpack(">II", head[16:24])


def ico_sizes(path):
    """The image sizes an .ico file lists (a width byte of 0 means 256)."""
    with open(path, "rb") as f:
        data = f.read()
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    if (reserved, kind) != (0, 1):
        raise AssertionError("not an icon file: " + path)
    sizes = []
    for i in range(count):
        width, height = data[6 + 16 * i], data[7 + 16 * i]
        sizes.append((width or 256, height or 256))
    return sizes


def read_entry(path):
    """The [Desktop Entry] group's keys and values, as written."""
    keys = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if lines[0] != "[Desktop Entry]":
        raise AssertionError("no [Desktop Entry] group first in " + path)
    for line in lines[1:]:
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            keys[key] = value
    return keys


def exec_program(exec_value):
    """The program of an Exec value that is one quoted argument, unescaped by the entry rules."""
    value = exec_value.replace("%%", "%")
    if not (value.startswith('"') and value.endswith('"')):
        raise AssertionError("Exec is not one quoted argument: " + exec_value)
    out, i, inner = [], 0, value[1:-1].replace("\\\\", "\\")
    while i < len(inner):
        if inner[i] == "\\" and i + 1 < len(inner) and inner[i + 1] in '"`$\\':
            i += 1
        out.append(inner[i])
        i += 1
    return "".join(out)


class Install(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(ARGS.source, "config", "app.json")) as f:
            self.app_id = json.load(f)["identifier"]
        self.root = tempfile.mkdtemp(prefix="bw-install-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        # The user's own manifest, from a real install, must survive the test's installs.
        self.manifest = os.path.join(ARGS.build, "install_manifest.txt")
        if os.path.exists(self.manifest):
            kept = os.path.join(self.root, "kept_manifest.txt")
            shutil.copy2(self.manifest, kept)
            self.addCleanup(shutil.move, kept, self.manifest)
        else:
            self.addCleanup(lambda: os.path.exists(self.manifest) and os.remove(self.manifest))

    def install(self, prefix=None, destdir=None):
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir:
            env["DESTDIR"] = destdir
        command = ["cmake", "--install", ARGS.build] + (["--prefix", prefix] if prefix else [])
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout)

    def check_installed(self, root, prefix):
        """Checks an install whose files are under root + prefix; returns the entry's keys."""
        share = root + prefix + "/share"
        program = prefix + "/bin/brindlewick-pc"
        installed = root + program
        self.assertTrue(os.access(installed, os.X_OK), installed)
        with open(installed, "rb") as a, open(os.path.join(ARGS.build, "brindlewick-pc"), "rb") as b:
            self.assertTrue(a.read() == b.read(), "the installed program is not the built one")

        hicolor = share + "/icons/hicolor"
        for size in SIZES:
            png = "%s/%dx%d/apps/%s.png" % (hicolor, size, size, self.app_id)
            self.assertEqual(png_size(png), (size, size), png)
        with open("%s/scalable/apps/%s.svg" % (hicolor, self.app_id)) as a, \
                open(os.path.join(ARGS.source, "config", "icons", "icon.svg")) as b:
            self.assertEqual(a.read(), b.read())

        entry = "%s/applications/%s.desktop" % (share, self.app_id)
        checked = subprocess.run(["desktop-file-validate", entry], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=30)
        self.assertEqual((checked.returncode, checked.stdout), (0, ""), entry)
        keys = read_entry(entry)
        self.assertEqual(keys["Type"], "Application")
        self.assertEqual(keys["Name"], "Brindlewick")
        self.assertEqual(keys["Icon"], self.app_id)
        self.assertEqual(keys["StartupWMClass"], self.app_id)
        self.assertTrue(keys["Categories"])
        # The installed path, without the staging folder, and no arguments.
        self.assertEqual(exec_program(keys["Exec"]), program)
        return keys

    def test_a_staged_install_goes_under_the_configured_prefix(self):
        prefix = "/usr/local"  # unless the build was configured with another
        with open(os.path.join(ARGS.build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_INSTALL_PREFIX:"):
                    prefix = line.split("=", 1)[1].strip()
        stage = os.path.join(self.root, "stage")
        self.install(destdir=stage)
        self.check_installed(stage, prefix)
        # Staging is for packages: their own scripts refresh the icon cache.
        self.assertFalse(os.path.exists(stage + prefix + "/share/icons/hicolor/icon-theme.cache"))

    def test_an_install_under_a_prefix_starts_there_and_the_manifest_removes_it(self):
        prefix = os.path.join(self.root, "My Apps 100%")  # a blank and a field-code sign
        self.install(prefix=prefix)
        self.check_installed("", prefix)
        # No icon cache is made where there was none: one nobody refreshes hides later icons.
        cache = prefix + "/share/icons/hicolor/icon-theme.cache"
        self.assertFalse(os.path.exists(cache))

        # Uninstalling as the README says leaves no file behind.
        removed = subprocess.run("xargs -d '\\n' rm -f -- < '%s'" % self.manifest, shell=True,
                                 timeout=30)
        self.assertEqual(removed.returncode, 0)
        left = [os.path.join(d, f) for d, _, files in os.walk(prefix) for f in files]
        self.assertEqual(left, [])

    def test_an_icon_cache_already_there_is_refreshed(self):
        prefix = os.path.join(self.root, "usr")
        hicolor = prefix + "/share/icons/hicolor"
        # Another program's icon, and the cache made for it.
        os.makedirs(hicolor + "/16x16/apps")
        shutil.copy(os.path.join(ARGS.build, "icons/hicolor/16x16/apps/%s.png" % self.app_id),
                    hicolor + "/16x16/apps/other-program.png")
        subprocess.run(["gtk-update-icon-cache", "--quiet", "--force", "--ignore-theme-index",
                        hicolor], check=True, timeout=30)
        self.install(prefix=prefix)
        with open(hicolor + "/icon-theme.cache", "rb") as f:
            cache = f.read()
        self.assertIn(b"other-program", cache)
        self.assertIn(self.app_id.encode(), cache)


class PackagingIcons(unittest.TestCase):
    def test_the_build_makes_every_packaging_icon_of_the_configuration(self):
        with open(os.path.join(ARGS.source, "config", "app.json")) as f:
            listed = json.load(f)["bundle"]["icon"]
        expected = {"icons/32x32.png": (32, 32), "icons/128x128.png": (128, 128),
                    "icons/128x128@2x.png": (256, 256), "icons/icon.png": (512, 512)}
        self.assertEqual(sorted(listed), sorted(list(expected) + ["icons/icon.ico"]))
        for name, size in expected.items():
            self.assertEqual(png_size(os.path.join(ARGS.build, name)), size, name)
        self.assertEqual(ico_sizes(os.path.join(ARGS.build, "icons/icon.ico")),
                         [(s, s) for s in (16, 24, 32, 48, 64, 128, 256)])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    if shutil.which("desktop-file-validate") is None:
        sys.exit("desktop-file-validate (desktop-file-utils) is needed for this test")
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
