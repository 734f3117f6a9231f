"""A child process on a pseudo-terminal of its own, driven with pexpect's expect and send.

The child is started by subprocess, which forks and execs in one step in C, instead of by
pty.fork(): forking a process that runs threads (pytest-xdist's, a test client's) can deadlock the
child, and Python 3.12 and newer warn about it."""
import fcntl
import os
import struct
import subprocess
import termios

from pexpect.fdpexpect import fdspawn


class Terminal(fdspawn):
    """Runs `argv` with the terminal as its standard streams, in a session of its own; `close()`
    waits for it and sets `exitstatus`."""

    def __init__(self, argv, env, dimensions=(24, 80), timeout=30):
        primary, secondary = os.openpty()
        rows, columns = dimensions
        fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        try:
            self.process = subprocess.Popen(argv, stdin=secondary, stdout=secondary, stderr=secondary, env=env,
                                            start_new_session=True)
        except BaseException:
            os.close(primary)
            raise
        finally:
            # Only the child holds the terminal's other end now, so its exit ends the output.
            os.close(secondary)
        super().__init__(primary, encoding="utf-8", timeout=timeout)
        self.exitstatus = None

    def close(self):
        super().close()
        try:
            self.exitstatus = self.process.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
