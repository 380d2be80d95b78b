#!/usr/bin/env python3
"""Desktop smoke test: the built program opens its window on an X display, the page loads through
the session token and talks to the back end, the window has the saved size, and closing it from the
window manager's side ends the program cleanly.

What the user sees is checked in the light and the dark theme, with and without a compositing
manager (xcompmgr): the sidebar and the form area must show the theme's own background colour (not
the desktop behind the window, not black) with readable text on it.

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
PAINT_DEADLINE_S = 30
EXIT_DEADLINE_S = 20
# The title bar is 32 px high and the sidebar of tabs 48 px wide (frontend/src/app).
TITLEBAR_H, SIDEBAR_W = 32, 48
# Below the first tab (whose button takes the page's ground) and above the theme switches.
SIDEBAR_AREA = (6, 130, SIDEBAR_W - 6, 520)
# The lower left of the form panel, clear of the dark theme's glows.
FORM_GROUND_AREA = (SIDEBAR_W + 12, 580, SIDEBAR_W + 120, WINDOW_HEIGHT - 10)
# The form panel (at least 340 px wide), where the labels are.
FORM_TEXT_AREA = (SIDEBAR_W + 8, TITLEBAR_H + 8, SIDEBAR_W + 330, WINDOW_HEIGHT - 10)
# How far a shown colour may be from the theme's (rounding, dithering); black is farther from the
# dark theme's ground than this.
COLOUR_TOLERANCE = 6
# The minimise, maximise and close buttons at the right of the title bar (three 24 px discs).
WINDOW_CONTROLS_AREA = (WINDOW_WIDTH - 120, 4, WINDOW_WIDTH - 4, TITLEBAR_H - 4)
# Their glyphs are thin strokes; a button filled with the text colour hides its glyph.
MOST_CONTROL_INK = 250
# Pixels that stand out from the ground by this much in lightness (0 to 255) belong to text or icons.
INK_CONTRAST = 90
ENOUGH_INK = 300


class Failure(Exception):
    pass


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(pictavo\s+VERSION\s+(\d+\.\d+\.\d+)", f.read())
    if not found:
        raise Failure("no project version in CMakeLists.txt")
    return found.group(1)


def theme_colours():
    """The opaque --background, --muted and --foreground colours of the light (:root) and dark (.dark) themes."""
    with open(os.path.join(ROOT, "frontend", "src", "index.css"), encoding="utf-8") as f:
        css = f.read()
    themes = {}
    for theme, selector in (("light", r":root"), ("dark", r"\.dark")):
        block = re.search(selector + r"\s*\{(.*?)\n\}", css, re.S)
        if not block:
            raise Failure(f"no {selector} block in index.css")
        colours = {}
        for name in ("background", "muted", "foreground"):
            found = re.search(rf"--{name}:\s*#([0-9a-fA-F]{{6}})\s*;", block.group(1))
            if not found:
                raise Failure(f"no opaque --{name} (#rrggbb) in the {theme} theme")
            colours[name] = tuple(bytes.fromhex(found.group(1)))
        themes[theme] = colours
    return themes


def write_config(work, theme):
    os.makedirs(os.path.join(work, "output"), exist_ok=True)
    with open(os.path.join(work, "pictavo.config"), "w", encoding="utf-8") as f:
        f.write(
            "api_key: standin-key\n"
            f"output_directory: {os.path.join(work, 'output')}\n"
            "ui_settings:\n"
            f"  theme: {theme}\n"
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


def start_pictavo(build, work, standin_url, extra_env=None):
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
    env.update(extra_env or {})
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


def grab(disp, window, width, height):
    """The window's pixels as they are on the screen, as rows of (r, g, b) bytes. Read from the root
    window: a compositing manager draws there what the user sees, while the window's own pixels
    would hide what shows through it."""
    root = disp.screen().root
    at = window.translate_coords(root, 0, 0)
    image = root.get_image(-at.x, -at.y, width, height, X.ZPixmap, 0xFFFFFFFF)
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


def area(rows, box):
    """The (r, g, b) pixels of the box (left, top, right, bottom)."""
    left, top, right, bottom = box
    pixels = []
    for row in rows[top:bottom]:
        pixels.extend(row[x : x + 3] for x in range(left * 3, right * 3, 3))
    return pixels


def commonest(pixels):
    counts = {}
    for pixel in pixels:
        counts[pixel] = counts.get(pixel, 0) + 1
    return tuple(max(counts, key=counts.get))


def near(colour, wanted):
    return all(abs(a - b) <= COLOUR_TOLERANCE for a, b in zip(colour, wanted))


def lightness(pixel):
    r, g, b = pixel[0], pixel[1], pixel[2]
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def look_problems(rows, colours):
    """What is wrong with the page as shown, judged against the theme's colours; empty when all is well."""
    problems = []
    for what, box, wanted in (
        ("sidebar", SIDEBAR_AREA, colours["muted"]),
        ("form area", FORM_GROUND_AREA, colours["background"]),
    ):
        shown = commonest(area(rows, box))
        if not near(shown, wanted):
            problems.append(f"the {what} shows {shown}, the theme's colour is {wanted}")
    ground = lightness(colours["background"])
    ink = sum(1 for p in area(rows, FORM_TEXT_AREA) if abs(lightness(p) - ground) >= INK_CONTRAST)
    if ink < ENOUGH_INK:
        problems.append(f"only {ink} pixels of the form area stand out from its ground: no readable text")
    filled = sum(1 for p in area(rows, WINDOW_CONTROLS_AREA) if near(p, colours["foreground"]))
    if filled > MOST_CONTROL_INK:
        problems.append(f"{filled} pixels of the window buttons have the text colour: buttons filled, glyphs hidden")
    return problems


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


