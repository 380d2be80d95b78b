#!/usr/bin/env python3
"""Desktop clipboard and trash test: in the program's own window (Qt's web view, not a browser with
permissions granted), the page copies text that reaches the X clipboard and reads back text that
another program put there; a site of another origin shown in the same view gets no such access.
Deleting a picture from the window moves it into the user's trash, and restoring it puts it back.

    xvfb-run -a -s "-screen 0 1600x1000x24" python3 tests/desktop/clipboard.py <build-dir>

The page is driven through the web engine's developer tools protocol, which only this test turns on
(QTWEBENGINE_REMOTE_DEBUGGING, on the loopback address); xclip stands for the other programs.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smoke  # noqa: E402  (re-runs this script under the system's python3 when python3-xlib is missing there)

try:
    import websocket
except ImportError:
    print("python3-websocket is missing: run scripts/bootstrap", file=sys.stderr)
    raise

Failure = smoke.Failure
CALL_DEADLINE_S = 20
# Beyond ASCII and over two lines: the texts must arrive unchanged.
COPIED = "pictavo copy check: «кот» 42"
PASTED = "a prompt from another program\nand a second line"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DevTools:
    """One page of the web view, through the developer tools protocol."""

    def __init__(self, port, origin, pictavo):
        def page_target():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as answer:
                    targets = json.load(answer)
            except OSError:
                return None
            for target in targets:
                if target.get("type") == "page" and target.get("url", "").startswith(origin):
                    return target
            return None

        target = smoke.wait_for("the page in the developer tools list", smoke.PAGE_DEADLINE_S, page_target, pictavo)
        self.socket = websocket.create_connection(
            target["webSocketDebuggerUrl"], timeout=CALL_DEADLINE_S, suppress_origin=True
        )
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        end = time.monotonic() + CALL_DEADLINE_S
        while time.monotonic() < end:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise Failure(f"{method}: {message['error']}")
                return message["result"]
        raise Failure(f"no answer to {method} within {CALL_DEADLINE_S} s")

    def evaluate(self, expression):
        """The value of `expression` (awaited when it is a promise), run as if the user had clicked;
        raises Failure with the page's exception text when it throws."""
        result = self.call(
            "Runtime.evaluate", expression=expression, awaitPromise=True, userGesture=True, returnByValue=True
        )
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise Failure(details.get("exception", {}).get("description") or details.get("text"))
        return result["result"].get("value")

    def bridge(self, service, method, *args):
        body = json.dumps({"service": service, "method": method, "args": list(args)})
        answer = self.evaluate(
            f"fetch('/bridge/call', {{method: 'POST', body: {json.dumps(body)}}}).then(r => r.json())"
        )
        if "error" in answer:
            raise Failure(f"{service}.{method}: {answer['error']}")
        return answer["result"]

    def close(self):
        self.socket.close()


def require_xclip():
    if shutil.which("xclip") is None:
        raise Failure("xclip is missing: run scripts/bootstrap")


def system_clipboard():
    """The clipboard's text, or None while no program owns it."""
    read = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return read.stdout.decode("utf-8") if read.returncode == 0 else None


