"""verify, decrypt and decrypt_file: the argument rules and texts, the store contract, which keys
and passwords open a message, the signatures reported, the message layouts accepted, and the files:
the output replaces its target only once the message was authenticated and accepted. Other
implementations' messages are read in the interoperability tests."""

import os
import pathlib
import threading
import zlib

import pytest

import pypelvane
from peers import LOOK_ALIKE_TEXTS, PROMISE, TAMPERED_CLEARTEXT, smuggled_text
from pypelvane import (Profile, SignatureMode, Sig, Tsk, decrypt, decrypt_file, encrypt, packet, sign, verify)

DATA = b"Attack at dawn.\n" * 100
SIGNED_RPGP = pathlib.Path(__file__).parent.parent / "data" / "rpgp-signed"
NO_GOOD_SIG = "Signature verification failed: no valid signatures found."
# Every way of failing to open encrypted data or to authenticate it ends in this one error.
NOT_DECRYPTED = "Missing session key: No session key decrypted"


@pytest.fixture(scope="module")
def alice():
    return Tsk.generate("Alice <alice@example.org>")


@pytest.fixture(scope="module")
def bob():
    return Tsk.generate("Bob <bob@example.org>", profile=Profile.RFC9580)


def fpr(key):
    """The certificate's fingerprint as ValidSig reports it."""
    cert = key.extract_certificate() if isinstance(key, Tsk) else key
    return cert.fingerprint.lower()


def store_of(*tsks):
    certs = [t.extract_certificate() for t in tsks]
    return lambda handles: certs


# ---- verify ---------------------------------------------------------------------------------------

def test_verify_argument_rules(alice, tmp_path):
    msg = sign(alice.signer(), DATA)
    (tmp_path / "m").write_bytes(msg)
    with pytest.raises(RuntimeError, match="^Cannot set both `bytes` or `file` parameters.$"):
        verify(bytes=msg, file=tmp_path / "m", store=store_of(alice))
    with pytest.raises(RuntimeError, match="^Either `bytes` or `file` parameter should be given.$"):
        verify(store=store_of(alice))
    with pytest.raises(RuntimeError, match="^Store parameter is required$"):
        verify(bytes=msg)


@pytest.mark.parametrize("mode", [SignatureMode.INLINE, SignatureMode.CLEAR])
@pytest.mark.parametrize("who", ["alice", "bob"])
def test_verify_inline_and_cleartext(alice, bob, mode, who, tmp_path):
    signer = {"alice": alice, "bob": bob}[who]
    msg = sign(signer.signer(), DATA, mode=mode)
    asked = []

    def store(handles):
        asked.append(handles)
        return [alice.extract_certificate(), bob.extract_certificate()]

    d = verify(bytes=msg, store=store)
    assert d.bytes == DATA
    assert [v.certificate for v in d.valid_sigs] == [fpr(signer)]
    signing_key = d.valid_sigs[0].signing_key
    assert signing_key != d.valid_sigs[0].certificate  # the signing subkey
    assert repr(d.valid_sigs[0]) == f"<ValidSig certificate={fpr(signer)} signing_key={signing_key}>"
    # The store is asked once, with the issuers in lowercase hexadecimal.
    assert len(asked) == 1 and signing_key in asked[0] and all(h == h.lower() for h in asked[0])
    # From a file the content is only read for verification.
    (tmp_path / "m").write_bytes(msg)
    d = verify(file=str(tmp_path / "m"), store=store)
    assert d.bytes is None and len(d.valid_sigs) == 1


@pytest.mark.parametrize("who", ["alice", "bob"])
@pytest.mark.parametrize(("old", "new", "error"), [c[1:] for c in TAMPERED_CLEARTEXT],
                         ids=[c[0] for c in TAMPERED_CLEARTEXT])
