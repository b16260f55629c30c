"""Signing and encrypting a large message held in memory (256 MiB by default): ours through the
streaming writer stack, next to OpenSSL doing only the cryptography of the same job, rpgp-py and
PGPy.

Every job runs in a process of its own, a fresh one in each of several rounds (the sides take
turns, so that a change in the load of the shared machine falls on all of them alike), and repeats
within the process; the figure is the smallest process CPU time of one repetition (user + system,
so the page faults of the output count), the same rule on every side. The input is the same
everywhere: a 1 MiB block of splitmix64 output, repeated.

1. Inline signing, SHA-512, with the Ed25519 signing subkey of a v6 Cv25519 key and with the EdDSA
   signing subkey of a v4 Cv25519 key (the same keys on every side):
   - ours, the engine (bench/stream_bench.cpp, built with PYPELVANE_BENCH): Message over a memory
     sink → Signer → LiteralWriter, the data written in 256 KiB pieces;
   - ours through Python: `pypelvane.sign(signer, data, mode=SignatureMode.INLINE, armor=False)`
     with `Tsk.from_file(...).signer()` (one call with all the data);
   - the limit: OpenSSL's SHA-512 (EVP_Digest*) over the same octets in the same binary (and, for
     information, the same plus copying the data into a fresh output buffer);
   - rpgp-py: `MessageBuilder.from_bytes("", data).sign(subkey, None, "sha512").to_vec()`, an
     inline-signed message (one-pass signature, literal data, signature) like ours;
   - PGPy (v4 only): `PGPMessage.new(data, compression=Uncompressed)`, `msg |= subkey.sign(msg,
     hash=SHA512)`, `bytes(msg)`, on a slice, scaled.
2. Encryption to the encryption subkey, AES-256, one recipient, nothing compressed:
   - ours, the engine: Message over a memory sink → Encryptor → LiteralWriter, the recipient's
     features chosen so that the Encryptor makes SEIPD v2 (0x09: AES-256 OCB, chunk size octet 6,
     4096-octet chunks, a v6 PKESK to the X25519 subkey of the v6 key) or SEIPD v1 (0x01: AES-256
     CFB with its MDC, a v3 PKESK to the ECDH subkey of the v4 key);
   - the limits: OpenSSL alone, in the same binary: AES-256-OCB over the same octets in 4096-octet
     chunks with one context keyed once (nonce, associated data and tag per chunk, the final tag;
     checked to give Seipd2Encryptor's ciphertext; for information also keyed again per chunk, as
     the library's Aead does), and AES-256-CFB plus SHA-1 over them, in 4 MiB pieces;
   - rpgp-py: `MessageBuilder.from_bytes("", data).seipd_v2("aes256", "ocb", 6)` (chunk size
     octet 6) or `.seipd_v1("aes256")`, `.encrypt_to_key(public subkey).to_vec()`;
   - PGPy (SEIPD v1 only): `subkey.pubkey.encrypt(PGPMessage.new(data, compression=Uncompressed),
     cipher=AES256)`, `bytes(...)`, on a slice, scaled.
   Ours through Python has no encryption yet (no `encrypt` in the module).
3. Memory: VmHWM of each of our processes less its VmRSS before the first repetition (the input is
   in memory by then) less the output of one repetition: what the stack itself held at its peak
   (the largest over the rounds). rpgp-py's is printed alongside.

Before timing, the engine signs and encrypts 1 MiB once per configuration and rpgp-py verifies
and decrypts those messages and compares the content with the input (a check that the timed jobs
make real messages).

Prints a table and `RATIO` lines (ours over theirs; smaller is better): `sign_vs_sha512_limit`
(and `sign_vs_sha512_copy_floor`),
`sign_vs_rpgp` (the v6 key; `sign_v4_*` the v4 key; `sign_python_*` ours through Python),
`sign_vs_pgpy` (v4), `encrypt_v2_vs_ocb_limit`, `encrypt_v1_vs_cfb_sha1_limit`,
`encrypt_v2_vs_rpgp`, `encrypt_v1_vs_rpgp`, `encrypt_vs_rpgp` (both jobs' times summed),
`encrypt_vs_pgpy` (SEIPD v1), and `stream_peak_extra_mib` (the largest of the memory figures, MiB).

Usage: bench/stream.py [--mib N] [--rounds K] [--reps R] [--peer-reps R] [--pgpy-mib N] [--smoke]
                       [--build-dir DIR]
(defaults: 256 MiB, 3 rounds, 2 repetitions per process of ours and OpenSSL's, 1 of the peers',
PGPy on 32 MiB; about a minute and a half on an idle 2-core machine)
(PYTHONPATH must name a built pypelvane module for the Python column, e.g. build/dev/python.)
"""

