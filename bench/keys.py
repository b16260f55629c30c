"""Generating certificates, unlocking password-protected secret keys and signing with an unlocked
key, ours next to rpgp-py and PGPy, and our RSA signatures next to OpenSSL's.

Each side runs in a process of its own; times are process CPU seconds per operation. Cheap
operations repeat until about SECONDS of CPU time are spent (a first fast call is a warm-up and not
counted); RSA-3072 generation, which takes seconds and varies a lot with the prime search, runs
RSA_GENERATIONS times on every side.

The configurations: Cv25519 as v4 (EdDSA and ECDH on the legacy curves) and v6 (Ed25519, X25519),
Cv448 v6 (Ed448, X448), RSA-3072 v4, and the composites ML-DSA-65+Ed25519 / ML-KEM-768+X25519 and
ML-DSA-87+Ed448 / ML-KEM-1024+X448 (v6).

1. Generation: a certification-only primary key, a signing subkey, an encryption subkey and one
   user ID, no password.
   - Ours, the engine (bench/keys_bench.cpp, built with PYPELVANE_BENCH): cert::CertBuilder with
     the profile and cipher suite, add_userid, add_signing_subkey, add_encryption_subkey,
     generate(). Six signatures: a direct key signature, the user ID binding, two subkey bindings,
     the signing subkey's back signature and the revocation certificate the builder always makes.
   - Ours, through Python, when the module has it: `Tsk.generate(user_id, profile=...,
     cipher_suite=...)`, which makes the same three keys through the same builder (the number of
     subkeys made is printed as a check).
   - rpgp-py: SecretKeyParamsBuilder with the same key types (the primary `can_certify`, a
     `can_sign` subkey, an `EncryptionCaps.all()` subkey), `primary_user_id`, generate(). Four
     signatures: the user ID binding, two subkey bindings, the back signature. It has no
     post-quantum key types.
   - PGPy: `PGPKey.new` for the primary key, `add_uid` (usage Certify), `add_subkey` twice (usage
     Sign; EncryptCommunications and EncryptStorage). v4 only: Cv25519 v4 and RSA-3072.

2. Unlocking: the signing subkey of one of our certificates exported twice, in the clear and
   protected by keys::encrypt_secret (v4: iterated and salted SHA-256 over 65011712 octets,
   AES-256 CFB, SHA-1 check, usage 254; v6: the same S2K, AES-128 OCB, usage 253). Every side
   loads the same files, so every side derives the same key from the same S2K.
   - Ours: keys::decrypt_secret then keys::into_unlocked of the subkey (the share of
     into_unlocked is printed).
   - Ours, through Python, when the module has it: `Tsk.signer(password)` on the loaded key (it
     selects the signing subkey with the certificate's validity view, then unlocks it).
   - rpgp-py has no separate unlock: it unlocks inside each signing call. Its unlock time is a
     detached signature with the password over the protected key less one without a password over
     the key in the clear.
   - PGPy (v4 only): `with subkey.unlock(password): pass` (the subkey alone: unlocking the primary
     key would unlock every key).

3. Signing a 64-octet message with the unlocked signing subkey (SHA-256; SHA-512 for the Ed448
   family, which wants a 512-bit digest).
   - Ours: a binary document signature through the signature layer (SignatureBuilder, presign,
     the hash context over salt and message, sign_with_context with the keys::UnlockedKey), and,
     printed alone, UnlockedKey::sign over a digest.
   - rpgp-py: `DetachedSignature.sign_binary_data` with the key in the clear (no password).
   - PGPy (Cv25519 v4, RSA-3072): `subkey.sign(message)` with the key in the clear.

4. RSA-3072 against OpenSSL, in the same binary on the same key: UnlockedKey::sign (SHA-256
   digest) against EVP_PKEY_sign with PKCS#1 v1.5 and SHA-256 over an EVP_PKEY_CTX prepared once,
   in alternating batches of 16.

Prints a table and `RATIO` lines (ours over theirs, smaller is better): `generate_<cfg>_vs_rpgp`,
`generate_<cfg>_vs_pgpy`, `generate_<cfg>_python_vs_rpgp` and `unlock_<cfg>_python_vs_rpgp` (the
Python calls), `unlock_<cfg>_vs_rpgp`, `unlock_<cfg>_vs_pgpy`, `sign_<cfg>_vs_rpgp`, `sign_<cfg>_vs_pgpy` for
every configuration the other side offers, and `rsa3072_sign_vs_openssl`.

Usage: bench/keys.py [--seconds S] [--smoke] [--build-dir DIR]
(--seconds: default 0.5; --smoke: no time per measurement and one call of each operation, to check
that it runs; PYTHONPATH may name a built pypelvane module)
"""

import json
import pathlib
import subprocess
import sys
import tempfile
import time
import warnings

