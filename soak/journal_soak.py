"""Journal soak: a large image batch killed with SIGKILL again and again, and resumed each time.

A 2,000-task batch at concurrency 25 against the stand-in is killed at random moments. While the
program is down the job journal (`pictavo.db` beside the settings) must pass SQLite's integrity
check, and every result file under a final name must decode whole. The program is then started on
the same folder, must list the job as interrupted, and resumes it through `POST /api/jobs/{id}/resume`:
every result found on disk that the journal had not yet marked completed is counted as skipped and
not sent again. At the end every task has exactly one whole file, the job reads completed, and the
stand-in's log (one line per image request, on arrival, naming the task) shows that no task whose
file existed at a restart was requested after that restart. After the kills the running job is
cancelled and resumed at once, again and again: the answers of the cancelled run still in flight
count for nothing and save nothing, and no task is sent twice within one run.

A second round runs a command-line batch (`pictavo generate`) and `pictavo --serve` on one settings
file at once. While the batch runs, the served program lists its job as running and answers 409 to
resume, retry-failed and discard of it. One batch runs to its end; another is killed, after which the
served program (started before the kill) finds the job interrupted and resumes it. The stand-in's log
shows every planned file made by exactly one request, but for tasks in flight at the kill.
"""
from __future__ import annotations

import json
import os
import random
import re
import sqlite3
import time
import urllib.request
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

from . import stack
from .checks import decode_all, limited
from .single import Context

CONCURRENT = 25
DEFAULT_TASKS = 2_000
DEFAULT_KILLS = 10
DEFAULT_CANCELS = 5
WIDTH, HEIGHT = 64, 36
FORMATS = (("png", "png"), ("jpeg", "jpg"), ("webp", "webp"))
# Every answer waits a little, so the batch runs long enough (about half a minute unbroken) to be
# killed at moments spread over all of it.
DELAYS_MS = (100, 200, 300, 400, 500)
# Kills come once this share of the files exists (spread at random over the range), plus a random
# wait of up to KILL_JITTER seconds, so they land anywhere between two saves.
KILL_RANGE = (0.02, 0.70)
# The cancel-then-resume cycles come after the kills, once these shares of the files exist.
CANCEL_RANGE = (0.72, 0.97)
KILL_JITTER = 0.25
SEGMENT_LIMIT = 120.0    # seconds for one run between restarts to reach its kill moment
FINISH_LIMIT = 180.0     # seconds for the last resume to finish the job
SETTLE_LIMIT = 10.0      # seconds for the stand-in to notice the killed program's connections
IMAGE_ROUTE = "POST /api/v2/images"
PROMPT_LINE = re.compile(rb"standin: image prompt: journal soak task (\d+) ")
# The program's own line for every result it saves under its final name.
SAVED_LINE = re.compile(rb"Image saved successfully: (\S+) for task: ")
# What a save killed half-way leaves (the program writes a temporary file, then renames it).
TEMP_NAME = re.compile(r"^\.journal_\d+\.(png|jpg|webp)\.tmp-[0-9a-f]{16}$")


@dataclass
class Planned:
    index: int
    prefix: str
    prompt: str
    extension: str

    @property
    def file_name(self) -> str:
        return f"{self.prefix}.{self.extension}"


def plan(count: int, seed: int) -> list[Planned]:
    rng = random.Random(seed)
    digits = max(4, len(str(count - 1)))
    tasks = []
    for i in range(count):
        fmt, ext = rng.choice(FORMATS)
        # Unique and at its start, so the stand-in's log line (the first 80 bytes) names the task.
        prompt = (f"journal soak task {i:0{digits}d} [size:{WIDTH}x{HEIGHT}] [format:{fmt}] "
                  f"[delay:{rng.choice(DELAYS_MS)}ms]")
        tasks.append(Planned(i, f"journal_{i:0{digits}d}", prompt, ext))
    return tasks


def task_record(t: Planned) -> dict:
    # What the image form sends (frontend/src/features/images).
    return {
        "provider": "google_fx",
        "google_params": {"prompt": t.prompt, "aspect_ratio": "IMAGE_ASPECT_RATIO_LANDSCAPE", "seed": t.index + 1},
        "client_settings": {"img_resize_enabled": False, "resize_height": 0,
                            "aspect_ratio_correction_enabled": False,
                            "filename_prefix": t.prefix, "task_index": t.index},
    }


# The command-line round.
CLI_TASKS = 60
CLI_CONCURRENCY = 5
CLI_DELAYS_MS = (300, 600, 900)
CLI_LIMIT = 120.0        # seconds for one command-line batch
CLI_PROMPT_LINE = re.compile(rb"standin: image prompt: cli soak (\w+) task (\d+) ")
RUNNING_ELSEWHERE = b"job is running in another process"


