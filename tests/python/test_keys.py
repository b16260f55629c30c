"""Generating keys, choosing and unlocking the keys that sign, certify and decrypt, and changing
certificates with new self-signatures: Tsk.generate, Cert.generate, Tsk.signer/certifier/
decryptor, Cert.add_user_id/set_expiration/set_notations/revoke/revoke_user_id."""

import datetime
import pathlib
import re
import warnings

import pytest

import pypelvane
from pypelvane import (Cert, CipherSuite, EncryptionAlgorithm, Notation, Profile, SigningAlgorithm, Tsk)
from pypelvane.packet import PacketPile, PublicKeyAlgorithm as PK, SignatureType, Tag

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
GPG = DATA / "interop" / "keys" / "gpg"
UTC = datetime.timezone.utc
INTEROP_PASSWORD = "interop-pass"


def packets(obj):
    return list(PacketPile.from_bytes(bytes(obj)))


def keys_of(obj):
    """(version, algorithm, fingerprint) of every key packet, primary first."""
    kinds = (Tag.SecretKey, Tag.SecretSubkey, Tag.PublicKey, Tag.PublicSubkey)
    return [(p.body[0], p.key_algorithm, p.fingerprint) for p in packets(obj) if p.tag in kinds]


def by_role(obj):
    """(version, algorithm, fingerprint) of the primary key, the signing and the encryption subkey
    (subkeys are in canonical order in a certificate, not in the order they were made)."""
    out, subkey = {}, None
    for p in packets(obj):
        if p.tag in (Tag.SecretKey, Tag.PublicKey):
            out["primary"] = (p.body[0], p.key_algorithm, p.fingerprint)
        elif p.tag in (Tag.SecretSubkey, Tag.PublicSubkey):
            subkey = (p.body[0], p.key_algorithm, p.fingerprint)
        elif p.signature_type == SignatureType.SubkeyBinding:
            f = p.key_flags
            role = {(True, False, False): "signing", (False, True, True): "encryption"}[
                (f.signing, f.transport_encryption, f.storage_encryption)]
            out[role] = subkey
    return [out["primary"], out["signing"], out["encryption"]]


def subkey_flags(obj):
    """(fingerprint, key flags of its first binding) of every subkey, in certificate order."""
    out, subkey = [], None
    for p in packets(obj):
        if p.tag in (Tag.SecretSubkey, Tag.PublicSubkey):
            subkey = p.fingerprint
        elif p.signature_type == SignatureType.SubkeyBinding and subkey is not None:
            out.append((subkey, p.key_flags))
            subkey = None
    return out


def user_id_bindings(cert):
    """{user ID: its newest positive certification packet}."""
    out, uid = {}, None
    for p in packets(cert):
        if p.tag == Tag.UserID:
            uid = p.user_id
        elif p.tag == Tag.Signature and p.signature_type == SignatureType.PositiveCertification and uid is not None:
            if uid not in out or p.signature_created >= out[uid].signature_created:
                out[uid] = p
    return out


def now():
    return datetime.datetime.now(UTC).replace(microsecond=0)


# ---- generation ---------------------------------------------------------------------------------------

