#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Makes the table of license vectors: valid licenses, and one for each way to break one.

    tests/license/make_vectors.py [OUTPUT-DIR]     (tests/license/vectors by default)

Each vector is signed with the development signing key in keys/ (a key whose private half is
public: it protects nothing) by `openssl pkeyutl -sign -rawin`; Ed25519 signatures are
deterministic, so the same script makes the same bytes. vectors.tsv lists each file with what a
check must find at CHECK_TIME, trusting only the development key's public half:

    valid, not-a-license, unknown-key (another algorithm too), bad-signature, bad-payload,
    expired, not-yet-valid
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEVELOPMENT_KEY = os.path.join(HERE, "keys", "development_signing_key.pem")
OTHER_KEY = os.path.join(HERE, "keys", "other_signing_key.pem")
CHECK_TIME = "2027-06-01T00:00:00Z"
DOMAIN = b"activation-license\0"
BEGIN = "-----BEGIN ACTIVATION LICENSE-----"
END = "-----END ACTIVATION LICENSE-----"
L = 2**252 + 27742317777372353535851937790883648493  # the order of Ed25519's base point
DEVICE = "3542869c3b6ec293a0013a9484664e4d"  # MD5 of 00-1A-2B-3C-4D-5E
FIRST = "2b144e946a6b38f0afac211ffc715242"  # MD5 of 00-1A-2B-3C-4D-5F
DISK = hashlib.md5(b"     WD-0123456789").hexdigest()


def key_id(key):
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return hashlib.sha256(der[-32:]).digest()[:8]


def sign(key, message):
    with tempfile.NamedTemporaryFile() as file:
        file.write(message)
        file.flush()
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key,
                               "-in", file.name], check=True, capture_output=True).stdout


def payload(**changes):
    members = {
        "bind": {"components": {"device": DEVICE}, "match": 1},
        "expires": "2027-12-31T23:59:59Z",
        "features": ["export", "pro"],
        "format": 1,
        "issued": "2026-12-13T10:00:00Z",
        "licensee": "Example GmbH",
        "notBefore": "2026-12-13T10:00:00Z",
        "serial": "00112233445566778899aabbccddeeff",
    }
    members.update(changes)
    return json.dumps(members, separators=(",", ":"), sort_keys=True,
                      ensure_ascii=False).encode()


def body(payload_bytes, key=DEVELOPMENT_KEY, header_key_id=None):
    header = b"Ed" + (header_key_id or key_id(key))
    return header + sign(key, DOMAIN + header + payload_bytes) + payload_bytes


def armour(body_bytes, newline="\n"):
    text = base64.b64encode(body_bytes).decode()
    lines = [BEGIN] + [text[i:i + 64] for i in range(0, len(text), 64)] + [END]
    return newline.join(lines) + newline


def flipped(data, offset):
    return data[:offset] + bytes([data[offset] ^ 0x01]) + data[offset + 1:]


def s_plus_l(body_bytes):
    s = int.from_bytes(body_bytes[42:74], "little") + L
    return body_bytes[:42] + s.to_bytes(32, "little") + body_bytes[74:]


def vectors():
    good = body(payload())
    yield "valid", "valid", armour(good), "a license bound to the device, with two features"
    yield ("valid_never_expires", "valid",
           armour(body(payload(expires=None, features=[], licensee="Zoë Ltd. \"Nord\""))),
           "no expiry, no features, a licensee with UTF-8 and quotes")
    yield ("valid_all_components", "valid",
           armour(body(payload(bind={"components": {"device": DEVICE, "disk": DISK,
                                                    "first": FIRST}, "match": 2}))),
           "bound to device, disk and first; two must match")
    yield "valid_crlf", "valid", armour(good, "\r\n"), "CRLF line ends"
    yield ("valid_text_around", "valid",
           "Hello,\n\nhere is your license:\n\n> " + "quoted mail\n" + armour(good).replace(
               "\n", "\n\n", 2) + "\nRegards\n",
           "text before and after the armour, blank lines inside it")
    yield ("valid_one_line", "valid",
           BEGIN + "\n" + " ".join(base64.b64encode(good).decode()[i:i + 76]
                                   for i in range(0, len(base64.b64encode(good)), 76)) +
           "\n" + END + "\n",
           "the base64 in one line with spaces inside")
    yield ("flipped_payload_byte", "bad-signature", armour(flipped(good, 100)),
           "one bit of the payload flipped")
    yield ("flipped_signature_byte", "bad-signature", armour(flipped(good, 20)),
           "one bit of the signature flipped")
    yield ("signature_s_plus_l", "bad-signature", armour(s_plus_l(good)),
           "the signature's S replaced by S + L, which verifies on lax verifiers")
    yield ("other_key_id", "unknown-key",
           armour(good[:2] + bytes.fromhex("0123456789abcdef") + good[10:]),
           "the key id replaced by one no key has")
    yield "algorithm_ED", "unknown-key", armour(b"ED" + good[2:]), "\"ED\" for \"Ed\""
    yield "algorithm_other", "unknown-key", armour(b"RS" + good[2:]), "another algorithm"
    yield "body_cut_short", "not-a-license", armour(good[:73]), "the body cut within its signature"
    yield ("trailing_bytes", "bad-signature", armour(good + b"\n"),
           "a byte appended to the body, so to the payload")
    yield "two_blocks", "not-a-license", armour(good) + armour(good), "two armoured blocks"
    yield "no_end_line", "not-a-license", armour(good).replace(END + "\n", ""), "no END line"
    yield ("duplicate_member", "bad-payload",
           armour(body(payload().replace(b'"format":1', b'"format":1,"format":1'))),
           "\"format\" twice, signed")
    yield ("unknown_member", "bad-payload", armour(body(payload(comment="x"))),
           "a member the format does not have, signed")
    yield "format_2", "bad-payload", armour(body(payload(format=2))), "\"format\" 2, signed"
    yield ("expired", "expired",
           armour(body(payload(expires="2027-05-31T23:59:59Z"))), "expired before CHECK_TIME")
    yield ("not_yet_valid", "not-yet-valid",
           armour(body(payload(notBefore="2027-06-01T00:00:01Z"))),
           "valid from one second after CHECK_TIME")
    yield ("unknown_key", "unknown-key", armour(body(payload(), key=OTHER_KEY)),
           "signed with another key, carrying that key's id")
    yield ("trusted_key_id_other_key", "bad-signature",
           armour(body(payload(), key=OTHER_KEY, header_key_id=key_id(DEVELOPMENT_KEY))),
           "signed with another key, carrying the trusted key's id")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "vectors")
    os.makedirs(out, exist_ok=True)
    table = ["# name\texpected\twhat it is (checked at %s, trusting the development key)"
             % CHECK_TIME]
    for name, expected, text, what in vectors():
        with open(os.path.join(out, name + ".lic"), "w", encoding="utf-8", newline="") as file:
            file.write(text)
        table.append("%s\t%s\t%s" % (name, expected, what))
    with open(os.path.join(out, "vectors.tsv"), "w", encoding="utf-8") as file:
        file.write("\n".join(table) + "\n")


if __name__ == "__main__":
    main()