def integrity(db: Path) -> str:
    """SQLite's own check of the journal, opened read-only while the program is down."""
    if not db.exists():
        raise stack.CheckFailed(f"the journal {db} does not exist")
    try:
        conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
        try:
            rows = conn.execute("PRAGMA integrity_check").fetchall()
        finally:
            conn.close()
    except sqlite3.Error as e:
        return f"cannot be read: {e}"
    return "; ".join(str(r[0]) for r in rows)


def api_json(app: stack.App, method: str, path: str, want: int = 200) -> dict:
    status, body = stack.api_request(app, method, path, b"" if method == "POST" else None)
    if status != want:
        raise stack.CheckFailed(f"{method} {path} answered {status}: {body[:300]!r}")
    return json.loads(body)


def job_detail(app: stack.App, job_id: str) -> dict:
    """A job's detail with every task, read a page at a time as the route answers it."""
    detail = api_json(app, "GET", f"/api/jobs/{job_id}?offset=0&limit=1000")
    tasks = list(detail.get("tasks") or [])
    while (offset := detail.get("next_offset")) is not None:
        if offset <= len(tasks) - len(detail.get("tasks") or []):
            raise stack.CheckFailed(f"GET /api/jobs/{job_id}: next_offset {offset} does not move on")
        detail = api_json(app, "GET", f"/api/jobs/{job_id}?offset={offset}&limit=1000")
        tasks.extend(detail.get("tasks") or [])
    return {**detail, "tasks": tasks}


def standin_stats(standin: stack.Standin) -> dict:
    return json.loads(urllib.request.urlopen(f"{standin.url}/_standin/stats", timeout=30).read())


@dataclass
class Output:
    """What the output folder holds under planned names, and what else."""
    present: dict[int, Path]                        # task index -> its file
    duplicates: list[str] = field(default_factory=list)
    temps: list[str] = field(default_factory=list)
    strangers: list[str] = field(default_factory=list)


def look(folder: Path, by_prefix: dict[str, Planned]) -> Output:
    out = Output({})
    for entry in os.scandir(folder):
        stem, dot, ext = entry.name.rpartition(".")
        task = by_prefix.get(stem) if dot else None
        if task is not None:
            if ext != task.extension or task.index in out.present:
                out.duplicates.append(entry.name)
            else:
                out.present[task.index] = Path(entry.path)
        elif TEMP_NAME.match(entry.name):
            out.temps.append(entry.name)
        else:
            out.strangers.append(entry.name)
    return out


def count_present(folder: Path, names: set[str]) -> int:
    return sum(1 for entry in os.scandir(folder) if entry.name in names)


@dataclass
class Restart:
    number: int
    log_offset: int             # the stand-in's log size when the program was down
    on_disk: set[int]           # tasks whose file existed then
    marked: int = 0             # of them, marked completed in the journal
    skipped: int = 0
    sent: int = 0


