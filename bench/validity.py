"""Validating every certificate of a >= 10,000-certificate keyring at one reference time, next to
rpgp-py and PGPy.

The keyring is made as bench/certs.py makes it: the interoperability corpus's binary certificates
that all three libraries load and verify, one export per certificate, repeated until there are
10,000 certificates or more; less those our standard policy rejects at the reference time (SHA-1
self-signatures, 1024-bit RSA and DSA), which the other two accept, so that every side does the
same public-key work. Loading is not timed on any side; the reference time is the clock when
the benchmark starts. Each side runs in a process of its own; times are process CPU seconds.

What each side does per certificate:

- Ours, the engine (bench/validity_bench.cpp, built with PYPELVANE_BENCH): the valid certificate
  view at the reference time under the standard policy judged at that time, its primary user ID,
  the keys that are alive and not revoked (the valid-key iteration), the expiration time, the
  revocation state and liveness. Self-signatures are verified as the view needs them: the binding
  search stops at the first acceptable signature. A cold pass, then a warm pass over the same
  certificates (lazy verification states set, process-wide verification cache filled).
- Ours, through Python: `Cert.user_ids`, `Cert.expiration` and `Cert.is_revoked` (each builds a
  view at the current time under the shared policy; no key iteration), cold then warm.
- rpgp-py: `verify_bindings()` (every self-signature, subkey binding and revocation; it has no
  validity view), then in Python over its accessors: per user ID the newest binding created at or
  before the reference time and whether a certification revocation exists; the primary user ID by
  (not revoked, primary flag, newer binding); the expiration from that binding's key expiration
  time (else the newest direct key signature's); revoked if a key revocation exists; the live
  keys: the primary key and each subkey with a binding at or before the reference time, not
  expired at it and without a subkey revocation, none when the certificate is revoked or
  expired (the engine's iteration judges each key's own revocation, so it keeps the subkey of a
  revoked certificate; it also leaves out keys the policy rejects, such as ElGamal subkeys: the
  live-key counts differ by that). One pass: rpgp-py keeps nothing between calls.
- PGPy (pure Python): `key.verify(key)` (every self-signature), then `userids` and `is_primary`
  for the primary user ID, `expires_at`/`is_expired` (at the clock), `revocation_signatures` of the
  key, and `is_expired` and `revocation_signatures` of each subkey for the live keys. It runs on
  the first 300 certificates and its time is scaled by count.

The cache and the cold pass. The sig layer offers no way to empty its process-wide verification
cache, and distinct certificates in this number would have to be generated (one algorithm mix,
not the corpus). So, as in bench/certs.py, the cold pass runs on the keyring as it is: the first
copy of each certificate misses the cache, the repeats hit it. The engine binary then checks again,
with the public key alone and no cache, every signature of a repeated certificate that the cold
pass verified (lazy state good, digest kept), plus the back signature of every good binding of a
signing subkey, and times that; the cold pass without the cache costs about the pass as run plus
these checks ("cold, uncached"), and that is what the ratios use. The cache's hits in the cold
pass are printed next to the number of checks. The Python cold pass gets the engine's correction
added as an estimate.

Prints a table and `RATIO` lines (smaller is better): `validate_warm_vs_cold` (warm over cold,
uncached), `validate_vs_rpgp` and `validate_vs_pgpy` (cold, uncached, over theirs), and the same
two `_as_run` (the cold pass as it ran, cache hits on the repeats included).
"""

import json
import pathlib
import subprocess
import sys
import tempfile
import time
import warnings

from benchlib import ROOT, arguments, build
from certs import fingerprint_if_usable_by_all

MIN_CERTS = 10_000
PGPY_CERTS = 300
SMOKE_PGPY_CERTS = 5  # --smoke: the corpus's certificates twice, a few of them for PGPy


# ---- the workers, each in a process of its own -----------------------------------------------------

def rpgp_validate(k, t: int) -> tuple[int, int, int, int]:
    """(has a primary user ID, live keys, expires, revoked) of one rpgp-py certificate at `t`."""
    k.verify_bindings()
    d = k.details
    revoked = bool(d.revocation_signatures)
    best = None
    for u in d.users:
        binding, uid_revoked = None, False
        for s in u.signatures:
            created = s.created()
            if created is None or created > t:
                continue
            if s.typ() == "cert-revocation":
                uid_revoked = True
            elif binding is None or created > binding.created():
                binding = s
        if binding is not None:
            rank = (not uid_revoked, u.is_primary, binding.created())
            if best is None or rank > best[0]:
                best = (rank, binding)
    direct = [s for s in d.direct_signatures if s.created() is not None and s.created() <= t]
    validity = best[1].key_expiration_time() if best is not None else None
    if validity is None and direct:
        validity = max(direct, key=lambda s: s.created()).key_expiration_time()
    expires = k.created_at + validity if validity else None
    alive = expires is None or t < expires
    live = int(alive and not revoked)
    for sk in k.public_subkeys:
        binding, sk_revoked = None, False
        for s in sk.signatures:
            created = s.created()
            if s.typ() == "subkey-revocation":
                sk_revoked = True
            elif created is not None and created <= t and (binding is None or created > binding.created()):
                binding = s
        if binding is None:
            continue
        sk_validity = binding.key_expiration_time()
        sk_alive = not sk_validity or t < sk.key.created_at + sk_validity
        live += int(alive and sk_alive and not revoked and not sk_revoked)
    return (int(best is not None), live, int(expires is not None), int(revoked))


