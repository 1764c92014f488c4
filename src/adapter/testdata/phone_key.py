#!/usr/bin/python3
"""An independent reader and writer of the phone application's key file,
built on PyNaCl and hashlib, for cross-checking the agent's own.

  phone_key.py seal PASSWORD KEY_HEX OPS MEM [--no-check]  -> the file on stdout
  phone_key.py open PASSWORD FILE                          -> the key in hex, or
                                                              "bad-password"
"""
import base64
import datetime
import hashlib
import json
import sys

import nacl.exceptions
import nacl.pwhash
import nacl.secret
import nacl.utils

LABEL = b"tel-check"


def check_value(key):
    return hashlib.blake2b(LABEL, digest_size=8, key=key).hexdigest()


def kek(password, salt, ops, mem):
    return nacl.pwhash.argon2id.kdf(32, password.encode(), salt, opslimit=ops, memlimit=mem)


def seal(password, key, ops, mem, with_check):
    salt = nacl.utils.random(16)
    nonce = nacl.utils.random(24)
    box = nacl.secret.SecretBox(kek(password, salt, ops, mem)).encrypt(key, nonce).ciphertext
    doc = {
        "v": 1,
        "kdf": "argon2id13",
        "ops": ops,
        "mem": mem,
        "salt": base64.b64encode(salt).decode(),
        "nonce": base64.b64encode(nonce).decode(),
        "box": base64.b64encode(box).decode(),
        "check": check_value(key) if with_check else "",
        "created": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    }
    return json.dumps(doc)


def open_file(password, text):
    doc = json.loads(text)
    assert doc["v"] == 1 and doc["kdf"] == "argon2id13"
    salt = base64.b64decode(doc["salt"])
    nonce = base64.b64decode(doc["nonce"])
    box = base64.b64decode(doc["box"])
    try:
        key = nacl.secret.SecretBox(kek(password, salt, doc["ops"], doc["mem"])).decrypt(box, nonce)
    except nacl.exceptions.CryptoError:
        return "bad-password"
    if len(key) != 32 or (doc.get("check") and check_value(key) != doc["check"]):
        return "bad-password"
    return key.hex()


def main():
    if sys.argv[1] == "seal":
        sys.stdout.write(seal(sys.argv[2], bytes.fromhex(sys.argv[3]), int(sys.argv[4]),
                              int(sys.argv[5]), "--no-check" not in sys.argv))
    else:
        with open(sys.argv[3], encoding="utf-8") as f:
            sys.stdout.write(open_file(sys.argv[2], f.read()))


main()