class Soak:
    def __init__(self, ctx: Context, standin: stack.Standin, planned: list[Planned]):
        self.ctx = ctx
        self.standin = standin
        self.planned = planned
        self.count = len(planned)
        self.by_prefix = {t.prefix: t for t in planned}
        self.names = {t.file_name for t in planned}
        self.folders = stack.AppFolders(ctx.work / "app")
        self.folders.write_settings(f"image_generator_settings:\n  concurrent: {CONCURRENT}\n")
        self.db = self.folders.root / "pictavo.db"
        self.verified: dict[Path, tuple] = {}
        self.temps: set[str] = set()
        self.restarts: list[Restart] = []
        self.integrity_checks = 0

    def start(self) -> stack.App:
        app = stack.start_app(self.ctx.build_dir, self.standin.url, self.folders)
        return app

    def wait_for_files(self, app: stack.App, threshold: int, label: str) -> int:
        deadline = time.monotonic() + SEGMENT_LIMIT
        while (present := count_present(self.folders.output, self.names)) < threshold:
            if not app.program.alive():
                raise stack.CheckFailed(f"{label}: pictavo ended by itself ({app.program.exit_text()}); end of its "
                                        f"log:\n{app.program.log_tail()}")
            if time.monotonic() > deadline:
                raise stack.CheckFailed(f"{label}: {present} of {threshold} files after {SEGMENT_LIMIT:.0f} s; "
                                        f"the batch does not move")
            time.sleep(0.02)
        return present

    def settle_standin(self, label: str) -> int:
        """Waits until the stand-in has let go of the killed program's requests; its log size then."""
        deadline = time.monotonic() + SETTLE_LIMIT
        while (busy := standin_stats(self.standin).get("in_flight_by_route", {}).get(IMAGE_ROUTE, 0)) > 0:
            if time.monotonic() > deadline:
                raise stack.CheckFailed(f"{label}: the stand-in still handles {busy} image requests "
                                        f"{SETTLE_LIMIT:.0f} s after the kill")
            time.sleep(0.05)
        # A request read off the socket just before the kill is logged on arrival; give it time.
        time.sleep(0.2)
        return self.standin.program.stderr_path.stat().st_size

    def check_down(self, label: str) -> Output:
        """While the program is down: the journal is sound and every result file decodes whole."""
        verdict = integrity(self.db)
        self.integrity_checks += 1
        if verdict != "ok":
            raise stack.CheckFailed(f"{label}: PRAGMA integrity_check on pictavo.db says: {verdict[:500]}")
        out = look(self.folders.output, self.by_prefix)
        if out.duplicates:
            raise stack.CheckFailed(f"{label}: results saved twice or under another extension: "
                                    f"{limited(out.duplicates)}")
        if out.strangers:
            raise stack.CheckFailed(f"{label}: unexpected files in the output folder: {limited(out.strangers)}")
        self.temps.update(out.temps)
        self.decode(out, label)
        return out

    def decode(self, out: Output, label: str) -> None:
        # A file that decoded whole before and has not changed since needs no second look.
        stats = {p: p.stat() for p in out.present.values()}
        fresh = [p for p, st in stats.items() if self.verified.get(p) != (st.st_ino, st.st_size, st.st_mtime_ns)]
        decoded = decode_all(self.ctx.decoder, fresh)
        bad = []
        for p in fresh:
            got = decoded.get(str(p), "no answer from the decoder")
            if isinstance(got, str):
                bad.append(f"{p.name}: {got}")
            elif got != (WIDTH, HEIGHT):
                bad.append(f"{p.name}: {got[0]}x{got[1]}, want {WIDTH}x{HEIGHT}")
            else:
                st = stats[p]
                self.verified[p] = (st.st_ino, st.st_size, st.st_mtime_ns)
        if bad:
            raise stack.CheckFailed(f"{label}: {len(bad)} result files do not decode whole at {WIDTH}x{HEIGHT}: "
                                    f"{limited(bad, 3)}")

    def find_job(self, app: stack.App, job_id: str | None, label: str) -> dict:
        jobs = api_json(app, "GET", "/api/jobs?limit=5")["jobs"]
        if job_id is None:
            if not jobs:
                raise stack.CheckFailed(f"{label}: GET /api/jobs lists no job after the batch was accepted")
            return jobs[0]
        mine = [j for j in jobs if j.get("id") == job_id]
        if not mine:
            raise stack.CheckFailed(f"{label}: GET /api/jobs does not list job {job_id}: {jobs}")
        if jobs[0].get("id") != job_id:
            raise stack.CheckFailed(f"{label}: the newest job is {jobs[0].get('id')}, not the soak's {job_id}")
        return mine[0]

    def resume(self, app: stack.App, job_id: str, restart: Restart, label: str) -> None:
        job = self.find_job(app, job_id, label)
        if job.get("status") != "interrupted":
            raise stack.CheckFailed(f"{label}: job {job_id} reads {job.get('status')!r} after the kill, want "
                                    f"'interrupted': {job}")
        detail = job_detail(app, job_id)
        tasks = detail.get("tasks") or []
        if len(tasks) != self.count:
            raise stack.CheckFailed(f"{label}: the journal holds {len(tasks)} tasks of job {job_id}, want {self.count}")
        by_index = {t.index: t for t in self.planned}
        completed = set()
        wrong = []
        for task in tasks:
            index, status = task.get("index"), task.get("status")
            if status == "failed":
                wrong.append(f"{index} failed: {task.get('error')!r}")
            elif status == "completed":
                completed.add(index)
                want = str(self.folders.output / by_index[index].file_name) if index in by_index else "?"
                if index not in restart.on_disk:
                    wrong.append(f"{index} is marked completed but has no file")
                elif task.get("file_path") != want:
                    wrong.append(f"{index} is marked completed with {task.get('file_path')!r}, want {want!r}")
        if wrong:
            raise stack.CheckFailed(f"{label}: the journal disagrees with the output folder: {limited(wrong, 5)}")
        # The list's figures are the journal's own counts; they must agree with its tasks.
        figures = (job.get("total_tasks"), job.get("succeeded_tasks"), job.get("failed_tasks"),
                   job.get("unfinished_tasks"))
        if figures != (self.count, len(completed), 0, self.count - len(completed)):
            raise stack.CheckFailed(f"{label}: GET /api/jobs counts total, succeeded, failed, unfinished {figures}; "
                                    f"its tasks say ({self.count}, {len(completed)}, 0, {self.count - len(completed)})")
        restart.marked = len(completed & restart.on_disk)
        unmarked = len(restart.on_disk - completed)
        answer = api_json(app, "POST", f"/api/jobs/{job_id}/resume")
        restart.skipped, restart.sent = answer.get("skipped", -1), answer.get("tasks", -1)
        want_sent = self.count - len(completed) - unmarked
        if answer.get("success") is not True or answer.get("job_id") != job_id:
            raise stack.CheckFailed(f"{label}: resume answered {answer}, want success under job {job_id}")
        if restart.skipped != unmarked or restart.sent != want_sent:
            raise stack.CheckFailed(
                f"{label}: resume skipped {restart.skipped} and sent {restart.sent}; {len(restart.on_disk)} files "
                f"were on disk, {len(completed)} tasks marked completed, so {unmarked} saved results should be "
                f"skipped and {want_sent} tasks sent: {answer}")

    def wait_done(self, app: stack.App, job_id: str) -> dict:
        deadline = time.monotonic() + FINISH_LIMIT
        while True:
            job = self.find_job(app, job_id, "end")
            if job.get("status") != "running":
                return job
            if not app.program.alive():
                raise stack.CheckFailed(f"pictavo ended by itself during the last run ({app.program.exit_text()}); "
                                        f"end of its log:\n{app.program.log_tail()}")
            if time.monotonic() > deadline:
                raise stack.CheckFailed(f"the resumed job did not finish within {FINISH_LIMIT:.0f} s: {job}")
            time.sleep(0.25)

    def requests(self) -> list[tuple[int, int]]:
        """(log offset, task index) of every image request the stand-in received, in order."""
        data = self.standin.program.stderr_path.read_bytes()
        return [(m.start(), int(m.group(1))) for m in PROMPT_LINE.finditer(data)]


