"""What a certificate means now under the standard policy: Cert.user_ids, expiration, is_revoked
and UserId, on certificates made by GnuPG, RNP and OpenPGP.js."""

import datetime
import gc
import pathlib
import threading

import pytest

import pypelvane
from pypelvane import Cert, Notation, UserId
from pypelvane.packet import PacketPile

KEYS = pathlib.Path(__file__).resolve().parent.parent / "data" / "interop" / "keys"
UTC = datetime.timezone.utc


def load(path):
    return Cert.from_file(str(KEYS / path))


def at(*fields):
    return datetime.datetime(*fields, tzinfo=UTC)


def tampered(path, index):
    """The certificate with the last octet of its packet `index` (a self-signature) changed: that
    signature no longer verifies (its digest prefix, checked at load, is untouched)."""
    packets = [bytearray(bytes(p)) for p in PacketPile.from_bytes((KEYS / path).read_bytes())]
    packets[index][-1] ^= 0x01
    return Cert.from_bytes(b"".join(packets))


# (file, user IDs valid now, expiration, revoked), as the producers recorded the certificates.
VALID = [
    # Made with the clock at 2020-01-01 and a validity of 365 days: 2020 is a leap year, so the
    # key expired on 2020-12-31, not on the anniversary. Expired is not invalid: it still answers.
    ("gpg/expired.pub.asc", ["Expired 2021 (gpg interop) <expired@gpg.example>"], at(2020, 12, 31), False),
    # A key revocation (reason 0) is final; the user ID itself is not revoked.
    ("gpg/revoked.pub.asc", ["Revoked key (gpg interop) <revoked@gpg.example>"], None, True),
    # The second user ID carries a certification revocation.
    ("gpg/twouids.pub.asc", ["Two UIDs primary (gpg interop) <twouids@gpg.example>"], None, False),
    # The expiration was moved from 2 years to 5 years (+1 s) after creation at 07:48:40.
    ("gpg/expchanged.before.pub.pgp", ["Expiry changed (gpg interop) <expchanged@gpg.example>"],
     at(2028, 12, 15, 7, 48, 40), False),
    ("gpg/expchanged.pub.pgp", ["Expiry changed (gpg interop) <expchanged@gpg.example>"],
     at(2031, 12, 15, 7, 48, 41), False),
    # Both self-signatures present: the newer one binds.
    ("gpg/expchanged.both-selfsigs.pub.pgp", ["Expiry changed (gpg interop) <expchanged@gpg.example>"],
     at(2031, 12, 15, 7, 48, 41), False),
    # Despite its name, RNP made these self-signatures with SHA-256.
    ("rnp/pw-3des-sha1.pub.asc", ["pw-3des-sha1 (rnp interop) <pw-3des-sha1@rnp.example>"], None, False),
    # Version 6, with a direct key signature.
    ("openpgpjs/v6-curve25519.pub.asc", ["v6-curve25519 (OpenPGP.js interop) <v6-curve25519@openpgpjs.example>"],
     None, False),
]


@pytest.mark.parametrize("path,user_ids,expiration,revoked", VALID, ids=[v[0] for v in VALID])
def test_valid_certificates(path, user_ids, expiration, revoked):
    cert = load(path)
    assert [str(u) for u in cert.user_ids] == user_ids
    assert all(type(u) is UserId for u in cert.user_ids)
    assert cert.expiration == expiration
    if expiration is not None:
        assert cert.expiration.tzinfo is UTC
    assert cert.is_revoked is revoked


# Certificates without a binding signature the policy accepts now: (certificate, error, revoked).
INVALID = {
    "SHA-1 self-signatures on a DSA-1024 key": (load("gpg/dsa1024.pub.pgp"), pypelvane.PolicyError, False),
    "RSA-1024 primary key": (load("gpg/rsa1024.pub.pgp"), pypelvane.PolicyError, False),
    "user ID binding does not verify": (tampered("gpg/selfnote.pub.pgp", 2), pypelvane.KeyValidityError, False),
    # The key revocation (reason 0) still applies: it is hard, and the primary key made it.
    "revoked, user ID binding does not verify": (tampered("gpg/revoked.pub.pgp", 3), pypelvane.KeyValidityError,
                                                 True),
}


@pytest.mark.parametrize("cert,error,revoked", INVALID.values(), ids=INVALID.keys())
def test_invalid_certificates(cert, error, revoked):
    with pytest.raises(error):
        cert.user_ids
    with pytest.raises(error):
        cert.expiration
    assert cert.is_revoked is revoked


def test_user_id_text_and_repr():
    uid = load("gpg/twouids.pub.asc").user_ids[0]
    assert repr(uid) == "<UserId value='Two UIDs primary (gpg interop) <twouids@gpg.example>'>"
    with pytest.raises(TypeError):
        UserId()


def test_notations_of_the_binding_signature():
    uids = load("gpg/selfnote.pub.asc").user_ids
    gc.collect()  # the Cert object is gone; its user IDs keep the certificate
    (uid,) = uids
    (note,) = uid.notations
    assert type(note) is Notation
    assert (note.key, note.value) == ("selfnote@example.org", "hello")
    assert load("gpg/twouids.pub.asc").user_ids[0].notations == []


def test_concurrent_readers_agree():
    # One fresh certificate, so the threads race on the first verification of its signatures.
    cert = load("gpg/expchanged.both-selfsigs.pub.pgp")
    barrier = threading.Barrier(8)
    answers = []

    def read():
        barrier.wait()
        for _ in range(20):
            answers.append((cert.expiration, [str(u) for u in cert.user_ids], cert.is_revoked))

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(answers) == 160
    assert set(map(repr, answers)) == {repr((at(2031, 12, 15, 7, 48, 41),
                                             ["Expiry changed (gpg interop) <expchanged@gpg.example>"], False))}
