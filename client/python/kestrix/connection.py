"""Connections and cursors (PEP 249) over the binary protocol.

A connection is one TCP (or TLS) socket, logged in with the clear or the
encrypted handshake. Statements without parameters go out as one SELECT
request (SQL and the SHOW commands: the answer is a cursor, empty and without
columns for statements that return nothing) or one EXECUTE request (other
server commands). Statements with parameters are compiled with VM prepare,
each value is sent with VM bind, and VM select (or, for executemany, VM
execute once per set of values) runs them: values never become SQL text.

Requests of one connection are answered in order, so the driver may send
several before reading their replies (executemany binds, and the SHOW
CHANGES / SHOW LASTROWID pair after a change). A result whose rest the server
still holds is drained before any other request (see _result.Result).

Transactions: the server opens a transaction before the first write of a
session and, with its autocommit off, keeps it until COMMIT or ROLLBACK; a
failing statement rolls that transaction back. `autocommit` switches the
server's setting.
"""

import ssl

from . import _cipher, _params, _wire
from ._result import Result
from .errors import (Error, InterfaceError, LoginError, NotSupportedError, OperationalError,
                     ProgrammingError, error_for)

_KEY_TYPES = {
    None: 0, 0: 0, False: 0, "none": 0, "clear": 0,
    128: _cipher.KEY_AES128, "aes128": _cipher.KEY_AES128,
    192: _cipher.KEY_AES192, "aes192": _cipher.KEY_AES192,
    256: _cipher.KEY_AES256, "aes256": _cipher.KEY_AES256,
}

# Requests sent before their replies are read, at most (replies are 32 bytes
# or a little more, far below what the socket buffers hold).
_PIPELINE = 600

# A first bind larger than this is preceded by a NULL bind (see _bind_requests).
_LARGE_FIRST_BIND = 65536


def _tls_context(tls):
    """(context, server name) for the `tls` argument of connect, or None."""
    if tls is None or tls is False:
        return None
    if tls is True:
        return ssl.create_default_context(), None
    if isinstance(tls, ssl.SSLContext):
        return tls, None
    if isinstance(tls, str):
        return ssl.create_default_context(cafile=tls), None
    if isinstance(tls, dict):
        unknown = set(tls) - {"ca_file", "cert_file", "key_file", "server_name", "verify"}
        if unknown:
            raise InterfaceError("unknown TLS options: %s" % ", ".join(sorted(unknown)))
        ctx = ssl.create_default_context(cafile=tls.get("ca_file"))
        if tls.get("cert_file"):
            ctx.load_cert_chain(tls["cert_file"], tls.get("key_file"))
        if tls.get("verify", True) is False:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        return ctx, tls.get("server_name")
    raise InterfaceError("tls must be None, True, a CA file, an SSLContext or a dict")


def _quote_name(name):
    """A command argument in double quotes (the command tokenizer collapses
    doubled quotes)."""
    if "\0" in name:
        raise ProgrammingError("a name cannot contain NUL")
    return '"' + name.replace('"', '""') + '"'