import benchlib
from benchlib import arguments, build

PASSWORD = "correct horse battery staple"
USER_ID = "Alice <alice@example.org>"
MESSAGE = b"\x5a" * 64
RSA_GENERATIONS = 3
SMOKE = False  # one call per measurement (--smoke; the workers learn it from their job)

# name: (our suite, profile, rpgp-py key types (primary, signing, encryption) or None, PGPy offers it)
CONFIGS = {
    "cv25519_v4": ("Cv25519", 4, ("ed25519_legacy", "ed25519_legacy", ("ecdh", "curve25519")), True),
    "cv25519_v6": ("Cv25519", 6, ("ed25519", "ed25519", "x25519"), False),
    "cv448_v6": ("Cv448", 6, ("ed448", "ed448", "x448"), False),
    "rsa3072_v4": ("RSA3k", 4, (("rsa", 3072),) * 3, True),
    "mldsa65_v6": ("MLDSA65_Ed25519", 6, None, False),
    "mldsa87_v6": ("MLDSA87_Ed448", 6, None, False),
}
UNLOCK = ["cv25519_v4", "cv25519_v6", "rsa3072_v4"]
SIGN = ["cv25519_v4", "cv25519_v6", "cv448_v6", "rsa3072_v4", "mldsa65_v6", "mldsa87_v6"]


def per_op(fn, seconds: float, min_calls: int = 3) -> float:
    """CPU seconds per call, as keys_bench measures it (benchlib.per_op)."""
    return benchlib.per_op(fn, 0.0 if SMOKE else seconds, 1 if SMOKE else min_calls)[0]


def min_calls(cfg: str) -> int:
    if SMOKE:
        return 1
    return RSA_GENERATIONS if cfg.startswith("rsa") else 3


def worker_job(job: dict) -> dict:
    """A worker's job, after it has set the smoke mode of its process."""
    global SMOKE
    SMOKE = job.get("smoke", False)
    return job


def gen_seconds(cfg: str, seconds: float) -> float:
    return 0.0 if cfg.startswith("rsa") else seconds


# ---- the workers, each in a process of its own -----------------------------------------------------

def rpgp_key_type(kind):
    from openpgp.composed import KeyType

    if isinstance(kind, (tuple, list)):
        return getattr(KeyType, kind[0])(kind[1])
    return getattr(KeyType, kind)()


def rpgp_worker(job: dict) -> dict:
    worker_job(job)
    import random

    from openpgp.composed import (DetachedSignature, EncryptionCaps, SecretKeyParamsBuilder, SignedSecretKey,
                                  SubkeyParamsBuilder)

    out = {"generate": {}, "unlock": {}, "sign": {}}
    for cfg in job["generate"]:
        _, version, types, _ = CONFIGS[cfg]
        if types is None:
            continue
        primary, signing, encryption = (rpgp_key_type(t) for t in types)

        def generate():
            sign_sub = SubkeyParamsBuilder().version(version).key_type(signing).can_sign(True).build()
            enc_sub = (SubkeyParamsBuilder().version(version).key_type(encryption)
                       .can_encrypt(EncryptionCaps.all()).build())
            (SecretKeyParamsBuilder().version(version).key_type(primary).can_certify(True)
             .primary_user_id(USER_ID).subkey(sign_sub).subkey(enc_sub).generate())

        out["generate"][cfg] = per_op(generate, gen_seconds(cfg, job["seconds"]), min_calls(cfg))

    rng = random.SystemRandom()

    def subkey(path: str, fpr: str):
        key = SignedSecretKey.from_bytes(pathlib.Path(path).read_bytes())
        return next(s for s in key.secret_subkeys if str(s.key.fingerprint).upper() == fpr)

    for cfg, k in job["keys"].items():
        if CONFIGS[cfg][2] is None:
            continue
        hash_name = k["hash"].lower()
        plain = subkey(k["plain"], k["fingerprint"])
        sign = per_op(lambda: DetachedSignature.sign_binary_data(rng, plain, None, hash_name, MESSAGE),
                      job["seconds"])
        if cfg in SIGN:
            out["sign"][cfg] = sign
        if cfg in UNLOCK:
            locked = subkey(k["locked"], k["fingerprint"])
            both = per_op(lambda: DetachedSignature.sign_binary_data(rng, locked, PASSWORD, hash_name, MESSAGE),
                          job["seconds"])
            out["unlock"][cfg] = both - sign
    return out


