"""pytest-callhome: a fresh callhome-sim for each test that asks for one.

The fixture ``callhome_service`` starts the call-home service simulator on a
private runtime directory under the test's ``tmp_path``, ready when the test
begins, and stops it after the test. At teardown the test fails when the
simulator printed an ``error`` event, ended on its own (unless an ``exit``
fault told it to) or left files behind; a failed test's report carries the
simulator's events. See README.md beside this package.
"""

from __future__ import annotations

import shutil
from pathlib import Path
from typing import Any, Generator, List

import pytest

from .service import FAULT_EXIT_STATUS, CallhomeError, CallhomeService, Event, Opcode
from .service import make_runtime_dir, remove_runtime_dir

__all__ = [
    "CallhomeError",
    "CallhomeService",
    "Event",
    "FAULT_EXIT_STATUS",
    "Opcode",
]

_SERVICE_KEY = pytest.StashKey[CallhomeService]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("callhome", "call-home service simulator (pytest-callhome)")
    group.addoption(
        "--callhome-sim",
        metavar="PATH",
        default=None,
        help="the callhome-sim to run (default: callhome-sim found on PATH)",
    )
    group.addoption(
        "--callhome-time-unit-ms",
        metavar="MS",
        type=int,
        default=10,
        help="milliseconds per transport unit of time for the simulator and the programs "
        "under test, VESK_LOCAL_TIME_UNIT_MS (default 10: the library's reply limit of "
        "180 units is 1.8 s)",
    )


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "callhome_sim_args(*args): extra options for the callhome-sim that the "
        "callhome_service fixture starts, e.g. callhome_sim_args('--fault', 'ALERT=silent')",
    )


def _sim_path(config: pytest.Config) -> str:
    given = config.getoption("callhome_sim")
    if given:
        return str(Path(given).resolve()) if Path(given).exists() else str(given)
    found = shutil.which("callhome-sim")
    if found is None:
        pytest.fail(
            "callhome_service: callhome-sim is not on PATH; put the directory that holds it "
            "on PATH or give --callhome-sim=PATH",
            pytrace=False,
        )
    return found


def _flatten(values: Any) -> List[str]:
    out: List[str] = []
    for v in values:
        if isinstance(v, (list, tuple)):
            out += [str(x) for x in v]
        else:
            out.append(str(v))
    return out


def _sim_args(request: pytest.FixtureRequest) -> List[str]:
    args: List[str] = []
    # Markers from the outermost (module, class) to the test's own, so that
    # options whose order counts (--fault) keep the order they read in.
    for marker in reversed(list(request.node.iter_markers("callhome_sim_args"))):
        args += _flatten(marker.args)
    param = getattr(request, "param", None)
    if param is not None:
        args += _flatten(param if isinstance(param, (list, tuple)) else [param])
    return args


@pytest.fixture
def callhome_service(
    request: pytest.FixtureRequest, tmp_path: Path
) -> Generator[CallhomeService, None, None]:
    """callhome-sim on a private runtime directory, ready when the test begins.

    Extra simulator options come from ``@pytest.mark.callhome_sim_args(...)``
    or from indirect parametrization (``indirect=["callhome_service"]`` with a
    list of options per case). Merge ``callhome_service.env`` into the
    environment of the programs under test.
    """
    unit_ms = request.config.getoption("callhome_time_unit_ms")
    if unit_ms < 1:
        pytest.fail(f"--callhome-time-unit-ms takes 1 or more, not {unit_ms}", pytrace=False)
    directory, outside = make_runtime_dir(tmp_path)
    service = CallhomeService(
        _sim_path(request.config), directory, unit_ms, _sim_args(request), remove_dir=outside
    )
    try:
        service.start()
    except CallhomeError as exc:
        if outside:
            remove_runtime_dir(directory)
        pytest.fail(str(exc), pytrace=False)
    request.node.stash[_SERVICE_KEY] = service
    try:
        yield service
    finally:
        problems = service.stop()
        if outside:
            remove_runtime_dir(directory)
    if problems:
        pytest.fail("callhome_service: " + "\n".join(problems), pytrace=False)


@pytest.hookimpl(hookwrapper=True)  # type: ignore[misc]  # pluggy 1.0 has no types
def pytest_runtest_makereport(
    item: pytest.Item, call: pytest.CallInfo[None]
) -> Generator[Any, Any, None]:
    outcome = yield
    report = outcome.get_result()
    service = item.stash.get(_SERVICE_KEY, None)
    if service is not None and report.failed:
        report.sections.append(("callhome-sim events", service.events_text()))
