"""The failures users most need to tell apart, each caught by its class, with its kind and its
text: a message without a good signature, one that no key opens, a wrong password for an
AEAD-protected key, a certificate without the key asked for, data that is not a signature, and
message layers in an order no message has."""

import pathlib
import zlib

import pytest

import pypelvane
from pypelvane import Cert, Sig, Tsk, decrypt, encrypt, sign, verify

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
PUBLIC_ONLY = DATA / "interop" / "keys" / "gpg" / "ed25519.pub.pgp"
SELF_NOTE = DATA / "interop" / "keys" / "gpg" / "selfnote.pub.pgp"  # no encryption subkey
TEXT = b"Attack at dawn.\n"


@pytest.fixture(scope="module")
def alice():
    return Tsk.generate("Alice <alice@example.org>")


@pytest.fixture(scope="module")
def bob():
    return Tsk.generate("Bob <bob@example.org>")


def compressed(data):
    """A compressed data packet (ZIP) holding `data`, with a new-format header."""
    z = zlib.compressobj(wbits=-15)
    body = b"\x01" + z.compress(data) + z.flush()
    n = len(body)
    assert n < 8384
    length = bytes([n]) if n < 192 else bytes([((n - 192) >> 8) + 192, (n - 192) & 0xFF])
    return bytes([0xC0 | 8]) + length + body


def no_good_signature(alice, bob):
    return verify(bytes=sign(alice.signer(), TEXT), store=lambda handles: [bob.extract_certificate()])


def no_key_for_the_message(alice, bob):
    return decrypt(encrypt(TEXT, recipients=[alice.extract_certificate()]), decryptor=bob.decryptor())


def wrong_password_for_an_aead_key(alice, bob):
    return Tsk.from_file(str(DATA / "keys" / "v6-ed25519-pw.sec-pw.asc")).signer("not the password")


def no_signing_key(alice, bob):
    return Tsk.from_file(str(PUBLIC_ONLY)).signer()


def no_encryption_key(alice, bob):
    return encrypt(TEXT, recipients=[Cert.from_file(str(SELF_NOTE))])


def not_a_signature(alice, bob):
    return Sig.from_bytes(bytes(alice.extract_certificate()))


def layers_out_of_order(alice, bob):
    signed = sign(alice.signer(), TEXT, armor=False)
    return verify(bytes=compressed(compressed(signed)), store=lambda handles: [alice.extract_certificate()])


CASES = [
    (no_good_signature, pypelvane.BadSignatureError, "BadSignature",
     "Signature verification failed: no valid signatures found."),
    (no_key_for_the_message, pypelvane.DecryptionError, "MissingSessionKey", "No key to decrypt message"),
    (wrong_password_for_an_aead_key, pypelvane.DecryptionError, "InvalidPassword", "Authentication failed"),
    (no_signing_key, pypelvane.KeyValidityError, "InvalidKey", "No suitable signing subkey for {public_only}"),
    (no_encryption_key, pypelvane.KeyValidityError, "InvalidKey", "No suitable encryption subkey for {self_note}"),
    (not_a_signature, pypelvane.MalformedError, "MalformedMessage", "Not a signature"),
    (layers_out_of_order, pypelvane.MalformedError, "MalformedMessage", "Unexpected message structure"),
]


@pytest.mark.parametrize("fail, cls, kind, text", CASES, ids=[c[0].__name__ for c in CASES])
def test_failure_is_raised_as_its_class(alice, bob, fail, cls, kind, text):
    with pytest.raises(cls) as e:
        fail(alice, bob)
    assert e.value.kind == kind
    assert str(e.value) == text.format(public_only=Cert.from_file(str(PUBLIC_ONLY)).fingerprint.upper(),
                                       self_note=Cert.from_file(str(SELF_NOTE)).fingerprint.upper())
