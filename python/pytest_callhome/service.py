"""One callhome-sim process on a private runtime directory, and its events."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import IO, Any, Dict, List, Mapping, Optional, Sequence, Set, Union

Event = Dict[str, Any]
Opcode = Union[int, str]

# The events that answer a control command, one per command, in order.
_COMMAND_ANSWERS = frozenset(
    {"set", "error", "state", "stats", "privacy_sent", "request_sent", "stopped"}
)
# A runtime directory's path may hold at most this many characters: the
# transport's socket paths in it must fit a Unix socket address.
_LONGEST_RUNTIME_DIR = 88
_READY_TIMEOUT_S = 30.0
_STOP_TIMEOUT_S = 10.0
# The exit status of callhome-sim after an `exit` fault.
FAULT_EXIT_STATUS = 3


class CallhomeError(Exception):
    """A control command that callhome-sim refused (its "error" event), or a
    simulator that could not be started."""


def _opcode_matches(event: Event, opcode: Optional[Opcode]) -> bool:
    if opcode is None:
        return True
    if isinstance(opcode, int):
        return event.get("opcode") == opcode
    text = opcode.strip()
    try:
        return event.get("opcode") == int(text, 0)
    except ValueError:
        name = text.upper()
        if name.startswith("CALLHOME_OPC_"):
            name = name[len("CALLHOME_OPC_") :]
        return event.get("opcode_name") == name


_MISSING = object()


def _field(event: Event, key: str) -> Any:
    """The value at `key`; "a__b" is event["a"]["b"]."""
    value: Any = event
    for part in key.split("__"):
        if not isinstance(value, dict) or part not in value:
            return _MISSING
        value = value[part]
    return value


def _fields_match(event: Event, fields: Mapping[str, Any]) -> bool:
    for key, want in fields.items():
        got = _field(event, key)
        if got is _MISSING:
            return False
        if callable(want):
            if not want(got):
                return False
        elif got != want:
            return False
    return True


def _describe(event: Event) -> str:
    """One event in a few words, for failure messages."""
    words = [str(event.get("event"))]
    if "opcode" in event:
        words.append(str(event.get("opcode_name") or event.get("opcode_hex") or event["opcode"]))
    for key in ("fault", "cause", "message", "command"):
        if key in event:
            words.append(f"{key}={json.dumps(event[key])}")
    return " ".join(words)


def _awaited(event: Optional[str], opcode: Optional[Opcode], fields: Mapping[str, Any]) -> str:
    what = f'"{event}" event' if event is not None else "event"
    conditions = []
    if opcode is not None:
        conditions.append(f"opcode={opcode!r}")
    conditions += [f"{k}={v!r}" for k, v in fields.items()]
    return what + (" with " + ", ".join(conditions) if conditions else "")


def _exit_text(returncode: int) -> str:
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        return f"was killed by {name}"
    return f"exited with status {returncode}"


class CallhomeService:
    """callhome-sim serving a private runtime directory.

    Made by the ``callhome_service`` fixture, which starts it before the test
    (ready when the test begins) and stops and checks it after the test.
    """

    def __init__(
        self,
        sim: str,
        directory: Path,
        unit_ms: int,
        args: Sequence[str],
        remove_dir: bool = False,
    ) -> None:
        self.sim: str = sim
        self.dir: Path = directory
        #: Whether the simulator removes its runtime directory when it stops
        #: (one made for it alone, outside the test's tmp_path).
        self.remove_dir: bool = remove_dir
        self.unit_ms: int = unit_ms
        self.args: List[str] = list(args)
        #: What a program under test needs in its environment to reach this
        #: simulator; merge it into a subprocess's: ``env={**os.environ,
        #: **callhome_service.env}``.
        self.env: Dict[str, str] = {
            "VESK_LOCAL_DIR": str(directory),
            "VESK_LOCAL_TIME_UNIT_MS": str(unit_ms),
        }
        self._cond = threading.Condition()
        self._events: List[Event] = []
        self._taken: Set[int] = set()
        self._unparsable: List[str] = []
        self._raised_errors: Set[int] = set()
        self._stderr: List[str] = []
        self._output_ended = False
        self._quit_sent = False
        self._command_lock = threading.Lock()
        self._threads: List[threading.Thread] = []
        self.process: subprocess.Popen[bytes]
        self.ready: Event = {}

    # --- starting and stopping -------------------------------------------

    def start(self) -> None:
        """Starts the simulator and waits for its "ready" event."""
        env = {**os.environ, **self.env}
        # However pytest ends (SIGKILL, SIGTERM, a timeout's os._exit), the
        # simulator ends with it: the end of its command input stops it, and
        # so does the parent-death signal it asks for; it then removes its
        # sockets (and a directory made for it alone).
        own = ["--stop-on-eof"] + (["--remove-runtime-dir"] if self.remove_dir else [])
        try:
            self.process = subprocess.Popen(
                [self.sim, *own, *self.args],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=env,
            )
        except OSError as exc:
            raise CallhomeError(
                f"cannot run {self.sim}: {exc.strerror}; give the simulator with "
                "--callhome-sim=PATH or put callhome-sim on PATH"
            ) from exc
        assert self.process.stdout is not None and self.process.stderr is not None
        self._threads = [
            threading.Thread(target=self._read_events, args=(self.process.stdout,), daemon=True),
            threading.Thread(target=self._read_stderr, args=(self.process.stderr,), daemon=True),
        ]
        for t in self._threads:
            t.start()
        deadline = time.monotonic() + _READY_TIMEOUT_S
        with self._cond:
            while not any(e.get("event") == "ready" for e in self._events):
                left = deadline - time.monotonic()
                if self._output_ended or left <= 0:
                    break
                self._cond.wait(left)
            ready = [e for e in self._events if e.get("event") == "ready"]
        if not ready:
            self._kill()
            raise CallhomeError(
                f"callhome-sim ({self.sim} {' '.join(self.args)}) did not get ready"
                f" ({self._status_text()}): {self.stderr.strip() or 'nothing on standard error'}"
            )
        self.ready = ready[0]

    def _status_text(self) -> str:
        rc = self.process.poll()
        return "it still runs" if rc is None else "it " + _exit_text(rc)

    def _kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._join()

    def _join(self) -> None:
        for t in self._threads:
            t.join(timeout=_STOP_TIMEOUT_S)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass

    def _read_events(self, stream: IO[bytes]) -> None:
        for raw in stream:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            try:
                event = json.loads(line)
                if not isinstance(event, dict):
                    raise ValueError("not an object")
            except ValueError:
                with self._cond:
                    self._unparsable.append(line)
                continue
            with self._cond:
                self._events.append(event)
                self._cond.notify_all()
        with self._cond:
            self._output_ended = True
            self._cond.notify_all()

    def _read_stderr(self, stream: IO[bytes]) -> None:
        for raw in stream:
            with self._cond:
                self._stderr.append(raw.decode("utf-8", errors="replace"))

    @property
    def stderr(self) -> str:
        """What the simulator printed on standard error so far."""
        with self._cond:
            return "".join(self._stderr)

    @property
    def returncode(self) -> Optional[int]:
        """The simulator's exit status; None while it runs."""
        return self.process.poll()

    def exit_fault_taken(self) -> bool:
        """True when a message took an `exit` fault (the simulator ended as
        told)."""
        with self._cond:
            return any(e.get("event") == "exit" for e in self._events)

    def stop(self) -> List[str]:
        """Stops the simulator (SIGTERM) unless it ended already, and returns
        what is wrong: an exit the test did not ask for, "error" events the
        test was not told of, output that is not JSON, files left behind."""
        problems: List[str] = []
        ended_before = self.process.poll() is not None
        if not ended_before:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=_STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                problems.append(
                    f"callhome-sim did not stop within {_STOP_TIMEOUT_S:.0f} s of SIGTERM; killed"
                )
                self.process.kill()
                self.process.wait()
        self._join()
        rc = self.process.returncode
        if self.exit_fault_taken():
            if rc != FAULT_EXIT_STATUS:
                problems.append(
                    f"callhome-sim took an exit fault but {_exit_text(rc)}, "
                    f"not with status {FAULT_EXIT_STATUS}"
                )
        elif ended_before and not self._quit_sent:
            problems.append(
                f"callhome-sim {_exit_text(rc)} on its own during the test (no exit fault, no "
                f"quit); standard error: {self.stderr.strip() or 'empty'}"
            )
        elif rc != 0:
            problems.append(
                f"callhome-sim {_exit_text(rc)} when stopped; standard error: "
                f"{self.stderr.strip() or 'empty'}"
            )
        with self._cond:
            errors = [
                e.get("message", "")
                for i, e in enumerate(self._events)
                if e.get("event") == "error" and i not in self._raised_errors
            ]
            unparsable = list(self._unparsable)
        if errors:
            problems.append("callhome-sim printed error events: " + "; ".join(errors))
        if unparsable:
            problems.append(f"callhome-sim printed lines that are not JSON: {unparsable[:3]!r}")
        if self.dir.exists():
            left = sorted(p.name for p in self.dir.iterdir())
            if left:
                problems.append(
                    f"files left behind in the runtime directory {self.dir}: {', '.join(left)}"
                )
        return problems

    # --- events ------------------------------------------------------------

    @property
    def events(self) -> List[Event]:
        """Every event the simulator printed so far, in order."""
        with self._cond:
            return list(self._events)

    def events_text(self) -> str:
        """The events as the simulator printed them, one JSON line each, and
        its standard error: what a failed test's report shows."""
        with self._cond:
            lines = [json.dumps(e) for e in self._events] + self._unparsable
        text = "\n".join(lines)
        if self.stderr:
            text += "\n--- standard error ---\n" + self.stderr
        return text

    def wait_for(
        self,
        event: Optional[str] = "received",
        opcode: Optional[Opcode] = None,
        timeout: float = 5.0,
        **fields: Any,
    ) -> Event:
        """The first event, in the order of arrival, of kind `event` (None:
        any) for `opcode` (a number, or a name such as "ALERT") whose fields
        match `fields`, that no earlier call returned; waits for it up to
        `timeout` seconds. A field "a__b" is event["a"]["b"]; a value that is
        callable is a test of the field's value. Fails the test, naming what
        was awaited and what arrived, when no such event comes."""
        import pytest  # the plugin's dependency; imported here to keep this module light

        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, e in enumerate(self._events):
                    if (
                        i not in self._taken
                        and (event is None or e.get("event") == event)
                        and _opcode_matches(e, opcode)
                        and _fields_match(e, fields)
                    ):
                        self._taken.add(i)
                        return e
                left = deadline - time.monotonic()
                if self._output_ended or left <= 0:
                    break
                self._cond.wait(left)
            arrived = [_describe(e) for i, e in enumerate(self._events) if i not in self._taken]
            ended = self._output_ended
        why = "callhome-sim ended" if ended else f"within {timeout:g} s"
        rc = self.process.poll()
        if ended and rc is not None:
            why += f" ({_exit_text(rc)})"
        shown = arrived[-20:]
        more = f" (the last {len(shown)} of {len(arrived)})" if len(arrived) > len(shown) else ""
        pytest.fail(
            f"callhome-sim: no {_awaited(event, opcode, fields)} {why}; what arrived "
            f"(not returned before){more}: " + ("; ".join(shown) if shown else "nothing"),
            pytrace=False,
        )

    # --- control commands --------------------------------------------------

    def command(self, text: str) -> Event:
        """Sends one control command (see callhome-sim --help) and returns the
        event that answers it: "set", "state", "stats", "privacy_sent",
        "request_sent" or "stopped". Raises CallhomeError with the message
        when the simulator answers with an "error" event."""
        if "\n" in text or "\r" in text:
            raise ValueError(f"a control command is one line, not {text!r}")
        if not text.strip():
            raise ValueError("an empty control command has no answer")
        with self._command_lock:
            with self._cond:
                start = len(self._events)
            if text.strip() == "quit":
                self._quit_sent = True
            assert self.process.stdin is not None
            try:
                self.process.stdin.write((text + "\n").encode())
                self.process.stdin.flush()
            except (BrokenPipeError, ValueError) as exc:
                raise CallhomeError(
                    f"callhome-sim cannot take the command {text!r}: {self._status_text()}"
                ) from exc
            deadline = time.monotonic() + _READY_TIMEOUT_S
            with self._cond:
                while True:
                    for i in range(start, len(self._events)):
                        e = self._events[i]
                        if e.get("event") in _COMMAND_ANSWERS:
                            if e.get("event") == "error":
                                self._raised_errors.add(i)
                                raise CallhomeError(
                                    f"callhome-sim refused {text!r}: {e.get('message')}"
                                )
                            return e
                    left = deadline - time.monotonic()
                    if self._output_ended or left <= 0:
                        break
                    self._cond.wait(left)
        raise CallhomeError(
            f"callhome-sim did not answer the command {text!r} ({self._status_text()})"
        )

    def fault(self, opcode: Opcode, fault: str, count: int = 1) -> None:
        """Appends `fault` for the next `count` messages of `opcode` to the
        simulator's fault plan ("fault OPCODE FAULT COUNT")."""
        if count < 1:
            raise ValueError(f"a fault is taken by at least one message, not {count}")
        self.command(f"fault {opcode} {fault} {count}")

    def clear_faults(self, opcode: Opcode) -> None:
        """Empties the fault plan of `opcode`."""
        self.command(f"fault {opcode} clear")

    def state(self) -> Event:
        """The "state" event: the service state, relays in flight, faults left."""
        return self.command("state")

    def stats(self) -> Event:
        """The "stats" event: the counters so far, and the state."""
        return self.command("stats")


def make_runtime_dir(tmp_path: Path) -> tuple[Path, bool]:
    """A new 0700 runtime directory, under `tmp_path` when its path is short
    enough for socket addresses, else under the system's temporary folder;
    and whether it lies outside `tmp_path` (to be removed after the test)."""
    candidate = (tmp_path / "callhome-sim").resolve()
    if len(str(candidate)) <= _LONGEST_RUNTIME_DIR:
        candidate.mkdir(mode=0o700)
        os.chmod(candidate, 0o700)
        return candidate, False
    return Path(tempfile.mkdtemp(prefix="callhome-")).resolve(), True


def remove_runtime_dir(directory: Path) -> None:
    shutil.rmtree(directory, ignore_errors=True)

