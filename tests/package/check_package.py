#!/usr/bin/env python3
"""The Debian package: CPack builds it from the build folder, it holds the program and its desktop
files (and nothing else from the build) with Debian's permissions, its metadata passes the
freedesktop, AppStream and lintian checks and names the version being packaged, and the program
unpacked from it runs from another folder: `pictavo --serve` against the stand-in answers on its
localhost API and writes its settings into the user's configuration folder.

    python3 tests/package/check_package.py <build-dir>

Nothing is installed on the machine: the package is unpacked into a temporary folder.
"""
import gzip
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

CPACK_DEADLINE_S = 180
TOOL_DEADLINE_S = 120
START_DEADLINE_S = 30
REQUEST_DEADLINE_S = 15
STOP_DEADLINE_S = 20
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
METAINFO = "usr/share/metainfo/com.pictavo.Pictavo.metainfo.xml"
DESKTOP_FILE = "usr/share/applications/pictavo.desktop"
EXPECTED_FILES = (
    ["usr/bin/pictavo", DESKTOP_FILE, "usr/share/icons/hicolor/scalable/apps/pictavo.svg", METAINFO,
     "usr/share/doc/pictavo/copyright", "usr/share/doc/pictavo/changelog.Debian.gz"]
    + [f"usr/share/icons/hicolor/{n}x{n}/apps/pictavo.png" for n in ICON_SIZES])
# Control fields and what they must hold.
EXPECTED_FIELDS = {
    "Package": re.compile(r"^pictavo$"),
    "Section": re.compile(r"^graphics$"),
    "Priority": re.compile(r"^optional$"),
    "Maintainer": re.compile(r"^.+ <[^@\s]+@[^@\s]+>$"),
    "Homepage": re.compile(r"^https://"),
    # Filled in by dpkg-shlibdeps from the libraries the program links against.
    "Depends": re.compile(r"(^|, )libc6 \(>= [0-9.]+\)"),
    "Description": re.compile(r"^AI Image Generation Tool\n \S"),
}
PAGE_URL_LINE = re.compile(r"^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$")
STANDIN_URL_LINE = re.compile(r"^http://127\.0\.0\.1:\d+$")
TOKEN_HEADER = "X-Pictavo-Token"


class Failure(Exception):
    pass


def run(argv, what, cwd=None, limit=TOOL_DEADLINE_S, ok_codes=(0,)):
    """Runs a tool to its end within `limit` seconds; its standard output and error together."""
    try:
        done = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=limit)
    except subprocess.TimeoutExpired:
        raise Failure(f"{what}: {argv[0]} did not finish within {limit} s") from None
    text = done.stdout.decode(errors="replace")
    if done.returncode not in ok_codes:
        raise Failure(f"{what}: {' '.join(argv)} exited with {done.returncode}:\n{text[-3000:]}")
    return text


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        found = re.search(rf"^{name}:\w+=(.*)$", f.read(), re.M)
    if not found:
        raise Failure(f"no {name} in {build}/CMakeCache.txt")
    return found.group(1)


def build_package(build, out):
    """CPack in the build folder, the package written to `out`; its path."""
    run(["cpack", "-G", "DEB", "-B", out], "cpack", cwd=build, limit=CPACK_DEADLINE_S)
    version = cache_value(build, "CMAKE_PROJECT_VERSION")
    arch = run(["dpkg", "--print-architecture"], "dpkg").strip()
    deb = os.path.join(out, f"pictavo_{version}_{arch}.deb")
    if not os.path.isfile(deb):
        raise Failure(f"cpack did not write {os.path.basename(deb)}; {out} holds {sorted(os.listdir(out))}")
    return deb


