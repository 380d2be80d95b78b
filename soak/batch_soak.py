"""Batch soak: one large image batch at concurrency 25 against the stand-in, with failures, slow
answers and dropped connections chosen by a seeded generator, so the outcome of every task is
known before it runs. Checks the job's figures, the failed set and its error texts, every result
file (decoded whole), and that threads, descriptors and memory stay flat while it runs.
"""
from __future__ import annotations

import json
import random
import time
import urllib.request
from collections import Counter
from dataclasses import dataclass

from . import procstat, stack
from .checks import decode_all, limited
from .event_stream import EventStream
from .single import Context

CONCURRENT = 25
DEFAULT_TASKS = 10_000
# Shares of the batch (of 1000) for each fault; together 5 % fail.
STATUS_500, STATUS_503, DROPPED = 20, 20, 10
SLOW = 30            # answered after a short wait (some of them fail afterwards, see below)
DELAYS_MS = (50, 100, 200, 400)
# Result pictures: tiny ones cost the stand-in nothing per request; a few carry drawn text.
SHAPES = [  # (share of 1000, width, height, format marker, file extension)
    (400, 16, 12, "png", "png"),
    (300, 20, 14, "jpeg", "jpg"),
    (290, 12, 12, "webp", "webp"),
    (10, 64, 48, "png", "png"),
]
# Steady-state windows of each job, as shares of its duration, and what may change between them:
# threads by a few; descriptors other than sockets (result files being written) by a few; sockets by
# what libcurl's connection cache may add (it keeps up to one idle connection per worker, and a
# dropped connection is replaced by a new one); resident memory by a quarter or 64 MiB, whichever
# is more (glibc keeps freed memory in its per-thread arenas, so resident memory moves in steps
# that are not leaks).
EARLY, LATE = (0.10, 0.35), (0.65, 0.90)
THREAD_SLACK, OTHER_FD_SLACK, SOCKET_SLACK = 4, 8, CONCURRENT
RSS_SLACK_SHARE, RSS_SLACK_MIB = 0.25, 64
# After each job: its workers are gone and the descriptors other than sockets are back to where they
# were before it; sockets at most the listeners, event streams and libcurl's cache.
SETTLE_SECONDS = 3.0
AFTER_OTHER_FD_SLACK, AFTER_SOCKETS = 2, CONCURRENT + 12
# The same batch runs this often in one program.
ROUNDS = 2
JOB_LIMIT = 420.0


@dataclass
class Planned:
    index: int
    prefix: str
    prompt: str
    fault: str          # "", "status:500", "status:503", "drop"
    delay_ms: int
    width: int
    height: int
    extension: str

    @property
    def file_name(self) -> str:
        return f"{self.prefix}.{self.extension}"

    def expected_error(self, text: str) -> bool:
        if self.fault.startswith("status:"):
            return text == f"standin error {self.fault[7:]}"
        if self.fault == "drop":
            return text.startswith("request failed: connection: ")
        return False

    def error_wanted(self) -> str:
        if self.fault.startswith("status:"):
            return f"standin error {self.fault[7:]}"
        return "request failed: connection: <the transport's text>"


def plan(count: int, seed: int) -> list[Planned]:
    rng = random.Random(seed)
    kinds = ["status:500"] * STATUS_500 + ["status:503"] * STATUS_503 + ["drop"] * DROPPED
    faults = [""] * count
    share = len(kinds) / 1000
    chosen = rng.sample(range(count), round(count * share))
    for n, index in enumerate(chosen):
        faults[index] = kinds[n % len(kinds)]
    slow = set(rng.sample(range(count), round(count * SLOW / 1000)))
    shapes = [shape for shape in SHAPES for _ in range(shape[0])]
    tasks = []
    for i in range(count):
        _, width, height, fmt, ext = shapes[rng.randrange(len(shapes))]
        delay = rng.choice(DELAYS_MS) if i in slow else 0
        markers = [f"[size:{width}x{height}]", f"[format:{fmt}]"]
        if delay:
            markers.append(f"[delay:{delay}ms]")
        if faults[i]:
            markers.append(f"[{faults[i]}]")
        prompt = f"soak picture {i} of a lighthouse {' '.join(markers)}"
        tasks.append(Planned(i, f"soak_{i:05d}", prompt, faults[i], delay, width, height, ext))
    return tasks


