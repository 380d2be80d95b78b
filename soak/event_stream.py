"""Follows the page's event stream (GET /bridge/events) in a thread of its own.

Job events carry the whole job, every task included, so a long batch sends a great deal of text;
only the small events are decoded whole. Of the others only the fields that follow the job are
read, from the end of the message.
"""
from __future__ import annotations

import json
import socket
import threading
import time
from dataclasses import dataclass, field


@dataclass
class StreamFigures:
    events: dict[str, int] = field(default_factory=dict)
    bytes: int = 0
    largest: int = 0


class EventStream:
    def __init__(self, port: int, token: str, names: set[str] | None = None):
        self.port = port
        self.token = token
        self.figures = StreamFigures()
        self._names = names
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._events: list[tuple[str, dict]] = []
        self._opened = threading.Event()
        self._error: BaseException | None = None
        self._closing = False
        self._sock: socket.socket | None = None
        self._thread = threading.Thread(target=self._run, name="event-stream", daemon=True)
        self._thread.start()

    def wait_open(self, limit: float = 15.0) -> None:
        if not self._opened.wait(limit):
            raise TimeoutError(f"the event stream did not open within {limit:.0f} s")
        if self._error:
            raise self._error

    def close(self) -> None:
        self._closing = True
        if self._sock is not None:
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(5)
        if self._sock is not None:
            self._sock.close()

    def events(self) -> list[tuple[str, dict]]:
        with self._lock:
            return list(self._events)

    def wait_for(self, predicate, limit: float, what: str):
        """Waits until predicate(events) returns something true; returns it."""
        deadline = time.monotonic() + limit
        with self._changed:
            while True:
                found = predicate(self._events)
                if found:
                    return found
                if self._error:
                    raise RuntimeError(f"the event stream ended while waiting for {what}: {self._error}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {what} within {limit:.0f} s")
                self._changed.wait(min(left, 1.0))

    def _run(self) -> None:
        # HTTP/1.1 by hand: the answer is chunked, and a buffered reader takes each chunk in one
        # read however large it is.
        try:
            self._sock = socket.create_connection(("127.0.0.1", self.port), timeout=None)
            self._sock.sendall(f"GET /bridge/events?token={self.token} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                               "Accept: text/event-stream\r\n\r\n".encode())
            reader = self._sock.makefile("rb", buffering=1 << 20)
            status = reader.readline()
            if not status.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(f"GET /bridge/events answered {status.strip().decode(errors='replace')}")
            chunked = False
            while (line := reader.readline()) not in (b"\r\n", b""):
                if line.lower().startswith(b"transfer-encoding:") and b"chunked" in line.lower():
                    chunked = True
            if not chunked:
                raise RuntimeError("the event stream is not sent in chunks")
            pending = bytearray()
            while True:
                size_line = reader.readline()
                if not size_line:
                    raise RuntimeError("the server ended the event stream")
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    raise RuntimeError("the server ended the event stream")
                chunk = reader.read(size)
                reader.read(2)
                self.figures.bytes += len(chunk)
                pending += chunk
                if not pending.endswith(b"\n\n"):
                    continue
                for message in bytes(pending).split(b"\n\n")[:-1]:
                    self._take(message)
                pending.clear()
        except BaseException as e:  # noqa: BLE001 - reported to the waiting side
            if not self._closing:
                self._error = e
            self._opened.set()
            with self._changed:
                self._changed.notify_all()

    def _take(self, message: bytes) -> None:
        if message.startswith(b"retry:") or message.startswith(b":"):
            if b": connected" in message:
                self._opened.set()
            return
        if not message.startswith(b"event: "):
            return
        newline = message.find(b"\n")
        name = message[7:newline].decode()
        data = message[newline + 1:]
        if not data.startswith(b"data: "):
            return
        self.figures.events[name] = self.figures.events.get(name, 0) + 1
        self.figures.largest = max(self.figures.largest, len(message))
        if self._names is not None and name not in self._names:
            return
        payload = self._decode(data[6:])
        with self._changed:
            self._events.append((name, payload))
            self._changed.notify_all()

    @staticmethod
    def _decode(data: bytes) -> dict:
        # Small messages whole; of a job event only what follows the job: "type", "job_id" and the
        # job's "status" are read apart, the rest ("task_id", "error", "file_path", "task_index",
        # "statistics") from the end.
        if len(data) < 64 * 1024:
            decoded = json.loads(data)
            return decoded[0] if isinstance(decoded, list) and decoded else {}
        tail_at = data.rfind(b',"task_index":')
        task_at = data.rfind(b',"task_id":', 0, tail_at)
        start = task_at if task_at >= 0 else tail_at
        payload = json.loads(b"{" + data[start + 1:-1])
        head = json.loads(data[1:data.find(b',"job":')] + b"}")
        payload.update(head)
        status_at = data.find(b'"status":', data.find(b',"job":'))
        quote = data.find(b'"', status_at + 9)
        payload["job"] = {"status": data[quote + 1:data.find(b'"', quote + 1)].decode()}
        return payload
