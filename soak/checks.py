"""Helpers the soaks share: decoding result files whole, and short lists for messages."""
from __future__ import annotations

import subprocess
from pathlib import Path

from . import stack


def decode_all(decoder: Path, paths: list[Path], limit: float = 300.0) -> dict[str, tuple[int, int] | str]:
    """Every file decoded whole by pictavo-soak-decode: path -> (width, height) or the reason."""
    if not decoder.exists():
        raise stack.CheckFailed(f"{decoder} is missing: build the target pictavo-soak-decode")
    text = "".join(f"{p}\n" for p in paths)
    try:
        done = subprocess.run([str(decoder)], input=text, capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        raise stack.CheckFailed(f"decoding {len(paths)} files took longer than {limit:.0f} s") from None
    if done.returncode != 0:
        raise stack.CheckFailed(f"pictavo-soak-decode failed ({done.returncode}): {done.stderr.strip()}")
    outcome: dict[str, tuple[int, int] | str] = {}
    for line in done.stdout.splitlines():
        if line.startswith("ok "):
            _, width, height, path = line.split(" ", 3)
            outcome[path] = (int(width), int(height))
        elif line.startswith("bad "):
            path, _, reason = line[4:].partition(": ")
            outcome[path] = reason
    return outcome


def limited(items, count: int = 5) -> str:
    items = list(items)
    shown = ", ".join(str(i) for i in items[:count])
    return shown + (f" and {len(items) - count} more" if len(items) > count else "")


def check_decoder_sees_cut_files(decoder: Path, samples: list[Path], scratch: Path) -> int:
    """A control for the checks that rely on decoding: copies of real result files, cut to two
    thirds, must be reported as bad. Returns how many were tried."""
    scratch.mkdir(parents=True, exist_ok=True)
    cuts = []
    for sample in samples:
        data = sample.read_bytes()
        cut = scratch / f"cut-{sample.name}"
        cut.write_bytes(data[: len(data) * 2 // 3])
        cuts.append(cut)
    decoded = decode_all(decoder, cuts)
    accepted = [c.name for c in cuts if not isinstance(decoded.get(str(c)), str)]
    if accepted:
        raise stack.CheckFailed(f"the decoder accepts files cut to two thirds ({limited(accepted)}): it cannot tell "
                                f"a partly written result from a whole one")
    return len(cuts)
