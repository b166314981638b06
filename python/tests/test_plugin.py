"""pytest-callhome's fixture as a user's suite meets it, in inner pytest
sessions: the simulator it starts, its events and commands, its options and
marker, how it fails a test, and what a failed test's report shows."""

from __future__ import annotations

import os
import shutil
import stat
import time
from pathlib import Path
from typing import List

import pytest

from pytest_callhome.service import CallhomeService, make_runtime_dir

# The inner test files import these and run the callhome command.
PRELUDE = """
import os, signal, stat, subprocess
import pytest
from pytest_callhome import CallhomeError

def callhome(service, *args):
    return subprocess.run([{cli!r}, *args], env={{**os.environ, **service.env}},
                          capture_output=True, text=True, timeout=60)
"""


def inner(pytester: pytest.Pytester, cli_path: str, body: str) -> None:
    pytester.makepyfile(PRELUDE.format(cli=cli_path) + body)


def test_the_fixture_serves_a_private_directory_and_records_events(
    pytester: pytest.Pytester, cli_path: str, inner_args: List[str]
) -> None:
    inner(
        pytester,
        cli_path,
        """
def test_it(callhome_service, tmp_path):
    svc = callhome_service
    assert svc.dir.parent == tmp_path.resolve()
    assert stat.S_IMODE(svc.dir.stat().st_mode) == 0o700
    assert svc.env == {"VESK_LOCAL_DIR": str(svc.dir), "VESK_LOCAL_TIME_UNIT_MS": "10"}
    assert svc.ready["event"] == "ready" and svc.ready["unit_ms"] == 10
    assert callhome(svc, "alert", "--wait", "A").returncode == 0
    assert callhome(svc, "clear-config").returncode == 0
    assert callhome(svc, "alert", "--wait", "B").returncode == 0
    # By name, by number, by a field; each event is returned once.
    assert svc.wait_for(opcode="CLEAR_CONFIG")["opcode"] == 0x86E
    assert svc.wait_for(opcode=0x867)["payload"]["name"] == "A"
    assert svc.wait_for(event=None, opcode="callhome_opc_alert")["payload"]["name"] == "B"
    assert [e["event"] for e in svc.events][:1] == ["ready"]
""",
    )
    pytester.runpytest(*inner_args).assert_outcomes(passed=1)


def test_the_time_unit_option_reaches_simulator_and_programs(
    pytester: pytest.Pytester, cli_path: str, inner_args: List[str]
) -> None:
    inner(
        pytester,
        cli_path,
        """
def test_it(callhome_service):
    assert callhome_service.env["VESK_LOCAL_TIME_UNIT_MS"] == "25"
    assert callhome_service.ready["unit_ms"] == 25
""",
    )
    pytester.runpytest(*inner_args, "--callhome-time-unit-ms=25").assert_outcomes(passed=1)


def test_marker_and_indirect_parameters_give_simulator_options(
    pytester: pytest.Pytester, cli_path: str, inner_args: List[str]
) -> None:
    inner(
        pytester,
        cli_path,
        """
def queue(svc, opcode):
    return [f["fault"] for f in svc.state()["faults"].get(opcode, [])]

@pytest.mark.callhome_sim_args("--fault", "ALERT=late")
class TestMarkers:
    @pytest.mark.callhome_sim_args(["--fault", "ALERT=silent"])
    def test_class_then_test(self, callhome_service):
        assert queue(callhome_service, "ALERT") == ["late", "silent"]

@pytest.mark.parametrize("callhome_service", [["--fault", "CLIENT_MSG=result=9"]], indirect=True)
def test_indirect(callhome_service):
    assert queue(callhome_service, "CLIENT_MSG") == ["result=9"]

# Texts beyond ASCII, whatever the locale.
@pytest.mark.callhome_sim_args("--text", "ALERT=Reçu, 45 °C", "--fault", "ALERT=status=3,text=déjà vu")
def test_texts_beyond_ascii(callhome_service):
    refused = callhome(callhome_service, "alert", "--wait", "A")
    assert refused.returncode == 1 and '"text":"déjà vu"' in refused.stdout
    answered = callhome(callhome_service, "alert", "--wait", "--desc", "température", "A")
    assert answered.returncode == 0 and '"text":"Reçu, 45 °C"' in answered.stdout
    received = callhome_service.wait_for(opcode="ALERT", fault=None)
    assert received["payload"]["details"][0]["value"] == "température"
""",
    )
    pytester.runpytest(*inner_args).assert_outcomes(passed=3)


