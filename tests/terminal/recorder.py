#!/usr/bin/python3
"""Stands in for a terminal agent in the terminal tests.

Puts its terminal in raw mode (as full-screen programs do, so every byte
arrives as typed), asks for bracketed paste mode like Claude Code and Codex,
shows "recording", then appends every byte it receives to the file named by
its first argument. A file of the same name with ".ready" appended appears
once it listens.
"""
import os
import sys
import termios
import tty

record = sys.argv[1]
tty.setraw(0)
os.write(1, b"\x1b[?2004hrecording\r\n")
termios.tcdrain(1)
with open(record, "ab", buffering=0) as out:
    open(record + ".ready", "w").close()
    while True:
        data = os.read(0, 4096)
        if not data:
            break
        out.write(data)
