"""A PEP 517 build backend for pytest-callhome, standard library only.

It builds a pure-Python wheel (and an editable one, and a source archive)
from pyproject.toml: the metadata of [project], the entry points of
[project.entry-points], and the files of the packages that
[tool.callhome-build] names. No index or network is ever needed.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

try:
    import tomllib
except ModuleNotFoundError as exc:  # Python before 3.11
    raise RuntimeError(
        "building pytest-callhome needs Python 3.11 or later (tomllib); "
        "install it with a newer Python"
    ) from exc

ROOT = Path(__file__).resolve().parent.parent
_WHEEL_TAG = "py3-none-any"


def _project() -> Dict[str, Any]:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)


def _dist_name(name: str) -> str:
    return re.sub(r"[-_.]+", "_", name)


def _metadata(data: Dict[str, Any]) -> str:
    p = data["project"]
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {p['name']}",
        f"Version: {p['version']}",
        f"Summary: {p.get('description', '')}",
    ]
    if "requires-python" in p:
        lines.append(f"Requires-Python: {p['requires-python']}")
    lines += [f"Classifier: {c}" for c in p.get("classifiers", [])]
    lines += [f"Requires-Dist: {d}" for d in p.get("dependencies", [])]
    body = ""
    if "readme" in p:
        lines.append("Description-Content-Type: text/markdown")
        body = (ROOT / p["readme"]).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n\n" + body


def _entry_points(data: Dict[str, Any]) -> str:
    out = []
    for group, entries in data["project"].get("entry-points", {}).items():
        out.append(f"[{group}]")
        out += [f"{name} = {target}" for name, target in entries.items()]
        out.append("")
    return "\n".join(out)


def _package_files(data: Dict[str, Any]) -> List[Tuple[str, Path]]:
    files = []
    for pkg in data["tool"]["callhome-build"]["packages"]:
        for path in sorted((ROOT / pkg).rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc":
                files.append((path.relative_to(ROOT).as_posix(), path))
    return files


def _record_line(name: str, content: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=")
    return f"{name},sha256={digest.decode()},{len(content)}"


def _write_wheel(directory: str, contents: List[Tuple[str, bytes]]) -> str:
    data = _project()
    name = _dist_name(data["project"]["name"])
    version = data["project"]["version"]
    info = f"{name}-{version}.dist-info"
    contents = list(contents) + [
        (f"{info}/METADATA", _metadata(data).encode()),
        (
            f"{info}/WHEEL",
            (
                "Wheel-Version: 1.0\nGenerator: callhome_build\n"
                f"Root-Is-Purelib: true\nTag: {_WHEEL_TAG}\n"
            ).encode(),
        ),
        (f"{info}/entry_points.txt", _entry_points(data).encode()),
    ]
    record = [_record_line(n, c) for n, c in contents] + [f"{info}/RECORD,,"]
    contents.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    filename = f"{name}-{version}-{_WHEEL_TAG}.whl"
    with zipfile.ZipFile(Path(directory) / filename, "w", zipfile.ZIP_DEFLATED) as zf:
        for n, c in contents:
            zi = zipfile.ZipInfo(n, date_time=(1980, 1, 1, 0, 0, 0))
            zi.external_attr = 0o644 << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(zi, c)
    return filename


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(
    config_settings: Optional[Dict[str, Any]] = None,
) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[Dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    files = [(n, p.read_bytes()) for n, p in _package_files(_project())]
    return _write_wheel(wheel_directory, files)


def build_editable(
    wheel_directory: str,
    config_settings: Optional[Dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    # A .pth file puts the source folder on the path: edits apply at once.
    pth = (str(ROOT) + "\n").encode()
    return _write_wheel(wheel_directory, [("pytest_callhome_editable.pth", pth)])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    data = _project()
    base = f"{_dist_name(data['project']['name'])}-{data['project']['version']}"
    names = ["pyproject.toml", "README.md", "build_backend/callhome_build.py"]
    names += [n for n, _ in _package_files(data)]
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as tf:
        for n in names:
            tf.add(ROOT / n, arcname=f"{base}/{n}")
        pkg_info = _metadata(data).encode()
        ti = tarfile.TarInfo(f"{base}/PKG-INFO")
        ti.size = len(pkg_info)
        tf.addfile(ti, io.BytesIO(pkg_info))
    return filename
