#!/usr/bin/env python3
"""Opens uploaded archive items holding nothing but the team's recovery key.

Reads one JSON document from the file named by the first argument:
  {"recoveryKey", "teamId", "keyId", "recoveryBlob", "items": [{"id", "kind", "data"}]}
(the recovery key in its canonical form, blobs as unpadded base64url) and prints the opened
items as a JSON list of UTF-8 texts, in the order given.
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

TAG = "wendrova-archive-v1"


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def open_blob(key: bytes, blob: str, aad: str) -> bytes:
    raw = b64url_decode(blob)
    if raw[0] != 1:
        raise ValueError("unknown blob version")
    return AESGCM(key).decrypt(raw[1:13], raw[13:], aad.encode("utf-8"))


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as f:
        job = json.load(f)
    team, key_id = job["teamId"], job["keyId"]
    wrapping = HKDF(hashes.SHA256(), 32, b"wendrova-archive-recovery-kdf",
                    team.encode("utf-8")).derive(job["recoveryKey"].encode("ascii"))
    team_key = open_blob(wrapping, job["recoveryBlob"], f"{TAG}|recovery|{team}|{key_id}")
    opened = [open_blob(team_key, item["data"], f"{TAG}|item|{team}|{item['id']}|{item['kind']}")
              .decode("utf-8") for item in job["items"]]
    json.dump(opened, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
