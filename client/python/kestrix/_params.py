"""Statement texts: their kind, and their parameters with SQLite's numbering.

Parameters are found the way SQLite's tokenizer finds them, outside string
literals, quoted names and comments: "?" takes the next number, "?NNN" the
number NNN, and ":name", "@name" and "$name" a number of their own at their
first appearance (the largest so far plus one). The driver binds values to
those numbers; the text itself is sent unchanged.
"""

import datetime
import decimal
import math
import re

from . import _wire
from .errors import InterfaceError, ProgrammingError

_TOKEN = re.compile(
    r"""'(?:[^']|'')*'?          # string literal
      | "(?:[^"]|"")*"?          # quoted name
      | `[^`]*`? | \[[^\]]*\]?   # other quoted names
      | --[^\n]*                 # line comment
      | /\*.*?(?:\*/|\Z)         # block comment
      | \?([0-9]*)               # ? or ?NNN
      | ([:@$][A-Za-z0-9_$\x80-\U0010ffff]+)  # named parameter
    """, re.VERBOSE | re.DOTALL)

_QUERY_WORDS = {"SELECT", "VALUES", "WITH", "PRAGMA", "EXPLAIN", "SHOW", "ENGINE",
                "INSERT", "UPDATE", "DELETE", "REPLACE"}
CHANGE_WORDS = {"INSERT", "UPDATE", "DELETE", "REPLACE"}
_FIRST_WORD = re.compile(r"(?:\s+|--[^\n]*|/\*.*?\*/|\()*([A-Za-z]*)", re.DOTALL)


def first_word(sql):
    return _FIRST_WORD.match(sql).group(1).upper()


def returns_rows(word):
    """Whether a text with this first word goes out as a SELECT request (it may
    answer rows): SQL that is not a server command, and the SHOW commands.
    Writing statements run on the server's write path either way."""
    return word in _QUERY_WORDS


class Parameters:
    """The parameter numbers of one statement text."""

    def __init__(self, sql):
        self.count = 0
        self.names = {}  # name without its prefix -> number
        self.positional = True
        for m in _TOKEN.finditer(sql):
            number, name = m.group(1), m.group(2)
            if number is not None:
                if number:
                    n = int(number)
                    if n < 1:
                        raise ProgrammingError("parameter ?%s out of range" % number)
                    self.count = max(self.count, n)
                else:
                    self.count += 1
            elif name is not None:
                self.positional = False
                if name[1:] not in self.names:
                    self.count += 1
                    self.names[name[1:]] = self.count

    def slots(self, params):
        """(number, value) pairs for `params`, a sequence or a mapping."""
        if params is None:
            params = ()
        if isinstance(params, dict) or (hasattr(params, "keys") and hasattr(params, "__getitem__")):
            if not self.names and self.count:
                raise ProgrammingError("a mapping of parameters needs named parameters")
            try:
                return [(n, params[name]) for name, n in self.names.items()]
            except KeyError as e:
                raise ProgrammingError("no value for parameter :%s" % e.args[0]) from None
        if isinstance(params, (str, bytes)):
            raise ProgrammingError("parameters must be a sequence or a mapping")
        params = list(params)
        if not self.positional and self.count:
            raise ProgrammingError("named parameters need a mapping of values")
        if len(params) != self.count:
            raise ProgrammingError("the statement has %d parameters, %d values were given"
                                   % (self.count, len(params)))
        return list(zip(range(1, self.count + 1), params))


def bind_value(value):
    """(bind type, value bytes or None) of one Python value."""
    if value is None:
        return _wire.BIND_NULL, None
    if isinstance(value, bool):
        return _wire.BIND_INT64, b"1" if value else b"0"
    if isinstance(value, int):
        if not -(1 << 63) <= value < (1 << 63):
            raise InterfaceError("integer %d does not fit 64 bits" % value)
        return _wire.BIND_INT64, str(value).encode()
    if isinstance(value, float):
        if math.isnan(value):
            return _wire.BIND_NULL, None  # the engine stores NaN as NULL
        if math.isinf(value):
            return _wire.BIND_DOUBLE, b"9e999" if value > 0 else b"-9e999"
        return _wire.BIND_DOUBLE, repr(value).encode()
    if isinstance(value, str):
        return _wire.BIND_TEXT, value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return _wire.BIND_BLOB, bytes(value)
    if isinstance(value, decimal.Decimal):
        return _wire.BIND_TEXT, str(value).encode()
    if isinstance(value, (datetime.date, datetime.time)):
        text = value.isoformat(" ") if isinstance(value, datetime.datetime) else value.isoformat()
        return _wire.BIND_TEXT, text.encode()
    raise InterfaceError("cannot bind a value of type %s" % type(value).__name__)
