#!/usr/bin/python3
"""A small Qt 6 chat window for the desktop-backend tests.

Usage: fixture_qt_chat.py [TITLE [APP_NAME]]
  TITLE     the window title (default "Fixture Qt Chat")
  APP_NAME  the application's name on the accessibility bus and its X11
            window class, capitalised (default "fixture-qt-chat")

It shows a list of messages and, below it, a multi-line composer (accessible
name "Message") with a "Send" button at its right end. The button is the only
way to send: Return, Enter and Ctrl+Return in the composer insert nothing and
send nothing. A sent prompt is added to the list, and a reply is streamed
into the list a few words at a time. Like fixture_chat.py it reads
FIXTURE_REPLY_STEP_MS (the pause between reply steps, 150 ms) and
FIXTURE_EARLIER_MESSAGES (messages already in the list at start, 0), and
prints every event on standard output, one line each:
  READY <pid>
  PROMPT <text as JSON>
  REPLY <full reply as JSON>      (once the reply is complete)
Qt only shows its widgets on the accessibility bus when asked to, so the
script turns that on for itself.
"""

import json
import os
import sys

os.environ.setdefault("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1")
os.environ.setdefault("QT_QPA_PLATFORM", "xcb")

from PyQt6.QtCore import Qt, QTimer  # noqa: E402
from PyQt6.QtWidgets import (QApplication, QHBoxLayout, QLabel, QMainWindow,  # noqa: E402
                             QPlainTextEdit, QPushButton, QScrollArea, QVBoxLayout, QWidget)

from fixture_common import EARLIER_MESSAGES, REPLY_STEP_MS, reply_for, say  # noqa: E402


class Composer(QPlainTextEdit):
    """A composer that takes no line breaks from the keyboard and never sends."""

    def keyPressEvent(self, event):
        if event.key() in (Qt.Key.Key_Return, Qt.Key.Key_Enter):
            event.accept()
            return
        super().keyPressEvent(event)


class FixtureQtChat(QMainWindow):
    def __init__(self, title):
        super().__init__()
        self.setWindowTitle(title)
        self.resize(900, 700)
        self.move(0, 0)
        self.ready_said = False

        central = QWidget()
        self.setCentralWidget(central)
        outer = QVBoxLayout(central)
        outer.setContentsMargins(10, 10, 10, 10)
        outer.setSpacing(8)

        list_holder = QWidget()
        self.messages = QVBoxLayout(list_holder)
        self.messages.setAlignment(Qt.AlignmentFlag.AlignTop)
        scroller = QScrollArea()
        scroller.setWidgetResizable(True)
        scroller.setWidget(list_holder)
        outer.addWidget(scroller, 1)

        row = QHBoxLayout()
        self.composer = Composer()
        self.composer.setAccessibleName("Message")
        self.composer.setFixedHeight(70)
        row.addWidget(self.composer, 1)
        self.send = QPushButton("Send")
        self.send.clicked.connect(self.submit)
        row.addWidget(self.send, 0, Qt.AlignmentFlag.AlignVCenter)
        outer.addLayout(row)

        for i in range(EARLIER_MESSAGES):
            self.add_message("Earlier message %d: the parser returns an error when the input is empty." % i)

    def showEvent(self, event):
        super().showEvent(event)
        if not self.ready_said:
            self.ready_said = True
            # Once the window is on screen, after this round of events.
            QTimer.singleShot(0, lambda: say("READY", os.getpid()))

    def add_message(self, text):
        label = QLabel(text)
        label.setWordWrap(True)
        self.messages.addWidget(label)
        return label

    def submit(self):
        text = self.composer.toPlainText()
        if not text.strip():
            return
        self.composer.clear()
        self.add_message(text)
        say("PROMPT", json.dumps(text))
        self.stream_reply(reply_for(text))

    def stream_reply(self, full):
        words = full.split(" ")
        label = self.add_message(words[0])
        shown = [1]
        timer = QTimer(self)

        def step():
            if shown[0] >= len(words):
                timer.stop()
                say("REPLY", json.dumps(full))
                return
            shown[0] = min(len(words), shown[0] + 3)
            label.setText(" ".join(words[:shown[0]]))

        timer.timeout.connect(step)
        timer.start(REPLY_STEP_MS)


def main():
    title = sys.argv[1] if len(sys.argv) > 1 else "Fixture Qt Chat"
    app_name = sys.argv[2] if len(sys.argv) > 2 else "fixture-qt-chat"
    # Qt takes the X11 window class from the program name it is given.
    app = QApplication([app_name])
    app.setApplicationName(app_name)
    window = FixtureQtChat(title)
    window.show()
    return app.exec()


if __name__ == "__main__":
    sys.exit(main())