def run(ctx: Context) -> None:
    # SOAK_JOURNAL_ROUNDS picks rounds ("kills", "cli"; default both).
    rounds = set(os.environ.get("SOAK_JOURNAL_ROUNDS", "kills,cli").split(","))
    if "kills" in rounds:
        kill_round(ctx)
    if "cli" in rounds:
        cli_round(ctx, standin_for_cli(ctx))


def kill_round(ctx: Context) -> None:
    count = ctx.env_int("SOAK_JOURNAL_TASKS", DEFAULT_TASKS)
    kills = ctx.env_int("SOAK_JOURNAL_KILLS", DEFAULT_KILLS)
    cancels = ctx.env_int("SOAK_JOURNAL_CANCELS", DEFAULT_CANCELS)
    most_kills = int(count * KILL_RANGE[1]) - int(count * KILL_RANGE[0])  # one kill per file count at most
    if count < 100 or not 1 <= kills <= most_kills:
        raise stack.CheckFailed(f"SOAK_JOURNAL_TASKS={count} and SOAK_JOURNAL_KILLS={kills}: want at least 100 "
                                f"tasks and 1 to {max(most_kills, 1)} kills")
    rng = random.Random(ctx.seed + 2)
    planned = plan(count, ctx.seed)
    moments = sorted(rng.sample(range(int(count * KILL_RANGE[0]), int(count * KILL_RANGE[1])), kills))
    ctx.note(f"{count} tasks at concurrency {CONCURRENT} (seed {ctx.seed}); killed once "
             f"{limited(moments, kills)} files exist")
    ctx.figure("tasks", count)
    ctx.figure("kills", kills)

    standin = stack.start_standin(ctx.build_dir, ctx.work)
    soak = Soak(ctx, standin, planned)
    started = time.monotonic()
    app = soak.start()
    body = json.dumps([task_record(t) for t in planned]).encode()
    status, answer = stack.api_request(app, "POST", "/api/generate-images", body)
    if status != 200 or json.loads(answer).get("tasks") != count:
        raise stack.CheckFailed(f"POST /api/generate-images answered {status}: {answer[:300]!r}")
    job = soak.find_job(app, None, "start")
    job_id = job["id"]
    if (job.get("type"), job.get("total_tasks"), job.get("status")) != ("image_generation", count, "running"):
        raise stack.CheckFailed(f"the newest job is not the soak's batch: {job}")
    ctx.note(f"job {job_id} accepted; pictavo pid {app.pid}")

    for number, moment in enumerate(moments, 1):
        label = f"kill {number}"
        present = soak.wait_for_files(app, moment, label)
        time.sleep(rng.uniform(0, KILL_JITTER))
        app.program.kill()
        offset = soak.settle_standin(label)
        out = soak.check_down(label)
        restart = Restart(number, offset, set(out.present))
        soak.restarts.append(restart)
        app = soak.start()
        soak.resume(app, job_id, restart, label)
        ctx.note(f"{label}: at {present}+ files; {len(out.present)} whole files on disk ({restart.marked} marked "
                 f"completed in the journal), journal ok, {len(out.temps)} temporary files; resumed: "
                 f"{restart.skipped} skipped, {restart.sent} sent")

    most_at_once = standin_stats(standin).get("max_in_flight_by_route", {}).get(IMAGE_ROUTE, 0)
    cycles = cancel_cycles(soak, app, job_id, rng, cancels)
    job = soak.wait_done(app, job_id)
    finished = time.monotonic() - started
    problems: list[str] = []
    if (job.get("status"), job.get("succeeded_tasks"), job.get("failed_tasks"), job.get("cancelled_tasks"),
            job.get("unfinished_tasks")) != ("completed", count, 0, 0, 0):
        problems.append(f"the job ended as {job}, want completed with all {count} tasks succeeded")
    detail = job_detail(app, job_id)
    by_index = {t.index: t for t in planned}
    wrong = [f"{t.get('index')}: {t.get('status')} {t.get('file_path')!r} {t.get('error')!r}"
             for t in detail.get("tasks") or []
             if t.get("status") != "completed" or t.get("error")
             or t.get("file_path") != str(soak.folders.output / by_index[t.get("index")].file_name)]
    if wrong or len(detail.get("tasks") or []) != count:
        problems.append(f"{len(wrong)} of {len(detail.get('tasks') or [])} tasks are not completed with their "
                        f"file: {limited(wrong, 3)}")
    exit_status = app.program.stop()
    if exit_status != 0:
        problems.append(f"pictavo ended with {app.program.exit_text()} on SIGTERM, want exit code 0")

    out = soak.check_down("end")
    missing = sorted(t.file_name for t in planned if t.index not in out.present)
    if missing:
        problems.append(f"{len(missing)} result files missing: {limited(missing)}")

    # The stand-in's view: no task whose file existed at a restart was requested after it, and what
    # was sent twice is only what the kills cut short (at most one request per worker each time).
    requests = soak.requests()
    per_task = Counter(index for _, index in requests)
    never = sorted(set(range(count)) - set(per_task))
    if never:
        problems.append(f"{len(never)} tasks never reached the stand-in: {limited(never)}")
    resent_after: list[int] = []
    for restart in soak.restarts:
        before = {index for offset, index in requests if offset < restart.log_offset}
        after = [index for offset, index in requests if offset >= restart.log_offset]
        paid_twice = sorted({i for i in after if i in restart.on_disk})
        if paid_twice:
            problems.append(f"restart {restart.number}: {len(paid_twice)} tasks whose file existed were sent again: "
                            f"{limited(paid_twice)}")
        again = {i for i in after if i in before}
        resent_after.append(len(again))
        if len(again) > CONCURRENT:
            problems.append(f"restart {restart.number}: {len(again)} tasks sent before were sent again; at most "
                            f"{CONCURRENT} can have been in progress at the kill")
    problems.extend(check_cancels(soak, cycles, requests))
    stats = standin_stats(standin)
    if most_at_once > CONCURRENT:
        problems.append(f"the stand-in saw {most_at_once} image requests at once; the setting allows {CONCURRENT}")
    # A cancel lets its run's requests in flight finish while the resumed run sends its own; cancels
    # closer together than an answer takes leave several cancelled runs' requests in flight at once.
    most_with_cancels = stats.get("max_in_flight_by_route", {}).get(IMAGE_ROUTE, 0)
    if most_with_cancels > CONCURRENT * (1 + len(cycles)):
        problems.append(f"the stand-in saw {most_with_cancels} image requests at once once the cancels began; at "
                        f"most {CONCURRENT} for each of the {1 + len(cycles)} runs")
    standin.program.stop()

    distribution = dict(sorted(Counter(per_task.values()).items()))
    ctx.note(f"job completed {finished:.1f} s after it was submitted, {kills} kills; {len(requests)} image requests "
             f"for {count} tasks (tasks by requests: {distribution}); sent again after each restart: {resent_after}; "
             f"{soak.integrity_checks} integrity checks ok; {len(soak.temps)} temporary files left by killed saves")
    ctx.figure("job_seconds", round(finished, 1))
    ctx.figure("skipped_per_resume", [r.skipped for r in soak.restarts])
    ctx.figure("sent_per_resume", [r.sent for r in soak.restarts])
    ctx.figure("files_at_kills", [len(r.on_disk) for r in soak.restarts])
    ctx.figure("image_requests", len(requests))
    ctx.figure("tasks_by_requests", distribution)
    ctx.figure("resent_after_restart", resent_after)
    ctx.figure("integrity_checks", soak.integrity_checks)
    ctx.figure("temp_files_left", len(soak.temps))
    ctx.figure("cancels", len(cycles))
    ctx.figure("most_requests_at_once", {"before_cancels": most_at_once,
                                         "with_cancels": stats.get("max_in_flight_by_route", {}).get(IMAGE_ROUTE, 0)})
    ctx.figure("sent_again_after_cancel", [c.sent_again for c in cycles])
    ctx.figure("skipped_per_cancel_resume", [c.skipped for c in cycles])
    if problems:
        raise stack.CheckFailed("journal: " + "\n  - ".join([""] + problems))
    ctx.note("all journal checks passed")


