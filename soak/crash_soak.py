"""Crash soak: pictavo killed with SIGKILL at random moments, again and again.

Settings: while clients keep changing settings through bound calls, the program is killed; the
settings file must then parse as YAML, hold one of the written states, and the program must start
on it and load it (not fall back to the defaults).

Batch: while a batch of real pictures is being saved, cropped and resized, the program is killed;
every file in the output folder under a final result name must then decode whole. Temporary files
under other names may be left behind; they are counted.
"""
from __future__ import annotations

import http.client
import json
import random
import re
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import yaml

from . import stack
from .checks import check_decoder_sees_cut_files, decode_all, limited
from .single import Context

SETTINGS_ROUNDS = 20
BATCH_ROUNDS = 20
WRITERS = 4
KILL_WINDOW = (0.15, 1.2)        # seconds of writing before the kill
BATCH_KILL_WINDOW = (0.3, 2.5)   # seconds after the batch was accepted
BATCH_TASKS = 120
ROUND_LIMIT = 60.0
THEMES = ("light", "dark", "auto")
RESULT_NAME = re.compile(r"^crash_r\d{2}_\d{4}\.(png|jpg|webp)$")
CONFIG_TEMP = re.compile(r"^\.pictavo\.config\.tmp-[0-9a-f]+$")
DEFAULTS_LOG = ("error parsing config file, using defaults", "error unmarshaling config, using defaults")


@dataclass
class Writes:
    done: int = 0
    failed: int = 0
    errors: list[str] = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)


def writer(app: stack.App, seed: int, stop: threading.Event, writes: Writes) -> None:
    """Changes settings through bound calls over one kept-alive connection until stopped or cut off."""
    rng = random.Random(seed)
    conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=10)
    headers = {"Content-Type": "application/json", stack.TOKEN_HEADER: app.token}
    try:
        while not stop.is_set():
            choice = rng.randrange(4)
            if choice == 0:
                call = ("UpdateTheme", [rng.choice(THEMES)])
            elif choice == 1:
                call = ("UpdateImageGeneratorSettings", [{
                    "resizeHeight": rng.randrange(100, 4000), "aspectRatio": rng.choice(
                        ["IMAGE_ASPECT_RATIO_LANDSCAPE", "IMAGE_ASPECT_RATIO_PORTRAIT", "IMAGE_ASPECT_RATIO_SQUARE"]),
                    "batchSize": rng.randrange(1, 9), "concurrent": rng.randrange(1, 50),
                    "imgResizeEnabled": rng.random() < 0.5, "aspectRatioCorrectionEnabled": rng.random() < 0.5,
                    "seed": rng.randrange(0, 2**31), "seedLocked": rng.random() < 0.5}])
            elif choice == 2:
                call = ("UpdateWindowSettings", [{
                    "x": rng.randrange(-100, 3000), "y": rng.randrange(-100, 2000),
                    "width": rng.randrange(400, 3000), "height": rng.randrange(300, 2000),
                    "maximized": rng.random() < 0.3}])
            else:
                # A long text makes the file large enough that a torn write would show.
                call = ("UpdateLLMBasePrompt", [f"soak base prompt {rng.random()} " + "lorem ipsum " * rng.randrange(50, 2000)])
            body = json.dumps({"service": "ConfigManager", "method": call[0], "args": call[1]})
            conn.request("POST", "/bridge/call", body=body, headers=headers)
            answer = json.loads(conn.getresponse().read())
            with writes.lock:
                if "error" in answer:
                    writes.failed += 1
                    writes.errors.append(f"{call[0]}: {answer['error']}")
                else:
                    writes.done += 1
    except (OSError, http.client.HTTPException, json.JSONDecodeError):
        pass  # the program was killed under the call
    finally:
        conn.close()


