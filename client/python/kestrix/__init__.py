"""kestrix: a DB-API 2.0 (PEP 249) driver for the Kestrix server.

    import kestrix
    with kestrix.connect("127.0.0.1", 4430, "admin", "secret", database="shop") as conn:
        cur = conn.cursor()
        cur.execute("SELECT name, price FROM items WHERE price < ?", (10.0,))
        for name, price in cur:
            print(name, price)

Pure Python over the server's binary protocol; the `cryptography` package
provides AES for the encrypted logins and the packet encryption.
"""

import datetime
import time

from .connection import Connection, Cursor
from .errors import (DatabaseError, DataError, Error, IntegrityError, InterfaceError,
                     InternalError, LoginError, NotSupportedError, OperationalError,
                     PrivilegeError, ProgrammingError, Warning)

apilevel = "2.0"
threadsafety = 1  # threads may share the module, not connections
paramstyle = "qmark"  # named (:name) parameters work as well

__version__ = "1.0.0"


def connect(host="127.0.0.1", port=4430, user=None, password=None, database=None,
            encryption=None, tls=None, timeout=30.0):
    """Opens a connection and logs in.

    encryption: None for the clear handshake, or "aes128", "aes192", "aes256"
    for the encrypted handshake whose session key then enciphers every packet.
    tls: None, True (system CAs), a CA file name, an ssl.SSLContext, or a dict
    with ca_file, cert_file, key_file, server_name and verify.
    timeout: seconds a write waits for the database's write lock.
    """
    if user is None or password is None:
        raise InterfaceError("connect needs a user and a password")
    return Connection(host, port, user, password, database=database, encryption=encryption,
                      tls=tls, timeout=timeout)


class _TypeObject:
    def __init__(self, *codes):
        self.codes = frozenset(codes)

    def __eq__(self, other):
        return other in self.codes

    def __ne__(self, other):
        return other not in self.codes

    def __hash__(self):
        return hash(self.codes)


# Column type codes of `Cursor.description` (the declared column types).
STRING = _TypeObject(3)
BINARY = _TypeObject(4)
NUMBER = _TypeObject(1, 2, 5, 9)
DATETIME = _TypeObject(6, 7, 8)
ROWID = _TypeObject(1)

Date = datetime.date
Time = datetime.time
Timestamp = datetime.datetime
Binary = bytes


def DateFromTicks(ticks):
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks):
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks):
    return Timestamp(*time.localtime(ticks)[:6])


__all__ = [
    "apilevel", "threadsafety", "paramstyle", "connect", "Connection", "Cursor",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "PrivilegeError", "LoginError", "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID",
    "Date", "Time", "Timestamp", "Binary", "DateFromTicks", "TimeFromTicks",
    "TimestampFromTicks",
]
