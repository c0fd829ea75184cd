"""packaging/publish.py: the manifest it writes, the order in which it writes, and what it refuses."""

import contextlib
import functools
import hashlib
import http.server
import io
import json
import os
import sys
import tempfile
import threading
import unittest
import urllib.parse
import urllib.request
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import publish  # noqa: E402


def check_manifest(testcase, manifest):
    """The rules a till applies to latest.json before it offers an update."""
    windows = manifest["platforms"]["windows"]
    for key in ("build", "size"):
        testcase.assertIs(type(windows[key]), int, key)
        testcase.assertGreaterEqual(windows[key], 1, key)
    testcase.assertTrue(windows["url"].strip())
    testcase.assertRegex(windows["md5"], r"^[0-9a-fA-F]{32}$")
    testcase.assertRegex(windows["sha256"], r"^[0-9a-f]{64}$")
    testcase.assertIsInstance(windows["version"], str)


class PublishTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dest = os.path.join(self.tmp.name, "site", "tavrik")

    def installer(self, name, content):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def manifest(self):
        with open(os.path.join(self.dest, "latest.json"), encoding="utf-8") as f:
            return json.load(f)

    def publish(self, name, content, build, version="1.0.0"):
        return publish.publish(self.installer(name, content), self.dest, build, version, "abc123")

    def test_manifest_describes_the_copied_installer(self):
        content = os.urandom(3 * (1 << 20) + 17)  # several read chunks
        self.publish("TavrikCash-setup-1.0.0-5.exe", content, 5)
        m = self.manifest()
        check_manifest(self, m)
        self.assertEqual(m, {"platforms": {"windows": {
            "version": "1.0.0", "build": 5, "url": "TavrikCash-setup-1.0.0-5.exe", "size": len(content),
            "md5": hashlib.md5(content).hexdigest(), "sha256": hashlib.sha256(content).hexdigest(),
            "commit": "abc123"}}})
        with open(os.path.join(self.dest, "TavrikCash-setup-1.0.0-5.exe"), "rb") as f:
            self.assertEqual(f.read(), content)
        # Nothing half-written is left beside them.
        self.assertEqual(sorted(os.listdir(self.dest)), ["TavrikCash-setup-1.0.0-5.exe", "latest.json"])

    def test_only_a_greater_build_is_published(self):
        self.publish("TavrikCash-setup-5.exe", b"five", 5)
        for build in (5, 4):
            with self.subTest(build=build):
                with self.assertRaisesRegex(publish.PublishError, "not greater than the published build 5"):
                    self.publish(f"TavrikCash-setup-x{build}.exe", b"older", build)
        self.assertEqual(self.manifest()["platforms"]["windows"]["build"], 5)
        self.assertNotIn("TavrikCash-setup-x4.exe", os.listdir(self.dest))
        self.publish("TavrikCash-setup-6.exe", b"six", 6)
        self.assertEqual(self.manifest()["platforms"]["windows"]["url"], "TavrikCash-setup-6.exe")
        # The earlier installer stays: a till may be downloading it right now.
        self.assertIn("TavrikCash-setup-5.exe", os.listdir(self.dest))

    def test_refusals_leave_the_published_state_alone(self):
        self.publish("TavrikCash-setup-5.exe", b"five", 5)
        before = self.manifest()
        cases = [
            ("TavrikCash-setup-5.exe", b"other", 9, "latest.json announces now"),
            ("empty.exe", b"", 9, "is empty"),
            ("setup.msi", b"x", 9, "ends in .exe"),
            ("with space.exe", b"x", 9, "ends in .exe"),
            ("ok.exe", b"x", 0, "at least 1"),
        ]
        for name, content, build, reason in cases:
            with self.subTest(name=name):
                with self.assertRaisesRegex(publish.PublishError, reason):
                    self.publish(name, content, build)
        self.assertEqual(self.manifest(), before)
        self.assertEqual(sorted(os.listdir(self.dest)), ["TavrikCash-setup-5.exe", "latest.json"])

    def test_an_unreadable_manifest_stops_publishing(self):
        os.makedirs(self.dest)
        for text in ("{not json", '{"platforms": {"windows": {"build": "7"}}}', "[]"):
            with self.subTest(text=text):
                with open(os.path.join(self.dest, "latest.json"), "w", encoding="utf-8") as f:
                    f.write(text)
                with self.assertRaisesRegex(publish.PublishError, "before publishing"):
                    self.publish("TavrikCash-setup-8.exe", b"eight", 8)

    def test_installer_is_complete_before_the_manifest_names_it(self):
        self.publish("TavrikCash-setup-5.exe", b"five", 5)
        seen = []
        real_replace = os.replace

        def replace(src, dst):
            # At each rename: what a till reading the folder now would find.
            m = self.manifest()["platforms"]["windows"]
            path = os.path.join(self.dest, m["url"])
            seen.append((os.path.basename(dst), m["build"], os.path.getsize(path) == m["size"]))
            real_replace(src, dst)

        content = os.urandom(100000)
        with mock.patch.object(publish.os, "replace", replace):
            self.publish("TavrikCash-setup-6.exe", content, 6)
        self.assertEqual(seen, [("TavrikCash-setup-6.exe", 5, True), ("latest.json", 5, True)])
        self.assertEqual(self.manifest()["platforms"]["windows"]["build"], 6)

    def test_a_failed_copy_publishes_nothing(self):
        self.publish("TavrikCash-setup-5.exe", b"five", 5)
        real_replace = os.replace

        def failing(src, dst):
            if dst.endswith(".exe"):
                raise OSError("disk full")
            real_replace(src, dst)

        with mock.patch.object(publish.os, "replace", failing), self.assertRaises(OSError):
            self.publish("TavrikCash-setup-6.exe", b"six", 6)
        self.assertEqual(self.manifest()["platforms"]["windows"]["build"], 5)
        self.assertEqual(sorted(os.listdir(self.dest)), ["TavrikCash-setup-5.exe", "latest.json"])
        # The next attempt goes through.
        self.publish("TavrikCash-setup-6.exe", b"six", 6)
        self.assertEqual(self.manifest()["platforms"]["windows"]["build"], 6)

    def test_served_folder_gives_the_manifest_and_the_file_it_names(self):
        content = os.urandom(50000)
        self.publish("TavrikCash-setup-1.0.0-7.exe", content, 7)
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=os.path.dirname(self.dest))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        manifest_url = f"http://127.0.0.1:{server.server_port}/tavrik/latest.json"
        with urllib.request.urlopen(manifest_url, timeout=10) as r:
            m = json.loads(r.read().decode("utf-8"))
        check_manifest(self, m)
        file_url = urllib.parse.urljoin(manifest_url, m["platforms"]["windows"]["url"].strip())
        with urllib.request.urlopen(urllib.request.Request(file_url, method="HEAD"), timeout=10) as r:
            self.assertEqual(int(r.headers["Content-Length"]), m["platforms"]["windows"]["size"])
        with urllib.request.urlopen(file_url, timeout=10) as r:
            self.assertEqual(hashlib.md5(r.read()).hexdigest(), m["platforms"]["windows"]["md5"])

    def test_command_line_takes_the_project_version(self):
        version, build = publish.project_version()
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        installer = self.installer("TavrikCash-setup.exe", b"setup")
        err = io.StringIO()
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
            self.assertEqual(publish.main([installer, "--dest", self.dest, "--commit", "f00d"]), 0)
            self.assertEqual(publish.main([installer, "--dest", self.dest]), 1)
        w = self.manifest()["platforms"]["windows"]
        self.assertEqual((w["version"], w["build"], w["commit"]), (version, build, "f00d"))
        self.assertIn("not greater than the published build", err.getvalue())


if __name__ == "__main__":
    unittest.main()
