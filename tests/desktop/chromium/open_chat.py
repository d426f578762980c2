#!/usr/bin/python3
"""Shows chat.html in Chromium as an application window, for the desktop tests.

Usage: open_chat.py [page options] [Chromium flags]
  page options: key=value pairs for the page's query string (composer=nested,
                messages=300, hidden=1, steps=3, step_ms=300, title=...; see chat.html)
  Chromium flags: anything that starts with "--", added to Chromium's command line
                (e.g. --force-renderer-accessibility)

Chromium runs with a fresh profile and home folder in a temporary folder, no
network, no first-run pages. The page's events come back on standard output,
one line each:
  READY <pid of Chromium's browser process>  (the pid the accessibility bus knows)
  SENT <prompt as JSON>                      once per prompt the page sent
  ANSWERED <prompt as JSON>                  once the reply to it is final
  EXITED <status>                            Chromium ended on its own
On SIGTERM, SIGINT or SIGHUP, or when the process that started this script
ends, Chromium and every process it started (zygotes, renderers, the GPU and
network services) are stopped and the temporary folder is removed.

Environment: FIXTURE_CHROMIUM the browser to run (default /usr/bin/chromium);
FIXTURE_CHROMIUM_HOME a home folder for Chromium instead of the temporary one;
FIXTURE_CHROMIUM_LOG a file that receives all of Chromium's own output.
"""

import collections
import ctypes
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

PAGE = pathlib.Path(__file__).resolve().parent / "chat.html"
# Chromium's copy of a console message: `...:INFO:CONSOLE(12)] "FIXTURE SENT \"hi\"", source: ...`.
# Newer builds write `CONSOLE:12` instead of `CONSOLE(12)`.
CONSOLE_LINE = re.compile(r'CONSOLE[(:][^\]]*\] "FIXTURE (READY|SENT|ANSWERED)(?: (.*?))?", source:')

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def say(*parts):
    print(*parts, flush=True)


def page_url(page_options):
    query = urllib.parse.urlencode(page_options)
    return PAGE.as_uri() + ("?" + query if query else "")


def chromium_command(binary, profile, url, extra_flags):
    flags = [
        "--user-data-dir=" + str(profile),
        "--app=" + url,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-gpu",
        "--password-store=basic",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-breakpad",
        "--disable-crash-reporter",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
        "--no-pings",
        "--noerrdialogs",
        "--disable-session-crashed-bubble",
        "--ozone-platform=x11",
        "--window-position=0,0",
        "--window-size=1000,700",
        "--enable-logging=stderr",
        "--v=0",
    ]
    if os.geteuid() == 0:
        # Chromium refuses to start as root with its sandbox; --test-type keeps the
        # warning bar about that flag out of the window.
        flags += ["--no-sandbox", "--test-type"]
    return [binary] + flags + extra_flags


def descendants_of_us():
    """The pids of processes whose parent is this script (orphans come to us as subreaper)."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            found.append(int(entry))
    return found


def stop_all(browser):
    """Stops Chromium's process group, then any process of it that left the group."""
    for sig, grace in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 3.0)):
        try:
            os.killpg(browser.pid, sig)
        except ProcessLookupError:
            pass
        for pid in descendants_of_us():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            browser.poll()
            try:
                while os.waitpid(-1, os.WNOHANG)[0] > 0:
                    pass
            except ChildProcessError:
                pass
            if browser.returncode is not None and not descendants_of_us():
                return
            time.sleep(0.05)


def main():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1)

    page_options = []
    extra_flags = []
    for argument in sys.argv[1:]:
        if argument.startswith("--"):
            extra_flags.append(argument)
        elif "=" in argument:
            page_options.append(tuple(argument.split("=", 1)))
        else:
            print("open_chat.py: unknown argument " + argument, file=sys.stderr)
            return 2

    folder = pathlib.Path(tempfile.mkdtemp(prefix="chromium-chat."))
    profile = folder / "profile"
    home = pathlib.Path(os.environ.get("FIXTURE_CHROMIUM_HOME") or folder / "home")
    home.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)
    env["HOME"] = str(home)
    if "FIXTURE_CHROMIUM_HOME" not in os.environ:
        for name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
            env.pop(name, None)
    log = open(os.environ["FIXTURE_CHROMIUM_LOG"], "a") if os.environ.get("FIXTURE_CHROMIUM_LOG") else None

    def on_signal(_sig, _frame):
        raise SystemExit(0)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)

    binary = os.environ.get("FIXTURE_CHROMIUM", "/usr/bin/chromium")
    command = chromium_command(binary, profile, page_url(page_options), extra_flags)
    browser = None
    recent = collections.deque(maxlen=30)
    ready = False
    try:
        browser = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        for raw in browser.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if log:
                log.write(line + "\n")
                log.flush()
            match = CONSOLE_LINE.search(line)
            if not match:
                recent.append(line)
                continue
            event, text = match.groups()
            if event == "READY":
                ready = True
                say("READY", browser.pid)
            else:
                say(event, text)
        status = browser.wait()
        if not ready:
            print("open_chat.py: Chromium ended before the page was ready:\n" + "\n".join(recent), file=sys.stderr)
        say("EXITED", status)
    finally:
        if browser is not None:
            stop_all(browser)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