def check_contents(deb):
    """Every expected file, nothing from the build beyond the program, Debian's permissions."""
    problems = []
    entries = {}
    for line in run(["dpkg-deb", "-c", deb], "listing the package").splitlines():
        fields = line.split(None, 5)
        if len(fields) < 6:
            continue
        mode, owner, name = fields[0], fields[1], fields[5].split(" -> ")[0]
        entries[name.removeprefix("./").rstrip("/")] = (mode, owner)
    for path in EXPECTED_FILES:
        if path not in entries:
            problems.append(f"missing {path}")
    programs = sorted(p for p in entries if p.startswith("usr/bin/"))
    if programs != ["usr/bin/pictavo"]:
        problems.append(f"usr/bin should hold only pictavo, holds {programs}")
    stray = [p for p in entries if p and p != "usr" and not p.startswith("usr/")]
    if stray:
        problems.append(f"files outside /usr: {stray}")
    for path, (mode, owner) in entries.items():
        if not path:
            continue
        wanted = "drwxr-xr-x" if mode.startswith("d") else ("-rwxr-xr-x" if path == "usr/bin/pictavo" else "-rw-r--r--")
        if mode != wanted:
            problems.append(f"{path}: mode {mode}, should be {wanted}")
        if owner != "root/root":
            problems.append(f"{path}: owned by {owner}, should be root/root")
    return problems


def check_control(deb):
    problems = []
    control = run(["dpkg-deb", "-f", deb], "reading the control fields")
    fields = {}
    for match in re.finditer(r"^(\S+): (.*(?:\n .*)*)", control, re.M):
        fields[match.group(1)] = match.group(2)
    for name, pattern in EXPECTED_FIELDS.items():
        if name not in fields:
            problems.append(f"control: no {name} field")
        elif not pattern.search(fields[name]):
            problems.append(f"control: {name} is {fields[name][:300]!r}, should match {pattern.pattern!r}")
    return problems


def check_validators(deb, root):
    """desktop-file-validate, appstreamcli and lintian on what the package ships."""
    problems = []
    checks = [
        (["desktop-file-validate", os.path.join(root, DESKTOP_FILE)], "desktop-file-validate"),
        (["appstreamcli", "validate", "--no-net", os.path.join(root, METAINFO)], "appstreamcli validate"),
    ]
    for argv, what in checks:
        try:
            run(argv, what)
        except Failure as e:
            problems.append(str(e))
    # lintian exits non-zero on errors; its "E:" lines say which.
    report = run(["lintian", deb], "lintian", ok_codes=(0, 1))
    errors = [line for line in report.splitlines() if line.startswith("E:")]
    if errors:
        problems.append("lintian reports errors:\n  " + "\n  ".join(errors))
    sections = run(["readelf", "-S", "-W", os.path.join(root, "usr/bin/pictavo")], "readelf")
    if ".debug_info" in sections or ".symtab" in sections:
        problems.append("usr/bin/pictavo is not stripped (it has .debug_info or .symtab)")
    return problems


def check_versions(root, version):
    """The changelog's and the AppStream data's newest release are the version being packaged."""
    problems = []
    with gzip.open(os.path.join(root, "usr/share/doc/pictavo/changelog.Debian.gz"), "rt", encoding="utf-8") as f:
        first = f.readline()
    if not first.startswith(f"pictavo ({version}) "):
        problems.append(f"changelog.Debian.gz starts with {first.strip()!r}, not version {version}")
    with open(os.path.join(root, METAINFO), encoding="utf-8") as f:
        release = re.search(r'<release\s+version="([^"]+)"', f.read())
    if not release or release.group(1) != version:
        problems.append(f"the newest release in {os.path.basename(METAINFO)} is "
                        f"{release.group(1) if release else 'missing'}, not {version}")
    return problems


def read_line(process, pattern, what, limit):
    """The first line of the process's standard output, which must match `pattern`."""
    ready, _, _ = select.select([process.stdout], [], [], limit)
    if not ready:
        raise Failure(f"{what} printed no line on standard output within {limit} s")
    line = process.stdout.readline().decode(errors="replace").strip()
    match = pattern.match(line)
    if not match:
        raise Failure(f"{what} printed {line!r} (exit code {process.poll()}), not its address")
    return match