def test_faults_and_commands(
    pytester: pytest.Pytester, cli_path: str, inner_args: List[str]
) -> None:
    inner(
        pytester,
        cli_path,
        """
def test_it(callhome_service):
    svc = callhome_service
    svc.fault("ALERT", "silent")
    svc.fault(0x867, "status=5,text=Not now 2", count=2)
    assert svc.state()["faults"]["ALERT"] == [
        {"fault": "silent", "left": 1}, {"fault": "status=5,text=Not now 2", "left": 2}]
    assert callhome(svc, "alert", "--wait", "A").returncode != 0
    refused = callhome(svc, "alert", "--wait", "A")
    assert refused.returncode == 1 and "Not now 2" in refused.stdout
    assert svc.wait_for(fault="silent")["answer"]["sent"] is False
    svc.clear_faults("ALERT")
    assert svc.state()["faults"] == {}
    assert svc.command("feature off")["event"] == "set"
    assert svc.stats()["by_opcode"]["ALERT"] == 2
    # A refused command raises at once, and does not fail the teardown.
    with pytest.raises(CallhomeError, match="unknown fault"):
        svc.fault("ALERT", "sideways")
    with pytest.raises(CallhomeError, match="unknown command"):
        svc.command("frobnicate")
""",
    )
    pytester.runpytest(*inner_args).assert_outcomes(passed=1)


def test_a_failed_wait_names_what_was_awaited_and_what_arrived(
    pytester: pytest.Pytester, cli_path: str, inner_args: List[str]
) -> None:
    inner(
        pytester,
        cli_path,
        """
def test_wrong_field(callhome_service):
    callhome(callhome_service, "alert", "--wait", "A")
    callhome_service.wait_for(opcode="ALERT", fault="late", timeout=0.5)

def test_no_such_event(callhome_service):
    callhome_service.wait_for("exit", timeout=0.2)
""",
    )
    result = pytester.runpytest(*inner_args)
    result.assert_outcomes(failed=2)
    result.stdout.fnmatch_lines(
        [
            "*no \"received\" event with opcode='ALERT', fault='late' within 0.5 s;"
            " what arrived*received ALERT fault=null*",
            "*no \"exit\" event within 0.2 s; what arrived (not returned before): ready*",
        ]
    )


def test_a_failed_test_reports_the_simulators_events(
    pytester: pytest.Pytester, cli_path: str, inner_args: List[str]
) -> None:
    inner(
        pytester,
        cli_path,
        """
def test_it(callhome_service):
    callhome(callhome_service, "alert", "--wait", "REPORTED_ALERT")
    callhome_service.wait_for(opcode="ALERT")
    assert False, "the program misbehaved"
""",
    )
    result = pytester.runpytest(*inner_args)
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(
        ["*callhome-sim events*", '*"event": "ready"*', '*"name": "REPORTED_ALERT"*']
    )
    # Its standard error has a part of its own only when it said something.
    result.stdout.no_fnmatch_line("*--- standard error ---*")


