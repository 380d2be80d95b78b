"""Request soak: 1,000 requests at once, each on a connection of its own, mixed over the page's
server (image server, bridge) and the localhost API, good ones and bad ones. Every answer is
checked (status, type, bytes; pictures decoded whole), and the program must still answer after.
"""
from __future__ import annotations

import asyncio
import base64
import json
import random
import time
import urllib.parse
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from . import procstat, stack
from .checks import decode_all, limited
from .single import Context

DEFAULT_REQUESTS = 1000
CONNECT_LIMIT = 60.0
ANSWER_LIMIT = 120.0
# How long the program may take to give back threads and descriptors after the load.
SETTLE_LIMIT = 45.0
# Pictures in the output folder (made by the stand-in through a small batch): name -> size.
PICTURES = {"big_landscape": (1600, 900, "jpeg", "jpg"), "tall": (700, 1400, "png", "png"),
            "small": (300, 200, "webp", "webp"), "square": (1024, 1024, "png", "png"),
            "tiny": (16, 12, "png", "png")}
LOADER_DEFAULT = (800, 600, 85)
# Wrong answers that are known and not yet fixed, by probe kind, with why: they are printed and do
# not fail the run. Remove an entry once it is fixed.
KNOWN_FAULTS: dict[str, str] = {}


def shown_size(width: int, height: int, max_width: int, max_height: int) -> tuple[int, int]:
    # calculateNewDimensions in backend/dynamic_file_loader.cpp: shrink by the tighter factor, never grow.
    wf = max_width / width if max_width < width else 1.0
    hf = max_height / height if max_height < height else 1.0
    factor = min(wf, hf)
    return max(1, int(width * factor)), max(1, int(height * factor))


@dataclass
class Answer:
    status: int
    headers: dict[str, str]
    body: bytes


@dataclass
class Probe:
    kind: str
    port: int
    raw: bytes                                   # the whole request as sent
    check: Callable[[Answer], str | None]        # None when the answer is right
    follow: Callable[[Answer], "Probe | None"] | None = None  # a second request made from the answer
    answer: Answer | None = None
    problem: str | None = None
    seconds: float = 0.0


def request(method: str, target: str, port: int, *, token: str | None = None, cookie: str | None = None,
            host: str | None = None, body: bytes = b"", headers: dict[str, str] | None = None) -> bytes:
    lines = [f"{method} {target} HTTP/1.1", f"Host: {host if host is not None else f'127.0.0.1:{port}'}",
             "Connection: close"]
    if token is not None:
        lines.append(f"{stack.TOKEN_HEADER}: {token}")
    if cookie is not None:
        lines.append(f"Cookie: pictavo_token={cookie}")
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


async def read_answer(reader: asyncio.StreamReader) -> Answer:
    status_line = await reader.readline()
    if not status_line:
        raise ConnectionError("closed without an answer")
    fields = status_line.decode("latin-1").split(" ", 2)
    status = int(fields[1])
    headers: dict[str, str] = {}
    while (line := await reader.readline()) not in (b"\r\n", b"\n", b""):
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    elif "chunked" in headers.get("transfer-encoding", ""):
        body = b""
        while True:
            size = int((await reader.readline()).split(b";")[0], 16)
            if size == 0:
                await reader.readline()
                break
            body += await reader.readexactly(size)
            await reader.readline()
    else:
        body = await reader.read()
    return Answer(status, headers, body)


@dataclass
class Scene:
    """What the probes ask for and what they must get."""
    app: stack.App
    output: Path
    pictures: dict[str, tuple[str, int, int]] = field(default_factory=dict)  # file name -> (ext, w, h)
    clip: bytes = b""
    odd_name: str = "a b ü.mp4"
    preview_uri: str = ""
    preview_bytes: bytes = b""
    decoded_bodies: list[tuple[Path, tuple[int, int], str]] = field(default_factory=list)