def standin_for_cli(ctx: Context) -> stack.Standin:
    work = ctx.work / "cli-standin"
    work.mkdir(parents=True, exist_ok=True)
    return stack.start_standin(ctx.build_dir, work)


def app_env(standin_url: str, folders: stack.AppFolders) -> dict[str, str]:
    """The environment `stack.start_app` gives the served program, for the command line beside it."""
    env = dict(os.environ,
               PICTAVO_API_URL=standin_url,
               PICTAVO_STORAGE_URL=standin_url,
               PICTAVO_UPDATE_URL=standin_url,
               HOME=str(folders.home),
               XDG_CONFIG_HOME=str(folders.config_home),
               TMPDIR=str(folders.temp))
    env.pop("PICTAVO_PROXY", None)
    return env


class CliBatch:
    """One `pictavo generate` run on the served program's settings file (found in the working folder)."""

    def __init__(self, ctx: Context, standin: stack.Standin, folders: stack.AppFolders, name: str, seed: int):
        self.name = name
        self.folders = folders
        rng = random.Random(seed)
        prompts = folders.root / f"prompts-{name}.txt"
        prompts.write_text("".join(f"cli soak {name} task {i:04d} [size:{WIDTH}x{HEIGHT}] "
                                   f"[delay:{rng.choice(CLI_DELAYS_MS)}ms]\n" for i in range(CLI_TASKS)))
        argv = [str(ctx.build_dir / "pictavo"), "generate", str(prompts), "--json", "--no-crop", "--resize", "0",
                "--concurrency", str(CLI_CONCURRENCY), "--prefix", f"cli{name}"]
        self.program = stack.Program(f"pictavo-cli-{name}", argv, folders.root, app_env(standin.url, folders),
                                     folders.root.parent / "logs")
        # "<prompt number from 1>_<copy>_<seed>_cli<name>_<stamp>.<ext>"
        self.file_name = re.compile(rf"^(\d+)_1_\d+_cli{name}_\d{{14}}\.(png|jpg|webp)$")

    def files(self) -> dict[int, Path]:
        """Task index (from 0) -> its file in the output folder."""
        found = {}
        for entry in os.scandir(self.folders.output):
            m = self.file_name.match(entry.name)
            if m:
                found[int(m.group(1)) - 1] = Path(entry.path)
        return found

    def requests(self, standin: stack.Standin) -> list[tuple[int, int]]:
        """(log offset, task index) of this batch's image requests, in order."""
        data = standin.program.stderr_path.read_bytes()
        return [(m.start(), int(m.group(2))) for m in CLI_PROMPT_LINE.finditer(data) if m.group(1) == self.name.encode()]

    def wait_exit(self, limit: float = CLI_LIMIT) -> int:
        try:
            return self.program.proc.wait(limit)
        except Exception:
            raise stack.CheckFailed(f"the command-line batch {self.name} did not end within {limit:.0f} s; end of "
                                    f"its log:\n{self.program.log_tail()}") from None


