"""The programs under test: the stand-in services and `pictavo --serve`, each in a working folder
of the run's own, stopped by process id whatever happens to the run.

Every program is started in a session of its own (a Ctrl-C at the terminal reaches only the soak
processes, which then stop their programs in order) and is told by the kernel to die with the
process that started it, so not even a killed soak process leaves one behind.
"""
from __future__ import annotations

import ctypes
import json
import os
import re
import signal
import subprocess
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

STANDIN_KEY = "standin-key"
TOKEN_HEADER = "X-Pictavo-Token"
PAGE_URL_LINE = re.compile(r"^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$")
STANDIN_URL_LINE = re.compile(r"^http://127\.0\.0\.1:\d+$")
START_LIMIT = 30.0
STOP_LIMIT = 15.0

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent() -> None:
    # Runs in the child between fork and exec.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class CheckFailed(Exception):
    """A check of the soak failed; the message says what and why."""


_running: list["Program"] = []


def stop_all() -> None:
    """Stops every program still running, newest first (the app before the stand-in)."""
    for program in reversed(list(_running)):
        program.stop()


class Program:
    """A started program: stdout to a file and read line by line, stderr to a log file."""

    def __init__(self, name: str, argv: list[str], cwd: Path, env: dict[str, str], log_dir: Path):
        self.name = name
        self.argv = argv
        log_dir.mkdir(parents=True, exist_ok=True)
        stamp = f"{name}-{int(time.monotonic() * 1000)}"
        self.stdout_path = log_dir / f"{stamp}.out"
        self.stderr_path = log_dir / f"{stamp}.log"
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=self._stdout, stderr=self._stderr,
            start_new_session=True, preexec_fn=_die_with_parent, close_fds=True)
        self.pid = self.proc.pid
        _running.append(self)

    def wait_for_line(self, pattern: re.Pattern[str], limit: float = START_LIMIT) -> re.Match[str]:
        deadline = time.monotonic() + limit
        while True:
            for line in self.stdout_path.read_text(errors="replace").splitlines():
                match = pattern.match(line)
                if match:
                    return match
            if self.proc.poll() is not None:
                raise CheckFailed(f"{self.name} ended ({self.exit_text()}) before printing its address; "
                                  f"end of its log:\n{self.log_tail()}")
            if time.monotonic() > deadline:
                raise CheckFailed(f"{self.name} printed no address within {limit:.0f} s; end of its log:\n"
                                  f"{self.log_tail()}")
            time.sleep(0.02)

    def alive(self) -> bool:
        return self.proc.poll() is None

    def exit_text(self) -> str:
        code = self.proc.returncode
        if code is None:
            return "still running"
        return f"signal {signal.Signals(-code).name}" if code < 0 else f"exit code {code}"

    def log_tail(self, lines: int = 30) -> str:
        try:
            text = self.stderr_path.read_text(errors="replace").splitlines()
        except OSError:
            return "(no log)"
        return "\n".join(text[-lines:])

    def kill(self) -> None:
        """SIGKILL, then reap."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self._forget()

    def stop(self, limit: float = STOP_LIMIT) -> int | None:
        """SIGTERM, SIGKILL if it lingers; returns the exit status (negative: the signal)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(limit)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGKILL)
                self.proc.wait()
        self._forget()
        return self.proc.returncode

    def _forget(self) -> None:
        if self in _running:
            _running.remove(self)
        for f in (self._stdout, self._stderr):
            if not f.closed:
                f.close()


@dataclass
class Standin:
    program: Program
    url: str


def start_standin(build_dir: Path, work: Path) -> Standin:
    env = dict(os.environ, PICTAVO_STANDIN_KEY=STANDIN_KEY)
    program = Program("pictavo-standin", [str(build_dir / "pictavo-standin")], work, env, work / "logs")
    try:
        line = program.wait_for_line(STANDIN_URL_LINE)
    except BaseException:
        program.stop()
        raise
    return Standin(program, line.group(0))


@dataclass
class AppFolders:
    """The working folder of one application: settings file, output, home, settings and temp."""
    root: Path
    output: Path = field(init=False)
    home: Path = field(init=False)
    config_home: Path = field(init=False)
    temp: Path = field(init=False)

    def __post_init__(self) -> None:
        self.output = self.root / "output"
        self.home = self.root / "home"
        self.config_home = self.root / "config"
        self.temp = self.root / "tmp"
        for folder in (self.output, self.home, self.config_home, self.temp):
            folder.mkdir(parents=True, exist_ok=True)

    @property
    def settings(self) -> Path:
        return self.root / "pictavo.config"

    def write_settings(self, extra: str = "") -> None:
        # JSON strings are valid YAML scalars, so the path needs no further quoting.
        self.settings.write_text(
            f"api_key: {STANDIN_KEY}\noutput_directory: {json.dumps(str(self.output))}\n{extra}")


@dataclass
class App:
    program: Program
    folders: AppFolders
    port: int
    token: str
    api_port: int = 0

    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def pid(self) -> int:
        return self.program.pid


def start_app(build_dir: Path, standin_url: str, folders: AppFolders, limit: float = START_LIMIT) -> App:
    env = dict(os.environ,
               PICTAVO_API_URL=standin_url,
               PICTAVO_STORAGE_URL=standin_url,
               PICTAVO_UPDATE_URL=standin_url,
               PICTAVO_OPENAI_URL=standin_url,
               PICTAVO_GEMINI_URL=standin_url,
               PICTAVO_OPENROUTER_URL=f"{standin_url}/openrouter",
               HOME=str(folders.home),
               XDG_CONFIG_HOME=str(folders.config_home),
               TMPDIR=str(folders.temp))
    env.pop("PICTAVO_PROXY", None)
    program = Program("pictavo", [str(build_dir / "pictavo"), "--serve"], folders.root, env,
                      folders.root.parent / "logs")
    try:
        line = program.wait_for_line(PAGE_URL_LINE, limit)
        app = App(program, folders, int(line.group(1)), line.group(2))
        app.api_port = bridge_call(app, "HTTPService", "GetServerPort")
        if not isinstance(app.api_port, int) or app.api_port <= 0:
            raise CheckFailed(f"HTTPService.GetServerPort answered {app.api_port!r}")
    except BaseException:
        program.stop()
        raise
    return app


def bridge_call(app: App, service: str, method: str, *args, timeout: float = 30.0):
    """One bound call through POST /bridge/call; the result, or CheckFailed with the error text."""
    body = json.dumps({"service": service, "method": method, "args": list(args)}).encode()
    request = urllib.request.Request(f"{app.origin}/bridge/call", data=body, method="POST", headers={
        "Content-Type": "application/json", TOKEN_HEADER: app.token})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            reply = json.loads(answer.read())
    except urllib.error.HTTPError as e:
        raise CheckFailed(f"{service}.{method}: HTTP {e.code}: {e.read()[:200]!r}") from None
    if "error" in reply:
        raise CheckFailed(f"{service}.{method} failed: {reply['error']}")
    return reply["result"]


def api_request(app: App, method: str, path: str, body: bytes | None = None, timeout: float = 60.0,
                headers: dict[str, str] | None = None) -> tuple[int, bytes]:
    """A request to the localhost API with the session token; (status, body)."""
    request = urllib.request.Request(f"http://127.0.0.1:{app.api_port}{path}", data=body, method=method,
                                     headers={"Content-Type": "application/json", TOKEN_HEADER: app.token,
                                              **(headers or {})})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
