"""The package's user-facing errors.

Provides `AvatarError` and its subclasses `InvalidAvatar`, `NotSupported` and `Failed`; each is
made with one message and keeps an optional technical `.detail` (None unless given). `refuse`
returns (never raises) such an error with its detail; `_Outdated` returns the error that stands
for an avatar made for a newer package.
"""


class AvatarError(Exception):
    """Base of the package's own errors: a short message for users, an optional detail."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail

    @property
    def message(self):
        return self.args[0] if self.args else ""


class InvalidAvatar(AvatarError):
    """The avatar file or directory cannot be used."""


class NotSupported(AvatarError):
    """This machine or this package cannot run the avatar."""


class Failed(AvatarError):
    """The work was accepted but did not succeed."""


class Outdated(NotSupported):
    """The avatar needs a newer package; `.code` tells which requirement failed."""

    def __init__(self, message, code=None, detail=None):
        super().__init__(message, detail)
        self.code = code


def refuse(cls, message, detail):
    """Return an error of class `cls` with its user message and technical detail."""
    return cls(message, detail)


def _Outdated(message, code):
    """Return the error that reports an avatar made for a newer package."""
    return Outdated(message, code)