# (arguments, key version, algorithms of the primary key, the signing and the encryption subkey).
GENERATED = [
    ({}, 4, [PK.EdDSA, PK.EdDSA, PK.ECDH]),
    ({"profile": Profile.RFC9580}, 6, [PK.Ed25519, PK.Ed25519, PK.X25519]),
    ({"profile": Profile.RFC9580, "cipher_suite": CipherSuite.Cv448}, 6, [PK.Ed448, PK.Ed448, PK.X448]),
    ({"cipher_suite": CipherSuite.Cv448}, 4, [PK.Ed448, PK.Ed448, PK.X448]),
    ({"cipher_suite": CipherSuite.P384}, 4, [PK.ECDSA, PK.ECDSA, PK.ECDH]),
    ({"cipher_suite": CipherSuite.RSA2k}, 4, [PK.RSAEncryptSign] * 3),
    ({"profile": Profile.RFC9580, "cipher_suite": CipherSuite.MLDSA65_Ed25519}, 6,
     [PK.MLDSA65_Ed25519, PK.MLDSA65_Ed25519, PK.MLKEM768_X25519]),
    ({"profile": Profile.RFC9580, "cipher_suite": CipherSuite.MLDSA87_Ed448}, 6,
     [PK.MLDSA87_Ed448, PK.MLDSA87_Ed448, PK.MLKEM1024_X448]),
    # The overrides replace the suite's choice, key by key.
    ({"profile": Profile.RFC9580, "signing_algorithm": SigningAlgorithm.SLHDSA128f,
      "encryption_algorithm": EncryptionAlgorithm.MLKEM1024_X448}, 6,
     [PK.SLHDSA128f, PK.SLHDSA128f, PK.MLKEM1024_X448]),
    ({"profile": Profile.RFC9580, "cipher_suite": CipherSuite.P256, "signing_algorithm": SigningAlgorithm.Ed448}, 6,
     [PK.Ed448, PK.Ed448, PK.ECDH]),
    # Version 4 keys of the newer algorithms, and the one post-quantum algorithm allowed there.
    ({"signing_algorithm": SigningAlgorithm.Ed25519, "encryption_algorithm": EncryptionAlgorithm.MLKEM768_X25519}, 4,
     [PK.Ed25519, PK.Ed25519, PK.MLKEM768_X25519]),
]


@pytest.mark.parametrize("kwargs, version, algorithms", GENERATED,
                         ids=[",".join(f"{k}={v!r}" for k, v in a.items()) or "defaults" for a, _, _ in GENERATED])
def test_generate_makes_usable_keys(kwargs, version, algorithms):
    tsk = Tsk.generate(**kwargs)
    keys = by_role(tsk)
    assert len(keys_of(tsk)) == 3
    assert [(v, a) for v, a, _ in keys] == [(version, a) for a in algorithms]
    cert = tsk.extract_certificate()
    assert cert.user_ids == [] and cert.expiration is None and not cert.is_revoked
    # Not password-protected: every key unlocks as it is, each the one its flags ask for.
    primary, signing, encryption = (fpr for _, _, fpr in keys)
    from pypelvane_hooks import decryptor_keys, signer_key
    assert signer_key(tsk.certifier()) == primary
    assert signer_key(tsk.signer()) == signing
    assert decryptor_keys(tsk.decryptor()) == [encryption]
    # The public export carries no secret, the secret one all three.
    assert {p.tag for p in packets(cert)} >= {Tag.PublicKey, Tag.PublicSubkey}
    assert Tag.SecretKey not in {p.tag for p in packets(cert)}


@pytest.mark.parametrize("kwargs, text", [
    ({"cipher_suite": CipherSuite.MLDSA65_Ed25519}, "can't use algorithms for v4 keys"),
    ({"profile": Profile.RFC4880, "cipher_suite": CipherSuite.MLDSA87_Ed448}, "can't use algorithms for v4 keys"),
    ({"signing_algorithm": SigningAlgorithm.SLHDSA128s}, "Can't generate v4 SLHDSA128s keys"),
    ({"signing_algorithm": SigningAlgorithm.MLDSA65_Ed25519}, "Can't generate v4 MLDSA65+Ed25519 keys"),
    ({"encryption_algorithm": EncryptionAlgorithm.MLKEM1024_X448}, "Can't generate v4 MLKEM1024+X448 keys"),
    # A key expiration time of 0 would mean "never expires"; one past 32 bits cannot be written.
    ({"validity_seconds": 0}, "Key validity period must not be zero"),
    ({"validity_seconds": 2**32}, "does not fit a key expiration time"),
])
def test_generate_refuses(kwargs, text):
    with pytest.raises(RuntimeError, match=re.escape(text)):
        Tsk.generate(**kwargs)