def status_is(*wanted: int, contains: bytes | None = None):
    def check(a: Answer) -> str | None:
        if a.status not in wanted:
            return f"status {a.status}, want {' or '.join(map(str, wanted))} (body {a.body[:120]!r})"
        if contains is not None and contains not in a.body:
            return f"body {a.body[:160]!r} lacks {contains!r}"
        return None
    return check


def build_probes(scene: Scene, count: int, rng: random.Random, work: Path) -> list[Probe]:
    app = scene.app
    page, api, token = app.port, app.api_port, app.token
    bodies = work / "bodies"
    bodies.mkdir(exist_ok=True)
    clip_size = len(scene.clip)
    quoted_odd = urllib.parse.quote(scene.odd_name)
    names = sorted(scene.pictures)
    counter = iter(range(10**9))

    def picture(query: str, by_cookie: bool = False) -> Probe:
        name = rng.choice(names)
        ext, width, height = scene.pictures[name]
        if query:
            w, h, q = rng.randrange(20, 1700), rng.randrange(20, 1500), rng.randrange(1, 101)
            target, limits = f"/images/{name}?w={w}&h={h}&q={q}", (w, h)
        else:
            target, limits = f"/images/{name}", LOADER_DEFAULT[:2]
        want = shown_size(width, height, *limits)
        png = ext == "png"

        def check(a: Answer) -> str | None:
            if a.status != 200:
                return f"{target}: status {a.status}: {a.body[:120]!r}"
            kind = a.headers.get("content-type", "")
            # Shrunk pictures are JPEG whatever the source, or WebP when a PNG has alpha.
            allowed = {"image/jpeg": "jpg", "image/webp": "webp"} if png else {"image/jpeg": "jpg"}
            if kind not in allowed:
                return f"{target}: content type {kind!r} for a {ext} source"
            path = bodies / f"{next(counter)}.{allowed[kind]}"
            path.write_bytes(a.body)
            scene.decoded_bodies.append((path, want, target))
            return None
        raw = request("GET", target, page, token=None if by_cookie else token, cookie=token if by_cookie else None)
        return Probe("picture by cookie" if by_cookie else ("picture resized" if query else "picture"), page, raw, check)

    def whole(target: str, data: bytes, kind: str) -> Probe:
        def check(a: Answer) -> str | None:
            if a.status != 200:
                return f"{target}: status {a.status}: {a.body[:120]!r}"
            if a.body != data:
                return f"{target}: {len(a.body)} bytes that differ from the file's {len(data)}"
            if a.headers.get("content-type") != "video/mp4" or a.headers.get("accept-ranges") != "bytes":
                return f"{target}: headers {a.headers}"
            return None
        return Probe(kind, page, request("GET", target, page, token=token), check)

    def byte_range() -> Probe:
        if rng.random() < 0.3:
            suffix = rng.randrange(1, clip_size)
            asked, first, last = f"bytes=-{suffix}", clip_size - suffix, clip_size - 1
        else:
            first = rng.randrange(0, clip_size)
            last = min(clip_size - 1, first + rng.randrange(0, 200_000))
            asked = f"bytes={first}-{last}"

        def check(a: Answer) -> str | None:
            if a.status != 206:
                return f"range {asked}: status {a.status}: {a.body[:120]!r}"
            if a.headers.get("content-range") != f"bytes {first}-{last}/{clip_size}":
                return f"range {asked}: Content-Range {a.headers.get('content-range')!r}"
            if a.body != scene.clip[first:last + 1]:
                return f"range {asked}: {len(a.body)} bytes that differ from the file's"
            return None
        return Probe("byte range", page, request("GET", "/images/clip.mp4", page, token=token,
                                                 headers={"Range": asked}), check)

    def health() -> Probe:
        def check(a: Answer) -> str | None:
            if a.status != 200:
                return f"/api/health: status {a.status}"
            if json.loads(a.body) != {"port": api, "service": "pictavo-http-server", "status": "healthy"}:
                return f"/api/health: {a.body[:200]!r}"
            return None
        return Probe("health", api, request("GET", "/api/health", api), check)

    def version() -> Probe:
        body = json.dumps({"service": "TitleService", "method": "GetVersion", "args": []}).encode()

        def check(a: Answer) -> str | None:
            if a.status != 200 or not json.loads(a.body).get("result", "").startswith(" v"):
                return f"bridge GetVersion: status {a.status}: {a.body[:200]!r}"
            return None
        return Probe("bridge call", page, request("POST", "/bridge/call", page, token=token, body=body,
                                                  headers={"Content-Type": "application/json"}), check)

    def preview() -> Probe:
        body = scene.preview_uri.encode()
        ranged = rng.random() < 0.3

        def check(a: Answer) -> str | None:
            if a.status != 200:
                return f"save-preview-image: status {a.status}: {a.body[:200]!r}"
            reply = json.loads(a.body)
            url = urllib.parse.urlparse(reply.get("http_url", ""))
            if reply.get("status") != "success" or url.netloc != f"localhost:{api}" or not url.path.startswith("/temp/"):
                return f"save-preview-image: {reply}"
            return None

        def follow(a: Answer) -> Probe:
            path = urllib.parse.urlparse(json.loads(a.body)["http_url"]).path
            data = scene.preview_bytes
            if ranged:
                first, last = 3, min(len(data) - 1, 40)

            def check_temp(t: Answer) -> str | None:
                if ranged:
                    if t.status != 206 or t.body != data[first:last + 1]:
                        return f"{path} range: status {t.status}, {len(t.body)} bytes"
                    return None
                if t.status != 200 or t.body != data or t.headers.get("content-type") != "image/png":
                    return f"{path}: status {t.status}, {len(t.body)} bytes of {len(data)}, {t.headers.get('content-type')}"
                return None
            headers = {"Range": f"bytes={first}-{last}"} if ranged else None
            # The address the API hands out names localhost; the request goes where it says.
            return Probe("temp file", api, request("GET", path, api, token=token, host=f"localhost:{api}",
                                                   headers=headers), check_temp)
        return Probe("save preview", api, request("POST", "/api/save-preview-image", api, token=token, body=body),
                     check, follow)

    def ranged_but_whole(kind: str, target: str, headers: dict[str, str], data: bytes | None) -> Probe:
        """A request with a Range header that the file server answers whole: 200, every byte, no
        Content-Range (several ranges, an If-Range that no longer matches, a shrunk picture)."""
        def check(a: Answer) -> str | None:
            if a.status != 200 or "content-range" in a.headers or "multipart" in a.headers.get("content-type", ""):
                return (f"{target} with {headers}: status {a.status}, Content-Range "
                        f"{a.headers.get('content-range')!r}, type {a.headers.get('content-type')!r}, "
                        f"{len(a.body)} bytes")
            if data is not None and a.body != data:
                return f"{target} with {headers}: {len(a.body)} bytes that differ from the file's {len(data)}"
            return None
        return Probe(kind, page, request("GET", target, page, token=token, headers=headers), check)

    some_picture = lambda: f"/images/{rng.choice(names)}"
    bad: list[tuple[str, Callable[[], Probe]]] = [
        ("no token", lambda: Probe("no token", page, request("GET", some_picture(), page), status_is(401))),
        ("wrong token", lambda: Probe("wrong token", page, request("GET", some_picture(), page, token="0" * 64),
                                      status_is(401))),
        ("wrong cookie", lambda: Probe("wrong cookie", page, request("GET", some_picture(), page, cookie="f" * 64),
                                       status_is(401))),
        ("API without token", lambda: Probe("API without token", api, request(
            "POST", "/api/save-preview-image", api, body=scene.preview_uri.encode()), status_is(401))),
        ("API wrong token", lambda: Probe("API wrong token", api, request(
            "POST", "/api/generate-images", api, token="1" * 64, body=b"[]"), status_is(401))),
        ("bridge without token", lambda: Probe("bridge without token", page, request(
            "POST", "/bridge/call", page, body=b'{"service":"TitleService","method":"GetVersion","args":[]}'),
            status_is(401))),
        ("bad JSON batch", lambda: Probe("bad JSON batch", api, request(
            "POST", "/api/generate-images", api, token=token, body=b'[{"provider": "google_fx", '),
            status_is(400, contains=b"Invalid JSON"))),
        ("batch not a list", lambda: Probe("batch not a list", api, request(
            "POST", "/api/generate-videos", api, token=token, body=b'{"tasks": 3}'),
            status_is(400, contains=b"Invalid JSON"))),
        ("bad JSON transform", lambda: Probe("bad JSON transform", api, request(
            "POST", "/api/process-image-tasks", api, token=token, body=b"\xff\xfe not json"),
            status_is(400, contains=b"Invalid JSON"))),
        # The bridge answers every call 200 with a JSON body; a broken call carries "error".
        ("bad JSON bridge call", lambda: Probe("bad JSON bridge call", page, request(
            "POST", "/bridge/call", page, token=token, body=b"{not json"),
            status_is(200, contains=b'"error":"invalid bridge call: '))),
        # A data URI that does not parse is answered as a failure of the server (500), not 400.
        ("bad preview", lambda: Probe("bad preview", api, request(
            "POST", "/api/save-preview-image", api, token=token, body=b"data:image/png;base64"),
            status_is(500, contains=b"Failed to save image"))),
        # An escape that does not decode should be a bad request; the page's server now takes it as
        # literal text and looks for a file of that name (404). Either way nothing is served.
        ("bad escape", lambda: Probe("bad escape", page, request("GET", "/images/%zz.png", page, token=token),
                                     status_is(400, 404))),
        ("cut escape", lambda: Probe("cut escape", page, request("GET", "/images/tiny.png%2", page, token=token),
                                     status_is(400, 404))),
        ("dot-dot path", lambda: Probe("dot-dot path", page, request(
            "GET", "/images/../../../../etc/passwd", page, token=token), status_is(403, contains=b"Access denied"))),
        ("escaped dot-dot", lambda: Probe("escaped dot-dot", page, request(
            "GET", "/images/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd", page, token=token),
            status_is(403, contains=b"Access denied"))),
        ("escaped slash", lambda: Probe("escaped slash", page, request(
            "GET", "/images/..%2f..%2f..%2f..%2fetc%2fpasswd", page, token=token),
            status_is(403, contains=b"Access denied"))),
        ("NUL in path", lambda: Probe("NUL in path", page, request(
            "GET", "/images/tiny.png%00.txt", page, token=token), status_is(403, contains=b"Access denied"))),
        # The settings file (with the service key) lies beside the output folder.
        ("settings beside output", lambda: Probe("settings beside output", page, request(
            "GET", "/images/%2e%2e/pictavo.config", page, token=token), status_is(403, contains=b"Access denied"))),
        # The temporary-file route keeps only the last segment of the path: it names a file directly in
        # the temporary folder, and there is no "passwd" there.
        ("temp dot-dot", lambda: Probe("temp dot-dot", api, request(
            "GET", "/temp/..%2f..%2f..%2fetc%2fpasswd", api, token=token), status_is(404))),
        ("temp parent", lambda: Probe("temp parent", api, request("GET", "/temp/..", api, token=token),
                                      status_is(400, 403))),
        ("wrong host page", lambda: Probe("wrong host page", page, request(
            "GET", some_picture(), page, token=token, host=f"evil.example:{page}"), status_is(403))),
        ("wrong port host", lambda: Probe("wrong port host", page, request(
            "GET", some_picture(), page, token=token, host=f"127.0.0.1:{api}"), status_is(403))),
        ("wrong host API", lambda: Probe("wrong host API", api, request(
            "GET", "/api/health", api, host=f"attacker.example:{api}"), status_is(403))),
        ("foreign origin", lambda: Probe("foreign origin", page, request(
            "POST", "/bridge/call", page, token=token, headers={"Origin": "http://evil.example"},
            body=b'{"service":"TitleService","method":"GetVersion","args":[]}'), status_is(403))),
        ("missing file", lambda: Probe("missing file", page, request("GET", "/images/nothing-here.png", page, token=token),
                                       status_is(404))),
        ("no file name", lambda: Probe("no file name", page, request("GET", "/images/", page, token=token),
                                       status_is(400))),
        ("bad range", lambda: Probe("bad range", page, request(
            "GET", "/images/clip.mp4", page, token=token, headers={"Range": f"bytes={clip_size + 10}-"}),
            lambda a: status_is(416)(a) or (None if a.headers.get("content-range") == f"bytes */{clip_size}"
                                            else f"Content-Range {a.headers.get('content-range')!r}"))),
        ("garbage request line", lambda: Probe("garbage request line", rng.choice([page, api]),
                                               b"\x16\x03\x01 hello there\r\n\r\n", status_is(400))),
    ]
    good: list[tuple[int, Callable[[], Probe]]] = [
        (14, lambda: picture("")), (14, lambda: picture("q")), (4, lambda: picture("", by_cookie=True)),
        (6, lambda: whole("/images/clip.mp4", scene.clip, "whole file")),
        (3, lambda: whole(f"/images/{quoted_odd}", scene.clip, "whole file, escaped name")),
        (9, byte_range), (8, health), (6, version), (8, preview),
        (1, lambda: ranged_but_whole("several ranges", "/images/clip.mp4", {"Range": "bytes=0-9,100-109"},
                                     scene.clip)),
        (1, lambda: ranged_but_whole("stale If-Range", "/images/clip.mp4",
                                     {"Range": "bytes=0-9", "If-Range": '"not-the-etag"'}, scene.clip)),
        (1, lambda: ranged_but_whole("shrunk picture with Range", some_picture(), {"Range": "bytes=0-9"}, None)),
    ]
    probes: list[Probe] = []
    # About two thirds good, one third bad, every bad kind present.
    for make in (make for _, make in bad):
        probes.append(make())
    weights = [w for w, _ in good]
    while len(probes) < count:
        if rng.random() < 0.3:
            probes.append(rng.choice(bad)[1]())
        else:
            probes.append(rng.choices([m for _, m in good], weights)[0]())
    rng.shuffle(probes)
    return probes


