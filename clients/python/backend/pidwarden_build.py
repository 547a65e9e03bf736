"""A PEP 517 build backend for this one package, from the standard library alone.

It builds a pure-Python wheel of src/pidwarden (with py.typed), an editable wheel that points
at src/, and an sdist of the project folder. The name, version and description come from
pyproject.toml; nothing is fetched.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "pidwarden"
SDIST_FILES = ["pyproject.toml", "README.md", "backend/pidwarden_build.py"]


def _field(name):
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as project:
        match = re.search(r'^%s\s*=\s*"([^"]*)"' % name, project.read(), re.MULTILINE)
    if match is None:
        raise RuntimeError("pyproject.toml has no %s" % name)
    return match.group(1)


def _metadata():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        description = readme.read()
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\n"
            "Requires-Python: %s\nClassifier: Typing :: Typed\n"
            "Description-Content-Type: text/markdown\n\n%s"
            % (PACKAGE, _field("version"), _field("description"), _field("requires-python"),
               description))


def _dist_info():
    return "%s-%s.dist-info" % (PACKAGE, _field("version"))


def _package_files():
    source = os.path.join(ROOT, "src", PACKAGE)
    for name in sorted(os.listdir(source)):
        if name.endswith(".py") or name == "py.typed":
            yield "%s/%s" % (PACKAGE, name), os.path.join(source, name)


def _write_wheel(directory, entries):
    """entries: (archive name, bytes). Adds WHEEL, METADATA and RECORD."""
    info = _dist_info()
    entries = list(entries) + [
        ("%s/METADATA" % info, _metadata().encode()),
        ("%s/WHEEL" % info,
         b"Wheel-Version: 1.0\nGenerator: pidwarden_build\nRoot-Is-Purelib: true\n"
         b"Tag: py3-none-any\n"),
    ]
    record = []
    for name, data in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record.append("%s,sha256=%s,%d" % (name, digest.decode(), len(data)))
    record.append("%s/RECORD,," % info)
    entries.append(("%s/RECORD" % info, ("\n".join(record) + "\n").encode()))
    filename = "%s-%s-py3-none-any.whl" % (PACKAGE, _field("version"))
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in entries:
            wheel.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data)
    return filename


def _read(path):
    with open(path, "rb") as source:
        return source.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as metadata:
        metadata.write(_metadata())
    return _dist_info()


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory,
                        [(name, _read(path)) for name, path in _package_files()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    source = os.path.join(ROOT, "src")
    return _write_wheel(wheel_directory, [("%s.pth" % PACKAGE, (source + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (PACKAGE, _field("version"))
    filename = base + ".tar.gz"
    names = SDIST_FILES + [os.path.join("src", name) for name, _ in _package_files()]
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as sdist:
        for name in names:
            sdist.add(os.path.join(ROOT, name), arcname="%s/%s" % (base, name))
        data = _metadata().encode()
        info = tarfile.TarInfo("%s/PKG-INFO" % base)
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return filename
