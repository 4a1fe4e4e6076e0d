"""Ctrl-C reaches the test session and the programs it starts, however it was launched.

A shell that starts a job in the background without job control hands it SIGINT
ignored, and an ignored signal stays ignored across exec: Python then installs
no KeyboardInterrupt handler, and the tests that press Ctrl-C on a child wait
for nothing. A handler of our own is reset to the default in every child.
"""

import signal


def restore_interrupts() -> None:
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