async def fire(probes: list[Probe]) -> dict:
    """Starts every probe at the same moment: each opens its own connection, sends its request at
    once (the servers close a connection that stays silent for a second) and reads the answer."""
    go = asyncio.Event()
    connected: list[float] = []

    async def one(probe: Probe) -> None:
        await go.wait()
        started = time.monotonic()
        writer = None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", probe.port), CONNECT_LIMIT)
            connected.append(time.monotonic() - started)
            writer.write(probe.raw)
            await writer.drain()
            probe.answer = await asyncio.wait_for(read_answer(reader), ANSWER_LIMIT)
            probe.problem = probe.check(probe.answer)
        except Exception as e:  # noqa: BLE001 - every way of failing is a failed probe
            probe.problem = f"{type(e).__name__}: {e}"
        finally:
            probe.seconds = time.monotonic() - started
            if writer is not None:
                writer.close()

    tasks = [asyncio.create_task(one(p)) for p in probes]
    await asyncio.sleep(0.05)  # every task is waiting at the gate
    sent = time.monotonic()
    go.set()
    await asyncio.gather(*tasks)
    # A listener whose accept queue is full drops the surplus of a burst; those connections wait
    # for the kernel to resend their handshake (after 1 s, then 3 s, ...).
    return {"connect_seconds": max(connected, default=0.0), "answer_seconds": time.monotonic() - sent,
            "slow_connects": sum(1 for c in connected if c >= 0.9)}