def test_cleartext_framework_tricks_are_refused(alice, bob, who, old, new, error):
    signer = {"alice": alice, "bob": bob}[who]
    msg = sign(signer.signer(), PROMISE, mode=SignatureMode.CLEAR)
    assert verify(bytes=msg, store=store_of(signer)).bytes == PROMISE
    assert old in msg
    with pytest.raises(pypelvane.MalformedError, match=error) as caught:
        verify(bytes=msg.replace(old, new, 1), store=store_of(signer))
    assert caught.value.kind == "MalformedMessage"


def test_cleartext_ends_only_at_the_signature_header_line(alice):
    texts = LOOK_ALIKE_TEXTS + [smuggled_text(alice.signer(), dash) for dash in (b"", "\u2010".encode())]
    for text in texts:
        msg = sign(alice.signer(), text, mode=SignatureMode.CLEAR)
        assert verify(bytes=msg, store=store_of(alice)).bytes == text, msg


def test_verify_detached(alice, tmp_path):
    sig = Sig.from_bytes(sign(alice.signer(), DATA, mode=SignatureMode.DETACHED))
    d = verify(bytes=DATA, store=store_of(alice), signature=sig)
    assert d.bytes == DATA and [v.certificate for v in d.valid_sigs] == [fpr(alice)]
    (tmp_path / "data").write_bytes(DATA)
    d = verify(file=tmp_path / "data", store=store_of(alice), signature=sig)
    assert d.bytes is None and len(d.valid_sigs) == 1
    with pytest.raises(RuntimeError, match=f"^{NO_GOOD_SIG}$"):
        verify(bytes=DATA + b"!", store=store_of(alice), signature=sig)


def test_store_contract(alice, bob):
    msg = sign(alice.signer(), DATA)
    # Certificates that do not match are ignored; none that match is a failure.
    with pytest.raises(RuntimeError, match=f"^{NO_GOOD_SIG}$"):
        verify(bytes=msg, store=lambda h: [])
    with pytest.raises(RuntimeError, match=f"^{NO_GOOD_SIG}$"):
        verify(bytes=msg, store=store_of(bob))
    # What the store raises comes out unchanged.
    boom = KeyError("no such key")

    def raising(handles):
        raise boom

    with pytest.raises(KeyError) as e:
        verify(bytes=msg, store=raising)
    assert e.value is boom
    # A str is not a sequence of certificates; neither is anything else.
    for bad in ("cert", [alice.extract_certificate(), "x"], None, 3):
        with pytest.raises(TypeError):
            verify(bytes=msg, store=lambda h, bad=bad: bad)
    # A tuple is a sequence.
    assert len(verify(bytes=msg, store=lambda h: (alice.extract_certificate(),)).valid_sigs) == 1


def test_verify_reports_every_good_signature_of_other_implementations():
    # rPGP: one message signed by a v6 Ed25519 key and a v4 RSA key.
    certs = [pypelvane.Cert.from_file(SIGNED_RPGP / n) for n in ("v6-ed25519.pub.pgp", "v4-rsa3072.pub.pgp")]
    d = verify(bytes=(SIGNED_RPGP / "sign-two-signers-v6-ed25519-v4-rsa3072.pgp").read_bytes(),
               store=lambda h: certs)
    assert sorted(v.certificate for v in d.valid_sigs) == sorted(fpr(c) for c in certs)
    # Only one certificate known: one good signature is enough.
    d = verify(bytes=(SIGNED_RPGP / "sign-two-signers-v6-ed25519-v4-rsa3072.pgp").read_bytes(),
               store=lambda h: certs[1:])
    assert [v.certificate for v in d.valid_sigs] == [certs[1].fingerprint.lower()]


# ---- decrypt --------------------------------------------------------------------------------------

def test_decrypt_argument_rule(alice):
    with pytest.raises(RuntimeError, match="^Either `decryptor` or `passwords` parameter should be given and non-empty.$"):
        decrypt(encrypt(DATA, passwords=["p"]))


