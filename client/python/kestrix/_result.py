"""Decoding cursor replies into Python rows, and a result that streams.

A cursor payload is a big-endian 32-bit size area followed by a byte area.
The first reply of a result starts the size area with one column type per
column and the byte area with the NUL-terminated column names (and, with
reply flag 0x80, table names); then each row gives one size per column (-1
for NULL) and the value bytes. With reply flag 0x04 column 0 is a hidden
rowid, dropped here. With reply flag 0x02 every value starts with one byte
naming its storage class (1 integer, 2 real, 3 text, 4 blob).

Without that byte a value's class is taken from the declared column type
(INTEGER, FLOAT/DOUBLE, BLOB) or, for expressions (type 0), from its text:
integers are plain digits and the server writes REALs in a form that always
has a ".", an exponent, "Inf" or "NaN".

A result larger than the server's chunk size arrives as several replies;
`Result` decodes one reply at a time, so iterating holds one chunk of rows.
"""

import gc
import re
import struct
from itertools import accumulate

from . import _wire
from .errors import InterfaceError, error_for

COLTYPE_NONE = 0
COLTYPE_INTEGER = 1
COLTYPE_FLOAT = 2
COLTYPE_TEXT = 3
COLTYPE_BLOB = 4

_INTEGER_TEXT = re.compile(rb"-?[0-9]+\Z")
_REAL_TEXT = re.compile(rb"-?(?:[0-9]+\.[0-9]+(?:e[-+][0-9]+)?|Inf)\Z|NaN\Z")


def _text(v):
    try:
        return v.decode("utf-8")
    except UnicodeDecodeError:
        return bytes(v)


def _guess(v):
    if v is None:
        return None
    if _INTEGER_TEXT.match(v):
        return int(v)
    if _REAL_TEXT.match(v):
        return float(v)
    return _text(v)


def _as_int(v):
    if v is None:
        return None
    try:
        return int(v)
    except ValueError:
        return _guess(v)


def _as_float(v):
    if v is None:
        return None
    try:
        return float(v)
    except ValueError:
        return _text(v)


def _as_text(v):
    return None if v is None else _text(v)


_next = (1).__add__

_CLASS_CONVERTERS = {1: int, 2: float, 3: bytes.decode, 4: bytes}


def _typed(tag, v):
    if not tag:
        return None
    if tag == 1:
        return int(v)
    if tag == 2:
        return float(v)
    if tag == 4:
        return v
    return _text(v)


def _convert_typed(values, tags):
    """A column whose values came with their storage class."""
    classes = set(tags)
    if len(classes) == 1:
        conv = _CLASS_CONVERTERS.get(next(iter(classes)))
        if conv is bytes:
            return values
        if conv is not None:
            try:
                return list(map(conv, values))
            except (UnicodeDecodeError, ValueError):
                pass
    return list(map(_typed, tags, values))


def _convert_column(values, coltype):
    """A column of values without their storage class, by its declared type."""
    try:
        if coltype == COLTYPE_INTEGER:
            return list(map(int, values))
        if coltype == COLTYPE_FLOAT:
            return list(map(float, values))
        if coltype == COLTYPE_BLOB:
            return values
        if coltype == COLTYPE_NONE:
            return list(map(_guess, values))
        return list(map(bytes.decode, values))
    except (TypeError, ValueError):
        pass  # a NULL or a value of another class: one at a time
    if coltype == COLTYPE_INTEGER:
        return list(map(_as_int, values))
    if coltype == COLTYPE_FLOAT:
        return list(map(_as_float, values))
    return list(map(_as_text, values))


class Columns:
    __slots__ = ("names", "types", "tables", "has_rowid", "count", "typed")


def _cstrings(payload, pos, n):
    out = []
    for _ in range(n):
        end = payload.find(b"\0", pos)
        if end < 0:
            raise InterfaceError("malformed cursor: unterminated name")
        out.append(payload[pos:end].decode("utf-8", "replace"))
        pos = end + 1
    return out, pos


def decode_part(reply, columns):
    """Rows of one cursor reply; with `columns` None, this is the first reply
    and the metadata is decoded first. Returns (columns, rows)."""
    # The tuples of a chunk are no garbage: the collector would only scan
    # them again and again while they are made.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _decode_part(reply, columns)
    finally:
        if collecting:
            gc.enable()


