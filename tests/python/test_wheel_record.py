"""The wheel check's RECORD rule (tests/wheel/check_wheel.py), on small made-up wheels: RECORD lists
every file of the wheel with its sha256 and its size, and no file the wheel lacks; a fault names the
file."""
import base64
import csv
import hashlib
import io
import sys
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "wheel"))

import check_wheel  # noqa: E402

DATA = b"refunds within five days\n"
FILES = {
    "demo/__init__.py": b"x = 1\n",
    "demo/data.txt": DATA,
    "demo-1.0.dist-info/METADATA": b"Name: demo\n",
}


def row(data: bytes) -> list[str]:
    """RECORD's hash and size of a file holding `data`."""
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [f"sha256={digest}", str(len(data))]


@pytest.mark.parametrize("change, faults", [
    ({}, []),
    # The right hash with another size: a check of the hash alone would let it through.
    ({"demo/data.txt": [row(DATA)[0], str(len(DATA) + 1)]}, [("demo/data.txt", f"{len(DATA)} bytes")]),
    ({"demo/data.txt": row(DATA.upper())}, [("demo/data.txt", row(DATA)[0])]),
    ({"demo/gone.py": row(b"y = 2\n")}, [("demo/gone.py", "in RECORD, not in the wheel")]),
    ({"demo/data.txt": None}, [("demo/data.txt", "not in RECORD")]),
], ids=["right", "size wrong, hash right", "hash wrong", "row for a file the wheel lacks", "file without a row"])
def test_record_lists_each_file_of_the_wheel_with_its_hash_and_size(tmp_path, change, faults):
    rows = {name: row(data) for name, data in FILES.items()}
    rows = {name: value for name, value in {**rows, **change}.items() if value is not None}
    record = io.StringIO()
    csv.writer(record, lineterminator="\n").writerows([name, *value] for name, value in rows.items())
    record.write("demo-1.0.dist-info/RECORD,,\n")  # RECORD cannot hold its own hash
    wheel = tmp_path / "demo-1.0-cp310-abi3-linux_x86_64.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        archive.writestr("demo/", "")  # a folder's entry is no file, and RECORD lists none
        for name, data in FILES.items():
            archive.writestr(name, data)
        archive.writestr("demo-1.0.dist-info/RECORD", record.getvalue())
    found = check_wheel.check_record(wheel)
    assert [fault.split(":")[0] for fault in found] == [name for name, _ in faults], found
    for fault, (_, says) in zip(found, faults):
        assert says in fault, found