def test_keys_and_passwords(alice, bob):
    both = encrypt(DATA, recipients=[alice.extract_certificate()], passwords=["secret"])
    for kwargs in ({"passwords": ["secret"]}, {"decryptor": alice.decryptor()},
                   {"decryptor": alice.decryptor(), "passwords": ["secret"]},
                   {"decryptor": bob.decryptor(), "passwords": ["wrong", "secret"]}):
        d = decrypt(both, **kwargs)
        assert d.bytes == DATA and d.valid_sigs == []
    # Nothing for bob's key and no password: the packets say so openly.
    with pytest.raises(RuntimeError, match="^No key to decrypt message$"):
        decrypt(both, decryptor=bob.decryptor())
    with pytest.raises(pypelvane.DecryptionError, match=f"^{NOT_DECRYPTED}$"):
        decrypt(both, passwords=["wrong"])
    # A message to two certificates opens with either.
    two = encrypt(DATA, recipients=[alice.extract_certificate(), bob.extract_certificate()], armor=False)
    assert decrypt(two, decryptor=bob.decryptor()).bytes == DATA


def test_signed_messages(alice, bob):
    msg = encrypt(DATA, recipients=[bob.extract_certificate()], signer=alice.signer())
    # Without a store signatures are neither required nor reported.
    assert decrypt(msg, decryptor=bob.decryptor()).valid_sigs == []
    d = decrypt(msg, decryptor=bob.decryptor(), store=store_of(alice))
    assert d.bytes == DATA and [v.certificate for v in d.valid_sigs] == [fpr(alice)]
    with pytest.raises(RuntimeError, match=f"^{NO_GOOD_SIG}$"):
        decrypt(msg, decryptor=bob.decryptor(), store=store_of(bob))
    # With a store an unsigned message fails.
    with pytest.raises(RuntimeError, match=f"^{NO_GOOD_SIG}$"):
        decrypt(encrypt(DATA, passwords=["p"]), passwords=["p"], store=store_of(alice))


def new_packet(tag, body):
    """A packet with a new-format header."""
    n = len(body)
    if n < 192:
        length = bytes([n])
    elif n < 8384:
        length = bytes([((n - 192) >> 8) + 192, (n - 192) & 0xFF])
    else:
        length = b"\xff" + n.to_bytes(4, "big")
    return bytes([0xC0 | tag]) + length + body


def compressed(data):
    z = zlib.compressobj(wbits=-15)
    return new_packet(8, b"\x01" + z.compress(data) + z.flush())


def test_message_layouts(alice):
    signed = sign(alice.signer(), DATA, armor=False)
    # One compression layer around the signatures is fine, two are not.
    assert verify(bytes=compressed(signed), store=store_of(alice)).bytes == DATA
    with pytest.raises(RuntimeError, match="^Unexpected message structure$"):
        verify(bytes=compressed(compressed(signed)), store=store_of(alice))


