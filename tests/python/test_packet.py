"""pypelvane.packet on real data: every sample loads, and the accessors read what the producers wrote."""

import datetime as dt
import json
import pathlib
import zlib

import pytest

import pypelvane
from pypelvane.packet import DataFormat, HashAlgorithm, KeyFlags, Packet, PacketPile, PublicKeyAlgorithm, SignatureType, Tag

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
INTEROP = DATA / "interop"
MANIFEST = json.loads((INTEROP / "MANIFEST.json").read_text())["entries"]

NAMES = {"PUBKEY": Tag.PublicKey, "PUBSUBKEY": Tag.PublicSubkey, "SECKEY": Tag.SecretKey,
         "SECSUBKEY": Tag.SecretSubkey, "UID": Tag.UserID, "UATTR": Tag.UserAttribute, "SIG": Tag.Signature,
         "OPS": Tag.OnePassSig, "LITERAL": Tag.Literal, "COMPRESSED": Tag.CompressedData, "PKESK": Tag.PKESK,
         "SKESK": Tag.SKESK, "SEIPD": Tag.SEIP, "SED": Tag.SED, "AEAD": Tag.AED}


def manifest_tags(entry):
    return [NAMES[p.split()[0].split("(")[0]] for p in entry["contains"]["packets"]]


def load(path):
    return list(PacketPile.from_bytes((INTEROP / path).read_bytes()))


def is_subsequence(needle, haystack):
    it = iter(haystack)
    return all(any(x == y for y in it) for x in needle)


def test_every_sample_matches_its_manifest():
    checked = 0
    for entry in MANIFEST:
        if entry["kind"] == "plaintext" or not (INTEROP / entry["path"]).exists():
            continue
        expected = manifest_tags(entry)
        tags = [p.tag for p in load(entry["path"])]
        if entry["contains"].get("type") == "cleartext-signed":
            # The cleartext framework is delivered as one-pass signatures, text and signatures.
            n = len(expected)
            assert tags == [Tag.OnePassSig] * n + [Tag.Literal] + [Tag.Signature] * n, entry["path"]
        elif Tag.CompressedData in expected:
            assert is_subsequence(expected, tags), entry["path"]
        else:
            assert tags == expected, entry["path"]
        checked += 1
    assert checked > 450


def test_key_identities_match_the_producers():
    checked = 0
    for entry in MANIFEST:
        fprs = entry.get("fingerprints")
        if not fprs or entry["kind"] not in ("cert", "tsk") or not (INTEROP / entry["path"]).exists():
            continue
        keys = [p for p in load(entry["path"]) if p.fingerprint is not None]
        expected = [fprs["primary"]] + [s["fpr"] for s in fprs.get("subkeys", [])]
        assert [k.fingerprint for k in keys] == expected, entry["path"]
        for k in keys:
            fp = k.fingerprint
            assert k.key_id == (fp[:16] if len(fp) == 64 else fp[-16:])
        checked += 1
    assert checked > 100


def test_accessors_return_none_for_other_packets():
    key, uid, sig = load("keys/gpg/rsa2048.pub.pgp")[:3]
    assert key.user_id is None and key.signature_type is None and key.notations is None
    assert uid.key_id is None and uid.fingerprint is None and uid.literal_data is None
    assert sig.key_created is None and sig.ops_issuer is None and sig.user_id_name is None
    assert sig.notations == []
    assert repr(key) == "<Packet tag=Tag.PublicKey>"


def test_key_and_signature_accessors():
    key, uid, sig, sub, binding = load("keys/gpg/rsa2048.pub.pgp")
    assert key.tag == Tag.PublicKey and sub.tag == Tag.PublicSubkey
    assert key.key_algorithm == PublicKeyAlgorithm.RSAEncryptSign
    assert key.key_created.tzinfo is dt.timezone.utc
    assert uid.user_id == "RSA 2048 (gpg interop) <rsa2048@gpg.example>"
    assert (uid.user_id_name, uid.user_id_comment, uid.user_id_email) == \
        ("RSA 2048", "gpg interop", "rsa2048@gpg.example")
    assert sig.signature_version == 4
    assert sig.signature_type == SignatureType.PositiveCertification
    assert sig.issuer_fingerprint == key.fingerprint
    assert sig.issuer_key_id == key.key_id
    assert sig.signature_created == key.key_created
    flags = sig.key_flags
    assert isinstance(flags, KeyFlags) and flags.certification and flags.signing and not flags.storage_encryption
    assert repr(flags) == "<KeyFlags certification, signing>"
    assert binding.signature_type == SignatureType.SubkeyBinding
    assert repr(binding.key_flags) == "<KeyFlags transport_encryption, storage_encryption>"
    assert bytes(key)[0] == 0xC6 and bytes(key)[-len(key.body):] == key.body