def rpgp_worker(path: str, t: str) -> dict:
    from openpgp.composed import SignedPublicKey

    certs = SignedPublicKey.from_bytes_many(pathlib.Path(path).read_bytes())
    t = int(t)
    t0 = time.process_time()
    tallies = [rpgp_validate(k, t) for k in certs]
    seconds = time.process_time() - t0
    return {"seconds": seconds, "certs": len(certs), "tally": [sum(x) for x in zip(*tallies)]}


def pgpy_validate(key) -> tuple[int, int, int, int]:
    if not key.verify(key):
        raise ValueError("PGPy: a self-signature does not verify")
    uids = key.userids
    primary = next((u for u in uids if u.is_primary), uids[0] if uids else None)
    expires = key.expires_at
    revoked = bool(list(key.revocation_signatures))
    alive = not key.is_expired and not revoked
    live = int(alive)
    for sk in key.subkeys.values():
        live += int(alive and not sk.is_expired and not list(sk.revocation_signatures))
    return (int(primary is not None), live, int(expires is not None), int(revoked))


def pgpy_worker(path: str, t: str) -> dict:
    import pgpy

    del t  # PGPy judges at the clock
    warnings.simplefilter("ignore")
    keys = [pgpy.PGPKey.from_blob(bytes.fromhex(b))[0] for b in json.loads(pathlib.Path(path).read_text())]
    t0 = time.process_time()
    tallies = [pgpy_validate(k) for k in keys]
    seconds = time.process_time() - t0
    return {"seconds": seconds, "certs": len(keys), "tally": [sum(x) for x in zip(*tallies)]}


def python_worker(path: str, t: str) -> dict:
    from pypelvane import Cert

    del t  # the members judge at the clock
    certs = Cert.split_file(path)
    if not all(hasattr(Cert, m) for m in ("user_ids", "expiration", "is_revoked")):
        return {"missing": True}
    passes = []
    for _ in range(2):
        t0 = time.process_time()
        tally = [0, 0, 0]
        for c in certs:
            tally[0] += len(c.user_ids)
            tally[1] += c.expiration is not None
            tally[2] += c.is_revoked
        passes.append((time.process_time() - t0, tally))
    return {"cold": passes[0][0], "warm": passes[1][0], "certs": len(certs), "tally": passes[0][1]}


WORKERS = {"rpgp": rpgp_worker, "pgpy": pgpy_worker, "python": python_worker}


def run(command: list[str]) -> dict:
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def run_worker(name: str, path: str, t: int) -> dict:
    return run([sys.executable, __file__, "--worker", name, path, str(t)])


# ---- the comparison --------------------------------------------------------------------------------

def rejection_by_policy(blob: bytes) -> str | None:
    """Why our standard policy rejects the certificate now (the first line of the error), else None."""
    from pypelvane import Cert

    try:
        Cert.from_bytes(blob).expiration
    except RuntimeError as e:
        return str(e).splitlines()[0]
    return None