def test_teardown_fails_on_errors_unexpected_exits_and_files_left(
    pytester: pytest.Pytester, cli_path: str, inner_args: List[str]
) -> None:
    inner(
        pytester,
        cli_path,
        """
def test_error_event(callhome_service):
    callhome_service.process.stdin.write(b"frobnicate\\n")
    callhome_service.process.stdin.flush()
    callhome_service.wait_for("error")

def test_killed(callhome_service):
    callhome_service.process.send_signal(signal.SIGKILL)
    callhome_service.process.wait()

def test_file_left(callhome_service):
    (callhome_service.dir / "stray").write_text("x")

def test_exit_fault_is_no_failure(callhome_service):
    callhome_service.fault("ALERT", "exit")
    assert callhome(callhome_service, "alert", "--wait", "A").returncode != 0
    callhome_service.wait_for("exit")

def test_quit_is_no_failure(callhome_service):
    assert callhome_service.command("quit")["event"] == "stopped"
""",
    )
    result = pytester.runpytest(*inner_args)
    result.assert_outcomes(passed=5, errors=3)
    result.stdout.fnmatch_lines_random(
        [
            "*callhome-sim printed error events: unknown command \"frobnicate\"*",
            "*callhome-sim was killed by SIGKILL on its own during the test*",
            "*files left behind in the runtime directory *: stray*",
        ]
    )