async def fire_follow_ups(probes: list[Probe]) -> list[Probe]:
    followers = []
    for p in probes:
        if p.follow and p.answer and not p.problem:
            followers.append(p.follow(p.answer))
    if followers:
        await fire(followers)
    return followers


def prepare(ctx: Context, app: stack.App) -> Scene:
    """Pictures from the stand-in through a small batch, a clip under two names, a preview picture."""
    scene = Scene(app, app.folders.output)
    tasks = []
    for i, (name, (w, h, fmt, ext)) in enumerate(PICTURES.items()):
        tasks.append({"provider": "google_fx",
                      "google_params": {"prompt": f"request soak {name} [size:{w}x{h}] [format:{fmt}]", "seed": i + 1},
                      "client_settings": {"filename_prefix": name, "task_index": i}})
        scene.pictures[f"{name}.{ext}"] = (ext, w, h)
    status, answer = stack.api_request(app, "POST", "/api/generate-images", json.dumps(tasks).encode())
    if status != 200:
        raise stack.CheckFailed(f"preparing pictures: POST /api/generate-images answered {status}: {answer[:200]!r}")
    deadline = time.monotonic() + 60
    while True:
        job = stack.bridge_call(app, "ImageGenerationService", "GetCurrentJob")
        if job and job.get("status") == "completed":
            break
        if time.monotonic() > deadline:
            raise stack.CheckFailed(f"preparing pictures: the batch did not finish within 60 s ({job})")
        time.sleep(0.2)
    if job["statistics"]["success_tasks"] != len(tasks):
        raise stack.CheckFailed(f"preparing pictures: {[t.get('error') for t in job['tasks']]}")
    scene.clip = random.Random(ctx.seed).randbytes(700_000)
    (scene.output / "clip.mp4").write_bytes(scene.clip)
    (scene.output / scene.odd_name).write_bytes(scene.clip)
    scene.preview_bytes = (scene.output / "tiny.png").read_bytes()
    scene.preview_uri = "data:image/png;base64," + base64.b64encode(scene.preview_bytes).decode()
    return scene


