#!/usr/bin/env python3
"""Post-quantum primitives: operations per second of ours (bench/pqc_bench.cpp), the compiled
implementations of the `pqcrypto` package and the pure-Python references (kyber-py, dilithium-py,
slh-dsa), side by side in one run.

Ends with lines `RATIO <scheme>_<op> <ours/theirs time>` against pqcrypto, and
`RATIO <scheme>_<op>_vs_python <ours/theirs time>` against the pure-Python reference.

Usage: bench/pqc.py [--seconds S] [--full] [--bench-exe PATH] [--build-dir DIR] [--smoke]
  --full   also time the pure-Python SLH-DSA 128s/256s key generation and signing (minutes).
  --smoke  one call of each operation of ours (and of the references, three batches), to check
           that it runs.
The C++ benchmark is built in build/bench or --build-dir (CMake option PYPELVANE_BENCH) unless
--bench-exe is given.
References missing from the environment are left out: python3 -m pip install pqcrypto kyber-py dilithium-py slh-dsa
Rates are those of the fastest ~20 ms batch, which is robust on a shared machine; the Python-side
figures include the cost of the Python call.
"""
import subprocess
import sys
import time

from benchlib import arguments, build

MSG = b"\x5a" * 32  # an OpenPGP digest



def rate(fn, seconds, max_runs=None):
    """Operations per second of the fastest ~20 ms batch within `seconds` (as pqc_bench does)."""
    t = time.perf_counter()
    fn()
    once = time.perf_counter() - t
    batch = 1 if once >= 0.02 else int(0.02 / max(once, 1e-7)) + 1
    best, runs = 0.0, 0
    start = time.perf_counter()
    while True:
        b = time.perf_counter()
        for _ in range(batch):
            fn()
        best = max(best, batch / (time.perf_counter() - b))
        runs += 1
        if (time.perf_counter() - start >= seconds and runs >= 3) or (max_runs and runs >= max_runs):
            return best


def ours(exe, seconds):
    out = subprocess.run([exe, str(seconds)], check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        tag, scheme, op, ops = line.split()
        if tag == "OPS":
            result[(scheme, op)] = float(ops)
    return result


def compiled(seconds):
    try:
        from pqcrypto.kem import ml_kem_768, ml_kem_1024
        from pqcrypto.sign import ml_dsa_65, ml_dsa_87, slh_dsa_shake_128s, slh_dsa_shake_128f, slh_dsa_shake_256s
    except ImportError:
        print("pqcrypto not installed: no compiled reference", file=sys.stderr)
        return {}
    result = {}
    for scheme, m in (("mlkem768", ml_kem_768), ("mlkem1024", ml_kem_1024)):
        pk, sk = m.keygen()
        ct, _ = m.encaps(pk)
        result[(scheme, "keygen")] = rate(m.keygen, seconds)
        result[(scheme, "encaps")] = rate(lambda: m.encaps(pk), seconds)
        result[(scheme, "decaps")] = rate(lambda: m.decaps(sk, ct), seconds)
    for scheme, m in (("mldsa65", ml_dsa_65), ("mldsa87", ml_dsa_87), ("slhdsa128s", slh_dsa_shake_128s),
                      ("slhdsa128f", slh_dsa_shake_128f), ("slhdsa256s", slh_dsa_shake_256s)):
        pk, sk = m.keygen()
        sig = m.sign(sk, MSG)
        result[(scheme, "keygen")] = rate(m.keygen, seconds)
        result[(scheme, "sign")] = rate(lambda: m.sign(sk, MSG), seconds)
        result[(scheme, "verify")] = rate(lambda: m.verify(pk, MSG, sig), seconds)
    return result


def pure_python(seconds, full):
    result = {}
    try:
        from kyber_py.ml_kem import ML_KEM_768, ML_KEM_1024
        for scheme, m in (("mlkem768", ML_KEM_768), ("mlkem1024", ML_KEM_1024)):
            ek, dk = m.key_derive(b"\x01" * 64)
            k, c = m.encaps(ek)
            result[(scheme, "keygen")] = rate(lambda: m.key_derive(b"\x01" * 64), seconds)
            result[(scheme, "encaps")] = rate(lambda: m.encaps(ek), seconds)
            result[(scheme, "decaps")] = rate(lambda: m.decaps(dk, c), seconds)
    except ImportError:
        print("kyber-py not installed", file=sys.stderr)
    try:
        from dilithium_py.ml_dsa import ML_DSA_65, ML_DSA_87
        for scheme, m in (("mldsa65", ML_DSA_65), ("mldsa87", ML_DSA_87)):
            pk, sk = m.key_derive(b"\x02" * 32)
            sig = m.sign(sk, MSG)
            result[(scheme, "keygen")] = rate(lambda: m.key_derive(b"\x02" * 32), seconds)
            result[(scheme, "sign")] = rate(lambda: m.sign(sk, MSG), seconds)
            result[(scheme, "verify")] = rate(lambda: m.verify(pk, MSG, sig), seconds)
    except ImportError:
        print("dilithium-py not installed", file=sys.stderr)
    try:
        import slhdsa
        for scheme, par, slow in (("slhdsa128f", slhdsa.shake_128f, False), ("slhdsa128s", slhdsa.shake_128s, True),
                                  ("slhdsa256s", slhdsa.shake_256s, True)):
            if slow and not full:
                kp = None
            else:
                kp = slhdsa.KeyPair.gen(par)
                result[(scheme, "keygen")] = rate(lambda: slhdsa.KeyPair.gen(par), 0, max_runs=1)
                sig = kp.sign_pure(MSG, randomize=True)
                result[(scheme, "sign")] = rate(lambda: kp.sign_pure(MSG, randomize=True), 0, max_runs=1)
                result[(scheme, "verify")] = rate(lambda: kp.verify_pure(MSG, sig), seconds)
    except ImportError:
        print("slh-dsa not installed", file=sys.stderr)
    return result


def main():
    ap = arguments(__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=0.5, help="time per measurement")
    ap.add_argument("--full", action="store_true", help="include the slow pure-Python SLH-DSA s-sets")
    ap.add_argument("--bench-exe", help="a built pqc_bench")
    args = ap.parse_args()
    if args.smoke:
        args.seconds = 0.0

    exe = args.bench_exe or str(build("pqc_bench", args.build_dir))
    mine = ours(exe, args.seconds)
    comp = compiled(args.seconds)
    py = pure_python(args.seconds, args.full)

    def fmt(v):
        return "%12.1f" % v if v else "%12s" % "-"

    def ratio(a, b):
        return "%10.3f" % (b / a) if a and b else "%10s" % "-"

    print("%-12s %-7s %12s %12s %12s %10s %10s" % ("scheme", "op", "ours op/s", "pqcrypto", "pure-Py",
                                                  "t/pqcrypto", "t/pure-Py"))
    ratios = []
    for (scheme, op), v in mine.items():
        c = comp.get((scheme, op))
        p = py.get((scheme, op))
        print("%-12s %-7s %s %s %s %s %s" % (scheme, op, fmt(v), fmt(c), fmt(p), ratio(v, c), ratio(v, p)))
        if c:
            ratios.append("RATIO %s_%s %.3f" % (scheme, op, c / v))
        if p:
            ratios.append("RATIO %s_%s_vs_python %.4f" % (scheme, op, p / v))
    print()
    print("ours/theirs time: below 1 is faster. Aims: <= 1.5 (ML-KEM, ML-DSA) and <= 2 (SLH-DSA signing) against"
          " pqcrypto, <= 0.02 against pure Python.")
    for r in ratios:
        print(r)


if __name__ == "__main__":
    main()
