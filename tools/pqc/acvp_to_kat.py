#!/usr/bin/env python3
"""Converts the NIST ACVP JSON subsets for ML-KEM, ML-DSA and SLH-DSA into the flat
`key = value` records the C++ tests read (tests/data/acvp/*.kat).

Usage: tools/pqc/acvp_to_kat.py ACVP_DIR OUT_DIR

Large values are trimmed as noted in each file's header: some expected outputs are kept as their
SHA3-256 digest (`<name>_sha3_256`), and the larger groups keep only their first tests. The
SLH-DSA sigGen prompts come without expected results; the signatures for them are computed with
the `slh-dsa` package from PyPI (used as an oracle only) and kept as digests.
"""
import hashlib
import json
import os
import sys


def load(acvp, name, part):
    with open(os.path.join(acvp, name, part + ".json")) as f:
        return json.load(f)


def paired(acvp, name, expected="expectedResults"):
    prompt = load(acvp, name, "prompt")
    results = load(acvp, name, expected)
    by_id = {(g["tgId"], t["tcId"]): t for g in results["testGroups"] for t in g["tests"]}
    for g in prompt["testGroups"]:
        for t in g["tests"]:
            r = by_id[(g["tgId"], t["tcId"])]
            yield g, {**t, **r}


def sha3(hexstr):
    return hashlib.sha3_256(bytes.fromhex(hexstr)).hexdigest()


class Writer:
    def __init__(self, path, header):
        self.f = open(path, "w")
        for line in header:
            self.f.write("# " + line + "\n")
        self.f.write("\n")

    def record(self, fields):
        for k, v in fields:
            self.f.write(f"{k} = {v}\n")
        self.f.write("\n")

    def close(self):
        self.f.close()


def first(items, n):
    return items[:n]


def main():
    acvp, out = sys.argv[1], sys.argv[2]
    src = "NIST ACVP-Server gen-val JSON (subset, see tests/data/README.md)"

    w = Writer(os.path.join(out, "mlkem-keygen.kat"), [src + ": ML-KEM-keyGen-FIPS203", "dk kept as SHA3-256"])
    for g, t in paired(acvp, "ML-KEM-keyGen-FIPS203"):
        w.record([("parameterSet", g["parameterSet"]), ("tcId", t["tcId"]), ("d", t["d"]), ("z", t["z"]),
                  ("ek", t["ek"]), ("dk_sha3_256", sha3(t["dk"]))])
    w.close()

    w = Writer(os.path.join(out, "mlkem-encapdecap.kat"), [src + ": ML-KEM-encapDecap-FIPS203"])
    for g, t in paired(acvp, "ML-KEM-encapDecap-FIPS203"):
        if g["function"] == "encapsulation":
            w.record([("parameterSet", g["parameterSet"]), ("function", "encapsulation"), ("tcId", t["tcId"]),
                      ("ek", t["ek"]), ("m", t["m"]), ("c", t["c"]), ("k", t["k"])])
        else:
            w.record([("parameterSet", g["parameterSet"]), ("function", "decapsulation"), ("tcId", t["tcId"]),
                      ("dk", g["dk"]), ("c", t["c"]), ("k", t["k"])])
    w.close()

    w = Writer(os.path.join(out, "mldsa-keygen.kat"), [src + ": ML-DSA-keyGen-FIPS204", "sk kept as SHA3-256"])
    for g, t in paired(acvp, "ML-DSA-keyGen-FIPS204"):
        w.record([("parameterSet", g["parameterSet"]), ("tcId", t["tcId"]), ("seed", t["seed"]), ("pk", t["pk"]),
                  ("sk_sha3_256", sha3(t["sk"]))])
    w.close()

    # The first FIPS 204 ACVP format: the message is M' of Sign_internal (FIPS 204 Alg. 7).
    w = Writer(os.path.join(out, "mldsa-siggen.kat"),
               [src + ": ML-DSA-sigGen-FIPS204 (internal interface: message = M')",
                "first 4 tests of each group; signature kept as SHA3-256"])
    count = {}
    for g, t in paired(acvp, "ML-DSA-sigGen-FIPS204"):
        count[g["tgId"]] = count.get(g["tgId"], 0) + 1
        if count[g["tgId"]] > 4:
            continue
        rnd = t.get("rnd", "00" * 32)
        w.record([("parameterSet", g["parameterSet"]), ("tcId", t["tcId"]),
                  ("deterministic", str(g["deterministic"]).lower()), ("sk", t["sk"]), ("message", t["message"]),
                  ("rnd", rnd), ("signature_sha3_256", sha3(t["signature"]))])
    w.close()

    w = Writer(os.path.join(out, "mldsa-sigver.kat"),
               [src + ": ML-DSA-sigVer-FIPS204 (internal interface: message = M')",
                "all kept tests of groups 2 and 3 (15 each)"])
    for g, t in paired(acvp, "ML-DSA-sigVer-FIPS204"):
        w.record([("parameterSet", g["parameterSet"]), ("tcId", t["tcId"]), ("pk", g["pk"]), ("message", t["message"]),
                  ("signature", t["signature"]), ("testPassed", str(t["testPassed"]).lower())])
    w.close()

    w = Writer(os.path.join(out, "slhdsa-keygen.kat"),
               [src + ": SLH-DSA-keyGen-FIPS205", "128f: all kept tests; 128s/256s: first 2 (their key generation is slow)"])
    count = {}
    for g, t in paired(acvp, "SLH-DSA-keyGen-FIPS205"):
        count[g["tgId"]] = count.get(g["tgId"], 0) + 1
        if not g["parameterSet"].endswith("128f") and count[g["tgId"]] > 2:
            continue
        w.record([("parameterSet", g["parameterSet"]), ("tcId", t["tcId"]), ("skSeed", t["skSeed"]),
                  ("skPrf", t["skPrf"]), ("pkSeed", t["pkSeed"]), ("sk", t["sk"]), ("pk", t["pk"])])
    w.close()

    # sigVer: keep the valid cases and one of each kind of invalid one.
    sigver = load(acvp, "SLH-DSA-sigVer-FIPS205", "internalProjection")
    w = Writer(os.path.join(out, "slhdsa-sigver.kat"),
               [src + ": SLH-DSA-sigVer-FIPS205 internalProjection (internal interface: message = M')",
                "tcIds 37, 38, 39, 41, 42, 43, 45"])
    keep = {"37", "38", "39", "41", "42", "43", "45"}
    for g in sigver["testGroups"]:
        for t in g["tests"]:
            if str(t["tcId"]) in keep:
                w.record([("parameterSet", g["parameterSet"]), ("tcId", t["tcId"]), ("pk", t["pk"]),
                          ("message", t["message"]), ("signature", t["signature"]),
                          ("testPassed", str(t["testPassed"]).lower()), ("reason", t["reason"])])
    w.close()

    write_slhdsa_siggen(acvp, out, src)