def run(ctx: Context) -> None:
    count = ctx.env_int("SOAK_REQUESTS", DEFAULT_REQUESTS)
    standin = stack.start_standin(ctx.build_dir, ctx.work)
    folders = stack.AppFolders(ctx.work / "app")
    folders.write_settings()
    app = stack.start_app(ctx.build_dir, standin.url, folders)
    scene = prepare(ctx, app)
    rng = random.Random(ctx.seed)
    probes = build_probes(scene, count, rng, ctx.work)
    kinds = Counter(p.kind for p in probes)
    ctx.note(f"pictavo pid {app.pid}; {len(probes)} requests of {len(kinds)} kinds over page port {app.port} and "
             f"API port {app.api_port}")
    before = procstat.sample(app.pid)
    sampler = procstat.Sampler(app.pid, 0.1)

    timing = asyncio.run(fire(probes))
    follow_started = time.monotonic()
    followers = asyncio.run(fire_follow_ups(probes))
    follow_seconds = time.monotonic() - follow_started
    samples = sampler.stop()
    ctx.note(f"{len(probes)} requests at once: all answered after {timing['answer_seconds']:.1f} s; "
             f"{timing['slow_connects']} connections waited a second or more for the handshake (the slowest "
             f"{timing['connect_seconds']:.1f} s); then {len(followers)} temp files fetched in {follow_seconds:.1f} s")
    ctx.note(f"pictavo while answering: {procstat.describe(samples)}")

    problems: list[str] = []
    failed = [p for p in probes + followers if p.problem]
    by_kind = Counter(p.kind for p in failed)
    known_seen = {}
    for kind, n in sorted(by_kind.items()):
        examples = [p.problem for p in failed if p.kind == kind]
        line = f"{n} of {kinds.get(kind, n)} '{kind}' requests: {limited(examples, 2)}"
        if kind in KNOWN_FAULTS:
            known_seen[kind] = n
            ctx.note(f"known fault ({KNOWN_FAULTS[kind]}): {line}")
        else:
            problems.append(line)
    ctx.figure("known_faults_seen", known_seen)

    # Pictures sent back are decoded whole and must have the size the loader promises.
    decoded = decode_all(ctx.decoder, [path for path, _, _ in scene.decoded_bodies])
    wrong = []
    for path, want, target in scene.decoded_bodies:
        got = decoded.get(str(path))
        if got != want:
            wrong.append(f"{target}: {got if isinstance(got, str) else f'{got[0]}x{got[1]}'}, want {want[0]}x{want[1]}")
    if wrong:
        problems.append(f"{len(wrong)} of {len(scene.decoded_bodies)} pictures served wrong: {limited(wrong, 3)}")

    # Still alive and answering, and what the connections held is given back.
    if not app.program.alive():
        raise stack.CheckFailed(f"pictavo ended under the load ({app.program.exit_text()}); log:\n{app.program.log_tail()}")
    health = stack.api_request(app, "GET", "/api/health")
    version = stack.bridge_call(app, "TitleService", "GetVersion")
    if health[0] != 200:
        problems.append(f"/api/health after the load: {health}")
    # Connections are closed at once; libvips' idle workers (started for the pictures) leave after
    # 15 s without work.
    settle_started = time.monotonic()
    while True:
        after = procstat.sample(app.pid)
        settled = after and before and after.threads <= before.threads + 2 and after.fds <= before.fds + 4
        if settled or time.monotonic() - settle_started > SETTLE_LIMIT:
            break
        time.sleep(0.5)
    settle_seconds = time.monotonic() - settle_started
    ctx.note(f"before: {procstat.describe([before])}; {settle_seconds:.0f} s after: {procstat.describe([after])}; "
             f"afterwards /api/health {health[0]}, version{version}")
    if before and after and after.fds > before.fds + 4:
        problems.append(f"{after.fds} descriptors open {settle_seconds:.0f} s after the load, {before.fds} before")
    if before and after and after.threads > before.threads + 2:
        problems.append(f"{after.threads} threads {settle_seconds:.0f} s after the load, {before.threads} before")
    ctx.figure("settle_seconds", round(settle_seconds, 1))
    ctx.figure("slow_connects", timing["slow_connects"])
    slowest = max(probes, key=lambda p: p.seconds)
    ctx.figure("requests", len(probes) + len(followers))
    ctx.figure("kinds", dict(kinds))
    ctx.figure("connect_seconds", round(timing["connect_seconds"], 2))
    ctx.figure("answer_seconds", round(timing["answer_seconds"], 2))
    ctx.figure("slowest", f"{slowest.kind} {slowest.seconds:.2f} s")
    ctx.figure("pictures_decoded", len(scene.decoded_bodies))
    ctx.figure("statuses", dict(Counter(p.answer.status for p in probes + followers if p.answer)))
    ctx.figure("during", procstat.describe(samples))
    ctx.note(f"statuses: {dict(sorted(Counter(p.answer.status for p in probes + followers if p.answer).items()))}; "
             f"slowest answer {slowest.kind} {slowest.seconds:.2f} s; {len(scene.decoded_bodies)} pictures decoded")
    if (status := app.program.stop()) != 0:
        problems.append(f"pictavo ended with {app.program.exit_text()} on SIGTERM, want exit code 0")
    standin.program.stop()
    if problems:
        raise stack.CheckFailed("requests: " + "\n  - ".join([""] + problems))
    ctx.note("all request checks passed")