def test_tampered_messages_fail_without_plaintext(alice, bob):
    # SEIPD v2 with one chunk: the key opens the session key, but the chunk does not authenticate;
    # or the final tag fails after the chunk.
    msg = bytearray(encrypt(DATA, recipients=[bob.extract_certificate()], signer=alice.signer(), armor=False))
    for at in (len(msg) // 2, len(msg) - 3):
        bad = bytearray(msg)
        bad[at] ^= 1
        with pytest.raises(pypelvane.DecryptionError, match=f"^{NOT_DECRYPTED}$"):
            decrypt(bytes(bad), decryptor=bob.decryptor())
    with pytest.raises(RuntimeError):
        decrypt(bytes(msg[:-20]), decryptor=bob.decryptor())


def reordered(message, order):
    packets = [bytes(p) for p in packet.PacketPile.from_bytes(message)]
    return b"".join(packets[i] for i in order)


def test_reordered_messages_fail(alice, bob):
    # The session key packet after the encrypted data, the signature before the literal data.
    msg = encrypt(DATA, recipients=[bob.extract_certificate()], armor=False)
    with pytest.raises(RuntimeError, match="^No key to decrypt message$"):
        decrypt(reordered(msg, [1, 0]), decryptor=bob.decryptor())
    signed = sign(alice.signer(), DATA, armor=False)
    for order in ([0, 2, 1], [1, 0, 2], [2, 1, 0]):
        with pytest.raises(RuntimeError):
            verify(bytes=reordered(signed, order), store=store_of(alice))


def test_decryption_runs_without_the_interpreter_lock(bob, other_thread_ticks):
    msg = encrypt(bytes(64 << 20), recipients=[bob.extract_certificate()], armor=False)
    d = bob.decryptor()
    with other_thread_ticks() as ticks:
        decrypt(msg, decryptor=d)
    assert len(ticks) > 3


def test_the_store_runs_with_the_interpreter_lock(alice):
    msg = sign(alice.signer(), DATA)
    seen = []

    def store(handles):
        seen.append(threading.current_thread() is threading.main_thread())
        return [alice.extract_certificate()]

    verify(bytes=msg, store=store)
    assert seen == [True]


# ---- files ----------------------------------------------------------------------------------------

def test_decrypt_file(alice, bob, tmp_path):
    msg = encrypt(DATA, recipients=[bob.extract_certificate()], signer=alice.signer())
    src, dst = tmp_path / "m.asc", tmp_path / "out.txt"
    src.write_bytes(msg)
    d = decrypt_file(src, dst, decryptor=bob.decryptor(), store=store_of(alice))
    assert d.bytes is None and len(d.valid_sigs) == 1
    assert dst.read_bytes() == DATA
    # In place.
    decrypt_file(src, src, decryptor=bob.decryptor())
    assert src.read_bytes() == DATA


def test_decrypt_file_leaves_nothing_on_failure(alice, bob, tmp_path):
    msg = bytearray(encrypt(DATA, recipients=[bob.extract_certificate()], signer=alice.signer(), armor=False))
    msg[len(msg) // 2] ^= 1
    src, dst = tmp_path / "m.pgp", tmp_path / "out.txt"
    src.write_bytes(bytes(msg))
    with pytest.raises(RuntimeError):
        decrypt_file(src, dst, decryptor=bob.decryptor())
    assert not dst.exists()
    dst.write_bytes(b"keep me")
    with pytest.raises(RuntimeError):
        decrypt_file(src, dst, decryptor=bob.decryptor())
    # Rejected by the check (no good signature) after decrypting everything.
    good = encrypt(DATA, recipients=[bob.extract_certificate()], signer=alice.signer())
    src.write_bytes(good)
    with pytest.raises(RuntimeError, match=f"^{NO_GOOD_SIG}$"):
        decrypt_file(src, dst, decryptor=bob.decryptor(), store=store_of(bob))
    assert dst.read_bytes() == b"keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.pgp", "out.txt"]
    with pytest.raises(RuntimeError, match="^Failed to open input file"):
        decrypt_file(tmp_path / "missing", dst, decryptor=bob.decryptor())
    with pytest.raises(RuntimeError, match="^Failed to create output file"):
        decrypt_file(src, tmp_path / "no" / "dir", decryptor=bob.decryptor())


def test_decrypt_file_keeps_unauthenticated_plaintext_private(alice, bob, tmp_path):
    """The plaintext goes to a temporary file only the owner may read, and more of it than the
    decryptor holds back is written before the signatures are checked. It takes the target's
    permissions once accepted (a new file: 0666 less the umask); a tampered message leaves neither
    output nor temporary file."""
    data = bytes(range(256)) * 4096  # 1 MiB
    msg = encrypt(data, recipients=[bob.extract_certificate()], signer=alice.signer(), armor=False)
    src = tmp_path / "m.pgp"
    src.write_bytes(msg)
    seen = []

    def store(handles):
        seen.extend((p.name, p.stat().st_size, p.stat().st_mode & 0o7777)
                    for p in tmp_path.iterdir() if p.name.endswith(".tmp"))
        return [alice.extract_certificate()]

    old_umask = os.umask(0o022)
    try:
        existing = tmp_path / "existing.txt"
        existing.write_bytes(b"old")
        existing.chmod(0o640)
        for dst, mode in [(tmp_path / "new.txt", 0o644), (existing, 0o640)]:
            seen.clear()
            decrypt_file(src, dst, decryptor=bob.decryptor(), store=store)
            assert len(seen) == 1 and seen[0][0].startswith("." + dst.name)
            assert seen[0][1] > len(data) // 2 and seen[0][2] == 0o600
            assert dst.read_bytes() == data and dst.stat().st_mode & 0o7777 == mode
    finally:
        os.umask(old_umask)
    tampered = bytearray(msg)
    tampered[-100] ^= 1
    src.write_bytes(bytes(tampered))
    with pytest.raises(RuntimeError):
        decrypt_file(src, tmp_path / "out.txt", decryptor=bob.decryptor(), store=store)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["existing.txt", "m.pgp", "new.txt"]


# ---- hostile input --------------------------------------------------------------------------------

KEYS = pathlib.Path(__file__).parent.parent / "data" / "interop" / "keys"


def test_every_encryption_key_of_the_decryptor_is_tried():
    # GnuPG's key with two encryption subkeys (RSA and Cv25519): a message whose only PKESK is for
    # the second one, one with an anonymous PKESK for it, and one for the first.
    tsk = Tsk.from_file(KEYS / "gpg" / "multisub.sec.pgp")
    msg = encrypt(DATA, recipients=[tsk.extract_certificate()], armor=False)
    pkesks = [p for p in packet.PacketPile.from_bytes(msg) if p.tag == packet.Tag.PKESK]
    rest = b"".join(bytes(p) for p in packet.PacketPile.from_bytes(msg) if p.tag != packet.Tag.PKESK)
    assert len(pkesks) == 2
    for p in pkesks:
        assert decrypt(bytes(p) + rest, decryptor=tsk.decryptor()).bytes == DATA
        anonymous = bytearray(bytes(p))
        header = 2 if anonymous[1] < 192 else 3
        anonymous[header + 1:header + 9] = bytes(8)  # version 3: the key ID follows the version
        assert decrypt(bytes(anonymous) + rest, decryptor=tsk.decryptor()).bytes == DATA


def test_decompression_is_bounded(alice):
    # 64 MiB of zeros in a compressed signed message: refused once it passes 100 times its
    # compressed size, without holding it.
    z = zlib.compressobj(wbits=-15)
    n = 64 << 20
    body = [z.compress(b"\xcb\xff" + (n + 6).to_bytes(4, "big") + b"b\x00\x00\x00\x00\x00")]
    block = bytes(1 << 20)
    body += [z.compress(block) for _ in range(64)]
    body.append(z.flush())
    bomb = new_packet(8, b"\x01" + b"".join(body))
    with pytest.raises(pypelvane.MalformedError, match="Decompressed data exceeds limit"):
        verify(bytes=bomb, store=store_of(alice))


# ---- nothing shows of what was not authenticated -------------------------------------------------

GPG_KEYS = KEYS / "gpg"


def header_len(p):
    """The length of the packet header at the start of `p`."""
    if p[0] & 0x40:
        o = p[1]
        return 2 if o < 192 or 224 <= o < 255 else 3 if o < 224 else 6
    return {0: 2, 1: 3, 2: 5, 3: 1}[p[0] & 3]


def split(message):
    """The packets of a message, each as its octets."""
    return [bytes(p) for p in packet.PacketPile.from_bytes(message)]


def failure(message, **keys):
    """What decrypting `message` raises, as (class, text)."""
    with pytest.raises(pypelvane.Error) as e:
        decrypt(message, **keys)
    return type(e.value), str(e.value)


ONE_FAILURE = {(pypelvane.DecryptionError, NOT_DECRYPTED)}


@pytest.mark.parametrize("size", [len(DATA), 300 << 10], ids=["held", "streamed"])
def test_seipd1_content_is_parsed_only_once_authenticated(size):
    # SEIPD v1 (a GnuPG 2.2 key announces nothing newer). Every value of the octet where the
    # literal data packet's header starts, and of the one after it, turns the plaintext into
    # another packet, a broken one or garbage; before the modification detection code was checked
    # none of it may show. A message past the held-back buffer streams: its failures are concealed
    # after the fact.
    tsk = Tsk.from_file(GPG_KEYS / "ed25519.sec.pgp")
    msg = encrypt(DATA * (size // len(DATA)), recipients=[tsk.extract_certificate()], armor=False)
    pkesk, seip = split(msg)
    assert seip[header_len(seip)] == 1
    at = len(pkesk) + header_len(seip) + 1 + 18  # version octet, AES-256 quick-check prefix
    d = tsk.decryptor()
    seen = set()
    for pos in (at, at + 1):
        for value in range(256):
            bad = bytearray(msg)
            if bad[pos] == value:
                continue
            bad[pos] = value
            seen.add(failure(bytes(bad), decryptor=d))
    assert seen == ONE_FAILURE


def test_session_key_failures_look_alike(bob):
    # A GnuPG 2.2 RSA key (PKCS#1 v1.5 session keys, SEIPD v1) and our own v6 key (SEIPD v2): a
    # damaged session key packet, a damaged quick-check prefix, a damaged or missing end, the
    # wrong password: one error in class and text.
    rsa = Tsk.from_file(GPG_KEYS / "rsa2048.sec.pgp")
    v1 = encrypt(DATA, recipients=[rsa.extract_certificate()], armor=False)
    pkesk, seip = split(v1)
    v2 = encrypt(DATA, recipients=[bob.extract_certificate()], armor=False)
    by_password = encrypt(DATA, passwords=["right"], armor=False)

    def flip(m, at):
        b = bytearray(m)
        b[at] ^= 0x40
        return bytes(b)

    cases = [
        (flip(v1, len(pkesk) - 5), {"decryptor": rsa.decryptor()}),        # RSA ciphertext
        (flip(v1, len(pkesk) - 200), {"decryptor": rsa.decryptor()}),
        (flip(v1, len(pkesk) + header_len(seip) + 3), {"decryptor": rsa.decryptor()}),  # prefix
        (flip(v1, len(pkesk) + header_len(seip) + 17), {"decryptor": rsa.decryptor()}),
        (flip(v1, len(v1) - 1), {"decryptor": rsa.decryptor()}),          # the MDC
        (v1[:-30], {"decryptor": rsa.decryptor()}),
        (flip(v2, len(v2) // 2), {"decryptor": bob.decryptor()}),
        (flip(v2, len(v2) - 1), {"decryptor": bob.decryptor()}),
        (by_password, {"passwords": ["wrong"]}),
        (flip(by_password, len(by_password) - 40), {"passwords": ["right"]}),
    ]
    assert {failure(m, **keys) for m, keys in cases} == ONE_FAILURE


def test_work_per_message_is_bounded(bob):
    msg = encrypt(DATA, recipients=[bob.extract_certificate()], armor=False)
    pkesk, seip = split(msg)
    damaged = bytearray(pkesk)
    damaged[-3] ^= 1
    # 31 session key packets for bob's key that do not open the message, then the one that does.
    assert decrypt(bytes(damaged) * 31 + pkesk + seip, decryptor=bob.decryptor()).bytes == DATA
    # A thousand: the search stops at the limit and says so.
    with pytest.raises(pypelvane.Error, match="^Invalid operation: Decryption work limit reached: more than 32 "):
        decrypt(bytes(damaged) * 1000 + pkesk + seip, decryptor=bob.decryptor())
    # Passwords: every password on every password packet, within the same limit.
    by_password = split(encrypt(DATA, passwords=["p"], armor=False))
    with pytest.raises(pypelvane.Error, match="^Invalid operation: Decryption work limit reached: more than 32 "):
        decrypt(by_password[0] * 100 + by_password[1], passwords=["a", "b", "c"])


def test_signatures_name_the_recipients_they_were_encrypted_to(alice, bob):
    # Signed and encrypted by us: the signature names bob's certificate, which decrypts it.
    msg = encrypt(DATA, recipients=[bob.extract_certificate()], signer=alice.signer(), armor=False)
    d = decrypt(msg, decryptor=bob.decryptor(), store=store_of(alice))
    assert [v.certificate for v in d.valid_sigs] == [fpr(alice)]


def mpis(body, n):
    """The first `n` MPIs of `body`, and what follows them."""
    out = []
    for _ in range(n):
        bits = int.from_bytes(body[:2], "big")
        size = (bits + 7) // 8
        out.append(int.from_bytes(body[2:2 + size], "big"))
        body = body[2 + size:]
    return out, body


def mpi(value):
    return value.bit_length().to_bytes(2, "big") + value.to_bytes((value.bit_length() + 7) // 8, "big")


def rsa_subkey(tsk_path):
    """The RSA encryption subkey of an unprotected GnuPG key: (key ID, public numbers, private key)."""
    from cryptography.hazmat.primitives.asymmetric import rsa
    sub = [p for p in packet.PacketPile.from_file(tsk_path) if p.tag == packet.Tag.SecretSubkey][0]
    body = bytes(sub.body)
    assert body[0] == 4 and body[5] == 1
    (n, e), rest = mpis(body[6:], 2)
    assert rest[0] == 0  # not protected
    (d, p, q, _), _ = mpis(rest[1:], 4)
    private = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p),
                                    rsa.RSAPublicNumbers(e, n)).private_key()
    return bytes.fromhex(sub.key_id), private


def test_a_signed_message_passed_on_does_not_verify_for_its_new_recipient(alice):
    # Alice signs and encrypts to bob; bob, who holds the session key, takes the signed message out
    # and encrypts it as it is to carol (both GnuPG RSA keys: SEIPD v1, PKCS#1 v1.5 session keys,
    # done here with raw primitives). Carol's decrypt must not present it as Alice's word to her.
    import hashlib
    import os
    from cryptography.hazmat.primitives.asymmetric import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
    try:
        from cryptography.hazmat.decrepit.ciphers.modes import CFB
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.modes import CFB

    bob, carol = Tsk.from_file(GPG_KEYS / "rsa3072.sec.pgp"), Tsk.from_file(GPG_KEYS / "rsa2048.sec.pgp")
    msg = encrypt(DATA, recipients=[bob.extract_certificate()], signer=alice.signer(), armor=False)
    assert [v.certificate for v in decrypt(msg, decryptor=bob.decryptor(), store=store_of(alice)).valid_sigs] == [fpr(alice)]

    # Bob opens it.
    pkesk, seip = split(msg)
    _, bob_key = rsa_subkey(GPG_KEYS / "rsa3072.sec.pgp")
    (c,), _ = mpis(pkesk[header_len(pkesk) + 10:], 1)
    m = bob_key.decrypt(c.to_bytes((bob_key.key_size + 7) // 8, "big"), padding.PKCS1v15())
    algo, session_key = m[0], m[1:-2]
    assert algo == 9  # AES-256
    cfb = Cipher(algorithms.AES(session_key), CFB(bytes(16))).decryptor()
    plain = cfb.update(seip[header_len(seip) + 1:]) + cfb.finalize()
    inner = plain[18:-22]  # the signed message between the quick-check prefix and the MDC

    # And passes it on to carol.
    key_id, carol_key = rsa_subkey(GPG_KEYS / "rsa2048.sec.pgp")
    k = os.urandom(32)
    esk = carol_key.public_key().encrypt(bytes([9]) + k + (sum(k) % 65536).to_bytes(2, "big"), padding.PKCS1v15())
    prefix = os.urandom(16)
    prefix += prefix[-2:]
    body = prefix + inner + b"\xd3\x14"
    body += hashlib.sha1(body).digest()
    enc = Cipher(algorithms.AES(k), CFB(bytes(16))).encryptor()
    passed_on = (new_packet(1, b"\x03" + key_id + b"\x01" + mpi(int.from_bytes(esk, "big"))) +
                 new_packet(18, b"\x01" + enc.update(body) + enc.finalize()))

    assert decrypt(passed_on, decryptor=carol.decryptor()).bytes == DATA
    with pytest.raises(RuntimeError, match=f"^{NO_GOOD_SIG}$"):
        decrypt(passed_on, decryptor=carol.decryptor(), store=store_of(alice))
