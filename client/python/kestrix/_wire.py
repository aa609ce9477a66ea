"""The binary request/reply format and one connection's transport.

A request is a 32-byte header ("SQLS", body length, command, selector,
flags, bind type, encryption byte, client version, field count, time-out,
bind index, all big-endian) and a body: one 32-bit size per field, then the
fields. With a session key the part after the size array travels as
IV || ciphertext. A reply is a 32-byte header (payload length, code, flags,
encryption byte, uncompressed size, rows, columns, field count) and its
payload, enciphered and/or compressed as the header says.

The transport reads and writes whole requests and replies over one socket
(plain or TLS) and bounds what it accepts from the server.
"""

import socket
import ssl
import struct
import zlib

from . import _cipher
from .errors import InterfaceError, OperationalError

SIGNATURE = b"SQLS"
HEADER = 32
_REQUEST = struct.Struct(">4sIBBBBBBBBIIIHH")
_REPLY = struct.Struct(">4sIHBBIIIII")

# Request commands (header byte 8).
CMD_ENVELOPE = 1
CMD_SELECT = 2
CMD_EXECUTE = 3
CMD_CLOSE = 7
CMD_PING = 8
CMD_CHUNK = 9
CMD_CONNECT_1 = 20
CMD_CONNECT_2 = 21
CMD_CONNECT_ENC_1 = 22
CMD_CONNECT_ENC_2 = 23
CMD_VM_PREPARE = 50
CMD_VM_BIND = 51
CMD_VM_EXECUTE = 52
CMD_VM_SELECT = 53
CMD_VM_CLOSE = 54
CMD_VM_RESET = 55

CHUNK_ORDINARY = 25
END_OF_CHUNKS = 777

# Request flags.
REQ_COMPRESSED = 0x01
REQ_TYPED_VALUES = 0x02
REQ_SERVER_SIDE = 0x40

# Reply flags.
REPLY_TYPED_VALUES = 0x02
REPLY_ROWID = 0x04
REPLY_COMPRESSED = 0x08
REPLY_PARTIAL = 0x20
REPLY_TABLE_NAMES = 0x80

# Bind types of VM bind.
BIND_INTEGER = 1
BIND_DOUBLE = 2
BIND_TEXT = 3
BIND_BLOB = 4
BIND_NULL = 5
BIND_INT64 = 8

PROTOCOL_2011 = 4
MAX_REPLY = 1 << 30


class Reply:
    __slots__ = ("code", "flags", "rows", "columns", "payload")

    def __init__(self, code, flags, rows, columns, payload):
        self.code = code
        self.flags = flags
        self.rows = rows
        self.columns = columns
        self.payload = payload

    def message(self):
        end = self.payload.find(b"\0")
        text = self.payload if end < 0 else self.payload[:end]
        return text.decode("utf-8", "replace")


def text_field(text):
    return text.encode("utf-8") + b"\0"


class Transport:
    """One socket to the server and the session key once one is agreed."""

    def __init__(self, host, port, timeout, tls):
        try:
            sock = socket.create_connection((host, port), timeout=timeout)
        except OSError as e:
            raise OperationalError("cannot connect to %s:%s: %s" % (host, port, e)) from None
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls is not None:
            context, server_name = tls
            try:
                sock = context.wrap_socket(sock, server_hostname=server_name or host)
            except (ssl.SSLError, OSError) as e:
                sock.close()
                raise OperationalError("TLS handshake failed: %s" % e) from None
        self.sock = sock
        self.key = None
        self.key_type = 0
        self.header_timeout = 12
        self._rfile = sock.makefile("rb", buffering=256 * 1024)

    @property
    def uses_tls(self):
        return isinstance(self.sock, ssl.SSLSocket)

    def pack(self, command, fields=(), selector=0, flags=0, bind_type=0, bind_index=0,
             encryption=None):
        """One request. The body is enciphered with the session key unless
        `encryption` gives header byte 13 for a body sent as it is."""
        sizes = struct.pack(">%dI" % len(fields), *map(len, fields)) if fields else b""
        data = b"".join(fields)
        enc = 0
        if encryption is not None:
            enc = encryption
        elif self.key is not None and (sizes or data) and command != CMD_ENVELOPE:
            enc = self.key_type
            data = _cipher.encrypt_packet(self.key, _cipher.random_bytes(16), data)
        body_len = len(sizes) + len(data)
        if body_len > 0xFFFFFFFF:
            raise InterfaceError("request body above 4 GiB")
        head = _REQUEST.pack(SIGNATURE, body_len, command, selector, flags, 0, bind_type, enc,
                             PROTOCOL_2011, 0, len(fields), 0, self.header_timeout, bind_index, 0)
        return head + sizes + data

    def send(self, data):
        try:
            self.sock.sendall(data)
        except socket.timeout:
            raise OperationalError("write to the server timed out") from None
        except OSError as e:
            raise OperationalError("connection lost: %s" % e) from None

    def _read(self, n):
        try:
            data = self._rfile.read(n)
        except socket.timeout:
            raise OperationalError("no reply from the server in time") from None
        except OSError as e:
            raise OperationalError("connection lost: %s" % e) from None
        if data is None or len(data) != n:
            raise OperationalError("connection closed by the server")
        return data

    def receive(self):
        sig, length, code, flags, enc, uncompressed, rows, columns, _fields, _ = \
            _REPLY.unpack(self._read(HEADER))
        if sig != SIGNATURE:
            raise InterfaceError("reply without signature")
        if length > MAX_REPLY:
            raise InterfaceError("reply payload above the size limit")
        payload = self._read(length) if length else b""
        if enc and payload and code != END_OF_CHUNKS:
            if self.key is None:
                raise InterfaceError("enciphered reply without a session key")
            payload = _cipher.decrypt_packet(self.key, payload)
        if flags & REPLY_COMPRESSED:
            if uncompressed > MAX_REPLY:
                raise InterfaceError("inflated reply above the size limit")
            try:
                payload = zlib.decompress(payload)
            except zlib.error:
                raise InterfaceError("compressed reply does not inflate") from None
            if len(payload) != uncompressed:
                raise InterfaceError("compressed reply does not inflate to its stated size")
        return Reply(code, flags, rows, columns, payload)

    def close(self):
        try:
            self._rfile.close()
            self.sock.close()
        except OSError:
            pass