def test_expiring_key():
    entry = next(e for e in MANIFEST if e["path"] == "keys/gpg/expired.pub.pgp")
    packets = load(entry["path"])
    sig = next(p for p in packets if p.signature_type == SignatureType.PositiveCertification)
    assert isinstance(sig.key_validity_period, dt.timedelta)


def test_signed_message_accessors():
    ops, lit, sig = load("messages/gpg/sign-rsa2048-SHA384.pgp")
    assert ops.ops_signature_type == sig.signature_type == SignatureType.Binary
    assert ops.ops_issuer == sig.issuer_key_id
    assert sig.hash_algorithm == HashAlgorithm.SHA384
    assert sig.signature_expiration_time is None
    assert lit.literal_data == (INTEROP / "plaintext/short.txt").read_bytes()
    assert lit.literal_format == DataFormat.Binary
    assert lit.literal_date is None or lit.literal_date.tzinfo is dt.timezone.utc


def test_v6_one_pass_issuer_is_derived_from_the_fingerprint():
    ops, _, sig = load("messages/openpgpjs/sign-v6-curve25519-sha256.pgp")
    assert sig.signature_version == 6
    assert ops.ops_issuer == sig.issuer_fingerprint[:16]


def test_compressed_signed_message_lists_children_in_order():
    tags = [p.tag for p in load("messages/gpg/sign-compress-zip.pgp")]
    assert tags == [Tag.CompressedData, Tag.OnePassSig, Tag.Literal, Tag.Signature]


def test_notations_and_filename():
    packets = load("messages/gpg/sign-notation-policy-nistp256.pgp")
    sig = next(p for p in packets if p.tag == Tag.Signature)
    notes = sig.notations
    assert notes and all(isinstance(n, pypelvane.Notation) for n in notes)
    assert all(str(n) == f"{n.key}={n.value}" for n in notes)
    lit = next(p for p in load("messages/gpg/sign-filename-forYourEyesOnly.pgp") if p.tag == Tag.Literal)
    assert lit.literal_filename == "_CONSOLE"


def test_pile_basics(tmp_path):
    assert len(PacketPile.from_bytes(b"")) == 0
    pile = PacketPile.from_bytes((INTEROP / "keys/gpg/rsa2048.pub.pgp").read_bytes())
    assert repr(pile) == "<PacketPile len=5>"
    it = iter(pile)
    assert iter(it) is it
    first = next(it)
    assert first is not next(iter(pile))  # a new object each time
    assert len(list(it)) == 4
    with pytest.raises(StopIteration):
        next(it)
    path = tmp_path / "k.pgp"
    path.write_bytes((INTEROP / "keys/gpg/rsa2048.pub.pgp").read_bytes())
    assert len(PacketPile.from_file(str(path))) == 5
    assert len(PacketPile.from_file(path)) == 5  # any os.PathLike
    with pytest.raises(pypelvane.Error, match="No such file or directory") as e:
        PacketPile.from_file(tmp_path / "missing")
    assert e.value.kind == "NotFound"
    assert str(e.value).count("No such file or directory") == 1  # the system's text once
    with pytest.raises(TypeError, match=r"from_file\(\) argument 'path' must be str or os.PathLike, not bytes"):
        PacketPile.from_file(bytes(path))
    with pytest.raises(TypeError):
        Packet()
    # Input that is not binary OpenPGP is read as armored text.
    with pytest.raises(RuntimeError, match="Reached EOF looking for Armor Header Line"):
        PacketPile.from_bytes(b"\x01\x02")


def _packet(tag, body, length=None):
    """A packet with a new-format header of five length octets."""
    return bytes([0xC0 | tag, 0xFF]) + (len(body) if length is None else length).to_bytes(4, "big") + body


def _zip(content):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return _packet(8, b"\x01" + c.compress(content) + c.flush())