class Connection:
    def __init__(self, host, port, user, password, database=None, encryption=None, tls=None,
                 timeout=30.0):
        if encryption not in _KEY_TYPES:
            raise InterfaceError("encryption must be None, 'aes128', 'aes192' or 'aes256'")
        self._pending = None
        self._autocommit = False
        self._transport = _wire.Transport(host, port, timeout, _tls_context(tls))
        self.timeout = timeout
        try:
            self._login(user, password, _KEY_TYPES[encryption])
            self._command("DISABLE AUTOCOMMIT")
            if database is not None:
                self._command("USE DATABASE " + _quote_name(database))
        except BaseException:
            self._transport.close()
            self._transport = None
            raise

    # -- transport --------------------------------------------------------

    @property
    def timeout(self):
        """Seconds a write waits for the database's write lock (and a statement
        may run); the socket waits that long plus 30 s for a reply."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds):
        self._timeout = seconds
        t = self._transport
        t.header_timeout = max(1, int(-(-seconds // 1))) if seconds else 0
        t.sock.settimeout(seconds + 30 if seconds else None)

    @property
    def uses_tls(self):
        return self._live().uses_tls

    def _live(self):
        if self._transport is None:
            raise InterfaceError("the connection is closed")
        return self._transport

    def _settle(self):
        """Makes the session free for a new request: a result the server still
        holds is read to its end (its rows stay with it)."""
        if self._pending is not None:
            self._pending.drain(keep=True)

    def _roundtrip(self, command, fields=(), **kw):
        t = self._live()
        self._settle()
        t.send(t.pack(command, fields, **kw))
        return t.receive()

    def _call(self, command, fields=(), **kw):
        reply = self._roundtrip(command, fields, **kw)
        if reply.code != 0:
            raise error_for(reply.code, reply.message())
        return reply

    def _command(self, text):
        """Runs a server command that answers with an acknowledgement."""
        self._call(_wire.CMD_EXECUTE, [_wire.text_field(text)])

    def _query(self, sql):
        t = self._live()
        reply = self._call(_wire.CMD_SELECT, [_wire.text_field(sql)], flags=_wire.REQ_TYPED_VALUES)
        return Result(self, reply, _wire.REQ_TYPED_VALUES)

    def _pipeline(self, requests):
        """Sends the packed requests in batches and reads every reply; raises
        the first error after all replies of its batch were read."""
        t = self._live()
        self._settle()
        first_error = None
        for start in range(0, len(requests), _PIPELINE):
            batch = requests[start:start + _PIPELINE]
            t.send(b"".join(batch))
            for _ in batch:
                reply = t.receive()
                if reply.code != 0 and first_error is None:
                    first_error = error_for(reply.code, reply.message())
            if first_error is not None:
                raise first_error

    # -- login ------------------------------------------------------------

    def _login(self, user, password, key_type):
        try:
            if key_type == 0:
                self._clear_login(user, password)
            else:
                self._encrypted_login(user, password, key_type)
        except OperationalError as e:
            if isinstance(e, LoginError) or e.code is not None:
                raise
            raise LoginError("login failed: %s" % e.message) from None

    def _clear_login(self, user, password):
        t = self._transport
        t.send(t.pack(_wire.CMD_CONNECT_1, [_wire.text_field(_cipher.clear_user_proof(user))]))
        challenge = self._expect_ok(t.receive())
        if len(challenge) != 20:
            raise InterfaceError("login challenge is not 20 bytes")
        proof = _cipher.clear_response(challenge, _cipher.password_digest(password))
        t.send(t.pack(_wire.CMD_CONNECT_2, [proof]))
        self._expect_ok(t.receive())

    def _encrypted_login(self, user, password, key_type):
        t = self._transport
        d = _cipher.password_digest(password)
        rc = _cipher.random_bytes(20)
        iv = _cipher.random_bytes(16)
        fields = [_wire.text_field(_cipher.encrypted_user_proof(user, iv)),
                  _cipher.seal_random(d, rc, iv)]
        t.send(t.pack(_wire.CMD_ENVELOPE, fields, selector=_wire.CMD_CONNECT_ENC_1,
                      encryption=key_type))
        rs = _cipher.open_random(d, self._expect_ok(t.receive()))
        if rs is None:
            raise LoginError("the server does not know this password digest")
        key = _cipher.derive_session_key(key_type, d, rc, rs)
        proof = _cipher.encrypt_packet(key, _cipher.random_bytes(16),
                                       _cipher.sha1(password.encode()))
        t.send(t.pack(_wire.CMD_ENVELOPE, [proof], selector=_wire.CMD_CONNECT_ENC_2,
                      encryption=key_type))
        t.key, t.key_type = key, key_type
        try:
            self._expect_ok(t.receive())
        except Error:
            t.key, t.key_type = None, 0
            raise

    @staticmethod
    def _expect_ok(reply):
        if reply.code != 0:
            raise error_for(reply.code, reply.message())
        return reply.payload

    # -- PEP 249 ----------------------------------------------------------

    def cursor(self):
        self._live()
        return Cursor(self)

    def _end_transaction(self, command):
        try:
            self._command(command)
        except ProgrammingError as e:
            if e.code != 7030:  # without a database there is nothing to end
                raise

    def commit(self):
        self._end_transaction("COMMIT")

    def rollback(self):
        self._end_transaction("ROLLBACK")

    def close(self):
        t = self._transport
        if t is None:
            return
        self._transport = None
        self._pending = None
        try:
            t.send(t.pack(_wire.CMD_CLOSE))
            t.receive()
        except Error:
            pass
        finally:
            t.close()

    @property
    def closed(self):
        return self._transport is None

    @property
    def autocommit(self):
        return self._autocommit

    @autocommit.setter
    def autocommit(self, on):
        on = bool(on)
        if on == self._autocommit:
            return
        if on:
            self.commit()
        self._command("ENABLE AUTOCOMMIT" if on else "DISABLE AUTOCOMMIT")
        self._autocommit = on

    def ping(self):
        self._call(_wire.CMD_PING)

    def execute(self, sql, params=None):
        return self.cursor().execute(sql, params)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if self._transport is None:
            return False
        if exc_type is None:
            self.commit()
        else:
            try:
                self.rollback()
            except Error:
                pass
        return False

    def __del__(self):
        t = getattr(self, "_transport", None)
        if t is not None:
            t.close()


class Cursor:
    arraysize = 1

    def __init__(self, connection):
        self.connection = connection
        self._result = None
        self.description = None
        self.rowcount = -1
        self.lastrowid = None
        self._closed = False

    # -- running statements ---------------------------------------------

    def _conn(self):
        if self._closed:
            raise InterfaceError("the cursor is closed")
        self.connection._live()
        return self.connection

    def _reset(self):
        r, self._result = self._result, None
        if r is not None and r.pending:
            r.drain(keep=False)
        self.description = None
        self.rowcount = -1

    def _take(self, result):
        self._result = result
        cols = result.columns
        if not cols.count:
            self.description = None
            return
        start = 1 if cols.has_rowid else 0
        self.description = tuple((cols.names[i], cols.types[i], None, None, None, None, None)
                                 for i in range(start, cols.count))

    def execute(self, sql, params=None):
        conn = self._conn()
        self._reset()
        if not isinstance(sql, str):
            raise ProgrammingError("the statement must be a str")
        word = _params.first_word(sql)
        slots = _params.Parameters(sql).slots(params)
        if slots or params:
            self._take(self._run_prepared(conn, sql, slots))
        elif _params.returns_rows(word):
            self._take(conn._query(sql))
        else:
            conn._command(sql)
        if word in _params.CHANGE_WORDS:
            self._read_changes(conn, word)
        return self

    def _prepare(self, conn, sql):
        conn._call(_wire.CMD_VM_PREPARE, [_wire.text_field(sql)])

    @staticmethod
    def _bind_requests(t, slots):
        out = []
        for index, value in slots:
            bind_type, data = _params.bind_value(value)
            if not out and data is not None and len(data) > _LARGE_FIRST_BIND:
                # The server lifts its request-size limit only once a bind is
                # under way: a NULL bind goes first, the value replaces it.
                out.append(t.pack(_wire.CMD_VM_BIND, bind_type=_wire.BIND_NULL,
                                  bind_index=index))
            out.append(t.pack(_wire.CMD_VM_BIND, [] if data is None else [data],
                              bind_type=bind_type, bind_index=index,
                              flags=_wire.REQ_TYPED_VALUES))
        return out

    def _run_prepared(self, conn, sql, slots):
        self._prepare(conn, sql)
        t = conn._transport
        try:
            conn._pipeline(self._bind_requests(t, slots))
        except Error:
            self._close_vm(conn)
            raise
        reply = conn._call(_wire.CMD_VM_SELECT, flags=_wire.REQ_TYPED_VALUES)
        return Result(conn, reply, _wire.REQ_TYPED_VALUES)

    @staticmethod
    def _close_vm(conn):
        try:
            conn._call(_wire.CMD_VM_CLOSE)
        except Error:
            pass

    def _read_changes(self, conn, word):
        """rowcount (and lastrowid after INSERT or REPLACE) of the statement
        just run, as the server recorded them."""
        t = conn._transport
        texts = ["SHOW CHANGES"] + (["SHOW LASTROWID"] if word in ("INSERT", "REPLACE") else [])
        t.send(b"".join(t.pack(_wire.CMD_SELECT, [_wire.text_field(s)]) for s in texts))
        values = []
        for _ in texts:
            reply = t.receive()
            if reply.code != 0:
                raise error_for(reply.code, reply.message())
            values.append(Result(conn, reply, 0).fetchone()[0])
        self.rowcount = int(values[0])
        if len(values) > 1:
            self.lastrowid = int(values[1])

    def _total_changes(self, conn):
        try:
            return int(conn._query("SELECT total_changes()").fetchone()[0])
        except (Error, TypeError, ValueError):
            return None

    def executemany(self, sql, seq_of_params):
        """One prepared statement, bound and executed once per set of values,
        inside one transaction."""
        conn = self._conn()
        self._reset()
        params = _params.Parameters(sql)
        own_transaction = conn.autocommit
        before = self._total_changes(conn)
        if own_transaction:
            conn._command("BEGIN")
        try:
            self._prepare(conn, sql)
            t = conn._transport
            batch = []
            for values in seq_of_params:
                batch.extend(self._bind_requests(t, params.slots(values)))
                batch.append(t.pack(_wire.CMD_VM_EXECUTE))
                if len(batch) >= _PIPELINE:
                    conn._pipeline(batch)
                    batch = []
            conn._pipeline(batch)
            conn._call(_wire.CMD_VM_CLOSE)
            if own_transaction:
                conn._command("COMMIT")
        except BaseException:
            self._close_vm(conn)
            try:
                conn._command("ROLLBACK")
            except Error:
                pass
            raise
        after = self._total_changes(conn)
        if before is not None and after is not None:
            self.rowcount = after - before
        return self

    # -- fetching -------------------------------------------------------

    def _rows(self):
        if self._closed:
            raise InterfaceError("the cursor is closed")
        if self._result is None or not self._result.has_columns:
            raise ProgrammingError("no result set: execute a query first")
        return self._result

    def fetchone(self):
        return self._rows().fetchone()

    def fetchmany(self, size=None):
        return self._rows().fetchmany(self.arraysize if size is None else size)

    def fetchall(self):
        return self._rows().fetchall()

    def __iter__(self):
        return iter(self._rows())

    def __next__(self):
        row = self._rows().fetchone()
        if row is None:
            raise StopIteration
        return row

    def close(self):
        if not self._closed and self.connection._transport is not None:
            self._reset()
        self._closed = True

    def setinputsizes(self, sizes):
        pass

    def setoutputsize(self, size, column=None):
        pass

    def callproc(self, *args):
        raise NotSupportedError("the server has no stored procedures")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