def pgpy_worker(job: dict) -> dict:
    worker_job(job)
    import pgpy
    from pgpy.constants import EllipticCurveOID, HashAlgorithm, KeyFlags, PubKeyAlgorithm

    warnings.simplefilter("ignore")
    kinds = {
        "cv25519_v4": ((PubKeyAlgorithm.EdDSA, EllipticCurveOID.Ed25519), (PubKeyAlgorithm.EdDSA, EllipticCurveOID.Ed25519),
                       (PubKeyAlgorithm.ECDH, EllipticCurveOID.Curve25519)),
        "rsa3072_v4": ((PubKeyAlgorithm.RSAEncryptOrSign, 3072),) * 3,
    }
    out = {"generate": {}, "unlock": {}, "sign": {}}
    for cfg in job["generate"]:
        if not CONFIGS[cfg][3]:
            continue
        primary, signing, encryption = kinds[cfg]

        def generate():
            key = pgpy.PGPKey.new(*primary)
            key.add_uid(pgpy.PGPUID.new("Alice", email="alice@example.org"), usage={KeyFlags.Certify},
                        hashes=[HashAlgorithm.SHA256])
            key.add_subkey(pgpy.PGPKey.new(*signing), usage={KeyFlags.Sign})
            key.add_subkey(pgpy.PGPKey.new(*encryption),
                           usage={KeyFlags.EncryptCommunications, KeyFlags.EncryptStorage})

        out["generate"][cfg] = per_op(generate, gen_seconds(cfg, job["seconds"]), min_calls(cfg))

    loaded = []  # a subkey knows its primary key only while the primary key lives

    def subkey(path: str, fpr: str):
        key, _ = pgpy.PGPKey.from_blob(pathlib.Path(path).read_bytes())
        loaded.append(key)
        return next(s for s in key.subkeys.values() if str(s.fingerprint).replace(" ", "") == fpr)

    for cfg, k in job["keys"].items():
        if not CONFIGS[cfg][3]:
            continue
        if cfg in SIGN:
            plain = subkey(k["plain"], k["fingerprint"])
            out["sign"][cfg] = per_op(lambda: plain.sign(MESSAGE, hash=HashAlgorithm.SHA256), job["seconds"])
        if cfg in UNLOCK:
            locked = subkey(k["locked"], k["fingerprint"])

            def unlock():
                with locked.unlock(PASSWORD):
                    pass

            out["unlock"][cfg] = per_op(unlock, job["seconds"])
    return out


def python_worker(job: dict) -> dict:
    worker_job(job)
    try:
        from pypelvane import CipherSuite, Profile, Tsk
    except ImportError:
        return {"missing": "pypelvane not importable"}
    if not hasattr(Tsk, "generate"):
        return {"missing": "pypelvane has no Tsk.generate"}
    out = {"generate": {}, "subkeys": {}}
    for cfg in job["generate"]:
        suite, version, _, _ = CONFIGS[cfg]
        profile = Profile.RFC9580 if version == 6 else Profile.RFC4880
        cs = getattr(CipherSuite, suite)
        made = []
        out["generate"][cfg] = per_op(lambda: made.append(Tsk.generate(USER_ID, profile=profile, cipher_suite=cs)),
                                      gen_seconds(cfg, job["seconds"]), min_calls(cfg))
        out["subkeys"][cfg] = bytes(made[-1])
    from openpgp.composed import SignedSecretKey  # counting the subkeys made, after the timing

    out["subkeys"] = {cfg: SignedSecretKey.from_bytes(b).secret_subkey_count for cfg, b in out["subkeys"].items()}
    if hasattr(Tsk, "signer"):
        out["unlock"] = {}
        for cfg in UNLOCK:
            locked = Tsk.from_file(job["keys"][cfg]["locked"])
            out["unlock"][cfg] = per_op(lambda: locked.signer(PASSWORD), job["seconds"])
    return out


WORKERS = {"rpgp": rpgp_worker, "pgpy": pgpy_worker, "python": python_worker}


def run(command: list[str]) -> dict:
    return json.loads(subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout)


def run_worker(name: str, job_path: pathlib.Path) -> dict:
    return run([sys.executable, __file__, "--worker", name, str(job_path)])


# ---- the comparison --------------------------------------------------------------------------------

