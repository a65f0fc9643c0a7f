#!/usr/bin/env python3
"""A stand-in phone for the internet road: seals and opens relay envelopes with the relay key.

An envelope is the compact JSON text {"iv": ..., "data": ...}: a 12-byte nonce and the AES-256-GCM
ciphertext of the payload's compact UTF-8 JSON text with the 16-byte tag appended, both in
standard base64 with padding.

As a module:

    envelope = seal(key, {"notes": [...]})
    payload = open_envelope(key, iv, data)
    phone = Phone(server, box, key, out)       # server: a MakerServer
    phone.upload(notes=[...])                  # into the PC's mailbox, as the phone posts
    phone.read_outbox()                        # what the PC posted for the phone, opened

As a script, with the key in standard base64:

    phone.py seal KEY < payload.json       prints the envelope
    phone.py open KEY < envelope.json      prints the payload
"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

NONCE_BYTES = 12


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def new_key():
    """A fresh relay key as the settings hold it: 32 random bytes, standard base64 (44 chars)."""
    return base64.b64encode(os.urandom(32)).decode()


def seal(key, payload, nonce=None):
    """The envelope text of payload (a JSON value) sealed with key (standard base64)."""
    nonce = os.urandom(NONCE_BYTES) if nonce is None else nonce
    sealed = AESGCM(base64.b64decode(key, validate=True)).encrypt(
        nonce, compact(payload).encode("utf-8"), None)
    return compact({"iv": base64.b64encode(nonce).decode(), "data": base64.b64encode(sealed).decode()})


def seal_parts(key, payload, nonce=None):
    """(iv, data) of a sealed payload, as a mailbox lists them."""
    envelope = json.loads(seal(key, payload, nonce))
    return envelope["iv"], envelope["data"]


def open_envelope(key, iv, data):
    """The payload of an envelope; raises on a wrong key, a bad tag or bad base64."""
    plain = AESGCM(base64.b64decode(key, validate=True)).decrypt(
        base64.b64decode(iv, validate=True), base64.b64decode(data, validate=True), None)
    return json.loads(plain.decode("utf-8"))


class Phone:
    """A phone linked to one PC: it posts into the PC's relay box and reads the PC's relay_out."""

    def __init__(self, server, box, key, out):
        self.server, self.box, self.key, self.out = server, box, key, out

    def upload(self, notes=None, claude=None, id=None):
        """Leaves one upload in the PC's mailbox; returns the item's id."""
        payload = {"notes": notes or []}
        if claude is not None:
            payload["claude"] = claude
        iv, data = seal_parts(self.key, payload)
        return self.server.put(self.box, iv, data, id=id)

    def read_outbox(self):
        """The opened payloads of every message in relay_out, in the order they were posted."""
        return [open_envelope(self.key, i["iv"], i["data"]) for i in self.server.items(self.out)]


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("seal", "open"):
        sys.stderr.write(__doc__)
        return 2
    key = sys.argv[2]
    given = json.load(sys.stdin)
    if sys.argv[1] == "seal":
        print(seal(key, given))
    else:
        print(compact(open_envelope(key, given["iv"], given["data"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
