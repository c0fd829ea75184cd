#!/usr/bin/env python3
"""Publishes a built installer where the tills look for updates.

    packaging/publish.py INSTALLER --dest FOLDER [--build N] [--version V] [--commit SHA]

FOLDER is the folder served as the update address (its latest.json is what the tills read). The build
and version default to the ones of cmake/TavrikVersion.cmake (as the installer was built with them), the
commit to the current git commit.

The installer is copied into FOLDER first (under a temporary name, flushed, then renamed), and only then
is latest.json replaced, atomically: a till never sees a manifest that announces a file that is not yet
complete. A build that is not greater than the one already published is refused.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MANIFEST = "latest.json"


class PublishError(Exception):
    pass


def project_version():
    """The (version, build) of cmake/TavrikVersion.cmake."""
    with open(os.path.join(ROOT, "cmake", "TavrikVersion.cmake"), encoding="utf-8") as f:
        text = f.read()
    version = re.search(r"^set\(TAVRIK_VERSION (\S+)\)", text, re.M)
    build = re.search(r"^set\(TAVRIK_DEFAULT_BUILD (\d+)\)", text, re.M)
    if not version or not build:
        raise PublishError("cmake/TavrikVersion.cmake has no version or build")
    return version.group(1), int(build.group(1))


def git_commit():
    try:
        return subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], check=True, capture_output=True,
                              text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def published_build(dest):
    """The build latest.json in dest announces, 0 when nothing is published yet."""
    path = os.path.join(dest, MANIFEST)
    if not os.path.exists(path):
        return 0
    try:
        with open(path, encoding="utf-8") as f:
            build = json.load(f)["platforms"]["windows"]["build"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise PublishError(f"{path} cannot be read ({e}); fix or remove it before publishing") from e
    if not isinstance(build, int) or isinstance(build, bool):
        raise PublishError(f"{path} has no whole build number; fix or remove it before publishing")
    return build


def announced_file(dest):
    """The file name latest.json in dest announces, or None."""
    try:
        with open(os.path.join(dest, MANIFEST), encoding="utf-8") as f:
            url = json.load(f)["platforms"]["windows"]["url"]
    except (OSError, ValueError, KeyError, TypeError):
        return None
    return url.rsplit("/", 1)[-1] if isinstance(url, str) else None


def _fsync_dir(path):
    if hasattr(os, "O_DIRECTORY"):
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def _write_atomically(dest, name, chunks):
    """Writes the chunks to dest/name through a temporary file renamed over it at the end."""
    fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=dest)
    try:
        with os.fdopen(fd, "wb") as f:
            for chunk in chunks:
                f.write(chunk)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, os.path.join(dest, name))
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    _fsync_dir(dest)


def publish(installer, dest, build, version, commit):
    if not isinstance(build, int) or build < 1:
        raise PublishError(f"the build must be a whole number of at least 1, not {build!r}")
    if not os.path.isfile(installer):
        raise PublishError(f"{installer} is not a file")
    name = os.path.basename(installer)
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._+-]*\.exe", name):
        raise PublishError(f"{name}: an installer's name is letters, digits, '.', '_', '+', '-' and ends in .exe")
    os.makedirs(dest, exist_ok=True)
    current = published_build(dest)
    if build <= current:
        raise PublishError(f"build {build} is not greater than the published build {current}")
    if name == announced_file(dest):
        raise PublishError(f"{name} is the installer latest.json announces now; it is never replaced")

    md5, sha256, size = hashlib.md5(), hashlib.sha256(), 0

    def read():
        nonlocal size
        with open(installer, "rb") as f:
            while chunk := f.read(1 << 20):
                md5.update(chunk)
                sha256.update(chunk)
                size += len(chunk)
                yield chunk

    _write_atomically(dest, name, read())
    if size == 0:
        os.unlink(os.path.join(dest, name))
        raise PublishError(f"{installer} is empty")

    windows = {"version": version, "build": build, "url": name, "size": size, "md5": md5.hexdigest(),
               "sha256": sha256.hexdigest()}
    if commit:
        windows["commit"] = commit
    manifest = {"platforms": {"windows": windows}}
    _write_atomically(dest, MANIFEST, [(json.dumps(manifest, indent=2, ensure_ascii=False) + "\n").encode()])
    return manifest


def main(argv=None):
    default_version, default_build = project_version()
    parser = argparse.ArgumentParser(description="Publishes a built installer and its latest.json.")
    parser.add_argument("installer", help="the built installer (.exe)")
    parser.add_argument("--dest", required=True, help="the folder served as the update address")
    parser.add_argument("--build", type=int, default=default_build, help=f"build number (default {default_build})")
    parser.add_argument("--version", default=default_version, help=f"version (default {default_version})")
    parser.add_argument("--commit", default=None, help="commit the installer was built from (default: git HEAD)")
    args = parser.parse_args(argv)
    try:
        manifest = publish(args.installer, args.dest, args.build, args.version, args.commit or git_commit())
    except (PublishError, OSError) as e:
        print(f"publish: {e}", file=sys.stderr)
        return 1
    w = manifest["platforms"]["windows"]
    print(f"publish: {w['version']}+{w['build']} -> {os.path.join(args.dest, w['url'])} ({w['size']} B, md5 {w['md5']})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
