"""Fixtures of the example suite: the device program under test, found on
PATH (scripts/check puts the build's examples/ folder there), run against
the callhome_service of the test."""

from __future__ import annotations

import os
import shutil
import subprocess
from typing import Callable

import pytest

from pytest_callhome import CallhomeService

RunAgent = Callable[..., "subprocess.CompletedProcess[str]"]


@pytest.fixture(scope="session")
def agent_path() -> str:
    path = shutil.which("device-agent")
    if path is None:
        pytest.fail(
            "device-agent is not on PATH: build the tree and put its examples/ folder on PATH",
            pytrace=False,
        )
    return path


@pytest.fixture
def run_agent(agent_path: str, callhome_service: CallhomeService) -> RunAgent:
    """Runs device-agent with the arguments given, on the test's simulator;
        keyword arguments add to its environment."""

    def run(*args: str, **env: str) -> "subprocess.CompletedProcess[str]":
        return subprocess.run(
            [agent_path, *args],
            env={**os.environ, **callhome_service.env, **env},
            capture_output=True,
            text=True,
            timeout=60,
        )

    return run
