#!/usr/bin/env python3
"""Puts the licence texts of the libraries auditwheel bundled into a repaired wheel.

    bundle_licences.py BUILT_WHEEL REPAIRED_WHEEL

Each library in the repaired wheel's selvarin.libs/ is a copy of a system library that the built
wheel's module links (as ldd resolves it); the Debian package that installed that library carries
its licence notice, /usr/share/doc/<package>/copyright. The notice goes into the repaired wheel as
<dist-info>/licenses/selvarin.libs/<library>.copyright, and each full licence text it refers to
in /usr/share/common-licenses/ (oneTBB's Apache licence, for one) as
<dist-info>/licenses/common-licenses/<name>. The wheel is unpacked and packed again by `wheel`,
which writes its RECORD anew; it keeps its name.
"""
from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

LIBS = "selvarin.libs"
COMMON_LICENSES = Path("/usr/share/common-licenses")
# auditwheel names its copy after the original file, a hash of that file after the name's stem.
GRAFTED = re.compile(r"([^.]+)-[0-9a-f]{8}\.(.+)")
# A full text a notice refers to instead of quoting it ("... can be found in
# `/usr/share/common-licenses/Apache-2.0'.").
REFERENCE = re.compile(r"/usr/share/common-licenses/([\w.+-]*[\w+])")


def linked(wheel: Path, scratch: Path) -> dict[str, Path]:
    """The system libraries that the wheel's modules link, by soname and by the name of the file
    that soname leads to."""
    found = {}
    with zipfile.ZipFile(wheel) as archive:
        for name in archive.namelist():
            if not name.endswith(".so"):
                continue
            module = archive.extract(name, scratch)
            listing = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
            for line in listing.splitlines():
                soname, arrow, target = line.strip().partition(" => ")
                if arrow and target.startswith("/"):
                    path = Path(target.split(" (")[0])
                    found[soname] = found[path.resolve().name] = path
    return found


def owner(library: Path) -> str:
    """The Debian package that installed a library. dpkg knows each file by the path its package
    gives: the merged /usr one, or the /lib one of older packages."""
    real = str(library.resolve())
    for path in dict.fromkeys([real, str(library), real.removeprefix("/usr")]):
        try:
            done = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
        except FileNotFoundError:
            sys.exit("bundle_licences: dpkg is missing: the wheel's licence step takes each bundled library's "
                     "licence from its Debian package, so it needs a Debian-based build machine")
        if done.returncode == 0:
            return done.stdout.split(":")[0]  # "libicu72:amd64: /usr/lib/..."
    sys.exit(f"bundle_licences: no Debian package owns {library}")


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    built, repaired = Path(argv[1]), Path(argv[2]).resolve()
    with tempfile.TemporaryDirectory() as scratch_dir:
        scratch = Path(scratch_dir)
        system = linked(built, scratch / "built")
        subprocess.run([sys.executable, "-m", "wheel", "unpack", "-d", str(scratch / "unpacked"), str(repaired)],
                       check=True, stdout=subprocess.DEVNULL)
        (tree,) = (scratch / "unpacked").iterdir()
        (dist_info,) = tree.glob("*.dist-info")
        notices = dist_info / "licenses" / LIBS
        texts = dist_info / "licenses" / "common-licenses"
        notices.mkdir(parents=True, exist_ok=True)

        for library in sorted((tree / LIBS).iterdir()):
            grafted = GRAFTED.fullmatch(library.name)
            original = system.get(f"{grafted[1]}.{grafted[2]}") if grafted else None
            if original is None:
                sys.exit(f"bundle_licences: {library.name} is none of the libraries the module links")
            package = owner(original)
            notice = Path("/usr/share/doc") / package / "copyright"
            if not notice.is_file():
                sys.exit(f"bundle_licences: {library.name}: its package {package} has no {notice}")
            shutil.copyfile(notice, notices / f"{library.name}.copyright")
            referred = list(dict.fromkeys(REFERENCE.findall(notice.read_text(encoding="utf-8"))))
            for name in referred:
                if not (COMMON_LICENSES / name).is_file():
                    sys.exit(f"bundle_licences: {library.name}: {notice} refers to {COMMON_LICENSES / name}, "
                             "which is not there")
                texts.mkdir(exist_ok=True)
                shutil.copyfile(COMMON_LICENSES / name, texts / name)
            print(f"licence of {library.name}: {notice}" + (f" with {', '.join(referred)}" if referred else ""))

        packed = scratch / "packed"
        packed.mkdir()
        subprocess.run([sys.executable, "-m", "wheel", "pack", "-d", str(packed), str(tree)],
                       check=True, stdout=subprocess.DEVNULL)
        (wheel,) = packed.iterdir()
        if wheel.name != repaired.name:
            sys.exit(f"bundle_licences: packed again as {wheel.name}, not {repaired.name}")
        shutil.move(wheel, repaired)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