def start_compositor():
    compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # It claims the compositing selection of screen 0 once it runs.
    disp = xdisplay.Display()
    selection = disp.intern_atom("_NET_WM_CM_S0")
    end = time.monotonic() + 10
    while disp.get_selection_owner(selection) == X.NONE:
        if compositor.poll() is not None:
            raise Failure(f"xcompmgr exited with status {compositor.returncode}: {compositor.stderr.read().decode()}")
        if time.monotonic() > end:
            compositor.kill()
            raise Failure("xcompmgr did not take over the screen")
        time.sleep(0.1)
    disp.close()
    return compositor


def paint_desktop(disp):
    """A desktop in a colour no theme uses, so that anything showing through the window is seen."""
    screen = disp.screen()
    colour = screen.default_colormap.alloc_color(0xFFFF, 0x0000, 0xFFFF).pixel
    screen.root.change_attributes(background_pixel=colour)
    screen.root.clear_area(0, 0, 0, 0)
    disp.sync()


def run(build, work, theme, colours, label):
    version = project_version()
    expected_title = f"Pictavo v{version}"
    write_config(work, theme)
    standin, standin_url = start_standin(build, work)
    pictavo = None
    try:
        disp = xdisplay.Display()
        paint_desktop(disp)
        pictavo = start_pictavo(build, work, standin_url)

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
        # Nothing puts a blur material behind the window, so it must not let anything through.
        if geometry.depth > 24:
            raise Failure(f"the window has an alpha channel (depth {geometry.depth}): what lies behind it shows through")

        # The title can come before the first paint, and the form's texts come from the back end;
        # wait until the page looks right or the deadline passes.
        shot = {}

        def painted():
            rows = grab(disp, window, WINDOW_WIDTH, WINDOW_HEIGHT)
            shot["rows"] = rows
            shot["colours"] = distinct_colours(rows, 64)
            shot["problems"] = look_problems(rows, colours)
            return shot["colours"] >= 16 and not shot["problems"]

        try:
            try:
                wait_for(f"the page to paint ({label})", PAINT_DEADLINE_S, painted, pictavo)
            except Failure as failure:
                raise Failure(f"{failure}: " + "; ".join(shot.get("problems", []))) from None
        finally:
            if "rows" in shot:
                path = os.path.join(work, f"window-{label}.png")
                write_png(path, shot["rows"], WINDOW_WIDTH, WINDOW_HEIGHT)
                print(f"screenshot: {path} ({shot['colours']} distinct colours or more)")

        close_window(disp, window)
        try:
            status = pictavo.wait(EXIT_DEADLINE_S)
        except subprocess.TimeoutExpired:
            raise Failure(f"pictavo still runs {EXIT_DEADLINE_S} s after its window was asked to close")
        if status != 0:
            raise Failure(f"pictavo exited with status {status} after its window was closed")
        print(f"{label}: pictavo exited with status 0")
    finally:
        stop_programs(pictavo, standin)


def stop_programs(pictavo, standin):
    """Kills the program if it still runs and stops the stand-in, whatever state the run left."""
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
        themes = theme_colours()
        for composited in (False, True):
            compositor = start_compositor() if composited else None
            try:
                for theme in ("light", "dark"):
                    label = f"{theme}-{'composited' if composited else 'plain'}"
                    run(build, work, theme, themes[theme], label)
            finally:
                if compositor is not None:
                    compositor.terminate()
                    compositor.wait(10)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        print("---- pictavo's standard error ----", file=sys.stderr)
        print(tail(os.path.join(work, "pictavo.stderr")), file=sys.stderr, end="")
        print("---- stand-in's standard error ----", file=sys.stderr)
        print(tail(os.path.join(work, "standin.stderr"), 20), file=sys.stderr, end="")
        return 1
    # Everything but the screenshots goes; they stay to be looked at.
    for entry in os.listdir(work):
        if not entry.endswith(".png"):
            full = os.path.join(work, entry)
            if os.path.isdir(full):
                shutil.rmtree(full)
            else:
                os.remove(full)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
