"""A transparency log and its checks written in Python from the texts that
define them (RFC 6962 section 2.1 for the tree and its proofs, C2SP
signed-note, tlog-checkpoint, tlog-cosignature and tlog-witness), sharing
no code with zglos-serwer: the log that the tests feed the witness, and the
checker of the witness's cosignatures. Ed25519 itself is the cryptography
package's."""

import base64
import hashlib
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                               Ed25519PublicKey)
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

EM_DASH = "\u2014"


def leaf_hash(data):
    return hashlib.sha256(b"\x00" + data).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def split(n):
    """The largest power of two smaller than n (n > 1)."""
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(leaves):
    """MTH(D[n]) of RFC 6962 2.1, straight from the leaves."""
    if not leaves:
        return hashlib.sha256(b"").digest()
    if len(leaves) == 1:
        return leaf_hash(leaves[0])
    k = split(len(leaves))
    return node_hash(mth(leaves[:k]), mth(leaves[k:]))


def subproof(m, leaves, whole):
    """SUBPROOF(m, D[n], b) of RFC 6962 2.1.2."""
    n = len(leaves)
    if m == n:
        return [] if whole else [mth(leaves)]
    k = split(n)
    if m <= k:
        return subproof(m, leaves[:k], whole) + [mth(leaves[k:])]
    return subproof(m - k, leaves[k:], False) + [mth(leaves[:k])]


def consistency_proof(m, leaves):
    """PROOF(m, D[n]); empty for m of 0 or n."""
    if m == 0 or m == len(leaves):
        return []
    return subproof(m, leaves, True)


def raw_public_key(private):
    return private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def key_id(name, sig_type, public):
    return hashlib.sha256(name.encode() + b"\n" + bytes([sig_type]) + public).digest()[:4]


def verifier_key(name, sig_type, public):
    """name+hex(key ID)+base64(type || key), as signed-note verifiers take keys."""
    return (f"{name}+{key_id(name, sig_type, public).hex()}+"
            f"{base64.b64encode(bytes([sig_type]) + public).decode()}")


def signature_line(name, key_hash, signature):
    return f"{EM_DASH} {name} {base64.b64encode(key_hash + signature).decode()}\n"


class Log:
    """A log of byte strings under `origin`, signing its checkpoints with
    its own Ed25519 key (note signature type 0x01)."""

    def __init__(self, origin, leaves=(), private=None):
        self.origin = origin
        self.leaves = list(leaves)
        self.private = private or Ed25519PrivateKey.generate()

    def verifier(self):
        return verifier_key(self.origin, 0x01, raw_public_key(self.private))

    def body(self, size=None):
        size = len(self.leaves) if size is None else size
        root = base64.b64encode(mth(self.leaves[:size])).decode()
        return f"{self.origin}\n{size}\n{root}\n"

    def sign(self, body):
        signature = self.private.sign(body.encode())
        return body + "\n" + signature_line(
            self.origin, key_id(self.origin, 0x01, raw_public_key(self.private)), signature)

    def checkpoint(self, size=None):
        return self.sign(self.body(size))

    def request(self, old, size=None, proof=None, checkpoint=None):
        """An add-checkpoint body: old size line, the proof, an empty line,
        the checkpoint (this log's for `size` unless given)."""
        size = len(self.leaves) if size is None else size
        if proof is None:
            proof = consistency_proof(old, self.leaves[:size])
        if checkpoint is None:
            checkpoint = self.checkpoint(size)
        lines = [f"old {old}\n"] + [base64.b64encode(h).decode() + "\n" for h in proof]
        return "".join(lines) + "\n" + checkpoint


def cosignature_time(vkey, body, line):
    """The time of the Ed25519 cosignature `line` (one note signature line)
    on the checkpoint body `body` by the witness of verifier key `vkey`
    (type 0x04); None when it is not that witness's, or does not verify."""
    name, hex_id, encoded = vkey.split("+", 2)
    key = base64.b64decode(encoded)
    if key[0] != 0x04 or len(key) != 33:
        return None
    public = key[1:]
    if key_id(name, 0x04, public).hex() != hex_id:
        return None
    assert line.startswith(f"{EM_DASH} ") and line.endswith("\n"), line
    line_name, encoded_signature = line[2:-1].split(" ")
    signature = base64.b64decode(encoded_signature, validate=True)
    if line_name != name or signature[:4] != bytes.fromhex(hex_id) or len(signature) != 4 + 8 + 64:
        return None
    (timestamp,) = struct.unpack(">Q", signature[4:12])
    message = f"cosignature/v1\ntime {timestamp}\n".encode() + body.encode()
    try:
        Ed25519PublicKey.from_public_bytes(public).verify(signature[12:], message)
    except Exception:  # cryptography's InvalidSignature
        return None
    return timestamp