def main() -> None:
    args = arguments(__doc__.splitlines()[0]).parse_args()
    pgpy_certs = SMOKE_PGPY_CERTS if args.smoke else PGPY_CERTS
    binary = build("validity_bench", args.build_dir)
    blobs, rejected = {}, {}  # one export per certificate: several files hold versions of one certificate
    for path in sorted((ROOT / "tests/data/interop/keys").glob("*/*.pub.pgp")):
        blob = path.read_bytes()
        fpr = fingerprint_if_usable_by_all(blob)
        if fpr is None or fpr in blobs or fpr in rejected:
            continue
        reason = rejection_by_policy(blob)
        if reason is None:
            blobs[fpr] = blob
        else:
            rejected[fpr] = reason
    blobs = list(blobs.values())
    # The smoke run repeats the corpus once, so that the cache and the repeats' checks are reached.
    repeats = 2 if args.smoke else -(-MIN_CERTS // len(blobs))
    total_certs = len(blobs) * repeats
    pgpy_slice = (blobs * (-(-pgpy_certs // len(blobs))))[:pgpy_certs]
    t = int(time.time())

    with tempfile.TemporaryDirectory() as tmp:
        ring_path = pathlib.Path(tmp) / "keyring.pgp"
        ring_path.write_bytes(b"".join(blobs) * repeats)
        slice_path = pathlib.Path(tmp) / "pgpy.json"
        slice_path.write_text(json.dumps([b.hex() for b in pgpy_slice]))
        ours = run([str(binary), str(ring_path), str(t)])
        python = run_worker("python", str(ring_path), t)
        rpgp = run_worker("rpgp", str(ring_path), t)
        pgpy = run_worker("pgpy", str(slice_path), t)

    tally = ours["tally"]
    print(f"keyring: {total_certs:,} certificates ({len(blobs)} distinct from the corpus, repeated {repeats} "
          f"times), validated at {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(t))} UTC; left out as our "
          f"policy rejects them: {len(rejected)} ({', '.join(sorted(set(rejected.values())))})")
    print(f"  engine: {tally['views']:,} views, {tally['view_errors']:,} failed"
          + (f" (the first: {tally['first_view_error']})" if tally["view_errors"] else "")
          + f"; primary user ID {tally['primary_uids']:,}, live non-revoked keys {tally['live_keys']:,}, "
          f"expiring {tally['expiring']:,}, revoked {tally['revoked']:,}, not alive {tally['not_alive']:,}; "
          f"warm pass found the same: {ours['same_tally']}")
    for name, r in (("rpgp-py", rpgp), (f"PGPy (on {pgpy['certs']})", pgpy)):
        uid, live, expiring, revoked = r["tally"]
        print(f"  {name}: primary user ID {uid:,}, live non-revoked keys {live:,}, expiring {expiring:,}, "
              f"revoked {revoked:,}")
    if not python.get("missing"):
        uids, expiring, revoked = python["tally"]
        print(f"  Python: valid user IDs {uids:,}, expiring {expiring:,}, revoked {revoked:,}")
    hits, misses = ours["cache_cold"]
    kinds = sorted(ours["repeat_by_kind"], key=lambda k: -k[2])
    print("  where the uncached checks go: " + ", ".join(
        f"{name} {count:,} x {seconds * 1e6 / count:.0f} us = {seconds:.2f} s" for name, count, seconds in kinds[:6]))
    print(f"  cold pass: {hits:,} cache hits, {misses:,} misses; repeated certificates' checks redone without "
          f"the cache: {ours['repeat_checks']:,} ({ours['repeat_checks_failed']} failed)")

    uncached = ours["cold"] + ours["repeat_seconds"]
    pgpy_scaled = pgpy["seconds"] * total_certs / pgpy["certs"]
    rows = [
        ("engine: cold, as run (cache hits on the repeats)", ours["cold"]),
        (f"engine: public-key checks of the repeats alone ({ours['repeat_checks']:,})", ours["repeat_seconds"]),
        ("engine: cold, uncached (as run + those checks)", uncached),
        (f"engine: warm ({ours['cache_warm'][0]:,} cache hits, {ours['cache_warm'][1]:,} misses)", ours["warm"]),
    ]
    if not python.get("missing"):
        rows += [
            ("Python: user_ids + expiration + is_revoked, cold as run", python["cold"]),
            ("Python: the same, cold + the engine's uncached checks", python["cold"] + ours["repeat_seconds"]),
            ("Python: the same, warm", python["warm"]),
        ]
    rows += [
        ("rpgp-py: verify_bindings + accessors", rpgp["seconds"]),
        (f"PGPy: verify + accessors (on {pgpy['certs']}, scaled)", pgpy_scaled),
    ]
    print(f"\n{'operation':<66}{'CPU s':>10}{'certs/s':>12}{'us/cert':>10}")
    for name, seconds in rows:
        print(f"{name:<66}{seconds:>10.3f}{total_certs / seconds:>12,.0f}{seconds * 1e6 / total_certs:>10.1f}")

    print(f"RATIO validate_warm_vs_cold {ours['warm'] / uncached:.3f}")
    print(f"RATIO validate_vs_rpgp {uncached / rpgp['seconds']:.3f}")
    print(f"RATIO validate_vs_pgpy {uncached / pgpy_scaled:.4f}")
    print(f"RATIO validate_vs_rpgp_as_run {ours['cold'] / rpgp['seconds']:.4f}")
    print(f"RATIO validate_vs_pgpy_as_run {ours['cold'] / pgpy_scaled:.5f}")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--worker":
        print(json.dumps(WORKERS[sys.argv[2]](sys.argv[3], sys.argv[4])))
    else:
        main()
