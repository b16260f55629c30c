"""Signed and encrypted messages through the Python module, 256 MiB by default: encrypting and
signing, decrypting and verifying, in memory and file to file, next to rpgp-py, PGPy, GnuPG and
the cost of SHA-512 alone; the peak memory of decrypt_file; and rpgp-py's README operations on a
1 KiB message.

Every job runs in a process of its own, a fresh one in each of several rounds (the sides take
turns, so that a change in the load of the shared machine falls on all of them alike), and repeats
within the process; the figure is the smallest CPU time of one repetition (user + system, so page
faults and file writes count), the same rule on every side. For `gpg` it is the CPU time of the
gpg child process (from its rusage); gpg-agent, which does the one public-key operation of each
job, is not counted. The input is the same everywhere: a 1 MiB block of splitmix64 output,
repeated (benchlib.make_input).

The keys (the same on every side):
- v2: a v6 Cv25519 key made by `Tsk.generate(profile=Profile.RFC9580,
  cipher_suite=CipherSuite.Cv25519)`: an Ed25519 signing subkey, an X25519 encryption subkey;
  its features announce SEIPD v2, so the message is SEIPD v2, AES-256 OCB, chunk size octet 6,
  with a v6 PKESK, and the signature a salted v6 one over SHA-512. Sides: ours and rpgp-py.
- v1: a v4 key made by gpg at the start (`--quick-gen-key ... ed25519 sign`, `--quick-add-key
  ... cv25519 encr`, exported without protection and loaded into ours with `Tsk.from_bytes`):
  an EdDSA primary key that signs and an ECDH Cv25519 subkey; its features say 0x01 only, so the
  message is SEIPD v1 (AES-256 CFB with its MDC) with a v3 PKESK, the signature a v4 one over
  SHA-512. Sides: ours, rpgp-py, gpg and PGPy.
Nothing is compressed on any side, and the messages are binary (no armor).

1. encrypt+sign, 256 MiB:
   - ours, in memory: `pypelvane.encrypt(data, recipients=[cert], signer=tsk.signer(),
     armor=False)`; file: `encrypt_file(plain, out, recipients=[cert], signer=..., armor=False)`;
   - rpgp-py: `MessageBuilder.from_bytes("", data)` (file: `.from_file(plain)`),
     `.seipd_v2("aes256", "ocb", 6)` or `.seipd_v1("aes256")`, `.sign(signing key, None,
     "sha512")`, `.encrypt_to_key(public encryption subkey)`, `.to_vec()` (file: `.to_file(out)`);
   - gpg: `gpg --batch --trust-model always --compress-algo none --cipher-algo AES256
     --digest-algo SHA512 --sign --encrypt -r FPR -u FPR`, with a temporary GNUPGHOME into which
     the key was imported; in memory the data goes through its standard input and the message
     comes back on its standard output; file: `--output out plain`;
   - PGPy (v1, in memory, on a slice, the time scaled to the whole): `PGPMessage.new(data,
     compression=Uncompressed)`, `msg |= key.sign(msg, hash=SHA512)`, `bytes(subkey.pubkey
     .encrypt(msg, cipher=AES256))`.
2. decrypt+verify of the message that ours made with `encrypt` (the call of step 1) before the
   timing: every side reads the same octets.
   - ours, in memory: `pypelvane.decrypt(msg, decryptor=tsk.decryptor(), store=lambda ids:
     [cert])`; file: `decrypt_file(msg_path, out, decryptor=..., store=...)`;
   - rpgp-py: `Message.from_bytes(msg)` (file: `Message.from_file(msg_path)`), `.decrypt(None,
     key)`, `.as_data_vec()`, `.verify(cert)` (file: the data written to `out`);
   - gpg: `gpg --batch --status-fd 2 --decrypt` (in memory: standard input to standard output;
     file: `--output out msg_path`), checked for GOODSIG;
   - PGPy (v1, the slice): `key.decrypt(PGPMessage.from_blob(msg))`, `key.pubkey.verify(...)`,
     `.message`.
   Every decryption's content is compared with the input (SHA-256) and its signature checked,
   after the timing.
3. The limit: SHA-512 over the same 256 MiB in a process of its own, by Python's
   `hashlib.sha512` in one call over the bytes in memory (OpenSSL's SHA-512: the name of the
   constructor is printed); decrypt+verify and encrypt+sign cannot do less than hash the data.
   For information, in the same way: SHA-512 and SHA-1 (`hashlib.sha1`, OpenSSL's), which is what
   a SEIPD v1 message signed with SHA-512 must hash at the least (so its share of gpg's time says
   how far below gpg a v1 decryption can go), and SHA-512 plus copying the data into a fresh
   `bytearray` (the least an in-memory decryption that hands back new bytes does).
4. Memory of decrypt_file (ours, v2 and v1): VmHWM of the process after the first repetition
   less its VmRSS before it (the key loaded, no data in memory), and VmHWM itself, the largest
   over the rounds.
   The other sides' file jobs are printed alongside (rpgp-py the same way; gpg: the child's
   ru_maxrss).
5. rpgp-py's README operations on 1 KiB with the v6 key, per operation (repeated until about
   --seconds of CPU time are spent, a first call not counted):
   - parse a key: ours `Cert.from_bytes(armored certificate)`, rpgp-py
     `SignedPublicKey.from_armor(text)`; neither verifies a signature here (ours hashes each
     self-signature to check its digest prefix);
   - detached sign+verify: ours `sign(signer, data, mode=SignatureMode.DETACHED, armor=False)`
     then `verify(bytes=data, store=..., signature=Sig.from_bytes(sig))`; rpgp-py
     `DetachedSignature.sign_binary_data(rng, signing subkey, None, "sha512", data)`, `.to_bytes()`,
     `DetachedSignature.from_bytes(...)`, `.verify(cert, data)`;
   - encrypt+decrypt to a key: ours `encrypt(data, recipients=[cert], armor=False)`, `decrypt(msg,
     decryptor=...)`; rpgp-py `.seipd_v2("aes256", "ocb", 6).encrypt_to_key(subkey).to_vec()`,
     `Message.from_bytes(msg).decrypt(None, key).as_data_vec()`;
   - encrypt+decrypt to a password: ours `encrypt(data, passwords=[pw], armor=False)`,
     `decrypt(msg, passwords=[pw])`, which makes SEIPD v1 AES-256 with a v4 SKESK whose S2K is
     iterated and salted SHA-256 over 65011712 octets; rpgp-py the same S2K and cipher
     (`.seipd_v1("aes256").encrypt_with_password(StringToKey.iterated("sha256", 255), pw)`,
     `.decrypt_with_password(pw)`) — the README's example uses Argon2 and SEIPD v2, which ours does
     not choose; both sides run the S2K twice (encrypting and decrypting), so the floor, printed
     for information, is `hashlib.sha256` (OpenSSL's) over 65011712 octets twice.

Prints a table and `RATIO` lines (ours over theirs; smaller is better): `encrypt_sign_vs_rpgp`,
`decrypt_verify_vs_rpgp` (v2, in memory), `*_v1_vs_rpgp` (v1), `*_file_vs_rpgp`, `*_v1_file_vs_rpgp`;
`encrypt_sign_vs_gpg`, `decrypt_verify_vs_gpg` (v1, in memory), `*_file_vs_gpg`; `*_vs_pgpy`;
`*_vs_sha512_limit` (v2, in memory; `*_v1_vs_sha512_limit`), `decrypt_verify_v1_vs_sha512_sha1_limit`;
`decrypt_file_peak_extra_mib` and `decrypt_file_peak_mib` (MiB, the larger of v2 and v1);
`small_<op>_vs_rpgp` for parse_key, detached_sign_verify, encrypt_decrypt_key and
encrypt_decrypt_password. Ours' decryption rows and ratios are missing while the module has no
`decrypt`.

Usage: bench/messages.py [--mib N] [--rounds K] [--reps R] [--peer-reps R] [--pgpy-mib N]
                         [--seconds S] [--small-only] [--smoke]
(defaults: 256 MiB, 3 rounds, 2 repetitions per process of ours and SHA-512, 1 of the peers',
PGPy on 32 MiB, 0.5 s per small operation; about three minutes on an idle 2-core machine)
(PYTHONPATH must name a built pypelvane module, e.g. build/dev/python.)
"""

