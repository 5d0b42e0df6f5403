"""Borrowed engine components and the error raised when one cannot be had.

Provides `BorrowUnavailable`: a user message, an optional technical `.detail` and an optional
`.kind` (the value "install" means something must be installed on this machine first).
"""


class BorrowUnavailable(Exception):
    """A component the engine borrows is not available."""

    def __init__(self, message, detail=None, kind=None):
        super().__init__(message)
        self.detail = detail
        if kind is not None:
            self.kind = kind
