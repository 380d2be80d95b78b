"""Scale soak: whether an image batch costs the same per task at 1,000, 10,000 and 100,000 tasks.

Two ways in, each at every size, in fresh folders with tiny pictures from the stand-in (64x64 PNG,
no crop, no resize, concurrency 10):

- cli:  `pictavo generate PROMPTS_FILE --json`, one result line per task on standard output;
- page: `pictavo --serve` with its page open in headless Chromium (soak/scale_page.mjs), the batch
        posted to the localhost API (`POST /api/generate-images`).

While each batch runs, the program's peak resident memory (VmHWM), the size of the journal's
write-ahead log (`pictavo.db-wal` beside the settings) and, for the page, the bytes of an event
stream (`GET /bridge/events`, read beside the page's own) are sampled; the page times its own
frames and notes when the last result event reached it. The goals:

- peak memory under 300 MiB at the largest size, and at most 1.2 times the peak at the size before;
- tasks per second at the largest size at least 0.9 times the rate at the smallest;
- the last result reaches the page and the command line within 2 s of the last file saved;
- the event stream carries under 2 KiB per task on average, no event over 64 KiB;
- the write-ahead log never over 64 MiB;
- frames over 50 ms under 1 % while the page follows the running job.

SOAK_SCALE_SIZES (default 1000,10000,100000) and SOAK_SCALE_PATHS (default cli,page) change the run.
"""
from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import threading
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

from . import procstat, stack
from .checks import decode_all, limited
from .event_stream import EventStream
from .single import Context

DEFAULT_SIZES = (1_000, 10_000, 100_000)
PATHS = ("cli", "page")
CONCURRENT = 10
WIDTH = HEIGHT = 64
# The goals.
PEAK_LIMIT_MIB = 300
PEAK_GROWTH = 1.2
RATE_SHARE = 0.9
LATENCY_LIMIT_S = 2.0
BYTES_PER_TASK_LIMIT = 2048
EVENT_LIMIT_BYTES = 64 * 1024
WAL_LIMIT_MIB = 64
SLOW_FRAME_SHARE = 0.01
# A batch is stopped when it runs slower than this on the whole, or when the program's memory
# passes the cut-off: the goal is missed either way, and a program that grows without end must not
# take a shared machine with it.
JOB_LIMIT_BASE_S, SLOWEST_RATE = 120.0, 50.0
RSS_CUTOFF_MIB = 1024
SAMPLE_INTERVAL = 0.05
PAGE_READY_LIMIT = 120.0
IDLE_SECONDS = 2.0
# How long the page may take to see the job end after the stream beside it saw it.
PAGE_END_WAIT = 60.0
PAGE_REPORT_LIMIT = PAGE_END_WAIT + 60.0
DRIVER_EXIT_LIMIT = 30.0
DECODED_SAMPLE = 50
IMAGE_ROUTE = "POST /api/v2/images"
READY_LINE = re.compile(r'^\{"ready":true\}$')
REPORT_LINE = re.compile(r'^\{"report":(.*)\}$')


def job_limit(size: int) -> float:
    return JOB_LIMIT_BASE_S + size / SLOWEST_RATE


def read_status(pid: int) -> tuple[int, int] | None:
    """(VmHWM, VmRSS) in KiB, or None once the process is gone."""
    try:
        fields = procstat.status_fields(pid, "VmHWM", "VmRSS")
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields["VmHWM"], fields["VmRSS"]