def test_generate_user_ids_and_validity():
    tsk = Tsk.generate("Alice <alice@example.org>", ["Alice (work) <alice@example.com>", "Al"],
                       validity_seconds=3600)
    cert = tsk.extract_certificate()
    # In canonical order, not in the order given.
    assert sorted(str(u) for u in cert.user_ids) == ["Al", "Alice (work) <alice@example.com>",
                                                     "Alice <alice@example.org>"]
    created = packets(tsk)[0].key_created
    assert cert.expiration == created + datetime.timedelta(seconds=3600)
    # Backdated a little, so that the certificate is valid at once on a clock that lags behind.
    assert created <= now() - datetime.timedelta(seconds=59)
    # Only the first user ID given is marked primary.
    assert {uid: p.primary_userid for uid, p in user_id_bindings(tsk).items()} == {
        "Alice <alice@example.org>": True, "Alice (work) <alice@example.com>": None, "Al": None}
    with pytest.raises(TypeError):
        Tsk.generate(user_ids="Alice")


def test_deprecated_cert_generate():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cert = Cert.generate("x")
        forever = Cert.generate("x", validity_seconds=None)
        brief = Cert.generate("x", None, Profile.RFC9580, 60)
    assert [str(w.message) for w in caught] == ["Use Tsk::generate"] * 3
    assert all(w.category is DeprecationWarning for w in caught)
    # 156 weeks, not three years of 365 days.
    assert cert.expiration == packets(cert)[0].key_created + datetime.timedelta(seconds=94_348_800)
    assert forever.expiration is None
    assert keys_of(brief)[0][0] == 6
    # The secret keys are there, reachable through the deprecated Cert.secrets only.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert cert.has_secret_keys
        tsk = cert.secrets
    assert Tag.SecretKey in {p.tag for p in packets(tsk)}
    assert "PRIVATE KEY" not in str(cert) and "PRIVATE KEY" in str(tsk)
    tsk.signer()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="Use Tsk::generate"):
            Cert.generate("x")


# ---- key selection ------------------------------------------------------------------------------------

def test_selection_skips_revoked_and_keeps_every_decryption_key(hooks):
    # A certification-only primary key, its signing subkey revoked, and two live encryption
    # subkeys (the old one and its successor): a correspondent may encrypt to either.
    tsk = Tsk.from_file(str(DATA / "gpg-secrets" / "rotation.sec.pgp"))
    primary = keys_of(tsk)[0][2]
    encryption = [fpr for fpr, flags in subkey_flags(tsk) if flags.transport_encryption]
    with pytest.raises(RuntimeError, match=f"^No suitable signing subkey for {primary.upper()}$"):
        tsk.signer()
    assert hooks.signer_key(tsk.certifier()) == primary
    # Both, in the certificate's key order.
    assert len(encryption) == 2
    assert hooks.decryptor_keys(tsk.decryptor()) == encryption


def test_selection_skips_stub_secrets(hooks):
    # The primary key may sign but its secret is not here (a GnuPG stub): its subkey signs.
    tsk = Tsk.from_file(str(DATA / "gpg-secrets" / "offline-primary.sec.pgp"))
    primary = keys_of(tsk)[0][2]
    [signing] = [fpr for fpr, flags in subkey_flags(tsk) if flags.signing]
    [encryption] = [fpr for fpr, flags in subkey_flags(tsk) if flags.transport_encryption]
    assert hooks.signer_key(tsk.signer()) == signing
    assert hooks.decryptor_keys(tsk.decryptor()) == [encryption]
    with pytest.raises(RuntimeError, match=f"^No suitable certifying key for {primary.upper()}$"):
        tsk.certifier()


