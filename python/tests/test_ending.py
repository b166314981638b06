"""However the pytest session that started a simulator ends, the simulator
ends with it and leaves nothing behind: no process, no socket, no runtime
directory."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import List

import pytest

INNER = """
import os, time
import pytest

{marker}
def test_it(callhome_service):
    record = {record!r}
    with open(record + ".part", "w") as f:
        f.write(f"{{callhome_service.process.pid}} {{callhome_service.dir}}")
    os.rename(record + ".part", record)
    time.sleep(60)
"""


def _running(pid: int) -> bool:
    """True while `pid` runs (a zombie that no one reaps has ended)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


@pytest.mark.parametrize("ending", ["SIGKILL", "SIGTERM", "thread timeout"])
def test_no_simulator_outlives_pytest(
    pytester: pytest.Pytester, inner_args: List[str], ending: str
) -> None:
    record = pytester.path / "simulator"
    marker = '@pytest.mark.timeout(2, method="thread")' if ending == "thread timeout" else ""
    pytester.makepyfile(INNER.format(marker=marker, record=str(record)))
    # A base too long for socket paths: the runtime directory is then one
    # made for the simulator outside it, which must go too.
    basetemp = pytester.path / ("t" * 90)
    session = subprocess.Popen(
        [sys.executable, "-m", "pytest", *inner_args, f"--basetemp={basetemp}", "-q"],
        cwd=pytester.path,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    pid = 0
    try:
        deadline = time.monotonic() + 30
        while not record.exists():
            assert session.poll() is None, "the inner session ended before its test began"
            assert time.monotonic() < deadline, "the inner test did not begin"
            time.sleep(0.05)
        pid_text, directory = record.read_text().split(" ", 1)
        pid = int(pid_text)
        assert not Path(directory).is_relative_to(basetemp)
        if ending != "thread timeout":
            session.send_signal(getattr(signal, ending))
        session.wait(timeout=30)
        deadline = time.monotonic() + 10
        while (_running(pid) or Path(directory).exists()) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not _running(pid), f"callhome-sim {pid} still runs after pytest ended ({ending})"
        left = sorted(p.name for p in Path(directory).iterdir()) if Path(directory).exists() else []
        assert not Path(directory).exists(), f"{directory} left behind, holding {left}"
    finally:
        if session.poll() is None:
            session.kill()
            session.wait()
        if pid and _running(pid):
            os.kill(pid, signal.SIGKILL)
