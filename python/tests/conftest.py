"""The plugin's own tests run inner pytest sessions (pytester) that load the
plugin and use the simulator the outer session was given."""

from __future__ import annotations

import shutil
from pathlib import Path
from typing import List

import pytest

pytest_plugins = ["pytester"]


@pytest.fixture
def sim_path(request: pytest.FixtureRequest) -> str:
    given = request.config.getoption("callhome_sim")
    path = given or shutil.which("callhome-sim")
    if path is None:
        pytest.fail("callhome-sim is not on PATH; give --callhome-sim=PATH", pytrace=False)
    return str(Path(path).resolve())


@pytest.fixture
def cli_path(sim_path: str) -> str:
    """The callhome command beside the simulator, else on PATH."""
    beside = Path(sim_path).with_name("callhome")
    path = str(beside) if beside.exists() else shutil.which("callhome")
    if path is None:
        pytest.fail(
            "the callhome command is neither beside callhome-sim nor on PATH", pytrace=False
        )
    return path


@pytest.fixture
def inner_args(sim_path: str) -> List[str]:
    """The options of an inner session: the plugin (unless installed) and
    the simulator."""
    return ["-p", "pytest_callhome", f"--callhome-sim={sim_path}", "-p", "no:cacheprovider"]