def test_a_simulator_that_cannot_start_fails_the_test(
    pytester: pytest.Pytester, cli_path: str, inner_args: List[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    inner(
        pytester,
        cli_path,
        """
def test_it(callhome_service):
    pass

@pytest.mark.callhome_sim_args("--fault", "ALERT=sideways")
def test_bad_option(callhome_service):
    pass
""",
    )
    result = pytester.runpytest(*inner_args[:2], "--callhome-sim=/nonexistent/callhome-sim")
    result.assert_outcomes(errors=2)
    result.stdout.fnmatch_lines(["*cannot run /nonexistent/callhome-sim*--callhome-sim=PATH*"])

    result = pytester.runpytest(*inner_args, "-k", "bad_option")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*did not get ready*exited with status 2*unknown fault*"])

    monkeypatch.setenv("PATH", str(pytester.path))
    result = pytester.runpytest(*inner_args[:2], "-k", "test_it")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*callhome-sim is not on PATH*"])


def test_a_long_tmp_path_moves_the_runtime_directory(tmp_path: Path) -> None:
    deep = tmp_path / ("x" * 90)
    deep.mkdir()
    directory, outside = make_runtime_dir(deep)
    try:
        assert outside and not str(directory).startswith(str(tmp_path))
        assert len(str(directory)) <= 88
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    finally:
        directory.rmdir()
    directory, outside = make_runtime_dir(tmp_path)
    assert not outside and directory.parent == tmp_path.resolve()
    # 88 characters stay; one more moves it.
    for length, moved in ((88, False), (89, True)):
        base = tmp_path / str(length)
        base.mkdir()
        fill = length - len(str(base.resolve() / "x" / "callhome-sim")) + 1
        (base / ("x" * fill)).mkdir()
        directory, outside = make_runtime_dir(base / ("x" * fill))
        assert outside == moved, (length, directory)
        shutil.rmtree(directory)
    # A strict umask does not make it unusable.
    old_umask = os.umask(0o277)
    try:
        directory, _ = make_runtime_dir(tmp_path / "88")
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700


def test_waits_end_in_time_and_fault_arguments_are_checked(
    pytester: pytest.Pytester, cli_path: str, inner_args: List[str]
) -> None:
    inner(
        pytester,
        cli_path,
        """
import time

def test_a_wait_on_an_ended_simulator_returns_at_once(callhome_service):
    callhome_service.command("quit")
    started = time.monotonic()
    with pytest.raises(pytest.fail.Exception, match="no .received. event callhome-sim ended"):
        callhome_service.wait_for("received", timeout=30)
    assert time.monotonic() - started < 10
    callhome_service.process.wait(timeout=10)
    assert callhome_service.returncode == 0
    with pytest.raises(CallhomeError, match="cannot take the command 'state'"):
        callhome_service.command("state")

def test_a_wait_ends_at_its_timeout(callhome_service):
    started = time.monotonic()
    with pytest.raises(pytest.fail.Exception, match="within 0.5 s"):
        callhome_service.wait_for("received", timeout=0.5)
    assert 0.5 <= time.monotonic() - started < 4

def test_an_opcode_given_as_hex_text_and_fields_tested(callhome_service):
    assert callhome(callhome_service, "alert", "A").returncode == 0
    # A test of a field that the event lacks, or that the value fails, is
    # no match.
    for fields in ({"no_such_field": lambda v: True}, {"size": lambda n: n > 65536}):
        with pytest.raises(pytest.fail.Exception, match="no .received. event"):
            callhome_service.wait_for(opcode="ALERT", timeout=0.2, **fields)
    assert callhome_service.wait_for(opcode="0x867", size=lambda n: n > 0)["payload"]["name"] == "A"

def test_a_fault_for_no_message_is_refused_unsent(callhome_service):
    with pytest.raises(ValueError, match="at least one message"):
        callhome_service.fault("ALERT", "silent", count=0)
    # Nor is a command that is not one line, or empty, sent.
    for text in ("state\\nquit", "state\\r", "  "):
        with pytest.raises(ValueError):
            callhome_service.command(text)
    assert callhome_service.state()["faults"] == {}
    assert [e["event"] for e in callhome_service.events] == ["ready", "state"]
""",
    )
    pytester.runpytest(*inner_args).assert_outcomes(passed=4)


def fake_sim(pytester: pytest.Pytester, name: str, script: str) -> Path:
    """An executable stand-in for callhome-sim: a shell script."""
    path = pytester.path / name
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(0o755)
    return path


def test_stand_ins_that_misbehave_fail_the_test_saying_how(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(
        """
import time
import pytest
from pytest_callhome import CallhomeError

def test_exit_fault(callhome_service):
    callhome_service.wait_for("exit")

def test_mute(callhome_service):
    with pytest.raises(CallhomeError, match="did not answer the command 'state'"):
        callhome_service.command("state")
"""
    )
    stand_ins = {
        # Takes an exit fault, then exits with status 4, and prints a line
        # that is not JSON.
        "exit_fault": fake_sim(
            pytester,
            "exit-4",
            "echo '{\"event\": \"ready\"}'\necho 'not json'\necho 42\n"
            "echo '{\"event\": \"exit\", \"cause\": \"fault\"}'\nexit 4\n",
        ),
        # Reads a command and ends without answering it, saying why.
        "mute": fake_sim(
            pytester,
            "mute",
            "echo '{\"event\": \"ready\"}'\nread line\necho 'mute: no answers' >&2\n",
        ),
    }
    result = pytester.runpytest(
        "-p", "pytest_callhome", f"--callhome-sim={stand_ins['exit_fault']}", "-k", "exit_fault"
    )
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines_random(
        [
            "*took an exit fault but exited with status 4, not with status 3*",
            "*printed lines that are not JSON: ?'not json', '42'?*",
        ]
    )
    result = pytester.runpytest(
        "-p", "pytest_callhome", f"--callhome-sim={stand_ins['mute']}", "-k", "mute"
    )
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(
        [
            "*exited with status 0 on its own during the test*standard error: mute: no answers",
            "*callhome-sim events*",
            "*--- standard error ---*",
            "mute: no answers",
        ]
    )

    # One that never gets ready and closes its output is killed at once.
    silent = fake_sim(pytester, "silent", "exec >&-\nexec sleep 60\n")
    started = time.monotonic()
    result = pytester.runpytest("-p", "pytest_callhome", f"--callhome-sim={silent}", "-k", "mute")
    assert time.monotonic() - started < 20
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*did not get ready (it was killed by SIGKILL)*"])


def test_a_runtime_directory_outside_tmp_path_is_removed_after_the_test(
    pytester: pytest.Pytester, cli_path: str, inner_args: List[str]
) -> None:
    record = pytester.path / "runtime-dir"
    inner(
        pytester,
        cli_path,
        f"""
def test_file_left(callhome_service):
    with open({str(record)!r}, "w") as f:
        f.write(str(callhome_service.dir))
    # Left in it, the simulator cannot remove it: the plugin must.
    (callhome_service.dir / "stray").write_text("x")

def test_clean(callhome_service):
    assert callhome(callhome_service, "alert", "--wait", "A").returncode == 0
""",
    )
    basetemp = pytester.path / ("t" * 90)
    result = pytester.runpytest(*inner_args, f"--basetemp={basetemp}")
    result.assert_outcomes(passed=2, errors=1)
    directory = Path(record.read_text())
    assert not directory.is_relative_to(basetemp)
    assert not directory.exists()


def test_a_service_of_ones_own_keeps_its_directory(sim_path: str, tmp_path: Path) -> None:
    directory = tmp_path / "run"
    directory.mkdir(mode=0o700)
    service = CallhomeService(sim_path, directory, 10, [])
    service.start()
    assert service.stop() == []
    assert directory.is_dir()


# Stand-ins in Python, for what a shell script cannot do in time: answer a
# command after an unrelated event, ignore SIGTERM, end with status 1 on it.
STAND_IN = """#!/usr/bin/python3
import json, os, signal, sys, time
how = {how!r}
if how == "deaf":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
elif how == "status 1":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
else:
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
print(json.dumps({{"event": "ready"}}), flush=True)
if how == "chatty" or how == "many":
    for i in range(25 if how == "many" else 0):
        print(json.dumps({{"event": "set", "command": f"line {{i}}"}}), flush=True)
if how == "real-time signal":
    os.kill(os.getpid(), 40)
if how == "chatty":
    sys.stdin.readline()
    print(json.dumps({{"event": "received", "opcode": 2151}}), flush=True)
    print(json.dumps({{"event": "state", "faults": {{}}}}), flush=True)
while True:
    time.sleep(0.05)
"""


@pytest.mark.parametrize(
    "how, body, outcome, shown",
    [
        (
            "chatty",
            'assert svc.command("state")["event"] == "state"',
            {"passed": 1},
            [],
        ),
        (
            "deaf",
            'pytest_callhome.service._READY_TIMEOUT_S = 1\n'
            '    with pytest.raises(CallhomeError, match="did not answer the command .state. '
            '.it still runs."):\n'
            '        svc.command("state")',
            {"passed": 1, "errors": 1},
            ["*did not stop within 10 s of SIGTERM; killed*"],
        ),
        (
            "real-time signal",
            "svc.process.wait(timeout=10)",
            {"passed": 1, "errors": 1},
            ["*callhome-sim was killed by signal 40 on its own during the test*"],
        ),
        (
            "many",
            'svc.wait_for("exit", timeout=0.5)',
            {"failed": 1},
            ["*no \"exit\" event within 0.5 s; what arrived (not returned before) (the last 20"
             " of 26): set command=\"line 5\"; *; set command=\"line 24\""],
        ),
        (
            "status 1",
            "pass",
            {"passed": 1, "errors": 1},
            ["*callhome-sim exited with status 1 when stopped; standard error: empty*"],
        ),
    ],
)
def test_a_stand_in_is_awaited_and_stopped_as_the_simulator(
    pytester: pytest.Pytester, how: str, body: str, outcome: dict, shown: List[str]
) -> None:
    stand_in = pytester.path / "stand-in"
    stand_in.write_text(STAND_IN.format(how=how))
    stand_in.chmod(0o755)
    pytester.makepyfile(
        f"""
import pytest
import pytest_callhome.service
from pytest_callhome import CallhomeError

def test_it(callhome_service):
    svc = callhome_service
    {body}
"""
    )
    result = pytester.runpytest("-p", "pytest_callhome", f"--callhome-sim={stand_in}")
    result.assert_outcomes(**outcome)
    if shown:
        result.stdout.fnmatch_lines(shown)


def test_the_marker_is_registered_and_the_unit_checked(
    pytester: pytest.Pytester, inner_args: List[str]
) -> None:
    pytester.makepyfile(
        """
import pytest

@pytest.mark.callhome_sim_args("--mode", "normal")
def test_it(callhome_service):
    pass
"""
    )
    pytester.runpytest(*inner_args, "--strict-markers").assert_outcomes(passed=1)
    pytester.runpytest(*inner_args, "--callhome-time-unit-ms=1").assert_outcomes(passed=1)
    result = pytester.runpytest(*inner_args, "--callhome-time-unit-ms=0")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*--callhome-time-unit-ms takes 1 or more, not 0*"])