import hashlib
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import benchlib
from benchlib import MIB, arguments, make_input, new_format_length, per_op, status_kib

SMALL = 1024
S2K_OCTETS = 65011712  # what an iterated and salted S2K with the count octet 255 hashes
PASSWORD = "correct horse battery staple"
GPG_USER_ID = "Bench gpg <gpg@bench.example>"
OUR_USER_ID = "Bench <bench@bench.example>"
CONFIGS = ("v2", "v1")
OPS = ("encrypt_sign", "decrypt_verify")
IOS = ("mem", "file")
SMALL_OPS = ("parse_key", "detached_sign_verify", "encrypt_decrypt_key", "encrypt_decrypt_password")
SIDES = {"v2": ("ours", "rpgp"), "v1": ("ours", "rpgp", "gpg", "pgpy")}
LIMITS = ("sha512", "sha512_sha1", "sha512_copy")


def sha256_file(path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            h.update(chunk)
    return h.hexdigest()


def measured(reps: int, job, size_of=len) -> dict:
    """CPU seconds of each repetition of `job`, its output's size (`size_of` its result), the
    memory around the first repetition (VmRSS before it, VmHWM after it) and the last result (for
    checking after the timing)."""
    rss, hwm = status_kib("VmRSS"), None
    seconds, size, result = [], 0, None
    for _ in range(reps):
        result = None
        start = time.process_time()
        result = job()
        seconds.append(time.process_time() - start)
        hwm = hwm or status_kib("VmHWM")
        size = size_of(result)
    return {"seconds": seconds, "output": size, "rss_before_kib": rss, "hwm_kib": hwm, "result": result}


def finish(r: dict, check: str) -> dict:
    r.pop("result", None)
    r["check"] = check
    return r


def framing(msg: bytes) -> str:
    """The top-level packets of a binary message, with the SEIPD header: "PKESK v6, SEIPD v2
    cipher 9 aead 2 chunk octet 6"."""
    out, i = [], 0
    names = {1: "PKESK", 3: "SKESK", 18: "SEIPD", 2: "SIG", 4: "OPS", 8: "COMP", 11: "LIT"}
    while i < len(msg) and len(out) < 8:
        ctb = msg[i]
        if not ctb & 0x80:
            return ", ".join(out + ["?"])
        partial = False
        if ctb & 0x40:
            tag = ctb & 0x3F
            length, at, partial = new_format_length(msg, i)
        else:
            tag, kind = (ctb >> 2) & 0x0F, ctb & 3
            n = {0: 1, 1: 2, 2: 4, 3: 0}[kind]
            length, at = (int.from_bytes(msg[i + 1:i + 1 + n], "big") if n else len(msg) - i - 1), i + 1 + n
        body = msg[at:at + 4]
        what = f"{names.get(tag, f'tag {tag}')} v{body[0]}"
        if tag == 18 and body[0] == 2:
            what += f" cipher {body[1]} aead {body[2]} chunk octet {body[3]}"
        if partial:
            what += f" (partial, first {length})"
        out.append(what)
        if tag == 18 or partial:
            break
        i = at + length
    return ", ".join(out)


# ---- the workers, one job per process ----------------------------------------------------------------

def setup_worker(job: dict) -> dict:
    """Our keys and the messages every side decrypts, made by ours."""
    import pypelvane as pv

    tmp = pathlib.Path(job["tmp"])
    v6 = pv.Tsk.generate(OUR_USER_ID, profile=pv.Profile.RFC9580, cipher_suite=pv.CipherSuite.Cv25519)
    (tmp / "v2.sec.pgp").write_bytes(bytes(v6))
    v4 = pv.Tsk.from_bytes((tmp / "v1.sec.pgp").read_bytes())
    keys = {}
    for cfg, tsk in (("v2", v6), ("v1", v4)):
        cert = tsk.extract_certificate()
        (tmp / f"{cfg}.pub.asc").write_text(str(cert))
        sig = pv.Sig.from_bytes(pv.sign(tsk.signer(), b"x", mode=pv.SignatureMode.DETACHED, armor=False))
        keys[cfg] = {"tsk": str(tmp / f"{cfg}.sec.pgp"), "cert": str(tmp / f"{cfg}.pub.asc"),
                     "fingerprint": cert.fingerprint, "signing": sig.issuer_fingerprint.lower(),
                     "hash": str(sig.hash_algorithm), "sig_version": sig.version}
    data = make_input(job["size"])
    (tmp / "plain.bin").write_bytes(data)
    messages, framings = {}, {}
    for cfg, tsk in (("v2", v6), ("v1", v4)):
        cert = tsk.extract_certificate()
        for name, d in ((cfg, data), (f"{cfg}_slice", data[:job["slice"]])):
            msg = pv.encrypt(d, recipients=[cert], signer=tsk.signer(), armor=False)
            path = tmp / f"msg_{name}.pgp"
            path.write_bytes(msg)
            messages[name] = str(path)
            framings[name] = framing(msg)
    return {"keys": keys, "plain": str(tmp / "plain.bin"), "messages": messages, "framing": framings,
            "has_decrypt": all(hasattr(pv, f) for f in ("decrypt", "decrypt_file"))}


def ours_worker(job: dict) -> dict:
    import pypelvane as pv

    key = job["key"]
    tsk = pv.Tsk.from_file(key["tsk"])
    cert = tsk.extract_certificate()
    out = pathlib.Path(job["out"])
    if job["op"] == "encrypt_sign":
        signer = tsk.signer()
        if job["io"] == "mem":
            data = make_input(job["size"])
            r = measured(job["reps"], lambda: pv.encrypt(data, recipients=[cert], signer=signer, armor=False))
            return finish(r, framing(r["result"]))
        r = measured(job["reps"], lambda: pv.encrypt_file(job["plain"], out, recipients=[cert], signer=signer,
                                                          armor=False), lambda _: out.stat().st_size)
        with open(out, "rb") as f:
            head = f.read(4096)
        out.unlink()
        return finish(r, framing(head))

    if not hasattr(pv, "decrypt") or not hasattr(pv, "decrypt_file"):
        return {"missing": "the module has no decrypt/decrypt_file yet"}
    decryptor = tsk.decryptor()

    def store(ids):
        return [cert]

    def verdict(content_ok: bool, result) -> str:
        sigs = [(s.certificate, s.signing_key) for s in result.valid_sigs]
        good = sigs == [(cert.fingerprint, key["signing"])]
        return ("ok" if content_ok else "CONTENT DIFFERS") + (", 1 good signature" if good else f", SIGNATURES {sigs}")

    if job["io"] == "mem":
        msg = pathlib.Path(job["message"]).read_bytes()
        r = measured(job["reps"], lambda: pv.decrypt(msg, decryptor=decryptor, store=store), lambda d: len(d.bytes))
        return finish(r, verdict(hashlib.sha256(r["result"].bytes).hexdigest() == job["digest"], r["result"]))
    r = measured(job["reps"], lambda: pv.decrypt_file(job["message"], out, decryptor=decryptor, store=store),
                 lambda _: out.stat().st_size)
    check = verdict(sha256_file(out) == job["digest"], r["result"])
    if r["result"].bytes is not None:
        check += ", BYTES NOT NONE"
    out.unlink()
    return finish(r, check)


def rpgp_worker(job: dict) -> dict:
    from openpgp.composed import Message, MessageBuilder, SignedSecretKey

    key_info = job["key"]
    key = SignedSecretKey.from_bytes(pathlib.Path(key_info["tsk"]).read_bytes())
    cert = key.to_public_key()
    out = pathlib.Path(job["out"])
    if job["op"] == "encrypt_sign":
        if str(key.fingerprint).lower() == key_info["signing"]:
            signing = key
        else:
            signing = next(s for s in key.secret_subkeys if str(s.key.fingerprint).lower() == key_info["signing"])
        recipient = next(s for s in cert.public_subkeys if str(s.key.fingerprint).lower() != key_info["signing"])

        def stack(b):
            b = b.seipd_v2("aes256", "ocb", 6) if job["cfg"] == "v2" else b.seipd_v1("aes256")
            return b.sign(signing, None, "sha512").encrypt_to_key(recipient)

        if job["io"] == "mem":
            data = make_input(job["size"])
            r = measured(job["reps"], lambda: stack(MessageBuilder.from_bytes("", data)).to_vec())
            return finish(r, framing(r["result"]))
        r = measured(job["reps"], lambda: stack(MessageBuilder.from_file(job["plain"])).to_file(str(out)),
                     lambda _: out.stat().st_size)
        with open(out, "rb") as f:
            head = f.read(4096)
        out.unlink()
        return finish(r, framing(head))

    def decrypt(message):
        decrypted = message.decrypt(None, key)
        data = decrypted.as_data_vec()
        decrypted.verify(cert)  # raises when the signature is bad
        return data

    if job["io"] == "mem":
        msg = pathlib.Path(job["message"]).read_bytes()
        r = measured(job["reps"], lambda: decrypt(Message.from_bytes(msg)))
        ok = hashlib.sha256(r["result"]).hexdigest() == job["digest"]
        return finish(r, "ok, signature verified" if ok else "CONTENT DIFFERS")

    def to_file():
        data = decrypt(Message.from_file(job["message"]))
        out.write_bytes(data)
        return data

    r = measured(job["reps"], to_file, len)
    ok = sha256_file(out) == job["digest"]
    out.unlink()
    return finish(r, "ok, signature verified" if ok else "CONTENT DIFFERS")


def gpg_worker(job: dict) -> dict:
    env = {**os.environ, "GNUPGHOME": job["gnupghome"]}
    fpr = job["key"]["fingerprint"]
    out = pathlib.Path(job["out"])
    base = ["gpg", "--batch", "--no-tty", "--yes", "--trust-model", "always", "--compress-algo", "none"]
    if job["op"] == "encrypt_sign":
        cmd = base + ["--cipher-algo", "AES256", "--digest-algo", "SHA512", "-u", fpr, "-r", fpr, "--sign",
                      "--encrypt"]
        data = make_input(job["size"]) if job["io"] == "mem" else None
        src = job["plain"]
    else:
        cmd = base + ["--status-fd", "2", "--decrypt"]
        data = pathlib.Path(job["message"]).read_bytes() if job["io"] == "mem" else None
        src = job["message"]
    if job["io"] == "file":
        cmd += ["--output", str(out), src]

    seconds, result = [], None
    for _ in range(job["reps"]):
        result = None
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        result = subprocess.run(cmd, input=data, stdout=subprocess.PIPE if data is not None else subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if result.returncode != 0:
            raise RuntimeError(f"gpg failed: {result.stderr.decode(errors='replace')}")
        seconds.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    output = result.stdout if data is not None else out.read_bytes()
    r = {"seconds": seconds, "output": len(output), "child_maxrss_kib": resource.getrusage(
        resource.RUSAGE_CHILDREN).ru_maxrss}
    if job["op"] == "encrypt_sign":
        r["check"] = framing(output)
    else:
        good = b"[GNUPG:] GOODSIG" in result.stderr
        ok = hashlib.sha256(output).hexdigest() == job["digest"]
        r["check"] = ("ok" if ok else "CONTENT DIFFERS") + (", GOODSIG" if good else ", NO GOODSIG")
    if out.exists():
        out.unlink()
    return r


def pgpy_worker(job: dict) -> dict:
    import warnings

    import pgpy
    from pgpy.constants import CompressionAlgorithm, HashAlgorithm, SymmetricKeyAlgorithm

    warnings.simplefilter("ignore")
    key, _ = pgpy.PGPKey.from_blob(pathlib.Path(job["key"]["tsk"]).read_bytes())
    if job["op"] == "encrypt_sign":
        data = make_input(job["size"])
        recipient = next(iter(key.subkeys.values())).pubkey

        def encrypt():
            msg = pgpy.PGPMessage.new(data, compression=CompressionAlgorithm.Uncompressed)
            msg |= key.sign(msg, hash=HashAlgorithm.SHA512)
            return bytes(recipient.encrypt(msg, cipher=SymmetricKeyAlgorithm.AES256))

        r = measured(job["reps"], encrypt)
        return finish(r, framing(r["result"]))
    blob = pathlib.Path(job["message"]).read_bytes()

    def decrypt():
        decrypted = key.decrypt(pgpy.PGPMessage.from_blob(blob))
        if not key.pubkey.verify(decrypted):
            raise RuntimeError("PGPy: bad signature")
        return bytes(decrypted.message)

    r = measured(job["reps"], decrypt)
    ok = hashlib.sha256(r["result"]).hexdigest() == job["digest"]
    return finish(r, "ok, signature verified" if ok else "CONTENT DIFFERS")


def limit_worker(job: dict) -> dict:
    data = make_input(job["size"])
    if job["op"] == "sha512":
        fn = lambda: hashlib.sha512(data).digest()  # noqa: E731
    elif job["op"] == "sha512_sha1":
        fn = lambda: hashlib.sha512(data).digest() + hashlib.sha1(data).digest()  # noqa: E731
    else:
        def fn():  # the hash, and the data copied into a fresh buffer as a decryption's output is
            hashlib.sha512(data).digest()
            return bytearray(data)
    r = measured(job["reps"], fn)
    return finish(r, f"hashlib.sha512 is {hashlib.sha512.__name__}, hashlib.sha1 {hashlib.sha1.__name__}")


def small_ours(job: dict) -> dict:
    import pypelvane as pv

    key = job["key"]
    tsk = pv.Tsk.from_file(key["tsk"])
    cert = tsk.extract_certificate()
    signer, decryptor = tsk.signer(), tsk.decryptor()
    armored = pathlib.Path(key["cert"]).read_bytes()
    data = make_input(SMALL)

    def store(ids):
        return [cert]

    op = job["op"]
    if op == "parse_key":
        fn = lambda: pv.Cert.from_bytes(armored)  # noqa: E731
        check = lambda c: c.fingerprint == cert.fingerprint  # noqa: E731
    elif op == "detached_sign_verify":
        if not hasattr(pv, "verify"):
            return {"missing": "the module has no verify yet"}

        def fn():
            sig = pv.sign(signer, data, mode=pv.SignatureMode.DETACHED, armor=False)
            return pv.verify(bytes=data, store=store, signature=pv.Sig.from_bytes(sig))

        check = lambda d: len(d.valid_sigs) == 1 and d.bytes == data  # noqa: E731
    else:
        if not hasattr(pv, "decrypt"):
            return {"missing": "the module has no decrypt yet"}
        if op == "encrypt_decrypt_key":
            def fn():
                return pv.decrypt(pv.encrypt(data, recipients=[cert], armor=False), decryptor=decryptor)
        else:
            def fn():
                return pv.decrypt(pv.encrypt(data, passwords=[PASSWORD], armor=False), passwords=[PASSWORD])
        check = lambda d: d.bytes == data  # noqa: E731
    seconds, calls = per_op(fn, job["seconds"])
    return {"seconds": [seconds], "calls": calls, "check": "ok" if check(fn()) else "WRONG RESULT"}


def small_limit(job: dict) -> dict:
    """The floor of encrypt+decrypt to a password: the S2K's SHA-256 over 65011712 octets, twice."""
    block = make_input(S2K_OCTETS)

    def fn():
        return hashlib.sha256(block).digest() + hashlib.sha256(block).digest()

    seconds, calls = per_op(fn, job["seconds"])
    return {"seconds": [seconds], "calls": calls}


class SecureRandom:
    def randbytes(self, n: int) -> bytes:
        return os.urandom(n)


def small_rpgp(job: dict) -> dict:
    from openpgp.composed import DetachedSignature, Message, MessageBuilder, SignedPublicKey, SignedSecretKey
    from openpgp.types import StringToKey

    key_info = job["key"]
    key = SignedSecretKey.from_bytes(pathlib.Path(key_info["tsk"]).read_bytes())
    cert = key.to_public_key()
    signing = next(s for s in key.secret_subkeys if str(s.key.fingerprint).lower() == key_info["signing"])
    recipient = next(s for s in cert.public_subkeys if str(s.key.fingerprint).lower() != key_info["signing"])
    armored = pathlib.Path(key_info["cert"]).read_text()
    data = make_input(SMALL)
    rng = SecureRandom()

    op = job["op"]
    if op == "parse_key":
        fn = lambda: SignedPublicKey.from_armor(armored)[0]  # noqa: E731
        check = lambda c: str(c.fingerprint).lower() == key_info["fingerprint"]  # noqa: E731
    elif op == "detached_sign_verify":
        def fn():
            sig = DetachedSignature.sign_binary_data(rng, signing, None, "sha512", data).to_bytes()
            DetachedSignature.from_bytes(sig).verify(cert, data)  # raises when bad
            return True

        check = bool
    elif op == "encrypt_decrypt_key":
        def fn():
            msg = MessageBuilder.from_bytes("", data).seipd_v2("aes256", "ocb", 6).encrypt_to_key(recipient).to_vec()
            return Message.from_bytes(msg).decrypt(None, key).as_data_vec()

        check = lambda d: d == data  # noqa: E731
    else:
        def fn():
            msg = (MessageBuilder.from_bytes("", data).seipd_v1("aes256")
                   .encrypt_with_password(StringToKey.iterated("sha256", 255), PASSWORD).to_vec())
            return Message.from_bytes(msg).decrypt_with_password(PASSWORD).as_data_vec()

        check = lambda d: d == data  # noqa: E731
    seconds, calls = per_op(fn, job["seconds"])
    return {"seconds": [seconds], "calls": calls, "check": "ok" if check(fn()) else "WRONG RESULT"}


def crosscheck_worker(job: dict) -> dict:
    """Ours decrypts and verifies the peers' 1 MiB messages (when the module can)."""
    import pypelvane as pv

    if not hasattr(pv, "decrypt"):
        return {"checked": ["not checked: the module has no decrypt yet"]}
    done = []
    for name, item in job["messages"].items():
        key = job["keys"][item["cfg"]]
        tsk = pv.Tsk.from_file(key["tsk"])
        cert = tsk.extract_certificate()
        try:
            d = pv.decrypt(pathlib.Path(item["path"]).read_bytes(), decryptor=tsk.decryptor(),
                           store=lambda ids: [cert])
            ok = hashlib.sha256(d.bytes).hexdigest() == job["digest"]
            done.append(f"{name} {'ok' if ok else 'CONTENT DIFFERS'}, {len(d.valid_sigs)} good signature(s)")
        except Exception as e:  # noqa: BLE001 - reported, not fatal to the benchmark
            done.append(f"{name} FAILED: {type(e).__name__}: {e}")
    return {"checked": done}


def rpgp_make_worker(job: dict) -> dict:
    """rpgp-py's 1 MiB messages for the cross-check."""
    from openpgp.composed import MessageBuilder, SignedSecretKey

    data = make_input(job["size"])
    made = {}
    for cfg in CONFIGS:
        key_info = job["keys"][cfg]
        key = SignedSecretKey.from_bytes(pathlib.Path(key_info["tsk"]).read_bytes())
        if str(key.fingerprint).lower() == key_info["signing"]:
            signing = key
        else:
            signing = next(s for s in key.secret_subkeys if str(s.key.fingerprint).lower() == key_info["signing"])
        recipient = next(s for s in key.to_public_key().public_subkeys
                         if str(s.key.fingerprint).lower() != key_info["signing"])
        b = MessageBuilder.from_bytes("", data)
        b = b.seipd_v2("aes256", "ocb", 6) if cfg == "v2" else b.seipd_v1("aes256")
        path = pathlib.Path(job["tmp"]) / f"rpgp_{cfg}.pgp"
        path.write_bytes(b.sign(signing, None, "sha512").encrypt_to_key(recipient).to_vec())
        made[f"rpgp_{cfg}"] = {"cfg": cfg, "path": str(path)}
    return made


WORKERS = {"setup": setup_worker, "ours": ours_worker, "rpgp": rpgp_worker, "gpg": gpg_worker, "pgpy": pgpy_worker,
           "limit": limit_worker, "small_ours": small_ours, "small_rpgp": small_rpgp, "small_limit": small_limit,
           "crosscheck": crosscheck_worker, "rpgp_make": rpgp_make_worker}


def run_worker(name: str, job: dict, tmp: pathlib.Path) -> dict:
    path = tmp / "job.json"
    path.write_text(json.dumps(job))
    done = subprocess.run([sys.executable, __file__, "--worker", name, str(path)], check=True, stdout=subprocess.PIPE,
                          text=True)
    return json.loads(done.stdout)


# ---- gpg's home ----------------------------------------------------------------------------------------

def gpg(home: pathlib.Path, *args: str, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(["gpg", "--batch", "--no-tty", "--quiet", *args], env={**os.environ, "GNUPGHOME": str(home)},
                          check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def make_gpg_key(home: pathlib.Path, out: pathlib.Path) -> str:
    """A v4 EdDSA + ECDH Cv25519 key made by gpg, without a password, exported to `out`."""
    home.mkdir(mode=0o700)
    nopw = ["--passphrase", "", "--pinentry-mode", "loopback"]
    gpg(home, *nopw, "--quick-gen-key", GPG_USER_ID, "ed25519", "sign", "never")
    colons = gpg(home, "--with-colons", "--list-keys", GPG_USER_ID).stdout.decode()
    fpr = next(line.split(":")[9] for line in colons.splitlines() if line.startswith("fpr:"))
    gpg(home, *nopw, "--quick-add-key", fpr, "cv25519", "encr", "never")
    out.write_bytes(gpg(home, "--export-secret-keys", fpr).stdout)
    return fpr.lower()


def gpg_framing(home: pathlib.Path, tmp: pathlib.Path, fpr: str) -> dict:
    """gpg's own 1 MiB message, for the cross-check."""
    path = tmp / "gpg_v1.pgp"
    gpg(home, "--yes", "--trust-model", "always", "--compress-algo", "none", "--cipher-algo", "AES256",
        "--digest-algo", "SHA512", "-u", fpr, "-r", fpr, "--sign", "--encrypt", "--output", str(path),
        input=make_input(MIB))
    return {"gpg_v1": {"cfg": "v1", "path": str(path)}}


def stop_agent(home: pathlib.Path) -> None:
    if home.exists():
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env={**os.environ, "GNUPGHOME": str(home)},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---- the comparison --------------------------------------------------------------------------------

def best(r):
    return min(r["seconds"]) if r and "seconds" in r else None


def merge(kept: dict | None, r: dict) -> dict:
    """Every round's times, the largest memory figures and the first check that is not ok."""
    if "seconds" not in r:
        return r
    r["rounds"] = [r["seconds"]]
    if kept is None:
        return r
    merged = {**kept, "rounds": kept["rounds"] + r["rounds"]}
    merged["seconds"] = [t for one in merged["rounds"] for t in one]
    for field in ("hwm_kib", "child_maxrss_kib"):
        if field in r:
            merged[field] = max(kept[field], r[field])
    if "hwm_kib" in r:
        merged["extra_kib"] = max(kept["hwm_kib"] - kept["rss_before_kib"], r["hwm_kib"] - r["rss_before_kib"])
    if not str(kept.get("check", "ok")).startswith("ok") or str(r.get("check", "ok")).startswith("ok"):
        merged["check"] = kept.get("check")
    else:
        merged["check"] = r.get("check")
    return merged


def extra_mib(r: dict) -> float:
    return r.get("extra_kib", r["hwm_kib"] - r["rss_before_kib"]) / 1024


def main() -> None:
    ap = arguments(__doc__.splitlines()[0])
    ap.add_argument("--mib", type=int, default=256, help="message size in MiB")
    ap.add_argument("--rounds", type=int, default=3, help="rounds: every job once (in a fresh process) per round")
    ap.add_argument("--reps", type=int, default=2, help="repetitions per process of ours and of SHA-512")
    ap.add_argument("--peer-reps", type=int, default=1, help="repetitions per process of rpgp-py's, gpg's, PGPy's")
    ap.add_argument("--pgpy-mib", type=int, default=32, help="the slice PGPy works on, in MiB")
    ap.add_argument("--seconds", type=float, default=0.5, help="CPU time per small operation and process")
    ap.add_argument("--small-only", action="store_true", help="only the 1 KiB operations")
    args = ap.parse_args()
    if args.smoke:  # 1 MiB, one round, one repetition: a check that it runs
        args.mib, args.rounds, args.reps, args.peer_reps, args.pgpy_mib = 1, 1, 1, 1, 1
        args.seconds = 0.0
    size = args.mib * MIB
    slice_size = min(args.pgpy_mib, args.mib) * MIB
    scale = size / slice_size
    digest = hashlib.sha256(make_input(size)).hexdigest()
    slice_digest = hashlib.sha256(make_input(slice_size)).hexdigest()

    with tempfile.TemporaryDirectory(prefix="msgbench") as t:
        tmp = pathlib.Path(t)
        home = tmp / "gnupg"
        try:
            gpg_fpr = make_gpg_key(home, tmp / "v1.sec.pgp")
            setup = run_worker("setup", {"tmp": t, "size": size if not args.small_only else MIB,
                                         "slice": slice_size if not args.small_only else MIB}, tmp)
            keys = setup["keys"]
            if keys["v1"]["fingerprint"] != gpg_fpr:
                raise RuntimeError(f"gpg's key {gpg_fpr} loaded as {keys['v1']['fingerprint']}")
            crossmsgs = {**run_worker("rpgp_make", {"tmp": t, "size": MIB, "keys": keys}, tmp),
                         **gpg_framing(home, tmp, gpg_fpr)}
            cross = run_worker("crosscheck", {"messages": crossmsgs, "keys": keys,
                                              "digest": hashlib.sha256(make_input(MIB)).hexdigest()}, tmp)
            peer_framing = {n: framing(pathlib.Path(m["path"]).read_bytes()) for n, m in crossmsgs.items()}

            jobs = {}
            if not args.small_only:
                for cfg in CONFIGS:
                    for op in OPS:
                        for io in IOS:
                            for side in SIDES[cfg]:
                                if side == "pgpy" and io == "file":
                                    continue
                                pgpy = side == "pgpy"
                                jobs[(side, cfg, op, io)] = (side, {
                                    "cfg": cfg, "op": op, "io": io, "key": keys[cfg], "size": slice_size if pgpy else size,
                                    "reps": args.reps if side == "ours" else args.peer_reps, "plain": setup["plain"],
                                    "message": setup["messages"][f"{cfg}_slice" if pgpy else cfg],
                                    "digest": slice_digest if pgpy else digest, "out": str(tmp / "out.bin"),
                                    "gnupghome": str(home)})
                for op in LIMITS:
                    jobs[("limit", "", op, "mem")] = ("limit", {"op": op, "size": size, "reps": args.reps})
            for op in SMALL_OPS:
                for side in ("ours", "rpgp"):
                    jobs[(side, "small", op, "")] = (f"small_{side}", {"op": op, "key": keys["v2"],
                                                                        "seconds": args.seconds})
            jobs[("limit", "small", "encrypt_decrypt_password", "")] = ("small_limit", {"seconds": args.seconds})
            results = {}
            for _ in range(args.rounds):
                for k, (worker, job) in jobs.items():
                    results[k] = merge(results.get(k), run_worker(worker, job, tmp))
        finally:
            stop_agent(home)
    report(args, results, setup, cross, peer_framing, scale, slice_size)


def report(args, results, setup, cross, peer_framing, scale, slice_size) -> None:
    def get(side, cfg, op, io):
        return best(results.get((side, cfg, op, io)))

    def cell(v, width=10, digits=3):
        return f"{v:{width}.{digits}f}" if v is not None else f"{'-':>{width}}"

    def ratio(a, b, width=8):
        return f"{a / b:{width}.3f}" if a is not None and b else f"{'-':>{width}}"

    lines = []

    def add(name, a, b):
        if a is not None and b:
            lines.append(f"RATIO {name} {a / b:.3f}" if a / b >= 0.01 else f"RATIO {name} {a / b:.4f}")

    if not args.small_only:
        limit = get("limit", "", "sha512", "mem")
        print(f"{args.mib} MiB; CPU seconds per message, the best of {args.rounds} rounds x {args.reps} (ours, SHA-512) "
              f"or x {args.peer_reps} (rpgp-py, gpg, PGPy) repetitions; PGPy on {slice_size // MIB} MiB, "
              f"times {scale:g}\n")
        print(f"{'job':<40}{'ours':>9}{'rpgp-py':>9}{'gpg':>9}{'PGPy':>9}{'/rpgp':>8}{'/gpg':>8}{'/PGPy':>8}"
              f"{'/SHA512':>8}")
        titles = {"v2": "v6 key, SEIPD v2", "v1": "v4 key, SEIPD v1"}
        opnames = {"encrypt_sign": "encrypt+sign", "decrypt_verify": "decrypt+verify"}
        for cfg in CONFIGS:
            for op in OPS:
                for io in IOS:
                    o, r, g = get("ours", cfg, op, io), get("rpgp", cfg, op, io), get("gpg", cfg, op, io)
                    p = get("pgpy", cfg, op, io)
                    p = p * scale if p is not None else None
                    title = f"{opnames[op]} {titles[cfg]}, {'memory' if io == 'mem' else 'files'}"
                    print(f"{title:<40}{cell(o, 9)}{cell(r, 9)}{cell(g, 9)}{cell(p, 9, 2)}{ratio(o, r)}{ratio(o, g)}"
                          f"{ratio(o, p)}{ratio(o, limit) if io == 'mem' else f'{chr(32) * 7}-'}")
                    suffix = ("" if cfg == "v2" else "_v1") + ("" if io == "mem" else "_file")
                    add(f"{op}{suffix}_vs_rpgp", o, r)
                    if cfg == "v1":
                        add(f"{op}{'_file' if io == 'file' else ''}_vs_gpg", o, g)
                        add(f"{op}_vs_pgpy", o, p)
                    if io == "mem":
                        add(f"{op}{'' if cfg == 'v2' else '_v1'}_vs_sha512_limit", o, limit)
        both, copy = get("limit", "", "sha512_sha1", "mem"), get("limit", "", "sha512_copy", "mem")
        lim = results[("limit", "", "sha512", "mem")]
        print(f"{'SHA-512 alone (' + lim['check'].split()[2].rstrip(',') + ')':<40}{cell(limit, 9)}")
        gpg_dv = get("gpg", "v1", "decrypt_verify", "mem")
        of_gpg = f"   {both / gpg_dv:.3f} x gpg's decrypt+verify" if both and gpg_dv else ""
        print(f"{'SHA-512 and SHA-1 (what SEIPD v1 hashes)':<40}{cell(both, 9)}{of_gpg}")
        print(f"{'SHA-512 and a copy to a fresh buffer':<40}{cell(copy, 9)}")
        add("decrypt_verify_v1_vs_sha512_sha1_limit", get("ours", "v1", "decrypt_verify", "mem"), both)
        print("\nthroughput of ours, MiB/s: " + ", ".join(
            f"{op} {cfg} {io} {args.mib / v:.0f}" for cfg in CONFIGS for op in OPS for io in IOS
            if (v := get("ours", cfg, op, io))))

        print("\nmemory of the file jobs, MiB: VmHWM | VmRSS before | the difference (gpg: the child's ru_maxrss)")
        peaks = []
        for cfg in CONFIGS:
            for op in OPS:
                for side in SIDES[cfg]:
                    r = results.get((side, cfg, op, "file"))
                    if not r or "seconds" not in r:
                        continue
                    label = f"{side} {op} {cfg}"
                    if side == "gpg":
                        print(f"  {label:<30}{r['child_maxrss_kib'] / 1024:9.1f}")
                        continue
                    print(f"  {label:<30}{r['hwm_kib'] / 1024:9.1f}{r['rss_before_kib'] / 1024:9.1f}{extra_mib(r):9.1f}")
                    if side == "ours" and op == "decrypt_verify":
                        peaks.append((extra_mib(r), r["hwm_kib"] / 1024))
        if peaks:
            print(f"  decrypt_file peak: {max(p[0] for p in peaks):.1f} MiB over the process before it, "
                  f"{max(p[1] for p in peaks):.1f} MiB in all (aim: under 80 MiB)")
            lines.append(f"RATIO decrypt_file_peak_extra_mib {max(p[0] for p in peaks):.1f}")
            lines.append(f"RATIO decrypt_file_peak_mib {max(p[1] for p in peaks):.1f}")

    print(f"\n1 KiB, v6 key: CPU milliseconds per operation, the best of {args.rounds} rounds")
    print(f"{'operation':<34}{'ours':>10}{'rpgp-py':>10}{'/rpgp':>8}")
    for op in SMALL_OPS:
        o, r = get("ours", "small", op, ""), get("rpgp", "small", op, "")
        print(f"{op:<34}{cell(o and o * 1e3, 10)}{cell(r and r * 1e3, 10)}{ratio(o, r)}")
        add(f"small_{op}_vs_rpgp", o, r)
    floor = get("limit", "small", "encrypt_decrypt_password", "")
    if floor:
        r = get("rpgp", "small", "encrypt_decrypt_password", "")
        print(f"{'(the S2K alone: 2 x SHA-256 over':<34}{floor * 1e3:10.3f}{'':>10}{floor / r:8.3f}   of rpgp-py's time;")
        print(f"{' 65011712 octets, hashlib.sha256)':<34}")

    print("\nchecks:")
    print(f"  keys: v2 {setup['keys']['v2']['fingerprint']} (signing {setup['keys']['v2']['signing']}, "
          f"{setup['keys']['v2']['hash']}, v{setup['keys']['v2']['sig_version']} signatures); v1 "
          f"{setup['keys']['v1']['fingerprint']} made by gpg (signing {setup['keys']['v1']['signing']}, "
          f"{setup['keys']['v1']['hash']}, v{setup['keys']['v1']['sig_version']} signatures)")
    print("  the messages every side decrypts, ours: " + "; ".join(f"{n}: {f}" for n, f in setup["framing"].items()))
    print("  the peers' own 1 MiB messages: " + "; ".join(f"{n}: {f}" for n, f in peer_framing.items()))
    print("  ours reading them: " + "; ".join(cross["checked"]))
    missing = sorted({r["missing"] for r in results.values() if "missing" in r})
    for m in missing:
        print(f"  ours: {m}")
    for k, r in results.items():
        if "check" in r and k[0] != "limit":
            print(f"  {' '.join(x for x in k if x):<40}{r['check']}" + (f" ({r['calls']} calls)" if "calls" in r else ""))
    print("  every repetition (s), round by round:")
    for k, r in results.items():
        if "rounds" in r and k[1] != "small":
            print(f"    {' '.join(x for x in k if x):<36}" + " | ".join(" ".join(f"{t:.3f}" for t in one)
                                                                 for one in r["rounds"]))
    print("Aims: decrypt+verify <= 0.5 x rpgp-py and x gpg, <= 1.5 x SHA-512; decrypt_file under 80 MiB; "
          "small operations <= 0.5 x rpgp-py.")
    for line in lines:
        print(line)


if __name__ == "__main__":
    benchlib.run_script(WORKERS, main)
