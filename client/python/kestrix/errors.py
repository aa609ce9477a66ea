"""The PEP 249 exception hierarchy and the mapping of server reply codes.

Every error carries the server's reply code in `code` (an SQLite primary
result code, a 7xxx server code, or None for failures found on this side)
and its message in `message`.
"""


class Warning(Exception):  # noqa: A001 - the name PEP 249 gives it
    pass


class Error(Exception):
    def __init__(self, message="", code=None):
        super().__init__(message)
        self.message = message
        self.code = code

    def __str__(self):
        if self.code is None:
            return self.message
        return "%s (code %d)" % (self.message, self.code)


class InterfaceError(Error):
    pass


class DatabaseError(Error):
    pass


class DataError(DatabaseError):
    pass


class OperationalError(DatabaseError):
    pass


class IntegrityError(DatabaseError):
    pass


class InternalError(DatabaseError):
    pass


class ProgrammingError(DatabaseError):
    pass


class NotSupportedError(DatabaseError):
    pass


class PrivilegeError(ProgrammingError):
    """The user's groups lack the privilege the request needs."""


class LoginError(OperationalError):
    """The server refused the login (wrong credentials, login type off, ...)."""


# SQLite primary result codes.
_SQLITE = {
    1: ProgrammingError,      # SQLITE_ERROR: syntax error, no such table, ...
    2: InternalError,         # SQLITE_INTERNAL
    3: PrivilegeError,        # SQLITE_PERM
    4: OperationalError,      # SQLITE_ABORT
    5: OperationalError,      # SQLITE_BUSY
    6: OperationalError,      # SQLITE_LOCKED
    7: OperationalError,      # SQLITE_NOMEM
    8: OperationalError,      # SQLITE_READONLY
    9: OperationalError,      # SQLITE_INTERRUPT
    10: OperationalError,     # SQLITE_IOERR
    11: DatabaseError,        # SQLITE_CORRUPT
    13: OperationalError,     # SQLITE_FULL
    14: OperationalError,     # SQLITE_CANTOPEN
    17: OperationalError,     # SQLITE_SCHEMA
    18: DataError,            # SQLITE_TOOBIG
    19: IntegrityError,       # SQLITE_CONSTRAINT
    20: IntegrityError,       # SQLITE_MISMATCH
    21: InterfaceError,       # SQLITE_MISUSE
    23: PrivilegeError,       # SQLITE_AUTH: refused by the server's authorizer
    25: ProgrammingError,     # SQLITE_RANGE: bad parameter index
    26: DatabaseError,        # SQLITE_NOTADB
}

# Server codes (7001-7666).
_SERVER = {
    7001: OperationalError,   # time-out
    7003: OperationalError,   # out of memory
    7005: InterfaceError,     # badly formed request (fields)
    7006: InterfaceError,     # badly formed request (field data)
    7007: OperationalError,   # database not found
    7009: OperationalError,   # engine error on the chunked paths
    7011: InternalError,
    7012: InterfaceError,     # protocol version
    7013: InterfaceError,     # zlib
    7014: InterfaceError,     # AES
    7015: OperationalError,   # general failure, message from the server
    7016: NotSupportedError,  # wrong command
    7020: OperationalError,   # connection limit
    7021: PrivilegeError,
    7022: PrivilegeError,
    7023: ProgrammingError,   # SELECT empty or badly formed
    7024: OperationalError,   # record already locked
    7025: ProgrammingError,   # command in the wrong request kind
    7026: ProgrammingError,   # command syntax error
    7027: OperationalError,   # database stopped
    7028: ProgrammingError,   # database already exists
    7029: OperationalError,   # database in use
    7030: ProgrammingError,   # no database selected
    7032: ProgrammingError,   # empty statement
    7033: ProgrammingError,   # unknown user
    7034: ProgrammingError,   # unknown group
    7037: ProgrammingError,   # duplicate user
    7040: ProgrammingError,   # wrong sequence of commands
    7041: ProgrammingError,   # duplicate group
    7045: ProgrammingError,   # unknown privilege
    7046: ProgrammingError,   # incomplete statement
    7047: ProgrammingError,   # wrong number of arguments
    7055: OperationalError,   # write lock not obtained in time
    7056: LoginError,
    7057: LoginError,
    7058: LoginError,
    7062: LoginError,
    7063: LoginError,
    7100: OperationalError,   # external engine
    7666: OperationalError,   # lock time-out
}


def error_for(code, message):
    """The exception for a server reply code and message."""
    cls = _SQLITE.get(code) if code < 256 else _SERVER.get(code)
    if cls is None:
        cls = OperationalError if code >= 7000 else DatabaseError
    return cls(message or "error %d" % code, code)
