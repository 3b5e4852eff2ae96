"""The library's status values, the error they raise and the name lists
the library gives every front end."""

import enum

from ._lib import qvx as _qvx


def _names(name_of):
    """The names the library gives the values 0, 1, ... up to the first None."""
    names = []
    while (name := name_of(len(names))) is not None:
        names.append(name.decode())
    return tuple(names)


# The library's name lists by their own names ("coupling", "status", ...).
_NAME_LISTS = {name: i for i, name in enumerate(_names(_qvx.qvx_name_list_name))}


def _name_list(list_name):
    """The names of one of the library's lists, in the order of their values."""
    number = _NAME_LISTS[list_name]
    return _names(lambda value: _qvx.qvx_name(number, value))


Status = enum.IntEnum("Status", {name.upper(): i for i, name in enumerate(_name_list("status"))},
                      module=__name__)
Status.__doc__ = """The library's status values (stable numbers); UNRESOLVED: faster than
    the record resolves, only a bound is known."""


class QuarvexError(Exception):
    """A failed call: `status` says what kind, `detail` why."""

    def __init__(self, status, detail=""):
        try:
            status = Status(status)
        except ValueError:
            pass
        self.status = status
        self.detail = detail
        text = _qvx.qvx_strerror(int(status)).decode()
        super().__init__(f"{text}: {detail}" if detail else text)


def _check(status):
    if status != 0:
        raise QuarvexError(status, _qvx.qvx_last_error_detail().decode(errors="replace"))


def _arg_error(detail):
    return QuarvexError(Status.ARG, detail)


def version() -> str:
    """Version of the C API library."""
    return _qvx.qvx_version().decode()