def offer_on_clipboard(text):
    """xclip owning the clipboard in the foreground, until the test ends it."""
    owner = subprocess.Popen(
        ["xclip", "-quiet", "-i", "-selection", "clipboard"],
        stdin=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    owner.stdin.write(text.encode("utf-8"))
    owner.stdin.close()
    smoke.wait_for("xclip to own the clipboard", 10, lambda: system_clipboard() == text, owner)
    return owner


def focus_page(page, window, disp, pictavo):
    """The window has the keyboard, as after a click into it; the clipboard only serves a focused
    page, and the focus reaches the page a moment after the X server gives it."""

    def focused():
        if page.evaluate("document.hasFocus()") is True:
            return True
        window.set_input_focus(smoke.X.RevertToParent, smoke.X.CurrentTime)
        disp.sync()
        return False

    smoke.wait_for("the page to have the keyboard focus", 10, focused, pictavo)


def check_clipboard(page, window, disp, pictavo):
    focus_page(page, window, disp, pictavo)
    page.evaluate(f"navigator.clipboard.writeText({json.dumps(COPIED)})")
    # The window takes the X selection a moment after the page's promise settles.
    try:
        smoke.wait_for("the copied text on the system clipboard", 10, lambda: system_clipboard() == COPIED, pictavo)
    except Failure:
        raise Failure(f"the page copied {COPIED!r}, the system clipboard holds {system_clipboard()!r}")
    print("copy from the page reached the system clipboard")

    owner = offer_on_clipboard(PASTED)
    try:
        focus_page(page, window, disp, pictavo)
        got = page.evaluate("navigator.clipboard.readText()")
        if got != PASTED:
            raise Failure(f"the clipboard holds {PASTED!r}, the page read {got!r}")
        print("the page read the system clipboard")
    finally:
        owner.terminate()
        owner.wait(10)


def check_trash(page, work):
    output = os.path.join(work, "output")
    picture = os.path.join(output, "doomed.png")
    smoke.write_png(picture, [b"\xff\x00\x00" * 2] * 2, 2, 2)
    if page.bridge("FileService", "GetDeletionMode") != "trash":
        raise Failure("the window offers no trash")
    media = page.bridge("FileService", "GetMediaWithDynamicURLs")
    ids = [m["id"] for m in media if m["filename"] == "doomed.png"]
    if not ids:
        raise Failure(f"doomed.png is not listed: {media}")
    deleted = page.bridge("FileService", "DeleteImages", ids)
    if deleted["success_count"] != 1:
        raise Failure(f"deleting failed: {deleted}")
    in_trash = os.path.join(work, "home", ".local", "share", "Trash", "files", "doomed.png")
    if os.path.exists(picture) or not os.path.exists(in_trash):
        raise Failure(f"the deleted picture is not in {in_trash}")
    restored = page.bridge("FileService", "RestoreImages", ids)
    if restored["success_count"] != 1 or not os.path.exists(picture) or os.path.exists(in_trash):
        raise Failure(f"restoring failed: {restored}")
    print("deleting from the window went to the trash, and restoring brought it back")


def check_other_origin(page, standin_url, pictavo):
    """Another site in the same view: no clipboard for it."""
    page.call("Page.navigate", url=standin_url + "/_standin/stats")
    loaded = lambda: page.evaluate("location.origin + ' ' + document.readyState") == standin_url + " complete"
    smoke.wait_for("the other site to load", smoke.PAGE_DEADLINE_S, loaded, pictavo)
    try:
        got = page.evaluate("navigator.clipboard.readText()")
    except Failure as refused:
        print(f"another origin may not read the clipboard ({refused})")
        return
    raise Failure(f"a page of another origin read the clipboard: {got!r}")


def run(build, work):
    require_xclip()
    smoke.write_config(work, "light")
    standin, standin_url = smoke.start_standin(build, work)
    pictavo = None
    port = free_port()
    try:
        disp = smoke.xdisplay.Display()
        pictavo = smoke.start_pictavo(
            build,
            work,
            standin_url,
            {
                "QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{port}",
                "XDG_DATA_HOME": os.path.join(work, "home", ".local", "share"),
            },
        )
        title = f"Pictavo v{smoke.project_version()}"

        def titled_window():
            return next((w for w, name in smoke.pictavo_windows(disp) if name == title), None)

        window = smoke.wait_for(f'a window named "{title}"', smoke.PAGE_DEADLINE_S, titled_window, pictavo)
        page = DevTools(port, "http://127.0.0.1:", pictavo)
        try:
            check_clipboard(page, window, disp, pictavo)
            check_trash(page, work)
            check_other_origin(page, standin_url, pictavo)
        finally:
            page.close()

        smoke.close_window(disp, window)
        try:
            status = pictavo.wait(smoke.EXIT_DEADLINE_S)
        except subprocess.TimeoutExpired:
            raise Failure(f"pictavo still runs {smoke.EXIT_DEADLINE_S} s after its window was asked to close")
        if status != 0:
            raise Failure(f"pictavo exited with status {status} after its window was closed")
    finally:
        smoke.stop_programs(pictavo, standin)


def main():
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} <build-dir>", file=sys.stderr)
        return 2
    if not os.environ.get("DISPLAY"):
        print("no X display: run this under xvfb-run", file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="pictavo-clipboard-")
    try:
        run(build, work)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        print("---- pictavo's standard error ----", file=sys.stderr)
        print(smoke.tail(os.path.join(work, "pictavo.stderr")), file=sys.stderr, end="")
        print(f"(working folder kept: {work})", file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