@pytest.mark.parametrize("path, member, text", [
    # Revoked by its owner: no key is used, whatever the keys' own states.
    (GPG / "revoked.sec.pgp", "signer", "No suitable signing subkey for "),
    (GPG / "revoked.sec.pgp", "decryptor", "No suitable decryption subkey for "),
    (GPG / "expired.sec.pgp", "certifier", "No suitable certifying key for "),
    # Public keys only.
    (GPG / "ed25519.pub.pgp", "signer", "No suitable signing subkey for "),
    (GPG / "ed25519.pub.pgp", "decryptor", "No suitable decryption subkey for "),
])
def test_selection_finds_nothing(path, member, text):
    tsk = Tsk.from_file(str(path))
    with pytest.raises(RuntimeError, match=f"^{text}{tsk.extract_certificate().fingerprint.upper()}$"):
        getattr(tsk, member)()


@pytest.mark.parametrize("path, wrong_password_error", [
    # GnuPG: iterated and salted S2K, CFB with a SHA-1 checksum.
    (GPG / "ed25519.sec-pw.asc", pypelvane.MalformedError),
    # rPGP, version 6: Argon2 and AEAD (OCB, EAX, GCM).
    (DATA / "keys" / "v6-ed25519-pw.sec-pw.asc", pypelvane.Error),
    (DATA / "keys" / "v6-p256-pw.sec-pw.asc", pypelvane.Error),
])
def test_password_protected_keys(hooks, path, wrong_password_error):
    tsk = Tsk.from_file(str(path))
    for member in (tsk.signer, tsk.certifier, tsk.decryptor):
        with pytest.raises(RuntimeError, match="encrypted"):
            member()
        with pytest.raises(wrong_password_error) as wrong:
            member("not the password")
        # Neither password appears in the error.
        assert "not the password" not in str(wrong.value) and INTEROP_PASSWORD not in str(wrong.value)
        member(INTEROP_PASSWORD)
    with pytest.raises(TypeError):
        tsk.signer(INTEROP_PASSWORD.encode())


def test_unlocking_runs_without_the_interpreter_lock(other_thread_ticks):
    # Argon2 takes a while; another thread runs Python meanwhile.
    tsk = Tsk.from_file(str(DATA / "keys" / "v6-ed448-pw.sec-pw.asc"))
    with other_thread_ticks() as ticks:
        signers = [tsk.signer(INTEROP_PASSWORD) for _ in range(3)]
    assert len(signers) == 3 and len(ticks) > 3


# ---- updates ------------------------------------------------------------------------------------------

def signer_pair(**kwargs):
    tsk = Tsk.generate("Alice <alice@example.org>", **kwargs)
    return tsk.extract_certificate(), tsk.certifier()


@pytest.mark.parametrize("profile", [Profile.RFC4880, Profile.RFC9580])
def test_add_user_id_keeps_what_the_certificate_says(profile):
    cert, certifier = signer_pair(profile=profile, validity_seconds=86400)
    updated = cert.add_user_id("Alice (work) <alice@example.com>", certifier)
    assert sorted(str(u) for u in updated.user_ids) == ["Alice (work) <alice@example.com>", "Alice <alice@example.org>"]
    assert [str(u) for u in cert.user_ids] == ["Alice <alice@example.org>"]  # the receiver is unchanged
    # Same expiration, and the new binding carries the key's flags but does not claim primacy.
    assert updated.expiration == cert.expiration
    new = user_id_bindings(updated)["Alice (work) <alice@example.com>"]
    assert new.key_flags is not None and new.key_flags.certification
    assert not new.primary_userid
    assert new.key_validity_period == datetime.timedelta(seconds=86400)


def test_set_expiration():
    cert, certifier = signer_pair()
    later = now() + datetime.timedelta(days=30)
    updated = cert.set_expiration(later, certifier)
    assert updated.expiration == later and cert.expiration is None
    assert updated.set_expiration(now() + datetime.timedelta(days=1), certifier).expiration < later
    with pytest.raises(RuntimeError, match="predates creation time"):
        cert.set_expiration(datetime.datetime(2000, 1, 1, tzinfo=UTC), certifier)
    # Stored as a period of 0, it would read as "never expires".
    created = packets(cert)[0].key_created
    with pytest.raises(RuntimeError, match="equals creation time"):
        cert.set_expiration(created, certifier)
    with pytest.raises(TypeError, match="expected a datetime with non-None tzinfo"):
        cert.set_expiration(datetime.datetime(2030, 1, 1), certifier)