def check_settings_file(folders: stack.AppFolders) -> dict:
    """The settings file parses as YAML into the shape the program writes, with our own values."""
    path = folders.settings
    if not path.exists():
        raise stack.CheckFailed(f"settings file {path} is gone")
    text = path.read_text(errors="replace")
    try:
        data = yaml.safe_load(text)
    except yaml.YAMLError as e:
        raise stack.CheckFailed(f"settings file does not parse as YAML: {e}\n--- file ---\n{text[:2000]}") from None
    if not isinstance(data, dict):
        raise stack.CheckFailed(f"settings file holds {type(data).__name__}, not a mapping:\n{text[:2000]}")
    want_dir = str(folders.output)
    if data.get("api_key") != stack.STANDIN_KEY or data.get("output_directory") != want_dir:
        raise stack.CheckFailed(f"settings file lost its values: api_key {data.get('api_key')!r}, "
                                f"output_directory {data.get('output_directory')!r} (want {want_dir!r})")
    for section in ("image_generator_settings", "window_settings", "ui_settings", "prompt_factory_settings"):
        if not isinstance(data.get(section), dict):
            raise stack.CheckFailed(f"settings file lacks the {section} section:\n{text[:2000]}")
    if data["ui_settings"].get("theme") not in THEMES:
        raise stack.CheckFailed(f"settings file has theme {data['ui_settings'].get('theme')!r}")
    return data


def check_loaded(app: stack.App, data: dict) -> None:
    """The started program uses what the file says, not the defaults."""
    theme = stack.bridge_call(app, "ConfigManager", "GetTheme")
    output = stack.bridge_call(app, "ConfigManager", "GetOutputDirectory")
    image = stack.bridge_call(app, "ConfigManager", "GetImageGeneratorSettings")
    base = stack.bridge_call(app, "ConfigManager", "GetLLMBasePrompt")
    want = data["image_generator_settings"]
    if theme != data["ui_settings"]["theme"] or output != data["output_directory"]:
        raise stack.CheckFailed(f"the program runs with theme {theme!r} and output {output!r}; the file says "
                                f"{data['ui_settings']['theme']!r} and {data['output_directory']!r}")
    if image.get("concurrent") != want.get("concurrent") or image.get("seed") != want.get("seed"):
        raise stack.CheckFailed(f"the program runs with image settings {image}; the file says {want}")
    if base != data["prompt_factory_settings"].get("base_prompt"):
        raise stack.CheckFailed("the program's base prompt differs from the settings file's")


def log_mentions_defaults(program: stack.Program) -> str | None:
    text = program.stderr_path.read_text(errors="replace")
    for needle in DEFAULTS_LOG:
        if needle in text:
            return next(line for line in text.splitlines() if needle in line)
    return None


