#!/usr/bin/env python3
"""Extracts the post-quantum primitive inputs and outputs from the OpenPGP PQC sample vectors
(draft-ietf-openpgp-pqc test vectors) into `key = value` records for the C++ tests.

Usage: tools/pqc/openpgp_samples.py PQC_VECTOR_DIR OUT_FILE

A minimal packet walker, enough for these files: it reads the ML-KEM / ML-DSA seeds and public
keys and the SLH-DSA keys from the secret-key packets, the ML-KEM ciphertexts from the PKESKs
(paired with the key shares the draft gives), and computes the digest each detached signature
signs (RFC 9580 §5.2.4), checking it against the signature's digest prefix.
"""
import base64
import hashlib
import json
import os
import sys

ECC_PUB = {30: 32, 31: 57, 35: 32, 36: 56}
ECC_SEC = {30: 32, 31: 57, 35: 32, 36: 56}
ECC_CT = {35: 32, 36: 56}
ECC_SIG = {30: 64, 31: 114}
MLKEM = {35: ("ML-KEM-768", 1184, 1088), 36: ("ML-KEM-1024", 1568, 1568)}
MLDSA = {30: ("ML-DSA-65", 1952, 3309), 31: ("ML-DSA-87", 2592, 4627)}
SLHDSA = {32: ("SLH-DSA-SHAKE-128s", 16, 7856), 33: ("SLH-DSA-SHAKE-128f", 16, 17088), 34: ("SLH-DSA-SHAKE-256s", 32, 29792)}
HASHES = {8: hashlib.sha256, 10: hashlib.sha512, 12: hashlib.sha3_256, 14: hashlib.sha3_512}


def dearmor(path):
    lines = open(path).read().splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("-----BEGIN"))
    i = start + 1
    while lines[i].strip():
        i += 1
    body = []
    for l in lines[i + 1:]:
        if l.startswith("=") or l.startswith("-----END"):
            break
        body.append(l.strip())
    return base64.b64decode("".join(body))


def packets(data):
    i = 0
    while i < len(data):
        h = data[i]
        assert h & 0x80
        if h & 0x40:
            tag = h & 0x3F
            l0 = data[i + 1]
            if l0 < 192:
                n, i = l0, i + 2
            elif l0 < 224:
                n, i = ((l0 - 192) << 8) + data[i + 2] + 192, i + 3
            elif l0 == 255:
                n, i = int.from_bytes(data[i + 2:i + 6], "big"), i + 6
            else:
                raise ValueError("partial length")
        else:
            tag = (h >> 2) & 0xF
            lt = h & 3
            size = {0: 1, 1: 2, 2: 4}[lt]
            n, i = int.from_bytes(data[i + 1:i + 1 + size], "big"), i + 1 + size
        yield tag, data[i:i + n]
        i += n


def key_material(body):
    """(algo, public material, secret material) of a key packet; secrets unencrypted."""
    version = body[0]
    algo = body[5]
    if version == 6:
        n = int.from_bytes(body[6:10], "big")
        pub = body[10:10 + n]
        rest = body[10 + n:]
    else:
        assert version == 4
        rest = body[6:]
        if algo in MLKEM:
            n = ECC_PUB[algo] + MLKEM[algo][1]
        else:
            return algo, None, None  # the Ed25519 primary
        pub, rest = rest[:n], rest[n:]
    sec = None
    if rest:
        assert rest[0] == 0, "encrypted secret"
        sec = rest[1:]
    return algo, pub, sec