def task_record(t: Planned) -> dict:
    # What the image form sends (frontend/src/features/images): provider, its parameters and the
    # file settings.
    return {
        "provider": "google_fx",
        "google_params": {"prompt": t.prompt, "aspect_ratio": "IMAGE_ASPECT_RATIO_SQUARE", "seed": t.index + 1},
        "client_settings": {"img_resize_enabled": False, "resize_height": 0,
                            "aspect_ratio_correction_enabled": False,
                            "filename_prefix": t.prefix, "task_index": t.index},
    }


@dataclass
class Round:
    job_seconds: float
    baseline: procstat.Sample | None
    after: procstat.Sample | None
    during: list[procstat.Sample]


def run_round(ctx: Context, number: int, app: stack.App, standin: stack.Standin, folders: stack.AppFolders,
              planned: list[Planned], problems: list[str]) -> Round:
    """Runs the planned batch once and checks everything about it; problems are added to `problems`."""
    count = len(planned)
    faulty = {t.index for t in planned if t.fault}
    label = f"round {number}: "
    stream = EventStream(app.port, app.token, {"job_started", "task_failed", "image_generated",
                                               "job_completed", "job_cancelled"})
    stream.wait_open()
    sampler = procstat.Sampler(app.pid, 0.05)
    time.sleep(1.0)
    baseline = procstat.sample(app.pid)
    ctx.note(f"round {number}, before the batch: {procstat.describe([baseline] if baseline else [])}")

    body = json.dumps([task_record(t) for t in planned]).encode()
    submitted = time.monotonic()
    status, answer = stack.api_request(app, "POST", "/api/generate-images", body)
    if status != 200:
        raise stack.CheckFailed(f"{label}POST /api/generate-images answered {status}: {answer[:300]!r}")
    reply = json.loads(answer)
    if reply.get("tasks") != count or reply.get("status") != "success":
        raise stack.CheckFailed(f"{label}POST /api/generate-images answered {reply}")
    ctx.note(f"submitted {len(body) / 1e6:.1f} MB of tasks: {reply['message']}")

    def ended(events):
        return [e for e in events if e[0] in ("job_completed", "job_cancelled")]

    try:
        stream.wait_for(ended, JOB_LIMIT, "end of the job")
    except TimeoutError as e:
        seen = stream.figures.events
        raise stack.CheckFailed(f"{label}the job did not end within {JOB_LIMIT:.0f} s (events so far: {seen}): {e}")
    finished = time.monotonic()
    job_seconds = finished - submitted
    time.sleep(SETTLE_SECONDS)
    after = procstat.sample(app.pid)
    sampler.stop()
    events = stream.events()
    stream.close()
    ctx.note(f"job ended after {job_seconds:.1f} s; stream carried {stream.figures.bytes / 1e6:.0f} MB in "
             f"{sum(stream.figures.events.values())} events {stream.figures.events}")
    ctx.figure(f"round{number}_job_seconds", round(job_seconds, 1))
    ctx.figure(f"round{number}_stream_mb", round(stream.figures.bytes / 1e6))
    ctx.figure(f"round{number}_events", stream.figures.events)

    # --- the event stream: one job, its start first and its end last, every task reported once
    if not events or events[0][0] != "job_started":
        raise stack.CheckFailed(f"{label}the first job event was {events[0][0] if events else 'none'}, not job_started")
    job_id = events[0][1].get("job_id")
    if events[-1][0] != "job_completed":
        raise stack.CheckFailed(f"{label}the job ended with {events[-1][0]} ({events[-1][1].get('statistics')})")
    others = [e for e in events if e[1].get("job_id") != job_id]
    if others:
        problems.append(f"{label}{len(others)} events of another job than {job_id}: {limited(e[0] for e in others)}")
    if sum(1 for e in events if e[0] == "job_completed") != 1:
        problems.append(f"{label}job_completed arrived more than once")
    final = events[-1][1].get("statistics") or {}
    generated = [e[1] for e in events if e[0] == "image_generated"]
    failed = [e[1] for e in events if e[0] == "task_failed"]

    # --- the job's own figures: from job_completed and from the bound GetCurrentJob
    job, tasks = current_job_tasks(app)
    failed_read = current_job_tasks(app, "failed")[1]
    figures = job.get("statistics") or {}
    for name, stats in (("job_completed", final), ("GetCurrentJob", figures)):
        total, success, failures = stats.get("total_tasks"), stats.get("success_tasks"), stats.get("failed_tasks")
        if total != count or stats.get("completed_tasks") != count:
            problems.append(f"{label}{name}: total {total}, completed {stats.get('completed_tasks')}, "
                            f"want {count} of each")
        if success is None or failures is None or success + failures != count:
            problems.append(f"{label}{name}: success {success} + failed {failures} != total {count}")
        if failures != len(faulty):
            problems.append(f"{label}{name}: {failures} failed, {len(faulty)} planned to fail")
    if job.get("id") != job_id or job.get("status") != "completed":
        problems.append(f"{label}GetCurrentJob: job {job.get('id')} status {job.get('status')}, "
                        f"want {job_id} completed")
    ctx.figure("success", figures.get("success_tasks"))
    ctx.figure("failed", figures.get("failed_tasks"))

    # --- which tasks failed, and why
    by_index = {t.index: t for t in planned}
    records = {task.get("task_index"): task for task in tasks}
    if len(tasks) != count or len(records) != count:
        problems.append(f"{label}GetCurrentJob's pages list {len(tasks)} tasks ({len(records)} distinct), "
                        f"want {count}")
    read_failed = sorted(task.get("task_index") for task in failed_read)
    if read_failed != sorted(faulty):
        problems.append(f"{label}GetCurrentJob's failed pages list {len(read_failed)} tasks, want the "
                        f"{len(faulty)} planned failures")
    failed_records = {i for i, task in records.items() if task.get("status") == "failed"}
    pending = sorted(i for i, task in records.items() if task.get("status") not in ("failed", "completed"))
    if pending:
        problems.append(f"{label}tasks neither completed nor failed: {limited(pending)}")
    if failed_records != faulty:
        unexpected = sorted(failed_records - faulty)
        missed = sorted(faulty - failed_records)
        why = [f"{i}: {records[i].get('error')!r}" for i in unexpected[:5]]
        problems.append(f"{label}failed set differs from the planned one: {len(unexpected)} failed unplanned "
                        f"({'; '.join(why)}), {len(missed)} planned failures succeeded ({limited(missed)})")
    wrong_errors = [f"{i} ({by_index[i].fault}): {records[i].get('error')!r}, want {by_index[i].error_wanted()!r}"
                    for i in sorted(faulty & failed_records)
                    if not by_index[i].expected_error(records[i].get("error", ""))]
    if wrong_errors:
        problems.append(f"{label}{len(wrong_errors)} failed tasks carry an unexpected error text: "
                        f"{limited(wrong_errors, 3)}")
    event_failures = [f.get("task_index") for f in failed]
    if sorted(event_failures) != sorted(faulty):
        problems.append(f"{label}task_failed events name {len(event_failures)} tasks "
                        f"({len(set(event_failures))} distinct); want each of the {len(faulty)} planned failures once")
    bad_event_errors = [f"{f.get('task_index')}: {f.get('error')!r}" for f in failed
                        if f.get("task_index") in by_index
                        and not by_index[f["task_index"]].expected_error(f.get("error", ""))]
    if bad_event_errors:
        problems.append(f"{label}task_failed events with unexpected error texts: {limited(bad_event_errors, 3)}")
    drop_errors = Counter(records[i].get("error", "") for i in faulty if by_index[i].fault == "drop" and i in records)
    ctx.figure("drop_error_texts", dict(drop_errors))

    # --- how the stand-in saw it: each request exactly once. A generation is paid work, so not even
    # a dropped one may be sent again (libcurl would, on a kept-alive connection that closes before
    # any answer; the program sends every POST on a connection of its own).
    standin_stats = json.loads(urllib.request.urlopen(f"{standin.url}/_standin/stats", timeout=30).read())
    received = standin_stats["requests"].get("POST /api/v2/images", 0)
    drops = sum(1 for t in planned if t.fault == "drop")
    ctx.figure("standin_image_requests", received)
    ctx.figure("dropped_requests_resent", received - count)
    if received != count:
        problems.append(f"{label}the stand-in received {received} image requests for {count} tasks with {drops} "
                        f"dropped connections; want each sent once ({count})")
    if standin_stats.get("max_in_flight", 0) > CONCURRENT:
        problems.append(f"{label}the stand-in saw {standin_stats['max_in_flight']} requests at once; the setting "
                        f"allows {CONCURRENT}")
    ctx.note(f"stand-in: {received} image requests ({received - count} resends of {drops} dropped requests), "
             f"at most {standin_stats.get('max_in_flight')} at once; drops failed with {dict(drop_errors)}")
    urllib.request.urlopen(urllib.request.Request(f"{standin.url}/_standin/reset", method="POST"), timeout=30).read()

    # --- the result files: exactly the successes, under their names, each decoding whole
    expected = {t.file_name: t for t in planned if not t.fault}
    present = {p.name for p in folders.output.iterdir()}
    missing = sorted(set(expected) - present)
    extra = sorted(present - set(expected))
    if missing:
        problems.append(f"{label}{len(missing)} result files missing: {limited(missing)}")
    if extra:
        problems.append(f"{label}{len(extra)} unexpected files in the output folder: {limited(extra)}")
    wrong_paths = [f"{g.get('task_index')}: {g.get('file_path')}" for g in generated
                   if g.get("task_index") not in by_index
                   or g.get("file_path") != str(folders.output / by_index[g["task_index"]].file_name)]
    if wrong_paths or len(generated) != len(expected):
        problems.append(f"{label}{len(generated)} image_generated events for {len(expected)} successes; "
                        f"{len(wrong_paths)} name another file: {limited(wrong_paths, 3)}")
    decode_started = time.monotonic()
    paths = [folders.output / name for name in sorted(set(expected) & present)]
    decoded = decode_all(ctx.decoder, paths)
    bad = []
    for path in paths:
        got = decoded.get(str(path), "no answer from the decoder")
        want = expected[path.name]
        if isinstance(got, str):
            bad.append(f"{path.name}: {got}")
        elif got != (want.width, want.height):
            bad.append(f"{path.name}: {got[0]}x{got[1]}, want {want.width}x{want.height}")
    ctx.note(f"decoded {len(paths)} result files whole in {time.monotonic() - decode_started:.1f} s; "
             f"{len(bad)} bad")
    ctx.figure("files_decoded", ctx.figures.get("files_decoded", 0) + len(paths))
    if bad:
        problems.append(f"{label}{len(bad)} result files do not decode as planned: {limited(bad, 3)}")

    # --- resources: flat between the early and the late window of the job, and given back after it
    start_at, end_at = submitted - sampler.started, finished - sampler.started
    window = lambda share: (start_at + share[0] * job_seconds, start_at + share[1] * job_seconds)
    early, late = sampler.between(*window(EARLY)), sampler.between(*window(LATE))
    during = sampler.between(start_at, end_at)
    ctx.note(f"during the job: {procstat.describe(during)}")
    ctx.note(f"early window: {procstat.describe(early)}")
    ctx.note(f"late window:  {procstat.describe(late)}")
    ctx.note(f"{SETTLE_SECONDS:.0f} s after: {procstat.describe([after] if after else [])}")
    ctx.figure(f"round{number}_early", procstat.describe(early))
    ctx.figure(f"round{number}_late", procstat.describe(late))
    if len(early) < 5 or len(late) < 5:
        # A batch much smaller than the default ends before there is anything to compare.
        text = f"too few samples to compare ({len(early)} early, {len(late)} late): the job ran {job_seconds:.1f} s"
        if count >= DEFAULT_TASKS:
            problems.append(label + text)
        else:
            ctx.note(f"{text}; comparison skipped for a batch of {count}")
    else:
        early_threads, late_threads = max(s.threads for s in early), max(s.threads for s in late)
        early_others, late_others = max(s.others for s in early), max(s.others for s in late)
        early_sockets, late_sockets = max(s.sockets for s in early), max(s.sockets for s in late)
        early_rss = sorted(s.rss_kb for s in early)[len(early) // 2] / 1024
        late_rss = sorted(s.rss_kb for s in late)[len(late) // 2] / 1024
        rss_allowed = early_rss + max(early_rss * RSS_SLACK_SHARE, RSS_SLACK_MIB)
        ctx.figure(f"round{number}_rss_median_mib",
                   {"early": round(early_rss), "late": round(late_rss), "allowed": round(rss_allowed)})
        if late_threads > early_threads + THREAD_SLACK:
            problems.append(f"{label}threads grew from {early_threads} (early) to {late_threads} (late); "
                            f"allowed +{THREAD_SLACK}")
        if late_others > early_others + OTHER_FD_SLACK:
            early_peak = max(early, key=lambda s: s.others)
            late_peak = max(late, key=lambda s: s.others)
            problems.append(f"{label}descriptors other than sockets grew from {early_others} (early) to "
                            f"{late_others} (late); allowed +{OTHER_FD_SLACK}. Early peak: "
                            f"{procstat.kinds_text(early_peak)}; late peak: {procstat.kinds_text(late_peak)}")
        if late_sockets > early_sockets + SOCKET_SLACK:
            problems.append(f"{label}sockets grew from {early_sockets} (early) to {late_sockets} (late); "
                            f"allowed +{SOCKET_SLACK}")
        if late_rss > rss_allowed:
            problems.append(f"{label}resident memory grew from a median {early_rss:.0f} MiB (early) to "
                            f"{late_rss:.0f} MiB (late); allowed up to {rss_allowed:.0f} MiB")
    if baseline and after:
        if after.threads > baseline.threads + 1:
            problems.append(f"{label}{after.threads} threads {SETTLE_SECONDS:.0f} s after the job, "
                            f"{baseline.threads} before")
        if after.others > baseline.others + AFTER_OTHER_FD_SLACK:
            problems.append(f"{label}{after.others} descriptors other than sockets {SETTLE_SECONDS:.0f} s after the "
                            f"job, {baseline.others} before")
        if after.sockets > AFTER_SOCKETS:
            problems.append(f"{label}{after.sockets} sockets open {SETTLE_SECONDS:.0f} s after the job; allowed "
                            f"{AFTER_SOCKETS} (listeners, event streams, libcurl's cache)")
    if not app.program.alive():
        raise stack.CheckFailed(f"{label}pictavo ended during the batch ({app.program.exit_text()}); end of its "
                                f"log:\n{app.program.log_tail()}")
    return Round(job_seconds, baseline, after, during)


def warm_up(app: stack.App, standin: stack.Standin, folders: stack.AppFolders, task: Planned) -> None:
    """One task before the rounds: the program sets its image codecs up (and their worker threads, kept
    for its life) with its first result, which is not a job's to give back."""
    stream = EventStream(app.port, app.token, {"job_completed", "job_cancelled"})
    stream.wait_open()
    one = Planned(**{**task.__dict__, "index": 0, "prefix": "warm-up", "fault": "", "delay_ms": 0,
                     "prompt": "[size:16x12] [format:png] warm-up"})
    status, answer = stack.api_request(app, "POST", "/api/generate-images", json.dumps([task_record(one)]).encode())
    if status != 200:
        raise stack.CheckFailed(f"warm-up: POST /api/generate-images answered {status}: {answer[:300]!r}")
    try:
        stream.wait_for(lambda events: events, 60, "end of the warm-up job")
    except TimeoutError as e:
        raise stack.CheckFailed(f"warm-up: the job did not end within 60 s: {e}")
    stream.close()
    for path in folders.output.iterdir():
        path.unlink()
    # The rounds count the stand-in's requests from nothing.
    urllib.request.urlopen(urllib.request.Request(f"{standin.url}/_standin/reset", method="POST"), timeout=30).read()


def current_job_tasks(app, status: str = "") -> tuple[dict, list[dict]]:
    """The current job and its tasks of `status` ("" all), read a page at a time as the page reads them."""
    tasks: list[dict] = []
    offset, job = 0, {}
    while offset is not None:
        job = stack.bridge_call(app, "ImageGenerationService", "GetCurrentJob", offset, 1000, status, timeout=60)
        tasks.extend(job.get("tasks") or [])
        if job.get("next_offset") is not None and job["next_offset"] <= offset:
            raise stack.CheckFailed(f"GetCurrentJob: next_offset {job['next_offset']} after offset {offset}")
        offset = job.get("next_offset")
    return job, tasks


def run(ctx: Context) -> None:
    count = ctx.env_int("SOAK_TASKS", DEFAULT_TASKS)
    rounds = ctx.env_int("SOAK_BATCH_ROUNDS", ROUNDS)
    planned = plan(count, ctx.seed)
    faulty = {t.index for t in planned if t.fault}
    ctx.note(f"{count} tasks planned (seed {ctx.seed}): {len(faulty)} to fail "
             f"({sum(t.fault.startswith('status') for t in planned)} with 5xx, "
             f"{sum(t.fault == 'drop' for t in planned)} dropped connections), "
             f"{sum(1 for t in planned if t.delay_ms)} slow answers; {rounds} rounds in one program")
    ctx.figure("tasks", count)
    ctx.figure("rounds", rounds)
    ctx.figure("planned_failures", len(faulty))

    standin = stack.start_standin(ctx.build_dir, ctx.work)
    folders = stack.AppFolders(ctx.work / "app")
    folders.write_settings(f"image_generator_settings:\n  concurrent: {CONCURRENT}\n")
    app = stack.start_app(ctx.build_dir, standin.url, folders)
    ctx.note(f"pictavo pid {app.pid}, page port {app.port}, API port {app.api_port}; stand-in {standin.url}")
    problems: list[str] = []
    warm_up(app, standin, folders, planned[0])
    results = []
    for number in range(1, rounds + 1):
        if number > 1:
            # Each round proves its own writes: the previous round's results go first.
            for path in folders.output.iterdir():
                path.unlink()
        results.append(run_round(ctx, number, app, standin, folders, planned, problems))
    # What each job held is given back: threads and descriptors other than sockets end where they
    # ended after the first job. Resident memory is reported, not checked: glibc keeps what the jobs
    # freed for reuse, so it rises in steps (the heap itself was measured flat with heaptrack, see
    # soak/README.md).
    first, last = results[0].after, results[-1].after
    if rounds > 1 and first and last:
        ctx.note(f"after round 1: {procstat.describe([first])}; after round {rounds}: {procstat.describe([last])}")
        if last.threads > first.threads:
            problems.append(f"{last.threads} threads after round {rounds}, {first.threads} after round 1")
        if last.others > first.others + AFTER_OTHER_FD_SLACK:
            problems.append(f"{last.others} descriptors other than sockets after round {rounds}, {first.others} "
                            f"after round 1")
        ctx.figure("after_rounds", {"first": first.__dict__, "last": last.__dict__})
    ctx.figure("job_seconds", [round(r.job_seconds, 1) for r in results])
    exit_status = app.program.stop()
    if exit_status != 0:
        problems.append(f"pictavo ended with {app.program.exit_text()} on SIGTERM, want exit code 0")
    standin.program.stop()
    if problems:
        raise stack.CheckFailed("batch: " + "\n  - ".join([""] + problems))
    ctx.note("all batch checks passed")
