"""The packet cipher and the login proofs of the binary protocol.

Packets are AES (128, 192 or 256-bit key) in CBC mode with ciphertext
stealing and no padding, so a ciphertext is exactly as long as its plaintext;
a packet is a 16-byte IV followed by the ciphertext. Payloads under 16 bytes
are enciphered together with the tail of the IV (see encrypt_packet).

Whole blocks go through the library's CBC mode; only the stolen last block
and short payloads are handled here.
"""

import hashlib
import os

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

BLOCK = 16

# Session-key types (request header byte 13).
KEY_AES128 = 2
KEY_AES192 = 3
KEY_AES256 = 4
KEY_LENGTHS = {KEY_AES128: 16, KEY_AES192: 24, KEY_AES256: 32}


def _xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def _block(key, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    return c.encryptor() if encrypt else c.decryptor()


def encrypt_packet(key, iv, plain):
    """IV || ciphertext of `plain` (the IV that is sent may differ from `iv`
    when the payload is shorter than one block)."""
    n_plain = len(plain)
    if n_plain < BLOCK:
        w = bytearray(iv + plain)
        for i in range(n_plain):
            w[BLOCK + i] ^= w[i]
        w[n_plain:n_plain + BLOCK] = _block(key, True).update(bytes(w[n_plain:n_plain + BLOCK]))
        return bytes(w)
    whole, tail = divmod(n_plain, BLOCK)
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    c = enc.update(plain[:whole * BLOCK]) + enc.finalize()
    if not tail:
        return iv + c
    last = c[-BLOCK:]
    x = _xor(plain[whole * BLOCK:], last[:tail]) + last[tail:]
    return iv + c[:-BLOCK] + _block(key, True).update(x) + last[:tail]


def decrypt_packet(key, packet):
    """The plaintext of IV || ciphertext; ValueError when shorter than an IV."""
    if len(packet) < BLOCK:
        raise ValueError("enciphered payload without IV")
    n_plain = len(packet) - BLOCK
    if n_plain < BLOCK:
        w = bytearray(packet)
        w[n_plain:n_plain + BLOCK] = _block(key, False).update(bytes(w[n_plain:n_plain + BLOCK]))
        return bytes(w[BLOCK + i] ^ w[i] for i in range(n_plain))
    iv = packet[:BLOCK]
    ct = packet[BLOCK:]
    whole, tail = divmod(n_plain, BLOCK)
    p_tail = b""
    if tail:
        last_ct = ct[(whole - 1) * BLOCK:whole * BLOCK]
        tail_ct = ct[whole * BLOCK:]
        x = _block(key, False).update(last_ct)
        ct = ct[:(whole - 1) * BLOCK] + tail_ct + x[tail:]
        p_tail = _xor(x[:tail], tail_ct)
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return dec.update(ct) + dec.finalize() + p_tail


def sha1(data):
    return hashlib.sha1(data).digest()


def password_digest(password):
    """D = SHA-1(SHA-1(password)), the digest the server keeps."""
    return sha1(sha1(password.encode()))


def clear_user_proof(user):
    """Phase 1 of the clear login (protocol 2011): hex SHA-1 of the name."""
    return hashlib.sha1(user.encode()).hexdigest()


def clear_response(challenge, digest):
    """Phase 2 of the clear login: SHA-1(challenge || D)."""
    return sha1(challenge + digest)


def encrypted_user_proof(user, iv):
    """Phase 1 of the encrypted login: hex SHA-1 of the name and the hex IV."""
    return hashlib.sha1(user.encode() + iv.hex().encode()).hexdigest()


def seal_random(digest, r, iv):
    """IV || AES-128 keyed by D[0..15] of R || SHA-1(R): 56 bytes."""
    return encrypt_packet(digest[:16], iv, r + sha1(r))


def open_random(digest, packet):
    """R from such a 56-byte packet, or None when its digest does not match."""
    if len(packet) != 56:
        return None
    plain = decrypt_packet(digest[:16], packet)
    r = plain[:20]
    return r if sha1(r) == plain[20:] else None


def derive_session_key(key_type, digest, rc, rs):
    """The session key both sides derive from D and the two randoms."""
    h1 = sha1(digest + rc + rs)
    h2 = sha1(_xor(rc, rs))
    k = bytearray(32)
    if key_type == KEY_AES128:
        k[0:16] = h1[0:16]
    elif key_type == KEY_AES192:
        k[0:20] = h1
        k[0:4] = h2[0:4]
    elif key_type == KEY_AES256:
        k[0:20] = h1
        k[0:12] = h2[0:12]
    else:
        raise ValueError("no session key for key type %r" % key_type)
    return bytes(k[:KEY_LENGTHS[key_type]])


def random_bytes(n):
    return os.urandom(n)