def settings_rounds(ctx: Context, standin: stack.Standin, rounds: int) -> None:
    rng = random.Random(ctx.seed)
    folders = stack.AppFolders(ctx.work / "settings")
    folders.write_settings()
    total = Writes()
    temps_seen = 0
    for round_no in range(1, rounds + 1):
        round_started = time.monotonic()
        app = stack.start_app(ctx.build_dir, standin.url, folders)
        if round_no > 1:
            check_loaded(app, check_settings_file(folders))
            if line := log_mentions_defaults(app.program):
                raise stack.CheckFailed(f"round {round_no}: the program did not load the settings file: {line}")
        writes = Writes()
        stop = threading.Event()
        threads = [threading.Thread(target=writer, args=(app, rng.randrange(2**32), stop, writes), daemon=True)
                   for _ in range(WRITERS)]
        for t in threads:
            t.start()
        # Killed only once writes are flowing, at a random moment after that.
        deadline = time.monotonic() + 10
        while writes.done < 5 and time.monotonic() < deadline:
            time.sleep(0.01)
        if writes.done < 5:
            raise stack.CheckFailed(f"round {round_no}: settings writes do not get through ({writes.done} in 10 s; "
                                    f"errors {writes.errors[:3]})")
        time.sleep(rng.uniform(*KILL_WINDOW))
        app.program.kill()
        stop.set()
        for t in threads:
            t.join(10)
        if writes.failed:
            raise stack.CheckFailed(f"round {round_no}: {writes.failed} settings writes were refused: "
                                    f"{limited(writes.errors, 3)}")
        total.done += writes.done
        data = check_settings_file(folders)
        temps = [p.name for p in folders.root.iterdir() if CONFIG_TEMP.match(p.name)]
        # Beside the settings: the job history's database, its log and its owners' lock files.
        expected = ("pictavo.config", "output", "home", "config", "tmp",
                    "pictavo.db", "pictavo.db-wal", "pictavo.db-shm", "pictavo.db.owners")
        others = [p.name for p in folders.root.iterdir() if p.name not in expected and not CONFIG_TEMP.match(p.name)]
        if others:
            raise stack.CheckFailed(f"round {round_no}: unexpected files beside the settings file: {others}")
        temps_seen = len(temps)
        ctx.note(f"settings round {round_no:2d}: killed after {writes.done} writes "
                 f"({time.monotonic() - round_started:.1f} s); file parses, theme {data['ui_settings']['theme']}, "
                 f"{len(temps)} temporary files left beside it")
        if time.monotonic() - round_started > ROUND_LIMIT:
            raise stack.CheckFailed(f"settings round {round_no} took longer than {ROUND_LIMIT:.0f} s")
    # The last state starts normally, loads, and ends cleanly on SIGTERM.
    app = stack.start_app(ctx.build_dir, standin.url, folders)
    check_loaded(app, check_settings_file(folders))
    version = stack.bridge_call(app, "TitleService", "GetVersion")
    if (status := app.program.stop()) != 0:
        raise stack.CheckFailed(f"after the settings rounds pictavo ended with {app.program.exit_text()} on SIGTERM")
    if line := log_mentions_defaults(app.program):
        raise stack.CheckFailed(f"the final start did not load the settings file: {line}")
    ctx.note(f"settings: {rounds} kills during {total.done} writes; the program then starts normally "
             f"(version{version}, exit status {status}); {temps_seen} temporary settings files left by killed writes")
    ctx.figure("settings_rounds", rounds)
    ctx.figure("settings_writes", total.done)
    ctx.figure("settings_temp_files_left", temps_seen)


def batch_task(round_no: int, index: int, rng: random.Random) -> dict:
    width, height = rng.choice([(800, 600), (1024, 576), (600, 900), (512, 512), (1200, 700)])
    fmt = rng.choice(["png", "jpeg", "webp"])
    ratio = rng.choice(["IMAGE_ASPECT_RATIO_LANDSCAPE", "IMAGE_ASPECT_RATIO_PORTRAIT", "IMAGE_ASPECT_RATIO_SQUARE"])
    resize = rng.random() < 0.5
    return {
        "provider": "google_fx",
        "google_params": {"prompt": f"crash round {round_no} picture {index} of a harbour [size:{width}x{height}] "
                                    f"[format:{fmt}]", "aspect_ratio": ratio, "seed": index + 1},
        "client_settings": {"img_resize_enabled": resize, "resize_height": rng.choice([240, 360, 480]) if resize else 0,
                            "aspect_ratio_correction_enabled": rng.random() < 0.5,
                            "filename_prefix": f"crash_r{round_no:02d}_{index:04d}", "task_index": index},
    }


