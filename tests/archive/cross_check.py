#!/usr/bin/env python3
"""Independent second implementation of the archive blob and key derivations.

Reads one JSON document from the file named by the first argument:
  {"seal": [{"key", "aad", "plain"}], "open": [{"key", "aad", "blob"}],
   "derive": [{"salt", "ikm", "info", "length"}]}
(keys, aad, plain, salt, ikm and info in hex; blob as unpadded base64url)
and prints {"sealed": [blob...], "opened": [plain hex or null...], "derived": [hex...]}.
"""
import base64
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64url_encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def seal(key: bytes, aad: bytes, plain: bytes) -> str:
    nonce = os.urandom(12)
    return b64url_encode(b"\x01" + nonce + AESGCM(key).encrypt(nonce, plain, aad))


def open_blob(key: bytes, aad: bytes, blob: str):
    raw = b64url_decode(blob)
    if len(raw) < 29 or raw[0] != 1:
        return None
    try:
        return AESGCM(key).decrypt(raw[1:13], raw[13:], aad).hex()
    except InvalidTag:
        return None


def derive(salt: bytes, ikm: bytes, info: bytes, length: int) -> str:
    return HKDF(hashes.SHA256(), length, salt, info).derive(ikm).hex()


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as f:
        job = json.load(f)
    h = bytes.fromhex
    out = {
        "sealed": [seal(h(c["key"]), h(c["aad"]), h(c["plain"])) for c in job.get("seal", [])],
        "opened": [open_blob(h(c["key"]), h(c["aad"]), c["blob"]) for c in job.get("open", [])],
        "derived": [derive(h(c["salt"]), h(c["ikm"]), h(c["info"]), c["length"])
                    for c in job.get("derive", [])],
    }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
