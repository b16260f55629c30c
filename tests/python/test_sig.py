"""Sig: detached signatures made by other implementations, read field by field."""

import datetime as dt
import json
import pathlib
import warnings

import pytest

import pypelvane
from pypelvane import Sig
from pypelvane.packet import HashAlgorithm, PacketPile, PublicKeyAlgorithm, SignatureType, Tag

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
INTEROP = DATA / "interop"
MANIFEST = json.loads((INTEROP / "MANIFEST.json").read_text())["entries"]
SIGNATURES = [e for e in MANIFEST if e["kind"] == "signature" and (INTEROP / e["path"]).exists()]
UTC = dt.timezone.utc

# Sig property -> the Packet accessor of the same meaning.
SAME_AS_PACKET = {"version": "signature_version", "signature_type": "signature_type",
                  "hash_algorithm": "hash_algorithm", "created": "signature_created",
                  "expiration": "signature_expiration_time", "issuer_fingerprint": "issuer_fingerprint",
                  "issuer_key_id": "issuer_key_id", "signers_user_id": "signers_user_id",
                  "key_validity_period": "key_validity_period"}


def first_packet(data):
    return next(iter(PacketPile.from_bytes(data)))


def assert_same_as_packet(sig, packet):
    for mine, theirs in SAME_AS_PACKET.items():
        assert getattr(sig, mine) == getattr(packet, theirs), mine


@pytest.mark.parametrize("entry", SIGNATURES, ids=[e["path"] for e in SIGNATURES])
def test_detached_signatures_of_the_corpus(entry):
    path = INTEROP / entry["path"]
    sig = Sig.from_file(str(path))
    assert_same_as_packet(sig, first_packet(path.read_bytes()))
    assert sig.version == int(entry["contains"]["packets"][0].split()[1][1:])
    assert sig.signature_type in (SignatureType.Binary, SignatureType.Text)
    assert sig.created.tzinfo is UTC
    signer = entry.get("expected_signers", [{}])[0].get("signing_fpr")
    if signer and not entry["path"].split("/")[-1].startswith("tampered"):
        assert sig.issuer_fingerprint == signer
        if sig.version == 4:
            assert sig.issuer_key_id == signer[-16:]
    assert repr(sig) == f"<Sig issuer_fingerprint={sig.issuer_fingerprint or ''}>"
    # Binary and armored forms read back to the same packet.
    octets = bytes(sig)
    assert octets == bytes(first_packet(path.read_bytes()))
    assert bytes(Sig.from_bytes(octets)) == octets
    text = str(sig)
    assert text.startswith("-----BEGIN PGP SIGNATURE-----\n") and text.endswith("-----END PGP SIGNATURE-----\n")
    assert bytes(Sig.from_bytes(text.encode())) == octets


def test_from_file_takes_a_path_like():
    path = INTEROP / "messages/openpgpjs/detached-v6-curve25519.sig"
    assert bytes(Sig.from_file(path)) == bytes(Sig.from_bytes(path.read_bytes()))


def subpacket(tag, body):
    return bytes([len(body) + 1, tag]) + body


def v4_signature(hashed, unhashed, hash_algo=8, mpi=b"\x00\x01\x01"):
    """A version 4 EdDSA signature packet with the given subpacket areas (the MPIs are not checked)."""
    body = (bytes([4, 0x00, 22, hash_algo]) + len(hashed).to_bytes(2, "big") + hashed
            + len(unhashed).to_bytes(2, "big") + unhashed + b"\xab\xcd" + mpi + mpi)
    return bytes([0xC2, len(body)]) + body


FPR_HASHED = bytes(range(1, 21))
FPR_UNHASHED = bytes(range(101, 121))
CREATED = 1_700_000_000