def cli_job(app: stack.App, batch: CliBatch, known: set[str]) -> dict:
    """Waits for the batch's job to show in the served program's history."""
    deadline = time.monotonic() + 30
    while True:
        for job in api_json(app, "GET", "/api/jobs?limit=10")["jobs"]:
            if job.get("id") not in known and job.get("total_tasks") == CLI_TASKS:
                return job
        if not batch.program.alive():
            raise stack.CheckFailed(f"the command-line batch {batch.name} ended ({batch.program.exit_text()}) "
                                    f"before its job showed in the history; end of its log:\n"
                                    f"{batch.program.log_tail()}")
        if time.monotonic() > deadline:
            raise stack.CheckFailed(f"the command-line batch {batch.name}'s job is not in GET /api/jobs after 30 s")
        time.sleep(0.05)


def refuse_while_running(app: stack.App, batch: CliBatch, job_id: str, problems: list[str], most: int) -> int:
    """Resume, retry-failed and discard of the batch's job while it runs: each must answer 409."""
    tries = 0
    while batch.program.alive() and tries < most:
        for action in ("resume", "retry-failed", "discard"):
            status, body = stack.api_request(app, "POST", f"/api/jobs/{job_id}/{action}", b"")
            if status != 409 or RUNNING_ELSEWHERE not in body:
                # The batch may have ended its job just before: then there is nothing to do (400).
                ended = api_json(app, "GET", f"/api/jobs/{job_id}").get("status") == "completed"
                if status == 400 and ended:
                    return tries
                problems.append(f"batch {batch.name}: {action} of job {job_id} while the command line ran "
                                f"answered {status}: {body[:200]!r}, want 409 {RUNNING_ELSEWHERE.decode()!r}")
                return tries
            tries += 1
        job = api_json(app, "GET", f"/api/jobs/{job_id}")
        if batch.program.alive() and job.get("status") not in ("running", "completed"):
            problems.append(f"batch {batch.name}: job {job_id} reads {job.get('status')!r} while the command line "
                            f"runs it")
            return tries
        time.sleep(0.1)
    return tries


