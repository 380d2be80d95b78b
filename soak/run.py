"""Runs the soaks one after another, each in a process of its own under a hard time limit,
in a fresh temporary work folder, and prints a summary of their figures.

    python3 -m soak.run --build-dir build [batch] [crash] [requests] [journal] [scale]

The work folder is removed after a passing run and kept after a failing one (its path is printed);
--keep keeps it always. Exit status 0 only when every soak passed.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from .single import SOAKS

# Hard limits per soak, in seconds: generous for a loaded two-core machine, far above a normal run.
# SOAK_LIMIT_BATCH, SOAK_LIMIT_CRASH, SOAK_LIMIT_REQUESTS, SOAK_LIMIT_JOURNAL and SOAK_LIMIT_SCALE
# override them.
# The scale soak stops each of its batches itself when it runs too slowly (see scale_soak.py).
LIMITS = {"batch": 600, "crash": 420, "requests": 300, "journal": 420, "scale": 7200}
STOP_GRACE = 20


def stop(proc: subprocess.Popen) -> None:
    """Asks a soak to stop, then kills it; its programs die with it (PR_SET_PDEATHSIG)."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(STOP_GRACE)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_part(name: str, build_dir: Path, work: Path, seed: int, limit: float) -> tuple[str, float]:
    """(outcome, seconds): outcome is "passed", "failed", "stopped" or "timed out"."""
    started = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-m", "soak.single", name, "--build-dir", str(build_dir),
                             "--work", str(work), "--seed", str(seed)],
                            cwd=Path(__file__).resolve().parent.parent, start_new_session=True)
    try:
        code = proc.wait(limit)
    except subprocess.TimeoutExpired:
        print(f"FAILED: {name} did not finish within its hard limit of {limit:.0f} s; stopping it", flush=True)
        stop(proc)
        return "timed out", time.monotonic() - started
    except KeyboardInterrupt:
        stop(proc)
        raise
    outcome = {0: "passed", 130: "stopped"}.get(code, "failed")
    return outcome, time.monotonic() - started


def summary_line(name: str, figures: dict) -> str:
    if name == "scale":
        return "\n    ".join([f"sizes: {figures.get('sizes')}", *figures.get("table", [])])
    keys = {
        "batch": ["tasks", "rounds", "success", "failed", "job_seconds", "round1_events", "round1_stream_mb",
                  "standin_image_requests", "dropped_requests_resent", "drop_error_texts", "files_decoded",
                  "round1_early", "round1_late", "round1_rss_median_mib", "round2_rss_median_mib", "after_rounds"],
        "crash": ["settings_rounds", "settings_writes", "settings_temp_files_left", "batch_rounds",
                  "batch_final_files_checked", "batch_temp_files_left"],
        "requests": ["requests", "kinds", "answer_seconds", "slow_connects", "connect_seconds", "slowest", "statuses",
                     "pictures_decoded", "during", "settle_seconds", "known_faults_seen"],
        "journal": ["tasks", "kills", "job_seconds", "files_at_kills", "skipped_per_resume", "sent_per_resume",
                    "image_requests", "tasks_by_requests", "resent_after_restart", "integrity_checks",
                    "temp_files_left", "cancels", "sent_again_after_cancel", "skipped_per_cancel_resume",
                    "most_requests_at_once"],
    }[name]
    return "\n    ".join(f"{k}: {figures[k]}" for k in keys if k in figures)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("soaks", nargs="*", metavar="soak", help=f"one of {', '.join(SOAKS)}; default all")
    parser.add_argument("--build-dir", type=Path, default=Path(os.environ.get("BUILD_DIR", "build")))
    parser.add_argument("--seed", type=int, default=int(os.environ.get("SOAK_SEED", "20251216")))
    parser.add_argument("--keep", action="store_true", help="keep the work folder after a passing run")
    args = parser.parse_args()
    soaks = args.soaks or list(SOAKS)
    if unknown := [s for s in soaks if s not in SOAKS]:
        parser.error(f"unknown soak {', '.join(unknown)}; the soaks are {', '.join(SOAKS)}")
    build_dir = args.build_dir.resolve()
    for program in ("pictavo", "pictavo-standin", "soak/pictavo-soak-decode"):
        if not (build_dir / program).is_file():
            print(f"soak: {build_dir / program} is missing; build first (make build)", file=sys.stderr)
            return 2
    root = Path(tempfile.mkdtemp(prefix="pictavo-soak-"))
    print(f"soak: {', '.join(soaks)}; seed {args.seed}; work folder {root}", flush=True)
    results: list[tuple[str, str, float, dict]] = []
    # The soaks run in sessions of their own, so Ctrl-C reaches only this process: it stops the
    # running soak (which stops its programs), then the summary is printed.
    interrupted = False
    for name in soaks:
        limit = float(os.environ.get(f"SOAK_LIMIT_{name.upper()}", LIMITS[name]))
        print(f"\n=== {name} (hard limit {limit:.0f} s)", flush=True)
        work = root / name
        work.mkdir()
        try:
            outcome, seconds = run_part(name, build_dir, work, args.seed, limit)
        except KeyboardInterrupt:
            outcome, seconds, interrupted = "stopped", 0.0, True
        figures_file = work / "figures.json"
        figures = json.loads(figures_file.read_text()) if figures_file.exists() else {}
        results.append((name, outcome, seconds, figures))
        if interrupted:
            break
    print("\n=== summary", flush=True)
    for name, outcome, seconds, figures in results:
        print(f"{name} {outcome} in {seconds:.1f} s\n    {summary_line(name, figures)}", flush=True)
    passed = all(outcome == "passed" for _, outcome, _, _ in results) and len(results) == len(soaks)
    if passed and not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    else:
        print(f"work folder kept: {root} (program logs under */logs)", flush=True)
    print("soak: " + ("all soaks passed" if passed else "FAILED"), flush=True)
    return 0 if passed else (130 if interrupted else 1)


if __name__ == "__main__":
    sys.exit(main())
