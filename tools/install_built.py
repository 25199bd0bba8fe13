"""Puts what `cmake --install` staged into an installed veltrane, as pip puts a wheel's files.

    install_built.py STAGE SITE_PACKAGES

Each staged file whose content differs from the installed one replaces it in
one rename (a process that has the old module loaded keeps its copy), with the
staged file's mode; the package's RECORD gets each file's new hash and size, so
pip's view of the installed files stays true. Prints the files it replaced.
"""

import base64
import csv
import hashlib
import io
import os
import pathlib
import shutil
import sys
import tempfile


def replace(target, data, mode_from):
    with tempfile.NamedTemporaryFile(dir=target.parent, prefix=f".{target.name}.", delete=False) as temporary:
        try:
            temporary.write(data)
            temporary.close()
            shutil.copymode(mode_from, temporary.name)
            os.replace(temporary.name, target)
        except BaseException:
            os.unlink(temporary.name)
            raise


def main(stage, site_packages):
    (dist_info,) = site_packages.glob("veltrane-*.dist-info")
    record = dist_info / "RECORD"
    rows = {row[0]: row for row in csv.reader(io.StringIO(record.read_text(encoding="utf-8"))) if row}
    changed = []
    for source in sorted(path for path in stage.rglob("*") if path.is_file()):
        name = source.relative_to(stage).as_posix()
        data = source.read_bytes()
        target = site_packages / name
        if not target.is_file() or target.read_bytes() != data:
            target.parent.mkdir(parents=True, exist_ok=True)
            replace(target, data, source)
            changed.append(name)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        rows[name] = [name, f"sha256={digest}", str(len(data))]
    if changed:
        text = io.StringIO()
        csv.writer(text, lineterminator="\n").writerows(rows.values())
        replace(record, text.getvalue().encode("utf-8"), record)
    for name in changed:
        print(name)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]))
