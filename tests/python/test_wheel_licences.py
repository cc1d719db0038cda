"""The wheel check's licence rule (tests/wheel/check_wheel.py), on small made-up wheels: each library
in selvarin.libs/, whatever its name, needs its notice in the .dist-info's licenses/, and every full
licence text that notice refers to beside it; a fault names the library."""
import sys
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "wheel"))

import check_wheel  # noqa: E402

LICENCES = "demo-1.0.dist-info/licenses"
APACHE_NOTICE = "License: Apache-2.0\n the complete text is in `/usr/share/common-licenses/Apache-2.0'.\n"
COMPLETE = {
    "selvarin.libs/libfoo-0a1b2c3d.so.1": "ELF",
    "selvarin.libs/libbar-99887766.so.2.3": "ELF",
    f"{LICENCES}/selvarin.libs/libfoo-0a1b2c3d.so.1.copyright": "License: MIT\n Permission is hereby granted\n",
    f"{LICENCES}/selvarin.libs/libbar-99887766.so.2.3.copyright": APACHE_NOTICE,
    f"{LICENCES}/common-licenses/Apache-2.0": "Apache License\nVersion 2.0\n",
}


@pytest.mark.parametrize("change, faulty", [
    ({}, []),
    ({f"{LICENCES}/selvarin.libs/libfoo-0a1b2c3d.so.1.copyright": None}, ["libfoo-0a1b2c3d.so.1"]),
    ({f"{LICENCES}/selvarin.libs/libfoo-0a1b2c3d.so.1.copyright": " \n"}, ["libfoo-0a1b2c3d.so.1"]),
    ({f"{LICENCES}/common-licenses/Apache-2.0": None}, ["libbar-99887766.so.2.3"]),
    # A library that no fixed list knows, and a notice filed under another library's name.
    ({"selvarin.libs/libnew-12345678.so.7": "ELF"}, ["libnew-12345678.so.7"]),
    ({f"{LICENCES}/selvarin.libs/libfoo-0a1b2c3d.so.1.copyright": None,
      f"{LICENCES}/selvarin.libs/libfoo.so.1.copyright": "License: MIT\n"}, ["libfoo-0a1b2c3d.so.1"]),
])
def test_each_bundled_library_needs_its_licence_texts(tmp_path, change, faulty):
    wheel = tmp_path / "demo-1.0-cp310-abi3-linux_x86_64.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        archive.writestr("demo-1.0.dist-info/METADATA", "Name: demo\n")
        for name, text in {**COMPLETE, **change}.items():
            if text is not None:
                archive.writestr(name, text)
    faults = check_wheel.check_licences(wheel)
    assert [fault.split(":")[0] for fault in faults] == faulty, faults


def test_the_licence_step_on_a_machine_without_dpkg_says_what_it_needs(monkeypatch, tmp_path):
    # The licence texts come from the Debian packages the bundled libraries were copied from.
    import bundle_licences

    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(SystemExit) as ended:
        bundle_licences.owner(Path("/usr/lib/x86_64-linux-gnu/libc.so.6"))
    assert "dpkg is missing" in str(ended.value.code) and "Debian-based build machine" in str(ended.value.code)