def test_fields_from_both_subpacket_areas():
    hashed = (subpacket(2, CREATED.to_bytes(4, "big")) + subpacket(3, (3600).to_bytes(4, "big"))
              + subpacket(9, (86400).to_bytes(4, "big")) + subpacket(28, "Zoë <z@example.org>".encode())
              + subpacket(33, b"\x04" + FPR_HASHED))
    unhashed = subpacket(33, b"\x04" + FPR_UNHASHED) + subpacket(16, bytes(range(8)))
    data = v4_signature(hashed, unhashed)
    sig = Sig.from_bytes(data)
    assert_same_as_packet(sig, first_packet(data))
    assert sig.version == 4
    assert sig.hash_algorithm == HashAlgorithm.SHA256
    assert sig.key_algorithm == PublicKeyAlgorithm.EdDSA
    assert sig.created == dt.datetime.fromtimestamp(CREATED, UTC)
    assert sig.expiration == dt.datetime.fromtimestamp(CREATED + 3600, UTC)
    assert sig.key_validity_period == dt.timedelta(days=1)
    assert sig.signers_user_id == "Zoë <z@example.org>"
    assert sig.issuer_fingerprint == FPR_HASHED.hex()  # the hashed area is read first
    assert sig.issuer_key_id == bytes(range(8)).hex()  # from the unhashed area when the hashed has none
    assert bytes(sig) == data


def test_absent_fields_are_none():
    sig = Sig.from_bytes(v4_signature(b"", b""))
    assert (sig.created, sig.expiration, sig.issuer_fingerprint, sig.issuer_key_id, sig.signers_user_id,
            sig.key_validity_period) == (None,) * 6
    assert repr(sig) == "<Sig issuer_fingerprint=>"
    # A validity period without a creation time gives no expiration.
    assert Sig.from_bytes(v4_signature(subpacket(3, (60).to_bytes(4, "big")), b"")).expiration is None
    # A validity period of zero: the signature never expires (as RNP writes it).
    never = v4_signature(subpacket(2, CREATED.to_bytes(4, "big")) + subpacket(3, bytes(4)), b"")
    assert Sig.from_bytes(never).expiration is None
    assert first_packet(never).signature_expiration_time is None
    assert first_packet(never).signature_validity_period == dt.timedelta(0)


@pytest.mark.parametrize("octet,message", [(100, "Private hash algorithm: 100"), (99, "Unknown hash algorithm: 99")])
def test_unnamed_hash_algorithm_raises_like_the_packet_accessor(octet, message):
    sig = Sig.from_bytes(v4_signature(b"", b"", hash_algo=octet))
    with pytest.raises(pypelvane.Error, match=f"^{message}$"):
        sig.hash_algorithm
    assert sig.version == 4  # the other fields still read


def test_issuer_fpr_is_deprecated():
    sig = Sig.from_file(INTEROP / "messages/gpg/detached-ed25519.sig")
    with pytest.warns(DeprecationWarning, match="Prefer Sig.issuer_fingerprint"):
        assert sig.issuer_fpr == sig.issuer_fingerprint
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            sig.issuer_fpr


@pytest.mark.parametrize("data", [
    b"",
    (INTEROP / "keys/gpg/ed25519.pub.pgp").read_bytes(),  # a certificate: a key packet first
    (INTEROP / "messages/gpg/sign-compress-none.pgp").read_bytes(),  # a signed message starts elsewhere
    v4_signature(b"", b"", mpi=b"\x00\x08\x01"),  # a signature whose body does not parse (MPI not minimal)
    bytes([0xCB, 6]) + b"b\x00\x00\x00\x00\x00",  # literal data
], ids=["empty", "certificate", "signed message", "unparsable signature", "literal"])
def test_not_a_signature(data):
    with pytest.raises(pypelvane.Error, match="^Not a signature$"):
        Sig.from_bytes(data)


def test_load_errors():
    with pytest.raises(pypelvane.Error, match="No such file"):
        Sig.from_file(str(INTEROP / "no-such-file.sig"))
    with pytest.raises(TypeError, match="bytes"):
        Sig.from_bytes(bytearray(v4_signature(b"", b"")))
    with pytest.raises(TypeError):
        Sig()
    assert Tag.Signature == first_packet(v4_signature(b"", b"")).tag