def cli_round(ctx: Context, standin: stack.Standin) -> None:
    folders = stack.AppFolders(ctx.work / "cli-app")
    folders.write_settings()
    app = stack.start_app(ctx.build_dir, standin.url, folders)
    problems: list[str] = []
    known: set[str] = set()

    # A: the batch runs to its end while the served program tries to act on its job.
    whole = CliBatch(ctx, standin, folders, "A", ctx.seed + 3)
    job = cli_job(app, whole, known)
    known.add(job["id"])
    if job.get("status") != "running":
        problems.append(f"batch A: its job reads {job.get('status')!r} in the served program, want 'running'")
    refused = refuse_while_running(app, whole, job["id"], problems, 60)
    code = whole.wait_exit()
    if code != 0:
        problems.append(f"batch A ended with exit code {code}; end of its log:\n{whole.program.log_tail()}")
    done = api_json(app, "GET", f"/api/jobs/{job['id']}")
    if (done.get("status"), done.get("succeeded_tasks")) != ("completed", CLI_TASKS):
        problems.append(f"batch A's job reads {done.get('status')!r} with {done.get('succeeded_tasks')} succeeded, "
                        f"want completed with {CLI_TASKS}")
    per_task = Counter(index for _, index in whole.requests(standin))
    files = whole.files()
    twice = sorted(i for i, n in per_task.items() if n != 1)
    if twice or len(per_task) != CLI_TASKS or sorted(files) != list(range(CLI_TASKS)):
        problems.append(f"batch A: {len(per_task)} tasks requested ({limited(twice)} more than once), "
                        f"{len(files)} files made, want each of {CLI_TASKS} once")
    ctx.note(f"cli round A: job {job['id']} ran in the command line; {refused} actions refused with 409 meanwhile; "
             f"{sum(per_task.values())} requests, {len(files)} files")

    # B: the batch is killed; the served program, running all along, finds the job interrupted.
    cut = CliBatch(ctx, standin, folders, "B", ctx.seed + 4)
    job = cli_job(app, cut, known)
    refuse_while_running(app, cut, job["id"], problems, 6)
    deadline = time.monotonic() + CLI_LIMIT
    while len(cut.files()) < CLI_TASKS // 3:
        if not cut.program.alive() or time.monotonic() > deadline:
            raise stack.CheckFailed(f"batch B made {len(cut.files())} files and never reached {CLI_TASKS // 3}; "
                                    f"{cut.program.exit_text()}")
        time.sleep(0.02)
    cut.program.kill()
    deadline = time.monotonic() + SETTLE_LIMIT
    while standin_stats(standin).get("in_flight_by_route", {}).get(IMAGE_ROUTE, 0) > 0:
        if time.monotonic() > deadline:
            raise stack.CheckFailed("batch B: the stand-in still handles image requests after the kill")
        time.sleep(0.05)
    time.sleep(0.2)
    log_offset = standin.program.stderr_path.stat().st_size
    on_disk = set(cut.files())
    seen = api_json(app, "GET", f"/api/jobs/{job['id']}")
    if seen.get("status") != "interrupted":
        problems.append(f"batch B: after the kill its job reads {seen.get('status')!r} in the served program, "
                        f"want 'interrupted'")
    resumed = api_json(app, "POST", f"/api/jobs/{job['id']}/resume")
    deadline = time.monotonic() + CLI_LIMIT
    while (now := api_json(app, "GET", f"/api/jobs/{job['id']}")).get("status") == "running":
        if time.monotonic() > deadline:
            raise stack.CheckFailed(f"batch B: the resumed job did not finish within {CLI_LIMIT:.0f} s: {now}")
        time.sleep(0.2)
    if (now.get("status"), now.get("succeeded_tasks")) != ("completed", CLI_TASKS):
        problems.append(f"batch B: the resumed job ended as {now.get('status')!r} with {now.get('succeeded_tasks')} "
                        f"succeeded, want completed with {CLI_TASKS}")
    requests = cut.requests(standin)
    per_task = Counter(index for _, index in requests)
    after = [index for offset, index in requests if offset >= log_offset]
    before = {index for offset, index in requests if offset < log_offset}
    paid_twice = sorted({i for i in after if i in on_disk})
    in_flight = {i for i in after if i in before}
    files = cut.files()
    if paid_twice:
        problems.append(f"batch B: {len(paid_twice)} tasks whose file existed at the kill were sent again: "
                        f"{limited(paid_twice)}")
    if len(in_flight) > CLI_CONCURRENCY or any(n > 2 for n in per_task.values()):
        problems.append(f"batch B: {len(in_flight)} tasks sent before the kill were sent again (at most "
                        f"{CLI_CONCURRENCY} were in flight); requests per task {dict(Counter(per_task.values()))}")
    if sorted(per_task) != list(range(CLI_TASKS)) or sorted(files) != list(range(CLI_TASKS)):
        problems.append(f"batch B: {len(per_task)} tasks requested and {len(files)} files made, want {CLI_TASKS}")
    ctx.note(f"cli round B: killed at {len(on_disk)} files; resume skipped {resumed.get('skipped')} and sent "
             f"{resumed.get('tasks')}; {len(requests)} requests, {len(in_flight)} of them again for tasks in flight")
    ctx.figure("cli_refusals", refused)
    ctx.figure("cli_resent_in_flight", len(in_flight))

    if app.program.stop() != 0:
        problems.append(f"the served program ended with {app.program.exit_text()} on SIGTERM")
    standin.program.stop()
    if problems:
        raise stack.CheckFailed("journal, command-line round: " + "\n  - ".join([""] + problems))
    ctx.note("all command-line round checks passed")