def _decode_part(reply, columns):
    payload = reply.payload
    ncols = reply.columns
    nrows = reply.rows
    first = columns is None
    if ncols == 0:
        if not first or nrows or payload:
            raise InterfaceError("malformed cursor: no columns")
        c = Columns()
        c.names, c.types, c.tables, c.has_rowid, c.count, c.typed = [], [], [], False, 0, False
        return c, []
    if not first and ncols != columns.count:
        raise InterfaceError("malformed cursor: column count changed")
    entries = nrows * ncols + (ncols if first else 0)
    if entries * 4 > len(payload):
        raise InterfaceError("malformed cursor: size area beyond payload")
    sizes = struct.unpack_from(">%di" % entries, payload, 0)
    pos = entries * 4
    if first:
        columns = Columns()
        columns.count = ncols
        columns.types = list(sizes[:ncols])
        sizes = sizes[ncols:]
        columns.names, pos = _cstrings(payload, pos, ncols)
        columns.tables = [""] * ncols
        if reply.flags & _wire.REPLY_TABLE_NAMES:
            columns.tables, pos = _cstrings(payload, pos, ncols)
        columns.has_rowid = bool(reply.flags & _wire.REPLY_ROWID)
        columns.typed = bool(reply.flags & _wire.REPLY_TYPED_VALUES)
    if not nrows:
        if pos != len(payload):
            raise InterfaceError("malformed cursor: trailing bytes")
        return columns, []
    if min(sizes) < -1:
        raise InterfaceError("malformed cursor: negative value size")
    has_null = -1 in sizes
    lengths = [0 if n < 0 else n for n in sizes] if has_null else sizes
    ends = list(accumulate(lengths, initial=pos))
    if ends[-1] != len(payload):
        raise InterfaceError("malformed cursor: values do not fill the payload")
    starts = ends[:-1]
    del ends[0]
    start = 1 if columns.has_rowid else 0
    # Slicing through map keeps the loop over the values in C.
    if columns.typed:
        # The class byte, then the value; a NULL (no bytes) gets class 0.
        if has_null:
            tags = [payload[a] if a < b else 0 for a, b in zip(starts, ends)]
        else:
            tags = list(map(payload.__getitem__, starts))
        values = list(map(payload.__getitem__, map(slice, map(_next, starts), ends)))
        cols = [_convert_typed(values[c::ncols], tags[c::ncols]) for c in range(start, ncols)]
    else:
        values = list(map(payload.__getitem__, map(slice, starts, ends)))
        if has_null:
            values = [None if n < 0 else v for n, v in zip(sizes, values)]
        cols = [_convert_column(values[c::ncols], columns.types[c]) for c in range(start, ncols)]
    return columns, list(zip(*cols))


class Result:
    """The rows of one query, fetched from the server one reply at a time.

    While `pending` is true the server holds the rest of the result for this
    session and answers the next request of any kind with its next chunk, so
    the connection drains a pending result before it sends anything else.
    """

    def __init__(self, conn, reply, flags):
        self._conn = conn
        self._flags = flags
        self.columns, rows = decode_part(reply, None)
        self._rows = rows
        self._at = 0
        self.pending = bool(reply.flags & _wire.REPLY_PARTIAL)
        if self.pending:
            conn._pending = self

    @property
    def has_columns(self):
        return self.columns.count > 0

    def _next_reply(self):
        """Asks for the next chunk; False at the end of the result."""
        t = self._conn._transport
        t.send(t.pack(_wire.CMD_CHUNK, selector=_wire.CHUNK_ORDINARY, flags=self._flags))
        reply = t.receive()
        if reply.code == _wire.END_OF_CHUNKS:
            self._finish()
            return False
        if reply.code != 0:
            self._finish()
            raise error_for(reply.code, reply.message())
        _, rows = decode_part(reply, self.columns)
        if not reply.flags & _wire.REPLY_PARTIAL:
            self._finish()
        self._rows = self._rows[self._at:] + rows if self._at < len(self._rows) else rows
        self._at = 0
        return True

    def _finish(self):
        self.pending = False
        if self._conn._pending is self:
            self._conn._pending = None

    def fetchone(self):
        while self._at >= len(self._rows):
            if not self.pending or not self._next_reply():
                return None
        row = self._rows[self._at]
        self._at += 1
        return row

    def __iter__(self):
        while True:
            rows, at = self._rows, self._at
            n = len(rows)
            while at < n:
                row = rows[at]
                at += 1
                self._at = at
                yield row
            if not self.pending or not self._next_reply():
                return

    def fetchmany(self, n):
        while len(self._rows) - self._at < n and self.pending:
            self._next_reply()
        out = self._rows[self._at:self._at + n]
        self._at += len(out)
        return out

    def fetchall(self):
        out = self._rows[self._at:]
        self._rows, self._at = [], 0
        while self.pending:
            self._next_reply()
            out.extend(self._rows)
            self._rows, self._at = [], 0
        return out

    def drain(self, keep):
        """Reads the rest of the result from the server, keeping its rows when
        `keep` (the cursor may still fetch them)."""
        while self.pending:
            if keep:
                rows = self._rows[self._at:]
                self._rows, self._at = [], 0
                self._next_reply()
                self._rows = rows + self._rows
            else:
                self._rows, self._at = [], 0
                self._next_reply()
        if not keep:
            self._rows, self._at = [], 0