def main():
    src, out = sys.argv[1], sys.argv[2]
    iv = json.load(open(os.path.join(src, "intermediate-values.json")))
    records = []
    seeds = {}  # ML-KEM subkey seed per key set

    for name, info in iv["keys"].items():
        for tag, body in packets(dearmor(os.path.join(src, info["sk_file"]))):
            if tag not in (5, 7):
                continue
            algo, pub, sec = key_material(body)
            if algo in MLKEM:
                params, eklen, _ = MLKEM[algo]
                ek = pub[ECC_PUB[algo]:]
                seed = sec[ECC_SEC[algo]:ECC_SEC[algo] + 64]
                assert len(ek) == eklen
                seeds[name] = (algo, seed)
                records.append([("kind", "mlkem-keygen"), ("source", info["sk_file"]), ("params", params),
                                ("seed", seed.hex()), ("ek", ek.hex())])
            elif algo in MLDSA:
                params, pklen, _ = MLDSA[algo]
                pk = pub[ECC_PUB[algo]:]
                assert len(pk) == pklen
                seed = sec[ECC_SEC[algo]:ECC_SEC[algo] + 32]
                records.append([("kind", "mldsa-keygen"), ("source", info["sk_file"]), ("params", params),
                                ("seed", seed.hex()), ("pk", pk.hex())])
                pubkeys = records[-1]
            elif algo in SLHDSA:
                params, n, _ = SLHDSA[algo]
                assert len(pub) == 2 * n and len(sec) == 4 * n
                records.append([("kind", "slhdsa-keygen"), ("source", info["sk_file"]), ("params", params),
                                ("sk", sec.hex()), ("pk", pub.hex())])

        sig_file = info.get("detached_signature_file")
        if sig_file:
            (tag, body), = list(packets(dearmor(os.path.join(src, sig_file))))
            assert tag == 2 and body[0] == 6
            sig_type, algo, hash_algo = body[1], body[2], body[3]
            hlen = int.from_bytes(body[4:8], "big")
            hashed_end = 8 + hlen
            ulen = int.from_bytes(body[hashed_end:hashed_end + 4], "big")
            p = hashed_end + 4 + ulen
            prefix = body[p:p + 2]
            salt_len = body[p + 2]
            salt = body[p + 3:p + 3 + salt_len]
            material = body[p + 3 + salt_len:]
            data = b"Testing\r\n" if sig_type == 1 else b"Testing\n"
            trailer = body[:hashed_end]
            h = HASHES[hash_algo]()
            h.update(salt + data + trailer + b"\x06\xff" + len(trailer).to_bytes(4, "big"))
            digest = h.digest()
            assert digest[:2] == prefix, "digest prefix mismatch in " + sig_file
            key = [r for r in records if r[1] == ("source", info["sk_file"]) and r[0][1] != "mlkem-keygen"][0]
            pk = dict(key)["pk"]
            if algo in MLDSA:
                params, _, siglen = MLDSA[algo]
                sig = material[ECC_SIG[algo]:]
                kind = "mldsa-verify"
            else:
                params, _, siglen = SLHDSA[algo]
                sig = material
                kind = "slhdsa-verify"
            assert len(sig) == siglen
            records.append([("kind", kind), ("source", sig_file), ("params", params), ("pk", pk),
                            ("digest", digest.hex()), ("signature", sig.hex())])

    for msg in iv["messages"]:
        algo, seed = seeds[msg["key"]]
        params, _, ctlen = MLKEM[algo]
        for tag, body in packets(dearmor(os.path.join(src, msg["file"]))):
            if tag != 1:
                continue
            if body[0] == 6:
                count = body[1]
                p = 2 + count
            else:
                assert body[0] == 3
                p = 1 + 8
            assert body[p] == algo
            p += 1 + ECC_CT[algo]
            ct = body[p:p + ctlen]
            records.append([("kind", "mlkem-decaps"), ("source", msg["file"]), ("params", params),
                            ("seed", seed.hex()), ("ciphertext", ct.hex()), ("key_share", msg["mlkemKeyShare"])])
            break

    with open(out, "w") as f:
        f.write("# Extracted from the draft-ietf-openpgp-pqc test vectors by tools/pqc/openpgp_samples.py.\n")
        f.write("# digest: what the detached signature over \"Testing\\n\" signs (RFC 9580 §5.2.4).\n\n")
        for r in records:
            for k, v in r:
                f.write(f"{k} = {v}\n")
            f.write("\n")


if __name__ == "__main__":
    main()
