#!/usr/bin/env python3
"""The icon files drawn from the master icon: every file the application configuration lists,
each image at its own size, and containers that read back as what they claim to hold.

Usage: make_icons_test.py MAKE_ICONS MASTER.svg APP_CONFIG_JSON_IN
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

MAKE_ICONS, MASTER, CONFIG = sys.argv[1:4]


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG stream"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth * 4 if colour == 6 else depth


def read_ico(data):
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind) == (0, 1), "not an icon directory"
    images = []
    for i in range(count):
        w, h, colours, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        assert offset + size <= len(data), f"entry {i} runs past the file"
        side = w or 256
        assert (w, h, colours, planes) == (w, w, 0, 1), f"entry {i}: {w}x{h}, {colours} colours, {planes} planes"
        images.append((side, bits, png_size(data[offset:offset + size])))
    return images


def read_icns(data):
    assert data[:4] == b"icns", "not an icns file"
    (total,) = struct.unpack_from(">I", data, 4)
    assert total == len(data), f"header says {total} bytes, file has {len(data)}"
    at, elements = 8, {}
    while at < len(data):
        kind, length = data[at:at + 4], struct.unpack_from(">I", data, at + 4)[0]
        assert length > 8 and at + length <= len(data), f"{kind} runs past the file"
        elements[kind.decode()] = png_size(data[at + 8:at + length])[:2]
        at += length
    return elements


class MakeIcons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.scratch.name, "icons")
        subprocess.run([MAKE_ICONS, MASTER, cls.out], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def read(self, name):
        with open(os.path.join(self.out, name), "rb") as f:
            return f.read()

    def test_every_icon_the_configuration_lists_is_drawn(self):
        with open(CONFIG) as f:
            listed = json.load(f)["bundle"]["icon"]
        self.assertTrue(listed)
        for path in listed:
            with self.subTest(path=path):
                self.assertTrue(path.startswith("icons/"))
                self.assertGreater(os.path.getsize(os.path.join(self.out, path[len("icons/"):])), 0)
        for name, side in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]:
            with self.subTest(name=name):
                self.assertEqual(png_size(self.read(name)), (side, side, 32))

    def test_the_executables_icon_group_has_six_sizes_at_32_bits(self):
        images = read_ico(self.read("icon.ico"))
        self.assertEqual([side for side, _, _ in images], [16, 24, 32, 48, 64, 256])
        for side, bits, png in images:
            with self.subTest(side=side):
                self.assertEqual(bits, 32)
                self.assertEqual(png, (side, side, 32))

    def test_the_icns_set_holds_each_image_at_its_size(self):
        elements = read_icns(self.read("icon.icns"))
        expected = {"icp4": 16, "icp5": 32, "icp6": 64, "ic07": 128, "ic08": 256, "ic09": 512, "ic10": 1024,
                    "ic11": 32, "ic12": 64, "ic13": 256, "ic14": 512}
        self.assertEqual(elements, {k: (v, v) for k, v in expected.items()})

    def test_a_master_that_cannot_be_drawn_fails_and_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as scratch:
            bad = os.path.join(scratch, "bad.svg")
            with open(bad, "w") as f:
                f.write("<svg")
            out = os.path.join(scratch, "icons")
            result = subprocess.run([MAKE_ICONS, bad, out], capture_output=True)
            self.assertNotEqual(result.returncode, 0)
            self.assertEqual(os.listdir(out) if os.path.isdir(out) else [], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
