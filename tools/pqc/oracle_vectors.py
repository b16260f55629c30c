#!/usr/bin/env python3
"""Generates differential test vectors for ML-KEM, ML-DSA and SLH-DSA with the pure-Python
reference implementations from PyPI, used as oracles only: kyber-py, dilithium-py and slh-dsa.

Usage: tools/pqc/oracle_vectors.py OUT_DIR

Inputs come from random.Random(SEED) so the files can be regenerated exactly. Large outputs are
kept as SHA3-256 digests. Writes oracle-mlkem.kat, oracle-mldsa.kat and oracle-slhdsa.kat.
"""
import hashlib
import os
import random
import sys
from importlib.metadata import version

SEED = 20261216


def h(b):
    return hashlib.sha3_256(b).hexdigest()


def write(path, header, records):
    with open(path, "w") as f:
        for line in header:
            f.write("# " + line + "\n")
        f.write("\n")
        for r in records:
            for k, v in r:
                f.write(f"{k} = {v}\n")
            f.write("\n")


def mlkem(rng):
    from kyber_py.ml_kem import ML_KEM_768, ML_KEM_1024
    out = []
    for name, kem in (("ML-KEM-768", ML_KEM_768), ("ML-KEM-1024", ML_KEM_1024)):
        for _ in range(4):
            seed = rng.randbytes(64)
            m = rng.randbytes(32)
            ek, dk = kem.key_derive(seed)
            k, c = kem._encaps_internal(ek, m)
            pos = rng.randrange(len(c))
            bad = bytearray(c)
            bad[pos] ^= 1 << rng.randrange(8)
            k_bad = kem.decaps(dk, bytes(bad))
            out.append([("params", name), ("seed", seed.hex()), ("m", m.hex()), ("ek_sha3_256", h(ek)),
                        ("dk_sha3_256", h(dk)), ("c_sha3_256", h(c)), ("k", k.hex()), ("flip_pos", str(pos)),
                        ("flip_mask", str(bad[pos] ^ c[pos])), ("k_rejected", k_bad.hex())])
    return out


def mldsa(rng):
    from dilithium_py.ml_dsa import ML_DSA_65, ML_DSA_87
    out = []
    for name, dsa in (("ML-DSA-65", ML_DSA_65), ("ML-DSA-87", ML_DSA_87)):
        for i in range(4):
            seed = rng.randbytes(32)
            msg = rng.randbytes(rng.choice([0, 1, 32, 64, 200]))
            ctx = rng.randbytes([0, 0, 5, 255][i])
            rnd = rng.randbytes(32)
            pk, sk = dsa.key_derive(seed)
            det = dsa.sign(sk, msg, ctx=ctx, deterministic=True)
            mprime = bytes([0, len(ctx)]) + ctx + msg
            hedged = dsa._sign_internal(sk, mprime, rnd)
            assert dsa.verify(pk, msg, det, ctx=ctx) and dsa.verify(pk, msg, hedged, ctx=ctx)
            out.append([("params", name), ("seed", seed.hex()), ("message", msg.hex()), ("context", ctx.hex()),
                        ("rnd", rnd.hex()), ("pk_sha3_256", h(pk)), ("sk_sha3_256", h(sk)),
                        ("deterministic_sha3_256", h(det)), ("hedged_sha3_256", h(hedged))])
    return out


def slhdsa(rng):
    import slhdsa
    import slhdsa.lowlevel.slhdsa as low
    out = []
    # Only the fast set: the small-signature sets take seconds per signature here and in the
    # tests; their signing is checked against the ACVP prompts.
    sets = (("SLH-DSA-SHAKE-128f", slhdsa.shake_128f, 4),)
    saved = low.token_bytes
    try:
        for name, par, count in sets:
            n = par.n
            for i in range(count):
                seeds = [rng.randbytes(n) for _ in range(3)]  # SK.seed, SK.prf, PK.seed
                it = iter(seeds)
                low.token_bytes = lambda k: next(it)
                (sk_seed, sk_prf, pk_seed, pk_root), _ = low.keygen(par)
                secret = (sk_seed, sk_prf, pk_seed, pk_root)
                msg = rng.randbytes(rng.choice([0, 1, 32, 100]))
                ctx = rng.randbytes([0, 7, 255][i % 3])
                addrnd = rng.randbytes(n)
                mprime = bytes([0, len(ctx)]) + ctx + msg
                low.token_bytes = lambda k, r=addrnd: r
                sig = low.sign(mprime, secret, par, randomize=True)
                assert low.verify(mprime, sig, (pk_seed, pk_root), par)
                out.append([("params", name), ("sk_seed", sk_seed.hex()), ("sk_prf", sk_prf.hex()),
                            ("pk_seed", pk_seed.hex()), ("pk_root", pk_root.hex()), ("message", msg.hex()),
                            ("context", ctx.hex()), ("addrnd", addrnd.hex()), ("signature_sha3_256", h(sig))])
    finally:
        low.token_bytes = saved
    return out


def main():
    out = sys.argv[1]
    rng = random.Random(SEED)
    common = "inputs from Python random.Random(%d); outputs kept as SHA3-256 where large" % SEED
    write(os.path.join(out, "oracle-mlkem.kat"),
          ["oracle: kyber-py " + version("kyber-py") + " (PyPI), tools/pqc/oracle_vectors.py", common,
           "k_rejected: decapsulation of c with flip_mask XORed into octet flip_pos"], mlkem(rng))
    write(os.path.join(out, "oracle-mldsa.kat"),
          ["oracle: dilithium-py " + version("dilithium-py") + " (PyPI), tools/pqc/oracle_vectors.py", common,
           "deterministic: ML-DSA.Sign with the context; hedged: Sign_internal(sk, 0 || |ctx| || ctx || M, rnd)"],
          mldsa(rng))
    write(os.path.join(out, "oracle-slhdsa.kat"),
          ["oracle: slh-dsa " + version("slh-dsa") + " (PyPI), tools/pqc/oracle_vectors.py", common,
           "signature: hedged pure slh_sign with the context and addrnd"], slhdsa(rng))


if __name__ == "__main__":
    main()