def stop(process, what):
    """SIGTERM, then SIGKILL after the deadline; the exit code."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            return process.wait(STOP_DEADLINE_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(STOP_DEADLINE_S)
            raise Failure(f"{what} did not end within {STOP_DEADLINE_S} s of SIGTERM") from None
    return process.returncode


def request_json(url, body=None, headers=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method="POST" if data else "GET",
                                 headers={"Content-Type": "application/json", **(headers or {})})
    try:
        with urllib.request.urlopen(req, timeout=REQUEST_DEADLINE_S) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as e:
        raise Failure(f"{url}: HTTP {e.code}: {e.read()[:200]!r}") from None
    except (urllib.error.URLError, OSError, ValueError) as e:
        raise Failure(f"{url}: {e}") from None


def check_unpacked_program(build, root, work):
    """The unpacked program, started from a folder of its own, answers on its localhost API and
    keeps its settings in the (temporary) user configuration folder."""
    folders = {name: os.path.join(work, name) for name in ("standin", "cwd", "home", "config", "tmp")}
    for folder in folders.values():
        os.makedirs(folder, mode=0o700, exist_ok=True)
    logs = {name: open(os.path.join(work, f"{name}.stderr"), "wb") for name in ("standin", "pictavo")}
    problems = []
    standin = subprocess.Popen([os.path.join(build, "pictavo-standin"), "--port", "0"], cwd=folders["standin"],
                               stdout=subprocess.PIPE, stderr=logs["standin"])
    pictavo = None
    try:
        standin_url = read_line(standin, STANDIN_URL_LINE, "the stand-in", START_DEADLINE_S).group(0)
        env = dict(os.environ,
                   PICTAVO_API_URL=standin_url,
                   PICTAVO_STORAGE_URL=standin_url,
                   PICTAVO_UPDATE_URL=standin_url,
                   HOME=folders["home"],
                   XDG_CONFIG_HOME=folders["config"],
                   TMPDIR=folders["tmp"])
        env.pop("PICTAVO_PROXY", None)
        pictavo = subprocess.Popen([os.path.join(root, "usr/bin/pictavo"), "--serve"], cwd=folders["cwd"], env=env,
                                   stdout=subprocess.PIPE, stderr=logs["pictavo"])
        page = read_line(pictavo, PAGE_URL_LINE, "the unpacked pictavo --serve", START_DEADLINE_S)
        port, token = page.group(1), page.group(2)
        _, reply = request_json(f"http://127.0.0.1:{port}/bridge/call",
                                {"service": "HTTPService", "method": "GetServerPort", "args": []},
                                {TOKEN_HEADER: token})
        api_port = reply.get("result")
        if not isinstance(api_port, int) or api_port <= 0:
            raise Failure(f"HTTPService.GetServerPort answered {reply!r}")
        status, health = request_json(f"http://127.0.0.1:{api_port}/api/health", headers={TOKEN_HEADER: token})
        if status != 200 or health.get("status") != "healthy" or health.get("port") != api_port:
            problems.append(f"GET /api/health answered {status} {health!r}")
        code = stop(pictavo, "pictavo --serve")
        if code != 0:
            problems.append(f"pictavo --serve exited with {code} after SIGTERM")
    finally:
        if pictavo is not None and pictavo.poll() is None:
            pictavo.kill()
            pictavo.wait(STOP_DEADLINE_S)
        stop(standin, "the stand-in")
        for log in logs.values():
            log.close()
    settings = os.path.join(folders["config"], "Pictavo", "pictavo.config")
    if not os.path.isfile(settings) or os.path.getsize(settings) == 0:
        problems.append(f"no settings file at {settings}; the configuration folder holds "
                        f"{sorted(os.path.relpath(os.path.join(d, f), folders['config']) for d, _, fs in os.walk(folders['config']) for f in fs)}")
    if os.path.exists(os.path.join(folders["cwd"], "pictavo.config")):
        problems.append("the settings were written into the working folder, not the configuration folder")
    if problems:
        with open(os.path.join(work, "pictavo.stderr"), encoding="utf-8", errors="replace") as f:
            problems.append("pictavo's log ends with:\n" + "".join(f.readlines()[-20:]))
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_package.py <build-dir>")
    build = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="pictavo-package-")
    problems = []
    try:
        deb = build_package(build, os.path.join(work, "out"))
        problems += check_contents(deb)
        problems += check_control(deb)
        root = os.path.join(work, "root")
        run(["dpkg-deb", "-x", deb, root], "unpacking the package")
        problems += check_validators(deb, root)
        problems += check_versions(root, cache_value(build, "CMAKE_PROJECT_VERSION"))
        problems += check_unpacked_program(build, root, os.path.join(work, "run"))
    except Failure as e:
        problems.append(str(e))
    if problems:
        print("package check failed (files kept in " + work + "):\n- " + "\n- ".join(problems), file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work, ignore_errors=True)
    print("package check passed")


if __name__ == "__main__":
    main()