def _zip_of_zero_literal(n):
    """A compressed packet holding a literal of n zero octets, built without the zeros: a full flush
    resets the compressor, so every megabyte of zeros compresses to the same octets."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    mib = 1 << 20
    head = c.compress(_packet(11, b"b\0\0\0\0\0", length=6 + n)) + c.flush(zlib.Z_FULL_FLUSH)
    block = c.compress(bytes(mib)) + c.flush(zlib.Z_FULL_FLUSH)
    tail = c.compress(bytes(n % mib)) + c.flush()
    return _packet(8, b"\x01" + head + block * (n // mib) + tail)


@pytest.mark.parametrize("bomb", [
    pytest.param(lambda: _zip_of_zero_literal(1_000_000_000), id="1GB-of-zeros"),
    pytest.param(lambda: _zip(_zip_of_zero_literal(200_000_000)), id="nested-200MB"),
])
def test_compression_bombs_are_refused(bomb):
    with pytest.raises(RuntimeError, match=r"^Malformed Message: Decompressed data exceeds limit of 100 times its "
                                           r"compressed size \(max_decompression_ratio\)$"):
        PacketPile.from_bytes(bomb())


def test_unnamed_identifiers_raise():
    # A signature with the private hash algorithm 100 and an unknown type 0x17.
    body = bytes([4, 0x17, 1, 100, 0, 0, 0, 0, 0xAB, 0xCD, 0, 8, 0xFF])
    sig = next(iter(PacketPile.from_bytes(bytes([0xC2, len(body)]) + body)))
    with pytest.raises(RuntimeError, match="^Private hash algorithm: 100$"):
        sig.hash_algorithm
    with pytest.raises(RuntimeError, match="^Unknown signature type: 0x17$"):
        sig.signature_type
    pkt = next(iter(PacketPile.from_bytes(bytes([0xC6, 9, 4, 0, 0, 0, 1, 105, 0, 1, 1]))))
    with pytest.raises(RuntimeError, match="^Private public key algorithm: 105$"):
        pkt.key_algorithm
    marker = bytes([0xCA, 3]) + b"PGP"
    unknown_tag = list(PacketPile.from_bytes(marker + bytes([0xDE, 1, 0])))[1]  # tag 30
    assert repr(unknown_tag) == "<Packet tag=Unknown(30)>"
    with pytest.raises(RuntimeError, match="^Unknown packet tag: 30$"):
        unknown_tag.tag
    lit = next(iter(PacketPile.from_bytes(bytes([0xCB, 6, ord("m"), 0, 0, 0, 0, 0]))))
    with pytest.raises(RuntimeError, match="^Unknown data format: 0x6d$"):
        lit.literal_format


@pytest.mark.parametrize("uid,parts", [
    ("Alice", ("Alice", None, None)),
    ("Alice (work)", ("Alice", "work", None)),
    ("alice@example.org", (None, None, "alice@example.org")),
    ("Alice <alice@example.org>", ("Alice", None, "alice@example.org")),
])
def test_user_id_parse(uid, parts):
    raw = uid.encode()
    p = next(iter(PacketPile.from_bytes(bytes([0xCD, len(raw)]) + raw)))
    assert (p.user_id_name, p.user_id_comment, p.user_id_email) == parts


def test_invalid_utf8_user_id():
    raw = b"Bad \xff <a@b.c>"
    p = next(iter(PacketPile.from_bytes(bytes([0xCD, len(raw)]) + raw)))
    assert p.user_id == "Bad \ufffd <a@b.c>"
    assert p.user_id_email is None and p.user_id_name is None


def test_notation_class():
    n = pypelvane.Notation("key@example.org", "value")
    assert (n.key, n.value, str(n)) == ("key@example.org", "value", "key@example.org=value")
    assert repr(n) == "<Notation key=key@example.org value='value'>"
    with pytest.raises(TypeError):
        type("Sub", (pypelvane.Notation,), {})


def _armored_variants():
    raw = (INTEROP / "keys/gpg/rsa2048.pub.pgp").read_bytes()
    text = pypelvane.armor(raw, pypelvane.ArmorKind.PublicKey)
    lines = text.splitlines()
    body = lines[2:-2]  # base64 lines without the checksum
    yield "plain", text
    yield "quoted e-mail", "Someone wrote:\n" + "".join("> " + line + "\n" for line in lines) + "> \n> bye\n"
    yield "unicode dashes", text.replace("-----BEGIN", "\u2014\u2014BEGIN").replace("BLOCK-----", "BLOCK\u2014\u2014")
    yield "no checksum", "\n".join(lines[:2] + body + lines[-1:]) + "\n"
    yield "no blank line", "\n".join(lines[:1] + body + lines[-2:]) + "\n"
    yield "crlf and text around", "Hi,\r\n\r\n" + text.replace("\n", "\r\n") + "\r\nthanks\r\n"


@pytest.mark.parametrize("name,text", list(_armored_variants()), ids=[n for n, _ in _armored_variants()])
def test_tolerant_armor(name, text):
    raw = (INTEROP / "keys/gpg/rsa2048.pub.pgp").read_bytes()
    pile = list(PacketPile.from_bytes(text.encode()))
    # Headers are rewritten in the new format; the bodies are the same octets.
    assert [p.body for p in pile] == [p.body for p in PacketPile.from_bytes(raw)]


def test_inconsistent_quoting_is_an_error():
    text = pypelvane.armor((INTEROP / "keys/gpg/rsa2048.pub.pgp").read_bytes(), pypelvane.ArmorKind.PublicKey)
    lines = text.splitlines()
    mixed = "> " + lines[0] + "\n| " + "\n> ".join(lines[1:]) + "\n"
    with pytest.raises(RuntimeError, match="Inconsistent quoting of armored data"):
        PacketPile.from_bytes(mixed.encode())
