#!/usr/bin/env python3
"""Desktop smoke test: the built program opens its window on an X display, the page loads through
the session token and talks to the back end, the window has the saved size and shows something, and
closing it from the window manager's side ends the program cleanly.

    xvfb-run -a -s "-screen 0 1600x1000x24" python3 tests/desktop/smoke.py <build-dir>

The back end reaches a local stand-in of the remote services, never the real ones.
"""
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

try:
    from Xlib import X, display as xdisplay, error as xerror, protocol
except ImportError:
    # python3-xlib comes with the system's interpreter; another python3 may come first on PATH.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINDOW_WIDTH, WINDOW_HEIGHT = 900, 700
PAGE_DEADLINE_S = 60
PAINT_DEADLINE_S = 20
EXIT_DEADLINE_S = 20


class Failure(Exception):
    pass


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(pictavo\s+VERSION\s+(\d+\.\d+\.\d+)", f.read())
    if not found:
        raise Failure("no project version in CMakeLists.txt")
    return found.group(1)


def write_config(work):
    os.makedirs(os.path.join(work, "output"), exist_ok=True)
    with open(os.path.join(work, "pictavo.config"), "w", encoding="utf-8") as f:
        f.write(
            "api_key: standin-key\n"
            f"output_directory: {os.path.join(work, 'output')}\n"
            "window_settings:\n"
            "  x: -1\n"
            "  y: -1\n"
            f"  width: {WINDOW_WIDTH}\n"
            f"  height: {WINDOW_HEIGHT}\n"
            "  maximized: false\n"
        )


def start_standin(build, work):
    standin = subprocess.Popen(
        [os.path.join(build, "pictavo-standin")],
        cwd=work,
        stdout=subprocess.PIPE,
        stderr=open(os.path.join(work, "standin.stderr"), "wb"),
    )
    ready, _, _ = select.select([standin.stdout], [], [], 20)
    line = standin.stdout.readline().decode().strip() if ready else ""
    if not line.startswith("http"):
        standin.kill()
        raise Failure(f"the stand-in did not print its address (got {line!r})")
    return standin, line


def start_pictavo(build, work, standin_url):
    env = dict(os.environ)
    for name in ("home", "config", "tmp", "runtime"):
        os.makedirs(os.path.join(work, name), mode=0o700, exist_ok=True)
    env.update(
        PICTAVO_API_URL=standin_url,
        PICTAVO_STORAGE_URL=standin_url,
        PICTAVO_UPDATE_URL=standin_url,
        HOME=os.path.join(work, "home"),
        XDG_CONFIG_HOME=os.path.join(work, "config"),
        TMPDIR=os.path.join(work, "tmp"),
        XDG_RUNTIME_DIR=os.path.join(work, "runtime"),
        QTWEBENGINE_DISABLE_SANDBOX="1",
        QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu",
    )
    return subprocess.Popen(
        [os.path.join(build, "pictavo")],
        cwd=work,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=open(os.path.join(work, "pictavo.stdout"), "wb"),
        stderr=open(os.path.join(work, "pictavo.stderr"), "wb"),
    )


def window_name(disp, window):
    try:
        prop = window.get_full_property(disp.intern_atom("_NET_WM_NAME"), disp.intern_atom("UTF8_STRING"))
        if prop is not None:
            value = prop.value
            return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
        name = window.get_wm_name()
        if isinstance(name, bytes):
            name = name.decode("latin-1")
        return name
    except xerror.XError:
        return None  # the window went away meanwhile


def pictavo_windows(disp):
    """Mapped top-level windows whose name starts with "Pictavo", with their names."""
    found = []
    for window in disp.screen().root.query_tree().children:
        try:
            if window.get_attributes().map_state != X.IsViewable:
                continue
        except xerror.XError:
            continue
        name = window_name(disp, window)
        if name and name.startswith("Pictavo"):
            found.append((window, name))
    return found


def wait_for(what, deadline_s, probe, pictavo):
    """Polls `probe` until it answers something true; fails when the program ends first."""
    end = time.monotonic() + deadline_s
    while True:
        answer = probe()
        if answer:
            return answer
        if pictavo.poll() is not None:
            raise Failure(f"pictavo exited with status {pictavo.returncode} while waiting for {what}")
        if time.monotonic() > end:
            raise Failure(f"gave up waiting for {what}")
        time.sleep(0.2)


def grab(window, width, height):
    """The window's pixels as rows of (r, g, b) bytes."""
    image = window.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF)
    data = image.data if isinstance(image.data, bytes) else bytes(image.data)
    stride = len(data) // height
    rows = []
    for y in range(height):
        row = data[y * stride : y * stride + width * 4]
        # 24-bit visuals come as B, G, R, pad.
        rgb = bytearray(width * 3)
        rgb[0::3] = row[2::4]
        rgb[1::3] = row[1::4]
        rgb[2::3] = row[0::4]
        rows.append(bytes(rgb))
    return rows


