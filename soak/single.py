"""Runs one soak in a process of its own: `python3 -m soak.single NAME --build-dir B --work W`.

The soak's figures go to standard output as it runs and to W/figures.json at the end; a failed
check ends the process with status 1 and a line "FAILED: <what and why>". SIGTERM (the runner's
hard limit) and Ctrl-C end it with status 130 after its programs are stopped.
"""
from __future__ import annotations

import argparse
import importlib
import json
import os
import signal
import sys
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path

from . import stack

SOAKS = {
    "batch": "soak.batch_soak",
    "crash": "soak.crash_soak",
    "requests": "soak.request_soak",
    "journal": "soak.journal_soak",
    "scale": "soak.scale_soak",
}


class Stopped(BaseException):
    """The runner or the user stopped the soak."""


@dataclass
class Context:
    build_dir: Path
    work: Path
    seed: int
    figures: dict = field(default_factory=dict)
    started: float = field(default_factory=time.monotonic)

    def note(self, text: str) -> None:
        print(f"  [{time.monotonic() - self.started:6.1f}s] {text}", flush=True)

    def figure(self, name: str, value) -> None:
        self.figures[name] = value

    @property
    def decoder(self) -> Path:
        return self.build_dir / "soak" / "pictavo-soak-decode"

    def env_int(self, name: str, default: int) -> int:
        value = os.environ.get(name, "")
        try:
            return int(value) if value else default
        except ValueError:
            raise stack.CheckFailed(f"{name}={value!r} is not a whole number") from None


def _stop(signum, _frame):
    raise Stopped(signal.Signals(signum).name)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("soak", choices=sorted(SOAKS))
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    context = Context(args.build_dir.resolve(), args.work.resolve(), args.seed)
    context.work.mkdir(parents=True, exist_ok=True)
    module = importlib.import_module(SOAKS[args.soak])
    status = 0
    try:
        module.run(context)
    except stack.CheckFailed as failure:
        print(f"FAILED: {failure}", flush=True)
        status = 1
    except Stopped as stop:
        print(f"STOPPED: {args.soak} ended by {stop} after {time.monotonic() - context.started:.0f} s", flush=True)
        status = 130
    except Exception:  # noqa: BLE001 - an error of the soak itself is a failure too
        print(f"FAILED: the {args.soak} soak broke down:\n{traceback.format_exc()}", flush=True)
        status = 1
    finally:
        # A second signal during clean-up must not leave programs running.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        stack.stop_all()
    context.figure("seconds", round(time.monotonic() - context.started, 1))
    (context.work / "figures.json").write_text(json.dumps(context.figures, indent=1, default=str))
    return status


if __name__ == "__main__":
    sys.exit(main())