import json
import pathlib
import subprocess
import sys
import tempfile
import time

from benchlib import MIB, arguments, build, make_input, new_format_length, status_kib

CHECK_MIB = 1
CONFIGS = ("v6", "v4")  # the keys: v6 Cv25519 (Ed25519, X25519), v4 Cv25519 (EdDSA, ECDH)
ENCRYPT = {"v2": "v6", "v1": "v4"}  # SEIPD version: the key whose encryption subkey receives it


def timed(reps: int, job) -> tuple[list[float], int]:
    """CPU seconds of each repetition of `job` (which returns the output), and the output size."""
    seconds, size = [], 0
    for _ in range(reps):
        start = time.process_time()
        out = job()
        seconds.append(time.process_time() - start)
        size = len(out)
        del out
    return seconds, size


def measured(reps: int, job) -> dict:
    rss = status_kib("VmRSS")
    seconds, size = timed(reps, job)
    return {"seconds": seconds, "output": size, "rss_before_kib": rss, "hwm_kib": status_kib("VmHWM")}


# ---- the workers, one job per process ----------------------------------------------------------------

def rpgp_pick(subkeys, fingerprint: str):
    return next(s for s in subkeys if str(s.key.fingerprint).upper() == fingerprint)


def rpgp_worker(job: dict) -> dict:
    from openpgp.composed import MessageBuilder, SignedSecretKey

    key = SignedSecretKey.from_bytes(pathlib.Path(job["key"]["path"]).read_bytes())
    data = make_input(job["size"])
    if job["op"] == "sign":
        sub = rpgp_pick(key.secret_subkeys, job["key"]["signing"])
        return measured(job["reps"], lambda: MessageBuilder.from_bytes("", data).sign(sub, None, "sha512").to_vec())
    recipient = rpgp_pick(key.to_public_key().public_subkeys, job["key"]["encryption"])

    def encrypt(d=data):
        b = MessageBuilder.from_bytes("", d)
        b = b.seipd_v2("aes256", "ocb", 6) if job["op"] == "v2" else b.seipd_v1("aes256")
        return b.encrypt_to_key(recipient).to_vec()

    out = measured(job["reps"], encrypt)
    out["seipd_header"] = seipd_header(encrypt(data[:MIB]))  # after the timing
    return out


def pgpy_worker(job: dict) -> dict:
    import warnings

    import pgpy
    from pgpy.constants import CompressionAlgorithm, HashAlgorithm, SymmetricKeyAlgorithm

    warnings.simplefilter("ignore")
    key, _ = pgpy.PGPKey.from_blob(pathlib.Path(job["key"]["path"]).read_bytes())
    subs = {str(s.fingerprint).replace(" ", ""): s for s in key.subkeys.values()}
    data = make_input(job["size"])

    def new():
        return pgpy.PGPMessage.new(data, compression=CompressionAlgorithm.Uncompressed)

    if job["op"] == "sign":
        signing = subs[job["key"]["signing"]]

        def sign():
            msg = new()
            msg |= signing.sign(msg, hash=HashAlgorithm.SHA512)
            return bytes(msg)

        return measured(job["reps"], sign)
    recipient = subs[job["key"]["encryption"]].pubkey
    return measured(job["reps"], lambda: bytes(recipient.encrypt(new(), cipher=SymmetricKeyAlgorithm.AES256)))


def python_worker(job: dict) -> dict:
    try:
        from pypelvane import SignatureMode, Tsk, sign
    except ImportError as e:
        return {"missing": f"pypelvane has no sign ({e})"}
    signer = Tsk.from_file(job["key"]["path"]).signer()
    data = make_input(job["size"])
    return measured(job["reps"], lambda: sign(signer, data, mode=SignatureMode.INLINE, armor=False))