def distinct_colours(rows, enough):
    seen = set()
    for row in rows:
        for x in range(0, len(row), 3):
            seen.add(row[x : x + 3])
        if len(seen) >= enough:
            break
    return len(seen)


def write_png(path, rows, width, height):
    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def close_window(disp, window):
    """Asks the program to close the window as a window manager would."""
    protocols = disp.intern_atom("WM_PROTOCOLS")
    delete = disp.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(
        window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])
    )
    window.send_event(event, event_mask=X.NoEventMask)
    disp.flush()


def run(build, work):
    version = project_version()
    expected_title = f"Pictavo v{version}"
    write_config(work)
    standin, standin_url = start_standin(build, work)
    pictavo = None
    try:
        pictavo = start_pictavo(build, work, standin_url)
        disp = xdisplay.Display()

        def titled_window():
            windows = pictavo_windows(disp)
            for window, name in windows:
                if name == expected_title:
                    return window
            return None

        # The page puts the version into the title only after it called the back end.
        window = wait_for(f'a window named "{expected_title}"', PAGE_DEADLINE_S, titled_window, pictavo)
        print(f"window 0x{window.id:x} is named {expected_title!r}")

        geometry = window.get_geometry()
        if (geometry.width, geometry.height) != (WINDOW_WIDTH, WINDOW_HEIGHT):
            raise Failure(
                f"window is {geometry.width}x{geometry.height}, the settings say {WINDOW_WIDTH}x{WINDOW_HEIGHT}"
            )

        # The title can come before the first paint; wait until the page shows more than a flat fill.
        shot = {}

        def painted():
            rows = grab(window, WINDOW_WIDTH, WINDOW_HEIGHT)
            shot["rows"] = rows
            shot["colours"] = distinct_colours(rows, 64)
            return shot["colours"] >= 16

        try:
            wait_for("the page to paint", PAINT_DEADLINE_S, painted, pictavo)
        finally:
            if "rows" in shot:
                path = os.path.join(work, "window.png")
                write_png(path, shot["rows"], WINDOW_WIDTH, WINDOW_HEIGHT)
                print(f"screenshot: {path} ({shot['colours']} distinct colours or more)")

        close_window(disp, window)
        try:
            status = pictavo.wait(EXIT_DEADLINE_S)
        except subprocess.TimeoutExpired:
            raise Failure(f"pictavo still runs {EXIT_DEADLINE_S} s after its window was asked to close")
        if status != 0:
            raise Failure(f"pictavo exited with status {status} after its window was closed")
        print("pictavo exited with status 0")
    finally:
        if pictavo is not None and pictavo.poll() is None:
            pictavo.kill()
            pictavo.wait()
        standin.terminate()
        try:
            standin.wait(10)
        except subprocess.TimeoutExpired:
            standin.kill()
            standin.wait()


def tail(path, lines=80):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError as e:
        return f"({e})\n"


def main():
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} <build-dir>", file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    if not os.environ.get("DISPLAY"):
        print("no X display: run this under xvfb-run", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="pictavo-smoke-")
    print(f"working folder: {work}")
    try:
        run(build, work)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        print("---- pictavo's standard error ----", file=sys.stderr)
        print(tail(os.path.join(work, "pictavo.stderr")), file=sys.stderr, end="")
        print("---- stand-in's standard error ----", file=sys.stderr)
        print(tail(os.path.join(work, "standin.stderr"), 20), file=sys.stderr, end="")
        return 1
    # Everything but the screenshot goes; that stays to be looked at.
    for entry in os.listdir(work):
        if entry != "window.png":
            full = os.path.join(work, entry)
            if os.path.isdir(full):
                shutil.rmtree(full)
            else:
                os.remove(full)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
