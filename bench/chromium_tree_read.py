#!/usr/bin/python3
"""Times reading the chat page in Chromium over AT-SPI, for pages of N earlier
messages: a depth-first walk of the window tree one call at a time (libatspi's
cache cleared first), and one Collection GetMatches for the editable elements.
Chromium starts with ACCESSIBILITY_ENABLED=1 only; its page is switched on by
asking the application for its attributes, and the time until the composer is
there is measured too.
Run inside the private headless desktop:
  tests/desktop/run_in_session.sh bench/chromium_tree_read.py [MESSAGES...]   (300 3000)
"""

import os
import pathlib
import subprocess
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)
LAUNCHER = pathlib.Path(__file__).resolve().parent.parent / "tests/desktop/chromium/open_chat.py"


def application(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app and app.get_process_id() == pid:
                return app
        time.sleep(0.1)
    return None


def walk(root, stop=lambda _e: False):
    """Depth-first, one call per fact: the count of elements seen and the element `stop` chose."""
    seen = 0
    pending = [root]
    while pending:
        element = pending.pop()
        seen += 1
        if stop(element):
            return seen, element
        for i in range(element.get_child_count() - 1, -1, -1):
            child = element.get_child_at_index(i)
            if child:
                pending.append(child)
    return seen, None


def editable(element):
    return element.get_state_set().contains(Atspi.StateType.EDITABLE) and element.get_role() != Atspi.Role.DOCUMENT_WEB


def editable_matches(root):
    states = Atspi.StateSet.new([Atspi.StateType.EDITABLE])
    rule = Atspi.MatchRule.new(states, Atspi.CollectionMatchType.ALL, {}, Atspi.CollectionMatchType.ALL, [],
                               Atspi.CollectionMatchType.ALL, [], Atspi.CollectionMatchType.ALL, False)
    return root.get_collection_iface().get_matches(rule, Atspi.CollectionSortOrder.CANONICAL, 0, True)


def timed(action):
    start = time.monotonic()
    result = action()
    return result, time.monotonic() - start


def measure(messages):
    env = dict(os.environ, ACCESSIBILITY_ENABLED="1")
    launcher = subprocess.Popen([sys.executable, str(LAUNCHER), "composer=nested", "messages=%d" % messages],
                                stdout=subprocess.PIPE, text=True, env=env)
    try:
        line = launcher.stdout.readline()
        if not line.startswith("READY"):
            return "messages=%d: the page did not start" % messages
        app = application(int(line.split()[1]))
        if not app:
            return "messages=%d: Chromium is not on the accessibility bus" % messages
        start = time.monotonic()
        app.get_attributes()  # what switches a running Chromium's page on
        while not editable_matches(app) and time.monotonic() - start < 60:
            time.sleep(0.05)
        switched_on = time.monotonic() - start
        rows = ["messages=%d: page on %.2f s after the attributes call" % (messages, switched_on)]
        for name, action in (("walk to the composer", lambda: walk(app, editable)),
                             ("walk of the whole window", lambda: walk(app))):
            app.clear_cache()
            (count, _found), seconds = timed(action)
            rows.append("  %-26s %6d elements %8.3f s" % (name, count, seconds))
        for name, root in (("GetMatches on application", app), ("GetMatches on frame", app.get_child_at_index(0))):
            found, seconds = timed(lambda r=root: editable_matches(r))
            rows.append("  %-26s %6d found    %8.3f s" % (name, len(found), seconds))
        return "\n".join(rows)
    finally:
        launcher.terminate()
        launcher.wait()


def main():
    for messages in [int(a) for a in sys.argv[1:]] or [300, 3000]:
        print(measure(messages), flush=True)


if __name__ == "__main__":
    sys.exit(main())
