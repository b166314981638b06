"""The unhappy paths of device-agent, each scripted with the simulator's
fault plan: an alert unanswered then answered, a registration refused with
a status, a relay that comes back with result 9, the service gone while the
program waits."""

from __future__ import annotations

import time

import pytest

from pytest_callhome import CallhomeService


@pytest.mark.callhome_sim_args("--fault", "ALERT=silent", "--text", "ALERT=Reçu, 45 °C")
def test_an_unanswered_alert_is_retried_once(callhome_service: CallhomeService, run_agent) -> None:
    done = run_agent("alert", "FAN_FAILURE", "ventilateur 2 arrêté")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == [
        "alert attempt 1: no reply",
        "alert attempt 2: status 0 Reçu, 45 °C",
    ]
    first = callhome_service.wait_for("received", opcode="ALERT")
    retry = callhome_service.wait_for("received", opcode="ALERT")
    assert first["fault"] == "silent" and first["answer"]["sent"] is False
    assert retry["fault"] is None
    assert retry["payload"]["name"] == "FAN_FAILURE"
    assert retry["payload"]["details"][0]["value"] == "ventilateur 2 arrêté"


@pytest.mark.parametrize("callhome_service", [["--fault", "ALERT=silent:2"]], indirect=True)
def test_it_gives_up_after_one_retry(callhome_service: CallhomeService, run_agent) -> None:
    done = run_agent("alert", "FAN_FAILURE")
    assert done.returncode == 2
    assert done.stdout.splitlines()[-1] == "alert attempt 2: no reply"
    assert callhome_service.stats()["by_opcode"]["ALERT"] == 2


def test_a_refused_registration_reports_the_status(
    callhome_service: CallhomeService, run_agent
) -> None:
    callhome_service.fault("SERV_INFO_UPDATE", "status=5,text=Registry full")
    done = run_agent("register", "chassis", "serial=AB123")
    assert done.returncode == 1
    assert done.stdout.strip() == "register attempt 1: status 5 Registry full"
    received = callhome_service.wait_for(
        opcode="SERV_INFO_UPDATE", fault="status=5,text=Registry full"
    )
    assert received["payload"]["name"] == "chassis"
    # A faulted request leaves the service state alone.
    assert callhome_service.state()["service"]["serv_info"] == []


def test_a_relay_that_was_not_sent_reports_result_9(
    callhome_service: CallhomeService, run_agent
) -> None:
    callhome_service.fault("CLIENT_MSG", "result=9")
    done = run_agent("relay", "web", "/v1/report", "hello")
    assert done.returncode == 1
    assert done.stdout.startswith("relay result 9: ")
    callhome_service.wait_for(opcode="CLIENT_MSG", answer__payload__status=9)


def test_the_service_gone_mid_wait(callhome_service: CallhomeService, run_agent) -> None:
    callhome_service.fault("ALERT", "exit")
    started = time.monotonic()
    # Whole seconds as the program's unit: its reply limit is 3 minutes, so
    # only a transport that notices the dead peer ends the waits in time.
    done = run_agent("alert", "FAN_FAILURE", VESK_LOCAL_TIME_UNIT_MS="1000")
    elapsed = time.monotonic() - started
    assert done.returncode == 2
    assert done.stdout.splitlines() == ["alert attempt 1: no reply", "alert attempt 2: no reply"]
    assert callhome_service.wait_for("exit", cause="fault")["opcode"] == 0x867
    assert elapsed < 20, f"the program waited {elapsed:.1f} s on a service that had gone"