def write_slhdsa_siggen(acvp, out, src):
    import slhdsa
    import slhdsa.lowlevel.slhdsa as low
    from importlib.metadata import version

    params = {"SLH-DSA-SHAKE-128s": slhdsa.shake_128s, "SLH-DSA-SHAKE-128f": slhdsa.shake_128f,
              "SLH-DSA-SHAKE-256s": slhdsa.shake_256s}
    prompt = load(acvp, "SLH-DSA-sigGen-FIPS205", "prompt")
    w = Writer(os.path.join(out, "slhdsa-siggen.kat"),
               [src + ": SLH-DSA-sigGen-FIPS205 prompts (pure and internal groups; pre-hash groups skipped)",
                "128f: all kept tests; 128s/256s: first test of the deterministic pure group (signing them is slow)",
                "signature_sha3_256 computed with the oracle slh-dsa " + version("slh-dsa") + " (PyPI)"])
    for g in prompt["testGroups"]:
        if g.get("preHash") == "preHash":
            continue
        par = params[g["parameterSet"]]
        n = par.n
        if g["parameterSet"].endswith("128f"):
            tests = g["tests"]
        elif g["deterministic"] and g["signatureInterface"] == "external":
            tests = g["tests"][:1]
        else:
            continue
        for t in tests:
            sk = bytes.fromhex(t["sk"])
            msg = bytes.fromhex(t["message"])
            if g["signatureInterface"] == "external":
                ctx = bytes.fromhex(t.get("context", ""))
                mprime = bytes([0, len(ctx)]) + ctx + msg
            else:
                ctx = None
                mprime = msg
            secret = (sk[:n], sk[n:2 * n], sk[2 * n:3 * n], sk[3 * n:])
            if g["deterministic"]:
                sig = low.sign(mprime, secret, par, randomize=False)
            else:
                rnd = bytes.fromhex(t["additionalRandomness"])
                saved = low.token_bytes
                low.token_bytes = lambda k, r=rnd: r
                try:
                    sig = low.sign(mprime, secret, par, randomize=True)
                finally:
                    low.token_bytes = saved
            assert low.verify(mprime, sig, (sk[2 * n:3 * n], sk[3 * n:]), par)
            fields = [("parameterSet", g["parameterSet"]), ("tcId", t["tcId"]),
                      ("interface", g["signatureInterface"]), ("deterministic", str(g["deterministic"]).lower()),
                      ("sk", t["sk"]), ("message", t["message"])]
            if ctx is not None:
                fields.append(("context", t.get("context", "")))
            if not g["deterministic"]:
                fields.append(("additionalRandomness", t["additionalRandomness"]))
            fields.append(("signature_sha3_256", hashlib.sha3_256(sig).hexdigest()))
            w.record(fields)
    w.close()


if __name__ == "__main__":
    main()