def check_worker(job: dict) -> dict:
    """rpgp-py reads the engine's small messages: verifies the signed ones with the certificate,
    decrypts the encrypted ones with the secret key, and compares the content with the input."""
    from openpgp.composed import Message, SignedSecretKey

    expected = make_input(job["size"])
    done = []
    for name, item in job["messages"].items():
        key = SignedSecretKey.from_bytes(pathlib.Path(item["key"]).read_bytes())
        message = Message.from_bytes(pathlib.Path(item["path"]).read_bytes())
        if item["op"] == "sign":
            message.verify(key.to_public_key())
            ok = message.one_pass_signature_count() == 1 and message.as_data_vec() == expected
        else:
            ok = message.decrypt(None, key).as_data_vec() == expected
        done.append(f"{name} {'ok' if ok else 'CONTENT DIFFERS'}")
    return {"checked": done, "header": {n: seipd_header(pathlib.Path(i["path"]).read_bytes())
                                        for n, i in job["messages"].items() if i["op"] != "sign"}}


def seipd_header(msg: bytes) -> str:
    """The SEIPD packet's framing and header: "v2 cipher 9 aead 2 chunk octet 6, first partial
    chunk N" (new-format packets only, as both sides write)."""
    i = 0
    while i < len(msg):
        tag = msg[i] & 0x3F
        length, at, partial = new_format_length(msg, i)
        if tag == 18:
            body = msg[at:at + 4]
            what = f"v{body[0]}" + (f" cipher {body[1]} aead {body[2]} chunk octet {body[3]}" if body[0] == 2 else "")
            return f"{what}, first partial chunk {length}" if partial else what
        i = at + length
    return "no SEIPD packet"


WORKERS = {"rpgp": rpgp_worker, "pgpy": pgpy_worker, "python": python_worker, "check": check_worker}


def run(command: list[str]) -> dict:
    return json.loads(subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout)


def run_worker(name: str, job: dict, tmp: pathlib.Path) -> dict:
    path = tmp / "job.json"
    path.write_text(json.dumps(job))
    return run([sys.executable, __file__, "--worker", name, str(path)])


# ---- the comparison --------------------------------------------------------------------------------

