"""The unhappy paths of device-agent, each scripted with the simulator's
fault plan: an alert unanswered then answered, a registration refused with
a status, a relay that comes back with result 9, the service gone while the
program waits; and a relay that reaches its HTTP destination and privacy
notifications that reach the program's callback, whose payload fields
cross between the program and the service whatever the program's byte
order and word size (the suite also runs the program built for the device,
under an emulator)."""

from __future__ import annotations

import os
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from typing import Iterator, List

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


class _Destination(BaseHTTPRequestHandler):
    """A relay's HTTP destination on the loopback interface: keeps each
    request's path and body, answers with a fixed body."""

    answer = b"accepted: 0123456789"

    def do_POST(self) -> None:  # noqa: N802 (the handler's name is http.server's)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.requests.append((self.path, body))  # type: ignore[attr-defined]
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.answer)))
        self.end_headers()
        self.wfile.write(self.answer)

    def log_message(self, *args: object) -> None:
        pass


@pytest.fixture
def destination() -> Iterator[HTTPServer]:
    server = HTTPServer(("127.0.0.1", 0), _Destination)
    server.requests = []  # type: ignore[attr-defined]
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    thread.join()
    server.server_close()


def test_a_relay_reaches_its_destination_and_brings_the_answer_back(
    callhome_service: CallhomeService, run_agent, destination: HTTPServer
) -> None:
    port = destination.server_address[1]
    callhome_service.command(f"profile web=http://127.0.0.1:{port}/base")
    body = "temperature=41;" * 20
    done = run_agent("relay", "web", "/v1/report", body)
    assert done.returncode == 0, done.stdout + done.stderr
    line = done.stdout.strip()
    assert line.startswith("relay result 0: ")
    assert line.endswith(f"({len(_Destination.answer)} bytes of answer data)")
    assert destination.requests == [("/base/v1/report", body.encode())]  # type: ignore[attr-defined]
    received = callhome_service.wait_for("received", opcode="CLIENT_MSG")
    assert received["payload"]["body_text"] == body


# 258 is 0x0102: a value read with its bytes swapped would be 513.
@pytest.mark.parametrize("values", [[258, 65535, 0]])
def test_privacy_notifications_reach_the_programs_callback(
    callhome_service: CallhomeService, agent_path: str, values: List[int]
) -> None:
    watcher = subprocess.Popen(
        [agent_path, "watch-privacy", str(len(values))],
        env={**os.environ, **callhome_service.env},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert watcher.stdout is not None
        assert watcher.stdout.readline() == "subscribed\n"
        for value in values:
            assert callhome_service.command(f"privacy {value}")["reached"] == 1
        out, err = watcher.communicate(timeout=60)
    finally:
        watcher.kill()
        watcher.wait()
    assert watcher.returncode == 0, out + err
    assert out.splitlines() == [f"privacy {v}" for v in values]