def batch_rounds(ctx: Context, standin: stack.Standin, rounds: int) -> None:
    rng = random.Random(ctx.seed + 1)
    folders = stack.AppFolders(ctx.work / "batch")
    folders.write_settings("image_generator_settings:\n  concurrent: 25\n")
    checked_total = 0
    leftovers: list[str] = []
    verified: dict[Path, tuple] = {}
    controlled = 0

    def identity(st) -> tuple:
        return (st.st_ino, st.st_size, st.st_mtime_ns)

    for round_no in range(1, rounds + 1):
        round_started = time.monotonic()
        app = stack.start_app(ctx.build_dir, standin.url, folders)
        tasks = [batch_task(round_no, i, rng) for i in range(BATCH_TASKS)]
        status, answer = stack.api_request(app, "POST", "/api/generate-images", json.dumps(tasks).encode())
        if status != 200:
            raise stack.CheckFailed(f"batch round {round_no}: POST /api/generate-images answered {status}: {answer[:200]!r}")
        time.sleep(rng.uniform(*BATCH_KILL_WINDOW))
        if not app.program.alive():
            raise stack.CheckFailed(f"batch round {round_no}: pictavo ended by itself ({app.program.exit_text()})")
        app.program.kill()
        names = sorted(p.name for p in folders.output.iterdir())
        finals = [folders.output / n for n in names if RESULT_NAME.match(n)]
        others = [n for n in names if not RESULT_NAME.match(n)]
        # Files that decoded whole after an earlier kill and have not changed since need no second look.
        stats = {p: p.stat() for p in finals}
        fresh = [p for p in finals if verified.get(p) != identity(stats[p])]
        decoded = decode_all(ctx.decoder, fresh)
        bad = [f"{p.name}: {decoded.get(str(p), 'no answer from the decoder')}" for p in fresh
               if not isinstance(decoded.get(str(p)), tuple)]
        if bad:
            raise stack.CheckFailed(f"batch round {round_no}: {len(bad)} files under a final name do not decode "
                                    f"whole after the kill: {limited(bad, 3)}")
        for p in fresh:
            verified[p] = identity(stats[p])
        if not controlled:
            # One saved result of each format, cut short, must fail the same check.
            samples = {p.suffix: p for p in finals}
            if len(samples) == 3:
                controlled = check_decoder_sees_cut_files(ctx.decoder, list(samples.values()), ctx.work / "cut")
                ctx.note(f"control: {controlled} result files cut to two thirds are reported as bad by the decoder")
        new_leftovers = [n for n in others if n not in leftovers]
        leftovers.extend(new_leftovers)
        this_round = sum(1 for p in finals if p.name.startswith(f"crash_r{round_no:02d}_"))
        checked_total += len(fresh)
        ctx.note(f"batch round {round_no:2d}: killed with {this_round} of {BATCH_TASKS} results saved; "
                 f"all {len(finals)} result files decode whole ({len(fresh)} new or changed decoded now); "
                 f"{len(new_leftovers)} new temporary files{' ' + limited(new_leftovers, 2) if new_leftovers else ''} "
                 f"({time.monotonic() - round_started:.1f} s)")
        if time.monotonic() - round_started > ROUND_LIMIT:
            raise stack.CheckFailed(f"batch round {round_no} took longer than {ROUND_LIMIT:.0f} s")
    app = stack.start_app(ctx.build_dir, standin.url, folders)
    media = stack.bridge_call(app, "FileService", "GetMedia", timeout=60)
    if app.program.stop() != 0:
        raise stack.CheckFailed(f"after the batch rounds pictavo ended with {app.program.exit_text()} on SIGTERM")
    ctx.note(f"batch: {rounds} kills; {checked_total} final files decoded, all whole; "
             f"{len(leftovers)} temporary files left in the output folder{': ' + limited(leftovers, 3) if leftovers else ''}; "
             f"the program then starts and lists {len(media or [])} media files")
    ctx.figure("batch_rounds", rounds)
    ctx.figure("batch_final_files_checked", checked_total)
    ctx.figure("batch_temp_files_left", len(leftovers))
    if not controlled:
        raise stack.CheckFailed("no round saved pictures of all three formats, so the decoder's control was not run")


def run(ctx: Context) -> None:
    standin = stack.start_standin(ctx.build_dir, ctx.work)
    settings_rounds(ctx, standin, ctx.env_int("SOAK_CRASH_ROUNDS", SETTINGS_ROUNDS))
    batch_rounds(ctx, standin, ctx.env_int("SOAK_CRASH_ROUNDS", BATCH_ROUNDS))
    standin.program.stop()