# ---- Cancel-then-resume cycles -------------------------------------------------------------------
# Once the kills are over, the running job is cancelled through the page's bound call and resumed at
# once through the API, again and again. A cancel lets the requests in flight finish: their answers
# come back to a run that is no longer the job's, and must count for nothing and save nothing, while
# the resumed run sends those tasks again under the same task ids.

@dataclass
class Cycle:
    number: int
    log_offset: int             # the stand-in's log size just before the cancel
    on_disk: set[int]           # tasks whose file existed then
    skipped: int = 0
    sent: int = 0
    sent_again: int = 0


def cancel_cycles(soak: Soak, app: stack.App, job_id: str, rng: random.Random, cancels: int) -> list[Cycle]:
    present = count_present(soak.folders.output, soak.names)
    low, high = max(present + 1, int(soak.count * CANCEL_RANGE[0])), int(soak.count * CANCEL_RANGE[1])
    if cancels < 1 or high - low < cancels:
        soak.ctx.note(f"no room for {cancels} cancels between {present} files and {high}; none made")
        return []
    cycles = []
    for number, moment in enumerate(sorted(rng.sample(range(low, high), cancels)), 1):
        label = f"cancel {number}"
        soak.wait_for_files(app, moment, label)
        time.sleep(rng.uniform(0, KILL_JITTER))
        on_disk = set(look(soak.folders.output, soak.by_prefix).present)
        cycle = Cycle(number, soak.standin.program.stderr_path.stat().st_size, on_disk)
        stack.bridge_call(app, "ImageGenerationService", "CancelImageGeneration")
        answer = api_json(app, "POST", f"/api/jobs/{job_id}/resume")
        if answer.get("success") is not True or answer.get("job_id") != job_id:
            raise stack.CheckFailed(f"{label}: resume right after the cancel answered {answer}, want success under "
                                    f"job {job_id}")
        cycle.skipped, cycle.sent = answer.get("skipped", -1), answer.get("tasks", -1)
        cycles.append(cycle)
        soak.ctx.note(f"{label}: at {len(on_disk)} files; resumed at once: {cycle.skipped} skipped, {cycle.sent} sent")
    return cycles


def check_cancels(soak: Soak, cycles: list[Cycle], requests: list[tuple[int, int]]) -> list[str]:
    """What the stand-in's and the program's logs say of the cancels; the problems found."""
    problems = []
    # The log between two moments (a restart, with the program down, or the moment just before a
    # cancel) is a segment. After a restart one run sends: each task once at most. After a cancel the
    # cancelled run may still launch a request or two before the cancel lands, which the resumed run
    # sends again: twice at most, and only as many tasks as can be in flight.
    starts = sorted([(r.log_offset, f"restart {r.number}") for r in soak.restarts] +
                    [(c.log_offset, f"cancel {c.number}") for c in cycles])
    for n, (start, label) in enumerate(starts):
        end = starts[n + 1][0] if n + 1 < len(starts) else None
        counts = Counter(index for offset, index in requests if offset >= start and (end is None or offset < end))
        most = 1 if label.startswith("restart") else 2
        over = sorted(index for index, k in counts.items() if k > most)
        if over:
            problems.append(f"after {label}: {len(over)} tasks were sent more than {most} times in one run: "
                            f"{limited(over)}")
        twice = [index for index, k in counts.items() if k == 2]
        if label.startswith("cancel") and len(twice) > CONCURRENT:
            problems.append(f"after {label}: {len(twice)} tasks were sent twice; at most {CONCURRENT} can have been "
                            f"launched by the cancelled run")
    for cycle in cycles:
        before = {index for offset, index in requests if offset < cycle.log_offset}
        after = [index for offset, index in requests if offset >= cycle.log_offset]
        paid_twice = sorted({i for i in after if i in cycle.on_disk})
        if paid_twice:
            problems.append(f"cancel {cycle.number}: {len(paid_twice)} tasks whose file existed were sent again: "
                            f"{limited(paid_twice)}")
        again = {i for i in after if i in before} - cycle.on_disk
        cycle.sent_again = len(again)
        if len(again) > CONCURRENT:
            problems.append(f"cancel {cycle.number}: {len(again)} tasks sent before were sent again; at most "
                            f"{CONCURRENT} can have been in flight at the cancel")
    # A late answer of a cancelled run saves nothing: across all the program's runs, each planned file
    # was saved once at most (a kill can leave it saved and not yet logged, never saved twice).
    saved: Counter[str] = Counter()
    for log in sorted((soak.folders.root.parent / "logs").glob("pictavo-[0-9]*.log")):
        saved.update(m.group(1).decode(errors="replace") for m in SAVED_LINE.finditer(log.read_bytes()))
    if not saved:
        problems.append("the program's logs name no saved result; the save check has nothing to read")
    twice = sorted(path for path, n in saved.items() if n > 1)
    if twice:
        problems.append(f"{len(twice)} results were saved more than once: {limited(twice)}")
    return problems