class Monitor:
    """Samples a program's peak memory and the journal's write-ahead log in a thread; for the command
    line it also follows the result lines its standard output gets (the file they go to), noting the
    wall-clock time the last one was seen."""

    def __init__(self, pid: int, wal: Path, results: Path | None = None, header: Path | None = None):
        self.pid = pid
        self.wal = wal
        self.header = header
        self.header_at = 0.0
        self.peak_kib = 0
        self.first_rss_kib = 0
        self.last_rss_kib = 0
        self.wal_max = 0
        self.results = results
        self.completed = self.failed = self.garbled = 0
        self.first_result_at = self.last_result_at = 0.0
        self._partial = b""
        self._offset = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="scale-monitor", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            self.sample()
            self._stop.wait(SAMPLE_INTERVAL)

    def sample(self) -> None:
        taken = read_status(self.pid)
        if taken:
            self.peak_kib = max(self.peak_kib, taken[0], taken[1])
            self.last_rss_kib = taken[1]
            self.first_rss_kib = self.first_rss_kib or taken[1]
        try:
            self.wal_max = max(self.wal_max, self.wal.stat().st_size)
        except FileNotFoundError:
            pass
        if self.results is not None:
            self._read_results()
        if self.header is not None and not self.header_at and self.header.exists() and self.header.stat().st_size:
            self.header_at = time.time()

    def _read_results(self) -> None:
        try:
            with open(self.results, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except FileNotFoundError:
            return
        if not data:
            return
        seen = time.time()
        self._offset += len(data)
        lines = (self._partial + data).split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            try:
                status = json.loads(line).get("status")
            except (ValueError, AttributeError):
                self.garbled += 1
                continue
            self.completed += status == "completed"
            self.failed += status == "failed"
            self.first_result_at = self.first_result_at or seen
            self.last_result_at = seen

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self.sample()

    @property
    def peak_mib(self) -> float:
        return self.peak_kib / 1024

    @property
    def over_cutoff(self) -> bool:
        return self.last_rss_kib > RSS_CUTOFF_MIB * 1024


class ResultStream(EventStream):
    """The page's event stream, read beside the page: every byte counted, the largest message
    noted, and the wall-clock time the last result event (image_generated, task_failed) arrived.
    Only the job's start and end are decoded."""

    RESULTS = (b"event: image_generated\n", b"event: task_failed\n")

    def __init__(self, port: int, token: str):
        self.last_result_at = 0.0
        super().__init__(port, token, {"job_started", "job_completed", "job_cancelled"})

    def _take(self, message: bytes) -> None:
        if message.startswith(self.RESULTS):
            self.last_result_at = time.time()
        super()._take(message)


@dataclass
class Measured:
    path: str
    size: int
    finished: bool = False
    seconds: float = 0.0           # from the batch's start (its first line; the post) to the last result
    startup_s: float = 0.0         # the command line's start-up before that
    completed: int = 0
    peak_mib: float = 0.0
    wal_max_mib: float = 0.0
    latency_s: float | None = None  # last result seen minus the newest result file's mtime
    stream_latency_s: float | None = None  # the same for the stream read beside the page
    start_mib: float = 0.0         # resident memory when the batch started (page: the served program's)
    stream_bytes: int = 0
    largest_event: int = 0
    events: dict = field(default_factory=dict)
    page: dict = field(default_factory=dict)

    @property
    def rate(self) -> float:
        return self.completed / self.seconds if self.seconds > 0 else 0.0

    @property
    def bytes_per_task(self) -> float:
        return self.stream_bytes / self.size

    @property
    def slow_frame_share(self) -> float | None:
        frames = self.page.get("frames", 0)
        return self.page.get("slowFrames", 0) / frames if frames else None

    def row(self) -> str:
        text = (f"{self.path:4} {self.size:>7}  {self.seconds:7.1f} s  {self.rate:6.1f}/s  peak {self.peak_mib:6.1f} MiB  "
                f"WAL {self.wal_max_mib:6.1f} MiB  last result {fmt(self.latency_s, '+.2f')} s after last file")
        if self.path == "page":
            share = self.slow_frame_share
            text += (f" (stream {fmt(self.stream_latency_s, '+.2f')} s)  stream {self.bytes_per_task:8.0f} B/task, largest event {self.largest_event / 1024:8.1f} KiB"
                     f"  frames >50 ms {self.page.get('slowFrames', 0)}/{self.page.get('frames', 0)}"
                     f" ({fmt(share and share * 100, '.2f')} %), worst {self.page.get('worstFrameMs', 0):.0f} ms"
                     f" (idle page before: {self.page.get('idleSlowFrames', 0)}/{self.page.get('idleFrames', 0)})")
        return text + ("" if self.finished else "  (did not finish)")

    def figures(self) -> dict:
        out = {"finished": self.finished, "seconds": round(self.seconds, 1), "startup_s": round(self.startup_s, 2),
               "tasks_per_s": round(self.rate, 1),
               "peak_mib": round(self.peak_mib, 1), "wal_max_mib": round(self.wal_max_mib, 2),
               "start_mib": round(self.start_mib, 1),
               "last_result_after_last_file_s": None if self.latency_s is None else round(self.latency_s, 3)}
        if self.path == "page":
            out |= {"stream_last_result_after_last_file_s":
                    None if self.stream_latency_s is None else round(self.stream_latency_s, 3),
                    "stream_bytes_per_task": round(self.bytes_per_task), "largest_event_bytes": self.largest_event,
                    "events": self.events, "page_events": self.page.get("events"),
                    "idle_frames": self.page.get("idleFrames"), "idle_frames_over_50ms": self.page.get("idleSlowFrames"),
                    "frames": self.page.get("frames"), "frames_over_50ms": self.page.get("slowFrames"),
                    "worst_frame_ms": round(self.page.get("worstFrameMs", 0)),
                    "long_tasks": self.page.get("longTasks"), "frame_histogram_ms": self.page.get("frameHistogram")}
        return out


def fmt(value, pattern: str) -> str:
    return "?" if value is None else format(value, pattern)


def sizes_of(ctx: Context) -> list[int]:
    text = os.environ.get("SOAK_SCALE_SIZES", "")
    if not text:
        return list(DEFAULT_SIZES)
    try:
        sizes = sorted({int(part) for part in text.split(",") if part.strip()})
    except ValueError:
        raise stack.CheckFailed(f"SOAK_SCALE_SIZES={text!r} is not a list of whole numbers") from None
    if not sizes or sizes[0] < 1:
        raise stack.CheckFailed(f"SOAK_SCALE_SIZES={text!r}: give one or more sizes of at least 1")
    return sizes


def paths_of() -> list[str]:
    text = os.environ.get("SOAK_SCALE_PATHS", "")
    paths = [p.strip() for p in text.split(",") if p.strip()] or list(PATHS)
    if unknown := [p for p in paths if p not in PATHS]:
        raise stack.CheckFailed(f"SOAK_SCALE_PATHS names {', '.join(unknown)}; the paths are {', '.join(PATHS)}")
    return paths


def prompt(i: int) -> str:
    return f"scale task {i} of a lighthouse [size:{WIDTH}x{HEIGHT}] [format:png]"


def app_env(standin_url: str, folders: stack.AppFolders) -> dict[str, str]:
    """What `stack.start_app` gives the served program, for the command line."""
    env = dict(os.environ, PICTAVO_API_URL=standin_url, PICTAVO_STORAGE_URL=standin_url,
               PICTAVO_UPDATE_URL=standin_url, HOME=str(folders.home), XDG_CONFIG_HOME=str(folders.config_home),
               TMPDIR=str(folders.temp))
    env.pop("PICTAVO_PROXY", None)
    return env


def reset_standin(standin: stack.Standin) -> None:
    urllib.request.urlopen(urllib.request.Request(f"{standin.url}/_standin/reset", method="POST"), timeout=30).read()


def standin_requests(standin: stack.Standin) -> int:
    stats = json.loads(urllib.request.urlopen(f"{standin.url}/_standin/stats", timeout=30).read())
    return stats["requests"].get(IMAGE_ROUTE, 0)


def result_files(folder: Path) -> tuple[list[Path], float]:
    """The result files (temporary ones, starting with a dot, left out) and the newest mtime."""
    files, newest = [], 0.0
    for entry in os.scandir(folder):
        if entry.name.startswith(".") or not entry.is_file():
            continue
        files.append(Path(entry.path))
        newest = max(newest, entry.stat().st_mtime)
    return files, newest


def check_files(ctx: Context, m: Measured, folder: Path, problems: list[str]) -> float:
    """Every task has its file and a sample decodes whole at its size; returns the newest mtime."""
    label = f"{m.path} {m.size}: "
    files, newest = result_files(folder)
    if len(files) != m.size:
        problems.append(f"{label}{len(files)} result files for {m.size} tasks")
    sample = sorted(files)[:: max(1, len(files) // DECODED_SAMPLE)][:DECODED_SAMPLE]
    decoded = decode_all(ctx.decoder, sample)
    bad = [f"{p.name}: {decoded.get(str(p), 'no answer')}" for p in sample if decoded.get(str(p)) != (WIDTH, HEIGHT)]
    if bad:
        problems.append(f"{label}result files that do not decode whole at {WIDTH}x{HEIGHT}: {limited(bad, 3)}")
    return newest


def reaped(program: stack.Program, monitor: Monitor) -> bool:
    """Reaps the program if it has ended, taking its peak resident memory from the kernel's own
    account (ru_maxrss): the samples may miss its last 50 ms."""
    pid, status, usage = os.wait4(program.pid, os.WNOHANG)
    if not pid:
        return False
    program.proc.returncode = os.waitstatus_to_exitcode(status)
    monitor.peak_kib = max(monitor.peak_kib, usage.ru_maxrss)
    return True


def run_cli(ctx: Context, standin: stack.Standin, size: int, problems: list[str]) -> Measured:
    m = Measured("cli", size)
    label = f"cli {size}: "
    folders = stack.AppFolders(ctx.work / f"cli-{size}")
    folders.write_settings()
    prompts = folders.root / "prompts.txt"
    prompts.write_text("".join(prompt(i) + "\n" for i in range(size)))
    reset_standin(standin)
    argv = [str(ctx.build_dir / "pictavo"), "generate", str(prompts), "--json", "--no-crop", "--resize", "0",
            "--concurrency", str(CONCURRENT), "--out", str(folders.output)]
    started = time.time()
    program = stack.Program(f"pictavo-cli-{size}", argv, folders.root, app_env(standin.url, folders), ctx.work / "logs")
    # The batch's first line on standard error ("N tasks, 10 at a time, into ...") marks its start:
    # the program's own start-up, the same at every size, stays out of the rate.
    monitor = Monitor(program.pid, folders.root / "pictavo.db-wal", program.stdout_path, program.stderr_path)
    limit = job_limit(size)
    try:
        while not reaped(program, monitor):
            if time.time() - started > limit:
                problems.append(f"{label}the batch did not end within {limit:.0f} s ({monitor.completed} results); "
                                f"stopped")
                return m
            if monitor.over_cutoff:
                problems.append(f"{label}resident memory reached {monitor.last_rss_kib / 1024:.0f} MiB after "
                                f"{monitor.completed} results; stopped at the cut-off of {RSS_CUTOFF_MIB} MiB")
                return m
            time.sleep(0.1)
    finally:
        program.stop()
        monitor.stop()
        m.peak_mib, m.start_mib = monitor.peak_mib, monitor.first_rss_kib / 1024
        m.wal_max_mib = monitor.wal_max / 2**20
    if program.proc.returncode != 0:
        problems.append(f"{label}pictavo generate ended with {program.exit_text()}; end of its log:\n"
                        f"{program.log_tail(10)}")
    m.finished = True
    m.completed = monitor.completed
    m.startup_s = (monitor.header_at or started) - started
    m.seconds = monitor.last_result_at - (monitor.header_at or started) if monitor.last_result_at else 0.0
    if monitor.completed != size or monitor.failed or monitor.garbled:
        problems.append(f"{label}{monitor.completed} completed, {monitor.failed} failed and {monitor.garbled} "
                        f"unreadable result lines for {size} tasks")
    if (sent := standin_requests(standin)) != size:
        problems.append(f"{label}the stand-in received {sent} image requests for {size} tasks")
    newest = check_files(ctx, m, folders.output, problems)
    if monitor.last_result_at and newest:
        m.latency_s = monitor.last_result_at - newest
    return m


def driver_line(driver: stack.Program, pattern: re.Pattern[str], limit: float, what: str) -> re.Match[str]:
    """The page driver's line matching `pattern`; CheckFailed with its output when it fails or is silent."""
    deadline = time.monotonic() + limit
    while True:
        for line in driver.stdout_path.read_text(errors="replace").splitlines():
            if match := pattern.match(line):
                return match
        if not driver.alive() or time.monotonic() > deadline:
            why = f"ended ({driver.exit_text()})" if not driver.alive() else f"was silent for {limit:.0f} s"
            raise stack.CheckFailed(f"the page driver {why} before {what}; its output:\n"
                                    f"{driver.stdout_path.read_text(errors='replace')[-2000:]}{driver.log_tail(20)}")
        time.sleep(0.1)


def run_page(ctx: Context, standin: stack.Standin, size: int, problems: list[str]) -> Measured:
    m = Measured("page", size)
    label = f"page {size}: "
    folders = stack.AppFolders(ctx.work / f"page-{size}")
    folders.write_settings(f"image_generator_settings:\n  concurrent: {CONCURRENT}\n")
    reset_standin(standin)
    app = stack.start_app(ctx.build_dir, standin.url, folders)
    stream = ResultStream(app.port, app.token)
    report_file = folders.root / "report-now"
    driver = stack.Program(f"scale-page-{size}", ["node", str(Path(__file__).with_name("scale_page.mjs")),
                                                  f"{app.origin}/?token={app.token}", str(report_file),
                                                  str(int(PAGE_END_WAIT * 1000))],
                           folders.root, dict(os.environ), ctx.work / "logs")
    monitor: Monitor | None = None
    try:
        stream.wait_open()
        driver_line(driver, READY_LINE, PAGE_READY_LIMIT, "the page open")
        time.sleep(IDLE_SECONDS)  # the page's first requests are over; its idle frames are the control
        monitor = Monitor(app.pid, folders.root / "pictavo.db-wal")
        body = json.dumps([{
            "provider": "google_fx",
            "google_params": {"prompt": prompt(i), "aspect_ratio": "IMAGE_ASPECT_RATIO_SQUARE", "seed": i + 1},
            "client_settings": {"img_resize_enabled": False, "resize_height": 0,
                                "aspect_ratio_correction_enabled": False, "filename_prefix": f"scale_{i:06d}",
                                "task_index": i},
        } for i in range(size)]).encode()
        started = time.time()
        status, answer = stack.api_request(app, "POST", "/api/generate-images", body, timeout=300)
        if status != 200 or json.loads(answer).get("tasks") != size:
            problems.append(f"{label}POST /api/generate-images answered {status}: {answer[:300]!r}")
            return m
        limit = job_limit(size)
        ended = lambda events: [e for e in events if e[0] in ("job_completed", "job_cancelled")]
        while True:
            try:
                end = stream.wait_for(ended, 1.0, "end of the job")[0]
                break
            except TimeoutError:
                pass
            if monitor.over_cutoff:
                problems.append(f"{label}resident memory reached {monitor.last_rss_kib / 1024:.0f} MiB; stopped at "
                                f"the cut-off of {RSS_CUTOFF_MIB} MiB")
                return m
            if time.time() - started > limit:
                problems.append(f"{label}the job did not end within {limit:.0f} s (events so far: "
                                f"{stream.figures.events}); stopped")
                return m
        stats = end[1].get("statistics") or {}
        m.completed = stats.get("success_tasks") or 0
        if end[0] != "job_completed" or m.completed != size:
            problems.append(f"{label}the job ended with {end[0]}: {stats}")
        report_file.touch()
        line = driver_line(driver, REPORT_LINE, PAGE_REPORT_LIMIT, "the page's figures")
        m.page = json.loads(line.group(1))
        m.finished = True
        try:
            driver.proc.wait(DRIVER_EXIT_LIMIT)  # it closes Chromium and removes its profile itself
        except subprocess.TimeoutExpired:
            pass
        m.seconds = (stream.last_result_at or time.time()) - started
    finally:
        if monitor:
            monitor.stop()
            m.peak_mib, m.start_mib = monitor.peak_mib, monitor.first_rss_kib / 1024
            m.wal_max_mib = monitor.wal_max / 2**20
        driver.stop()
        stream.close()
        m.stream_bytes, m.largest_event, m.events = stream.figures.bytes, stream.figures.largest, stream.figures.events
        app.program.stop()
    if (sent := standin_requests(standin)) != size:
        problems.append(f"{label}the stand-in received {sent} image requests for {size} tasks")
    newest = check_files(ctx, m, folders.output, problems)
    seen_at = m.page.get("lastResultAt", 0) / 1000
    page_events = m.page.get("events") or {}
    page_results = page_events.get("image_generated", 0) + page_events.get("task_failed", 0)
    if not m.page.get("sawJobEnd"):
        problems.append(f"{label}the page did not see the job end within {PAGE_END_WAIT:.0f} s of the stream "
                        f"beside it; it got {page_events}")
    if page_results != size:
        # Its last result never arrived: no delay to give.
        problems.append(f"{label}the page received {page_results} result events for {size} tasks")
    elif seen_at and newest:
        m.latency_s = seen_at - newest
    if stream.last_result_at and newest:
        m.stream_latency_s = stream.last_result_at - newest
    if not m.page.get("shownFrames"):
        problems.append(f"{label}the page never showed the job as running ({m.page.get('frames')} frames while it ran)")
    return m


def check_size(m: Measured, problems: list[str]) -> None:
    """The goals that hold at every size."""
    label = f"{m.path} {m.size}: "
    if m.latency_s is None:
        problems.append(f"{label}no delay of the last result after the last file: the last result was not seen")
    elif m.latency_s > LATENCY_LIMIT_S:
        problems.append(f"{label}the last result arrived {m.latency_s:.2f} s after the last file was saved; "
                        f"goal {LATENCY_LIMIT_S:.0f} s")
    if m.wal_max_mib > WAL_LIMIT_MIB:
        problems.append(f"{label}the journal's write-ahead log reached {m.wal_max_mib:.1f} MiB; goal {WAL_LIMIT_MIB} MiB")
    if m.path != "page":
        return
    if m.bytes_per_task >= BYTES_PER_TASK_LIMIT:
        problems.append(f"{label}the event stream carried {m.bytes_per_task:.0f} bytes per task; goal under "
                        f"{BYTES_PER_TASK_LIMIT}")
    if m.largest_event > EVENT_LIMIT_BYTES:
        problems.append(f"{label}an event of {m.largest_event / 1024:.1f} KiB; goal at most "
                        f"{EVENT_LIMIT_BYTES // 1024} KiB")
    share = m.slow_frame_share
    if share is None:
        problems.append(f"{label}the page timed no frames while the job ran")
    elif share >= SLOW_FRAME_SHARE:
        problems.append(f"{label}{m.page['slowFrames']} of {m.page['frames']} frames ({share * 100:.1f} %) took over "
                        f"50 ms while the page followed the job (worst {m.page['worstFrameMs']:.0f} ms); goal under "
                        f"{SLOW_FRAME_SHARE * 100:.0f} %")


def check_growth(path: str, runs: list[Measured], problems: list[str]) -> None:
    """The goals that compare sizes: memory and rate at the largest size against smaller ones."""
    largest = runs[-1]
    if not largest.finished:
        return
    if largest.peak_mib >= PEAK_LIMIT_MIB:
        problems.append(f"{path} {largest.size}: peak memory {largest.peak_mib:.0f} MiB; goal under {PEAK_LIMIT_MIB} MiB")
    if len(runs) < 2:
        return
    before, smallest = runs[-2], runs[0]
    if before.finished and largest.peak_mib > PEAK_GROWTH * before.peak_mib:
        problems.append(f"{path}: peak memory {largest.peak_mib:.0f} MiB at {largest.size} tasks, "
                        f"{largest.peak_mib / before.peak_mib:.2f} times the {before.peak_mib:.0f} MiB at {before.size}; "
                        f"goal at most {PEAK_GROWTH}")
    if smallest.finished and largest.rate < RATE_SHARE * smallest.rate:
        problems.append(f"{path}: {largest.rate:.1f} tasks/s at {largest.size} tasks, "
                        f"{largest.rate / smallest.rate:.2f} times the {smallest.rate:.1f} tasks/s at {smallest.size}; "
                        f"goal at least {RATE_SHARE}")


def run(ctx: Context) -> None:
    sizes, paths = sizes_of(ctx), paths_of()
    ctx.note(f"sizes {sizes}, paths {paths}; {WIDTH}x{HEIGHT} PNG, concurrency {CONCURRENT}; a batch is stopped "
             f"after {JOB_LIMIT_BASE_S:.0f} s + 1 s per {SLOWEST_RATE:.0f} tasks, or at {RSS_CUTOFF_MIB} MiB resident")
    ctx.figure("sizes", sizes)
    standin = stack.start_standin(ctx.build_dir, ctx.work)
    problems: list[str] = []
    results: dict[str, list[Measured]] = {}
    for path in paths:
        runs = results[path] = []
        for size in sizes:
            if runs and not runs[-1].finished:
                problems.append(f"{path} {size}: not run, the batch of {runs[-1].size} did not finish")
                runs.append(Measured(path, size))
                continue
            ctx.note(f"{path}: {size} tasks")
            try:
                m = (run_cli if path == "cli" else run_page)(ctx, standin, size, problems)
            except stack.CheckFailed as failure:
                problems.append(f"{path} {size}: {failure}")
                m = Measured(path, size)
            finally:
                # 100,000 result files are of no use once checked; logs and journal stay.
                shutil.rmtree(ctx.work / f"{path}-{size}" / "output", ignore_errors=True)
            runs.append(m)
            ctx.note(m.row())
            ctx.figure(f"{path}_{size}", m.figures())
            if m.finished:
                check_size(m, problems)
        check_growth(path, runs, problems)
    ctx.note("figures:\n    " + "\n    ".join(m.row() for runs in results.values() for m in runs))
    ctx.figure("table", [m.row() for runs in results.values() for m in runs])
    if problems:
        raise stack.CheckFailed("scale: " + "\n  - ".join([""] + problems))
    ctx.note("all scale goals met")