def main() -> None:
    ap = arguments(__doc__.splitlines()[0])
    ap.add_argument("--mib", type=int, default=256, help="message size in MiB")
    ap.add_argument("--rounds", type=int, default=3, help="rounds: every job once (in a fresh process) per round")
    ap.add_argument("--reps", type=int, default=2, help="repetitions per process of ours and of OpenSSL's")
    ap.add_argument("--peer-reps", type=int, default=1, help="repetitions per process of rpgp-py's and PGPy's")
    ap.add_argument("--pgpy-mib", type=int, default=32, help="the slice PGPy works on, in MiB")
    args = ap.parse_args()
    if args.smoke:  # 1 MiB, one round, one repetition: a check that it runs
        args.mib, args.rounds, args.reps, args.peer_reps, args.pgpy_mib = 1, 1, 1, 1, 1
    binary = str(build("stream_bench", args.build_dir))
    size, reps, peer = args.mib * MIB, str(args.reps), args.peer_reps
    pgpy_size = min(args.pgpy_mib, args.mib) * MIB
    scale = size / pgpy_size

    with tempfile.TemporaryDirectory() as t:
        tmp = pathlib.Path(t)
        keys = run([binary, "export", str(tmp)])

        # The engine's messages, read by rpgp-py.
        messages = {}
        for cfg in CONFIGS:
            path = tmp / f"sign_{cfg}.pgp"
            run([binary, "sign", keys[cfg]["path"], str(CHECK_MIB * MIB), "1", str(path)])
            messages[f"sign_{cfg}"] = {"op": "sign", "path": str(path), "key": keys[cfg]["path"]}
        for version, cfg in ENCRYPT.items():
            path = tmp / f"encrypt_{version}.pgp"
            run([binary, "encrypt", keys[cfg]["path"], version[1], str(CHECK_MIB * MIB), "1", str(path)])
            messages[f"encrypt_{version}"] = {"op": "encrypt", "path": str(path), "key": keys[cfg]["path"]}
        check = run_worker("check", {"size": CHECK_MIB * MIB, "messages": messages}, tmp)

        # Every job in a process of its own, the sides taking turns round after round, so that a
        # change in the machine's load falls on all of them alike.
        jobs = {}
        for cfg in CONFIGS:
            jobs[("ours", f"sign_{cfg}")] = [binary, "sign", keys[cfg]["path"], str(size), reps]
        for version, cfg in ENCRYPT.items():
            jobs[("ours", f"encrypt_{version}")] = [binary, "encrypt", keys[cfg]["path"], version[1], str(size), reps]
        for op in ("sha512", "sha512_copy", "ocb", "ocb_rekey", "cfb_sha1"):
            jobs[("limit", op)] = [binary, op, str(size), reps]
        for cfg in CONFIGS:
            jobs[("python", f"sign_{cfg}")] = ("python", {"key": keys[cfg], "size": size, "reps": args.reps})
            jobs[("rpgp", f"sign_{cfg}")] = ("rpgp", {"op": "sign", "key": keys[cfg], "size": size, "reps": peer})
        for version, cfg in ENCRYPT.items():
            jobs[("rpgp", f"encrypt_{version}")] = ("rpgp", {"op": version, "key": keys[cfg], "size": size,
                                                             "reps": peer})
        jobs[("pgpy", "sign_v4")] = ("pgpy", {"op": "sign", "key": keys["v4"], "size": pgpy_size, "reps": peer})
        jobs[("pgpy", "encrypt_v1")] = ("pgpy", {"op": "encrypt", "key": keys["v4"], "size": pgpy_size,
                                                 "reps": peer})
        results = {"ours": {}, "limit": {}, "python": {}, "rpgp": {}, "pgpy": {}}
        for _ in range(args.rounds):
            for (side, name), job in jobs.items():
                r = run(job) if isinstance(job, list) else run_worker(job[0], job[1], tmp)
                if "seconds" in r:
                    r["extra_mib"] = (r["hwm_kib"] - r["rss_before_kib"]) / 1024 - r["output"] / MIB
                    r["rounds"] = [r["seconds"]]
                    if name in results[side]:  # keep the figures of the largest peak, every time
                        kept = results[side][name]
                        r["rounds"] = kept["rounds"] + r["rounds"]
                        if kept["extra_mib"] >= r["extra_mib"]:
                            r = {**kept, "rounds": r["rounds"]}
                    r["seconds"] = [t for one in r["rounds"] for t in one]
                results[side][name] = r
        ours, limit, python, rpgp, pgpy = (results[k] for k in ("ours", "limit", "python", "rpgp", "pgpy"))

    def best(r):
        return min(r["seconds"]) if r and "seconds" in r else None

    def cell(v):
        return f"{v:10.3f}" if v is not None else f"{'-':>10}"

    jobs = [
        ("sign_v6", "inline sign, v6 Ed25519, SHA-512", "sha512"),
        ("sign_v4", "inline sign, v4 EdDSA, SHA-512", "sha512"),
        ("encrypt_v2", "encrypt SEIPD v2 AES-256 OCB", "ocb"),
        ("encrypt_v1", "encrypt SEIPD v1 AES-256 CFB", "cfb_sha1"),
    ]
    print(f"{args.mib} MiB in memory; CPU seconds per message, the best of {args.rounds} rounds x {args.reps} "
          f"(ours, OpenSSL) or x {peer} (rpgp-py, PGPy) repetitions; PGPy on {pgpy_size // MIB} MiB, "
          f"times {scale:g}\n")
    print(f"{'job':<36}{'ours':>10}{'Python':>10}{'OpenSSL':>10}{'rpgp-py':>10}{'PGPy':>10}"
          f"{'/OpenSSL':>10}{'/rpgp':>8}{'/PGPy':>8}")
    for name, title, ref in jobs:
        o, py, lim, r = best(ours[name]), best(python.get(name)), best(limit[ref]), best(rpgp[name])
        p = best(pgpy.get(name))
        p = p * scale if p is not None else None
        ratios = [f"{o / lim:10.2f}", f"{o / r:8.3f}", f"{o / p:8.4f}" if p else f"{'-':>8}"]
        print(f"{title:<36}{cell(o)}{cell(py)}{cell(lim)}{cell(r)}{cell(p)}{''.join(ratios)}")
    print(f"{'(OpenSSL: ' + 'SHA-512; AES-256-OCB in 4096-octet chunks; AES-256-CFB + SHA-1)':<36}")
    print(f"\nthroughput of ours, MiB/s: " + ", ".join(f"{n} {args.mib / best(ours[n]):.0f}" for n, _, _ in jobs)
          + "; Python " + ", ".join(f"{n} {args.mib / best(python[n]):.0f}" for n in python if "seconds" in python[n]))
    print(f"OpenSSL SHA-512 plus copying each 4 MiB piece into a fresh output buffer (the least a signer "
          f"handing back the message does): {best(limit['sha512_copy']):.3f} s")
    print(f"OpenSSL OCB with the key given again at every chunk (what the library's Aead does per chunk): "
          f"{best(limit['ocb_rekey']):.3f} s against {best(limit['ocb']):.3f} s keyed once")

    print("\npeak memory of our processes, MiB: VmHWM | VmRSS before (input in memory) | output of one "
          "repetition | the rest (the stack's own)")
    extras = []
    for label, r in [(f"engine {n}", ours[n]) for n in ours] + [(f"Python {n}", python[n]) for n in python
                                                                   if "seconds" in python[n]]:
        extras.append(r["extra_mib"])
        print(f"  {label:<22}{r['hwm_kib'] / 1024:9.1f}{r['rss_before_kib'] / 1024:9.1f}{r['output'] / MIB:9.1f}"
              f"{extras[-1]:9.1f}")
    for n in rpgp:
        print(f"  rpgp-py {n:<14}{rpgp[n]['hwm_kib'] / 1024:9.1f}{rpgp[n]['rss_before_kib'] / 1024:9.1f}"
              f"{rpgp[n]['output'] / MIB:9.1f}{rpgp[n]['extra_mib']:9.1f}   (for comparison)")

    print("\nchecks: rpgp-py read the engine's 1 MiB messages: " + ", ".join(check["checked"]))
    print("  SEIPD headers, ours: " + "; ".join(f"{n} {h}" for n, h in check["header"].items())
          + "; rpgp-py: " + "; ".join(f"{n} {rpgp[n]['seipd_header']}" for n in ("encrypt_v2", "encrypt_v1")))
    print("  output sizes (ours / rpgp-py): " + ", ".join(f"{n} {ours[n]['output']} / {rpgp[n]['output']}"
                                                          for n, _, _ in jobs))
    missing = [python[n]["missing"] for n in python if "missing" in python[n]]
    if missing:
        print("  Python: " + missing[0])
    print("  every repetition (s), round by round:")
    for side, d in (("ours", ours), ("Python", python), ("OpenSSL", limit), ("rpgp-py", rpgp), ("PGPy", pgpy)):
        for n, res in d.items():
            if "rounds" in res:
                print(f"    {side + ' ' + n:<24}" + " | ".join(" ".join(f"{t:.3f}" for t in one)
                                                        for one in res["rounds"]))
    print("Aims: sign <= 1.4 x SHA-512, encrypt v2 <= 2 x OCB; <= 0.5 x rpgp-py; <= 0.02 x PGPy.")

    def b(d, n):
        return best(d[n])

    lines = [
        ("sign_vs_sha512_limit", b(ours, "sign_v6") / b(limit, "sha512")),
        ("sign_v4_vs_sha512_limit", b(ours, "sign_v4") / b(limit, "sha512")),
        ("sign_vs_sha512_copy_floor", b(ours, "sign_v6") / b(limit, "sha512_copy")),
        ("sign_vs_rpgp", b(ours, "sign_v6") / b(rpgp, "sign_v6")),
        ("sign_v4_vs_rpgp", b(ours, "sign_v4") / b(rpgp, "sign_v4")),
    ]
    if "seconds" in python["sign_v6"]:
        lines += [("sign_python_vs_sha512_limit", b(python, "sign_v6") / b(limit, "sha512")),
                  ("sign_python_vs_rpgp", b(python, "sign_v6") / b(rpgp, "sign_v6"))]
    lines += [
        ("sign_vs_pgpy", b(ours, "sign_v4") / (b(pgpy, "sign_v4") * scale)),
        ("encrypt_v2_vs_ocb_limit", b(ours, "encrypt_v2") / b(limit, "ocb")),
        ("encrypt_v1_vs_cfb_sha1_limit", b(ours, "encrypt_v1") / b(limit, "cfb_sha1")),
        ("encrypt_v2_vs_rpgp", b(ours, "encrypt_v2") / b(rpgp, "encrypt_v2")),
        ("encrypt_v1_vs_rpgp", b(ours, "encrypt_v1") / b(rpgp, "encrypt_v1")),
        ("encrypt_vs_rpgp", (b(ours, "encrypt_v2") + b(ours, "encrypt_v1"))
         / (b(rpgp, "encrypt_v2") + b(rpgp, "encrypt_v1"))),
        ("encrypt_vs_pgpy", b(ours, "encrypt_v1") / (b(pgpy, "encrypt_v1") * scale)),
    ]
    for name, value in lines:
        print(f"RATIO {name} {value:.3f}" if value >= 0.01 else f"RATIO {name} {value:.4f}")
    print(f"RATIO stream_peak_extra_mib {max(extras):.1f}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        print(json.dumps(WORKERS[sys.argv[2]](json.loads(pathlib.Path(sys.argv[3]).read_text()))))
    else:
        main()
