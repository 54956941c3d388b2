#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of its own and answers its prompts.

usage: prompt_driver.py [--reply PROMPT TEXT | --interrupt PROMPT]... -- COMMAND [ARG]...

The command runs in a new session whose controlling terminal is the
pseudo-terminal, so that /dev/tty is that terminal; its standard streams are
that terminal too. For each step in order, the driver waits for PROMPT to
appear in what the command wrote, checks that the terminal's echo is off at
that moment, and then types TEXT and a line end (--reply) or the interrupt
character, Ctrl-C (--interrupt). Once the command has ended it checks that
the terminal's echo is on again and that no TEXT appears in what the terminal
showed. It prints what the terminal showed, then "status N" or "signal N" on a
line of its own;
it exits 1 when a check failed (saying which on the standard error), 0
otherwise. Every wait is limited to 30 seconds."""
import fcntl
import os
import select
import signal
import subprocess
import sys
import termios
import time

LIMIT = 30.0


def fail(message):
    sys.stderr.write("prompt_driver: %s\n" % message)


def main(argv):
    steps = []
    i = 0
    while i < len(argv) and argv[i] != "--":
        if argv[i] == "--reply" and i + 2 < len(argv):
            steps.append(("reply", argv[i + 1], argv[i + 2]))
            i += 3
        elif argv[i] == "--interrupt" and i + 1 < len(argv):
            steps.append(("interrupt", argv[i + 1], None))
            i += 2
        else:
            fail("bad arguments at %r" % argv[i])
            return 2
    command = argv[i + 1:]
    if not command:
        fail("no command")
        return 2

    master, slave = os.openpty()

    def become_session_leader():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    child = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave,
                             preexec_fn=become_session_leader, close_fds=True)
    deadline = time.monotonic() + LIMIT
    shown = b""
    ok = True

    def read_some(timeout):
        nonlocal shown
        ready, _, _ = select.select([master], [], [], max(0.0, timeout))
        if ready:
            try:
                data = os.read(master, 4096)
            except OSError:
                data = b""
            shown += data
            return len(data)
        return 0

    position = 0
    for kind, prompt, text in steps:
        wanted = prompt.encode()
        while shown.find(wanted, position) < 0:
            if time.monotonic() > deadline or child.poll() is not None and read_some(0.2) == 0:
                fail("no prompt %r; the terminal showed %r" % (prompt, shown.decode(errors="replace")))
                child.kill()
                child.wait()
                return 1
            read_some(deadline - time.monotonic())
        position = shown.find(wanted, position) + len(wanted)
        if termios.tcgetattr(slave)[3] & termios.ECHO:
            fail("echo is on at the prompt %r" % prompt)
            ok = False
        os.write(master, (text + "\n").encode() if kind == "reply" else b"\x03")

    while child.poll() is None:
        if time.monotonic() > deadline:
            fail("the command did not end within %d seconds" % LIMIT)
            child.kill()
            child.wait()
            return 1
        read_some(0.1)
    while read_some(0.1) > 0:
        pass

    if not termios.tcgetattr(slave)[3] & termios.ECHO:
        fail("the command left the terminal's echo off")
        ok = False
    for kind, prompt, text in steps:
        if text and text.encode() in shown:
            fail("the terminal showed the text typed at %r" % prompt)
            ok = False
    text = shown.decode(errors="replace").replace("\r\n", "\n")
    sys.stdout.write(text if text == "" or text.endswith("\n") else text + "\n")
    if child.returncode < 0:
        print("signal %d" % -child.returncode)
    else:
        print("status %d" % child.returncode)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