def main() -> None:
    global SMOKE
    ap = arguments(__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=0.5, help="CPU time per cheap measurement")
    args = ap.parse_args()
    SMOKE = args.smoke
    if SMOKE:
        args.seconds = 0.0
    binary = str(build("keys_bench", args.build_dir))
    seconds = str(args.seconds)

    ours = {"generate": {}, "unlock": {}, "sign": {}}
    # RSA key generation takes seconds on every side: the smoke run leaves it to the full one.
    generate = [cfg for cfg in CONFIGS if not (SMOKE and cfg.startswith("rsa"))]
    for cfg in generate:
        suite, version, _, _ = CONFIGS[cfg]
        ours["generate"][cfg] = run([binary, "generate", suite, str(version), str(gen_seconds(cfg, args.seconds)),
                                     str(min_calls(cfg))])

    with tempfile.TemporaryDirectory() as tmp:
        keys = {}
        for cfg in dict.fromkeys(UNLOCK + SIGN):
            suite, version, _, _ = CONFIGS[cfg]
            plain, locked = pathlib.Path(tmp) / f"{cfg}.plain.pgp", pathlib.Path(tmp) / f"{cfg}.locked.pgp"
            info = run([binary, "export", suite, str(version), PASSWORD, str(plain), str(locked)])
            keys[cfg] = {"plain": str(plain), "locked": str(locked), "fingerprint": info["signing_subkey"],
                         "hash": info["hash"], "info": info}
        for cfg in UNLOCK:
            ours["unlock"][cfg] = run([binary, "unlock", keys[cfg]["locked"], PASSWORD, seconds])
        for cfg in SIGN:
            ours["sign"][cfg] = run([binary, "sign", keys[cfg]["plain"], seconds])

        job_path = pathlib.Path(tmp) / "job.json"
        job_path.write_text(json.dumps({"seconds": args.seconds, "smoke": SMOKE, "generate": generate, "keys": keys}))
        python = run_worker("python", job_path)
        rpgp = run_worker("rpgp", job_path)
        pgpy = run_worker("pgpy", job_path)

    def ms(v):
        return f"{v * 1e3:12.3f}" if v is not None else f"{'-':>12}"

    def ratio(a, b):
        return f"{a / b:9.3f}" if a is not None and b else f"{'-':>9}"

    has_python = "missing" not in python
    ratios = []
    print("CPU milliseconds per operation (ratios: ours over theirs, smaller is better)\n")
    print(f"{'operation':<34}{'ours':>12}{'Python':>12}{'rpgp-py':>12}{'PGPy':>12}{'/rpgp':>9}{'/PGPy':>9}")
    rows = []
    for cfg in generate:
        rows.append(("generate", cfg, ours["generate"][cfg]["seconds"],
                     python["generate"].get(cfg) if has_python else None,
                     rpgp["generate"].get(cfg), pgpy["generate"].get(cfg)))
    for cfg in UNLOCK:
        rows.append(("unlock", cfg, ours["unlock"][cfg]["seconds"],
                     python.get("unlock", {}).get(cfg) if has_python else None, rpgp["unlock"].get(cfg),
                     pgpy["unlock"].get(cfg)))
    for cfg in SIGN:
        rows.append(("sign", cfg, ours["sign"][cfg]["message"], None, rpgp["sign"].get(cfg), pgpy["sign"].get(cfg)))
    for op, cfg, o, py, r, p in rows:
        print(f"{op + ' ' + cfg:<34}{ms(o)}{ms(py)}{ms(r)}{ms(p)}{ratio(o, r)}{ratio(o, p)}")
        if r:
            ratios.append(f"RATIO {op}_{cfg}_vs_rpgp {o / r:.3f}")
        if p:
            ratios.append(f"RATIO {op}_{cfg}_vs_pgpy {o / p:.4f}")
        if py is not None and r:
            ratios.append(f"RATIO {op}_{cfg}_python_vs_rpgp {py / r:.3f}")

    print("\nours alone:")
    for cfg in SIGN:
        s = ours["sign"][cfg]
        print(f"  UnlockedKey::sign over a digest, {cfg} ({s['algorithm']}, {s['hash']}): {s['digest'] * 1e3:.3f} ms")
    for cfg in UNLOCK:
        u, info = ours["unlock"][cfg], keys[cfg]["info"]
        print(f"  unlock {cfg}: {info['s2k']}, {info['cipher']}" + (f" {info['aead']}" if info["aead"] != "none" else
                                                                     " CFB")
              + f", usage {info['usage']}; into_unlocked {u['into_unlocked_share'] * 100:.2f} % of it")
    for cfg in generate:
        g = ours["generate"][cfg]
        print(f"  generate {cfg}: {g['calls']} timed")
    if has_python:
        print("  Python Tsk.generate subkeys: " + ", ".join(f"{c} {n}" for c, n in python["subkeys"].items()))
    else:
        print(f"  Python: {python['missing']}")

    rsa = ours["sign"]["rsa3072_v4"]
    print(f"\nRSA-3072 signature over a SHA-256 digest, alternating batches: UnlockedKey::sign "
          f"{rsa['ours_alternating'] * 1e3:.3f} ms, OpenSSL EVP_PKEY_sign over a prepared context "
          f"{rsa['openssl'] * 1e3:.3f} ms")
    ratios.append(f"RATIO rsa3072_sign_vs_openssl {rsa['ours_alternating'] / rsa['openssl']:.3f}")
    print("Aims: <= 0.5 against rpgp-py, <= 1.1 against OpenSSL.")
    for line in ratios:
        print(line)


if __name__ == "__main__":
    benchlib.run_script(WORKERS, main)
