"""Samples of a running program's threads, open descriptors and resident memory, from /proc."""
from __future__ import annotations

import os
import threading
import time
from dataclasses import dataclass


@dataclass(frozen=True)
class Sample:
    at: float        # seconds since sampling began
    threads: int
    fds: int         # all open descriptors (those closed while the sample was taken left out)
    sockets: int     # of them, sockets (connections and listeners)
    rss_kb: int
    # Descriptors other than sockets by kind ("pipe", "anon_inode:[eventfd]", a file's folder, ...),
    # so that a growth can be told apart from noise.
    other_kinds: tuple[tuple[str, int], ...] = ()

    @property
    def others(self) -> int:
        """Descriptors that are not sockets: files, pipes, event descriptors."""
        return self.fds - self.sockets


def status_fields(pid: int, *fields: str) -> dict[str, int]:
    """Numeric fields of /proc/PID/status ("Threads", "VmRSS" in KiB, ...); 0 for one not there.
    Raises FileNotFoundError or ProcessLookupError once the process is gone."""
    values = dict.fromkeys(fields, 0)
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in values:
                values[name] = int(rest.split()[0])
    return values


def sample(pid: int, at: float = 0.0) -> Sample | None:
    """One sample, or None when the process is gone."""
    try:
        fields = status_fields(pid, "Threads", "VmRSS")
        threads, rss = fields["Threads"], fields["VmRSS"]
        names = os.listdir(f"/proc/{pid}/fd")
        sockets = 0
        kinds: dict[str, int] = {}
        for name in names:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{name}")
            except FileNotFoundError:
                continue  # closed meanwhile
            if target.startswith("socket:"):
                sockets += 1
            else:
                kind = kind_of(target)
                kinds[kind] = kinds.get(kind, 0) + 1
    except (FileNotFoundError, ProcessLookupError):
        return None
    # Only the descriptors still open when read: one closed between the listing and its readlink
    # (a dropped connection, say) is neither a socket nor anything else any more.
    return Sample(at, threads, sockets + sum(kinds.values()), sockets, rss, tuple(sorted(kinds.items())))


def kind_of(target: str) -> str:
    """A descriptor's kind: pipes and anonymous inodes by their type, files by their folder."""
    if target.startswith("pipe:"):
        return "pipe"
    if target.startswith("anon_inode:"):
        return target
    return os.path.dirname(target) or target


def kinds_text(sample: Sample) -> str:
    return ", ".join(f"{kind} {count}" for kind, count in sample.other_kinds) or "none"


class Sampler:
    """Samples `pid` every `interval` seconds in a thread until stopped."""

    def __init__(self, pid: int, interval: float = 0.25):
        self.pid = pid
        self.interval = interval
        self.samples: list[Sample] = []
        self._stop = threading.Event()
        self.started = time.monotonic()
        self._thread = threading.Thread(target=self._run, name="sampler", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            taken = sample(self.pid, time.monotonic() - self.started)
            if taken is None:
                return
            self.samples.append(taken)
            self._stop.wait(self.interval)

    def stop(self) -> list[Sample]:
        self._stop.set()
        self._thread.join(5)
        return self.samples

    def between(self, start: float, end: float) -> list[Sample]:
        return [s for s in self.samples if start <= s.at <= end]


def describe(samples: list[Sample]) -> str:
    if not samples:
        return "no samples"
    def span(values: list[int]) -> str:
        return f"{min(values)}..{max(values)}" if min(values) != max(values) else str(values[0])
    return (f"threads {span([s.threads for s in samples])}, fds {span([s.fds for s in samples])} "
            f"(sockets {span([s.sockets for s in samples])}, others {span([s.others for s in samples])}), "
            f"RSS {min(s.rss_kb for s in samples) / 1024:.0f}..{max(s.rss_kb for s in samples) / 1024:.0f} MiB "
            f"({len(samples)} samples)")