def test_set_notations():
    cert, certifier = signer_pair()
    updated = cert.set_notations(certifier, [Notation("ticket@example.org", "42"), Notation("team@example.org", "x")])
    assert [(n.key, n.value) for n in updated.user_ids[0].notations] == [
        ("ticket@example.org", "42"), ("team@example.org", "x")]
    # The same name again replaces the first notation; the others stay.
    again = updated.set_notations(certifier, [Notation("ticket@example.org", "43")])
    assert [(n.key, n.value) for n in again.user_ids[0].notations] == [
        ("team@example.org", "x"), ("ticket@example.org", "43")] or [
        (n.key, n.value) for n in again.user_ids[0].notations] == [
        ("ticket@example.org", "43"), ("team@example.org", "x")]
    with pytest.raises(TypeError):
        cert.set_notations(certifier, Notation("a@b", "c"))


def test_updates_do_not_revive_a_retired_user_id():
    # GnuPG retired the second user ID (a soft revocation, reason "no longer valid"). A new binding
    # would supersede it; the updates leave it alone.
    tsk = Tsk.from_file(str(GPG / "twouids.sec.pgp"))
    cert, certifier = tsk.extract_certificate(), tsk.certifier()
    assert [str(u) for u in cert.user_ids] == ["Two UIDs primary (gpg interop) <twouids@gpg.example>"]
    later = now() + datetime.timedelta(days=30)
    for updated in (cert.set_expiration(later, certifier),
                    cert.set_notations(certifier, [Notation("n@example.org", "v")]),
                    cert.add_user_id("Third <third@example.org>", certifier)):
        assert "Two UIDs second (gpg interop) <twouids@gpg.example>" not in [str(u) for u in updated.user_ids]
    noted = cert.set_notations(certifier, [Notation("n@example.org", "v")])
    assert [(n.key, n.value) for n in noted.user_ids[0].notations] == [("n@example.org", "v")]


def test_revocations_are_returned_not_applied():
    cert, certifier = signer_pair()
    rev = cert.revoke(certifier)
    assert rev.signature_type == SignatureType.KeyRevocation
    assert rev.issuer_fingerprint == cert.fingerprint
    assert not cert.is_revoked
    # Appended to the certificate (after its last subkey) it still revokes the certificate.
    assert Cert.from_bytes(bytes(cert) + bytes(rev)).is_revoked
    revoked = cert.merge(Cert.from_bytes(bytes(cert) + bytes(rev)))
    assert revoked.is_revoked
    # A revoked certificate is not updated (a newer self-signature could revive it).
    with pytest.raises(RuntimeError, match="Certificate is revoked"):
        revoked.set_expiration(now() + datetime.timedelta(days=1), certifier)

    two = cert.add_user_id("Old <old@example.org>", certifier)
    old = [u for u in two.user_ids if str(u) == "Old <old@example.org>"][0]
    uid_rev = two.revoke_user_id(old, certifier)
    assert uid_rev.signature_type == SignatureType.CertificationRevocation
    pile = packets(two)
    at = [p.user_id for p in pile].index("Old <old@example.org>") + 1
    merged = Cert.from_packets(pile[:at] + list(PacketPile.from_bytes(bytes(uid_rev))) + pile[at:])
    assert [str(u) for u in merged.user_ids] == ["Alice <alice@example.org>"]


def test_certifier_of_another_certificate_makes_no_valid_update():
    cert, _ = signer_pair()
    _, stranger = signer_pair()
    # Not checked here; the binding is by another key, so the new user ID is not bound.
    updated = cert.add_user_id("Mallory <m@example.org>", stranger)
    assert [str(u) for u in updated.user_ids] == ["Alice <alice@example.org>"]
