"""Cert and Tsk on certificates, keys and keyrings made by other implementations."""

import collections
import json
import pathlib
import shutil
import subprocess
import threading
import warnings

import pytest

import pypelvane
from pypelvane import Cert, Tsk
from pypelvane.packet import Packet, PacketPile, Tag

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
INTEROP = DATA / "interop"
MANIFEST = json.loads((INTEROP / "MANIFEST.json").read_text())["entries"]
KEYS = [e for e in MANIFEST if e["kind"] in ("cert", "tsk") and (INTEROP / e["path"]).exists()]
KEYRINGS = [e for e in MANIFEST if e["kind"] == "keyring" and (INTEROP / e["path"]).exists()]
RFC9580 = json.loads((DATA / "rfc9580/intermediate-values.json").read_text())
PQC_CERTS = sorted((DATA / "pqc").glob("*-pk.asc"))
PQC_KEYS = sorted((DATA / "pqc").glob("*-sk.asc"))

KEY_TAGS = (Tag.PublicKey, Tag.PublicSubkey, Tag.SecretKey, Tag.SecretSubkey)
COMPONENT_TAGS = KEY_TAGS + (Tag.UserID, Tag.UserAttribute)


def interop(path):
    return (INTEROP / path).read_bytes()


def component_id(p):
    """What identifies a component whatever its form: a key by its fingerprint, others by body."""
    return ("key", p.fingerprint) if p.tag in KEY_TAGS else (int(p.tag), p.body)


def placement(data):
    """Each signature with the component it follows (None for the primary key's own); a multiset."""
    out, current = collections.Counter(), None
    for i, p in enumerate(PacketPile.from_bytes(data)):
        if p.tag in COMPONENT_TAGS:
            current = None if i == 0 else component_id(p)
        elif p.tag == Tag.Signature:
            out[(current, p.body)] += 1
    return out


def components(data):
    return collections.Counter(component_id(p) for p in PacketPile.from_bytes(data) if p.tag in COMPONENT_TAGS)


def tags(data):
    return [p.tag for p in PacketPile.from_bytes(data)]


@pytest.mark.parametrize("entry", KEYS, ids=[e["path"] for e in KEYS])
def test_every_key_of_the_corpus(entry):
    data = interop(entry["path"])
    cert = Cert.from_bytes(data)
    assert cert.fingerprint == entry["fingerprints"]["primary"]
    assert repr(cert) == f"<Cert fingerprint={cert.fingerprint}>"
    octets = bytes(cert)
    # Nothing lost, nothing added, every signature still after its own component (the producers
    # write no duplicates and no trust packets, so the export holds exactly their packets).
    assert components(octets) == components(data)
    assert placement(octets) == placement(data)
    assert not set(tags(octets)) & {Tag.SecretKey, Tag.SecretSubkey}
    # The export is canonical: loading it again gives the same octets.
    assert bytes(Cert.from_bytes(octets)) == octets
    assert Cert.from_bytes(str(cert).encode()).fingerprint == cert.fingerprint

    tsk = Tsk.from_bytes(data)
    assert repr(tsk) == f"<Tsk fingerprint={cert.fingerprint}>"
    secret = bytes(tsk)
    assert placement(secret) == placement(data)
    assert [t for t in tags(secret) if t in KEY_TAGS] == [t for t in tags(data) if t in KEY_TAGS]
    assert bytes(tsk.extract_certificate()) == octets


@pytest.mark.parametrize("entry", KEYRINGS, ids=[e["path"] for e in KEYRINGS])
def test_keyrings_split(entry, tmp_path):
    data = interop(entry["path"])
    primaries = [p.fingerprint for p in PacketPile.from_bytes(data) if p.tag == Tag.PublicKey]
    expected = entry["contains"]["certs"]
    assert len(primaries) == (expected if isinstance(expected, int) else len(expected))
    certs = Cert.split_bytes(data)
    assert [c.fingerprint for c in certs] == primaries
    (tmp_path / "ring").write_bytes(data)
    assert [c.fingerprint for c in Cert.split_file(tmp_path / "ring")] == primaries
    joined = b"".join(bytes(c) for c in certs)
    assert placement(joined) == placement(data)
    with pytest.raises(pypelvane.MalformedError, match="Additional packets found, is this a keyring\\?$"):
        Cert.from_bytes(data)


def test_two_certificates_are_a_keyring_not_a_certificate():
    a, b = interop("keys/gpg/ed25519.pub.pgp"), interop("keys/rnp/rsa2048.pub.pgp")
    with pytest.raises(pypelvane.Error, match="Additional packets found, is this a keyring"):
        Cert.from_bytes(a + b)
    with pytest.raises(pypelvane.Error, match="Additional packets found, is this a keyring"):
        Tsk.from_bytes(a + b)
    assert [c.fingerprint for c in Cert.split_bytes(a + b)] == [Cert.from_bytes(a).fingerprint,
                                                                Cert.from_bytes(b).fingerprint]
    assert Cert.split_bytes(b"") == []


def test_reference_certificates():
    a1 = Cert.from_file(DATA / "rfc9580/A.1-v4-ed25519legacy-pubkey.asc")
    assert a1.fingerprint == RFC9580["A.1"]["fingerprint"].lower()
    a3 = Cert.from_file(DATA / "rfc9580/A.3-v6-cert.asc")
    assert a3.fingerprint == RFC9580["A.3"]["primary_fingerprint"].lower()
    a4 = Tsk.from_file(DATA / "rfc9580/A.4-v6-secret-key.asc")
    assert bytes(a4.extract_certificate()) == bytes(a3)
    assert Tag.SecretKey in tags(bytes(a4))


@pytest.mark.parametrize("path", PQC_CERTS + PQC_KEYS, ids=lambda p: p.name)
def test_post_quantum_samples(path):
    data = path.read_bytes()
    first_key = next(p for p in PacketPile.from_bytes(data) if p.tag in KEY_TAGS)
    cert = Cert.from_bytes(data)
    assert cert.fingerprint == first_key.fingerprint
    assert components(bytes(cert)) == components(data)
    assert placement(bytes(cert)) == placement(data)
    if path in PQC_KEYS:
        assert placement(bytes(Tsk.from_bytes(data))) == placement(data)


def test_secrets_never_leave_a_cert():
    cert = Cert.from_file(INTEROP / "keys/gpg/ed25519.sec.pgp")
    with pytest.warns(DeprecationWarning, match="Use Tsk::from_\\* functions"):
        tsk = cert.secrets
    with pytest.warns(DeprecationWarning, match="Use Tsk::from_\\* functions"):
        assert cert.has_secret_keys is True
    text = str(cert)
    assert text.startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----\n")
    assert "PRIVATE KEY" not in text
    assert not set(tags(bytes(cert))) & {Tag.SecretKey, Tag.SecretSubkey}
    assert str(tsk).startswith("-----BEGIN PGP PRIVATE KEY BLOCK-----\n")
    assert tags(bytes(tsk)) == tags(interop("keys/gpg/ed25519.sec.pgp"))
    assert "PRIVATE" not in repr(tsk) and "PRIVATE" not in repr(cert)
    # A certificate without secrets has none to hand out.
    public = Cert.from_file(INTEROP / "keys/gpg/ed25519.pub.pgp")
    with pytest.warns(DeprecationWarning):
        assert public.secrets is None
    with pytest.warns(DeprecationWarning):
        assert public.has_secret_keys is False
    assert bytes(public) == bytes(cert)


def test_deprecated_members_do_nothing_when_the_warning_is_an_error():
    cert = Cert.from_file(INTEROP / "keys/gpg/ed25519.sec.pgp")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for member in ("secrets", "has_secret_keys"):
            with pytest.raises(DeprecationWarning, match="Use Tsk::from_\\* functions"):
                getattr(cert, member)


@pytest.mark.parametrize("parts,union", [
    # gpg's own merge of the two exports (gpg --import of both) is the reference.
    (["expchanged.before.pub.pgp", "expchanged.pub.pgp"], "expchanged.both-selfsigs.pub.pgp"),
    (["dave.minimal.pub.pgp", "dave.pub.pgp"], "dave.pub.pgp"),
    (["ed25519.pub.pgp", "ed25519.pub.pgp"], "ed25519.pub.pgp"),
])
def test_merge(parts, union):
    first, second = (Cert.from_bytes(interop(f"keys/gpg/{p}")) for p in parts)
    merged = first.merge(second)
    expected = interop(f"keys/gpg/{union}")
    assert placement(bytes(merged)) == placement(expected)
    assert components(bytes(merged)) == components(expected)
    assert bytes(second.merge(first)) == bytes(merged)
    # The receivers are unchanged.
    assert placement(bytes(first)) == placement(interop(f"keys/gpg/{parts[0]}"))


def test_merge_refuses_another_primary_key_and_takes_no_secrets():
    a, b = Cert.from_file(INTEROP / "keys/gpg/ed25519.pub.pgp"), Cert.from_file(INTEROP / "keys/gpg/rsa2048.pub.pgp")
    with pytest.raises(pypelvane.Error, match="Primary key mismatch") as e:
        a.merge(b)
    assert e.value.kind == "InvalidArgument"
    with_secrets = Cert.from_file(INTEROP / "keys/gpg/ed25519.sec.pgp")
    merged = a.merge(with_secrets)
    with pytest.warns(DeprecationWarning):
        assert merged.secrets is None
    with pytest.raises(TypeError, match="new_cert"):
        a.merge(Tsk.from_file(INTEROP / "keys/gpg/ed25519.sec.pgp"))


def test_from_packets():
    data = interop("keys/gpg/photo.pub.pgp")
    packets = list(PacketPile.from_bytes(data))
    cert = Cert.from_packets(packets)
    assert bytes(cert) == bytes(Cert.from_bytes(data))
    assert bytes(Cert.from_packets(tuple(packets))) == bytes(cert)
    secret = list(PacketPile.from_file(INTEROP / "keys/gpg/photo.sec.pgp"))
    assert bytes(Tsk.from_packets(secret)) == bytes(Tsk.from_file(INTEROP / "keys/gpg/photo.sec.pgp"))
    # The packets were copied: the list and its packets still work.
    assert [p.tag for p in packets] == tags(data)

    class Fresh:
        """A sequence whose packets exist only while the caller holds them."""

        def __len__(self):
            return len(packets)

        def __getitem__(self, i):
            return list(PacketPile.from_bytes(data))[i]

    for _ in range(20):
        assert bytes(Cert.from_packets(Fresh())) == bytes(cert)
    with pytest.raises(pypelvane.MalformedError, match="No data"):
        Cert.from_packets([])
    with pytest.raises(TypeError, match="packets"):
        Cert.from_packets("not packets")
    with pytest.raises(TypeError, match="item 1"):
        Cert.from_packets([packets[0], b"\x99"])
    with pytest.raises(pypelvane.Error, match="Additional packets found"):
        Cert.from_packets(packets + packets)


def literal_packet():
    return bytes([0xCB, 6]) + b"b\x00\x00\x00\x00\x00"


@pytest.mark.parametrize("data,error", [
    (b"", "No data"),
    (b"no OpenPGP data here", None),
    (interop("keys/gpg/ed25519.pub.pgp")[:40], None),  # cut inside the user ID
    (literal_packet(), "non-Cert packets"),
    (interop("keys/gpg/ed25519.pub.pgp") + literal_packet(), "non-Cert packets"),
    (interop("messages/gpg/detached-ed25519.sig"), None),  # a signature cannot start a certificate
], ids=["empty", "text", "truncated", "literal", "cert then literal", "signature"])
def test_inputs_that_are_not_one_certificate(data, error):
    with pytest.raises(pypelvane.Error, match=error):
        Cert.from_bytes(data)
    with pytest.raises(pypelvane.Error, match=error):
        Tsk.from_bytes(data)


def test_keyring_with_a_broken_certificate_raises():
    good = interop("keys/gpg/ed25519.pub.pgp")
    with pytest.raises(pypelvane.Error, match="non-Cert packets"):
        Cert.split_bytes(good + literal_packet() + good)


def test_load_errors():
    with pytest.raises(pypelvane.Error, match="No such file") as e:
        Cert.from_file(str(INTEROP / "no-such-file.pgp"))
    assert e.value.kind == "NotFound"
    with pytest.raises(pypelvane.Error, match="No such file"):
        Cert.split_file(INTEROP / "no-such-file.pgp")
    with pytest.raises(TypeError, match="bytes"):
        Cert.from_bytes("text")
    for cls in (Cert, Tsk):
        with pytest.raises(TypeError):
            cls()


def signature_packet(body):
    return bytes([0xC2, 0xFF]) + len(body).to_bytes(4, "big") + body


def test_flood_of_duplicate_signatures_collapses():
    packets = list(PacketPile.from_bytes(interop("keys/gpg/ed25519.pub.pgp")))
    uid_sig = packets[2]
    assert packets[1].tag == Tag.UserID and uid_sig.tag == Tag.Signature
    flood = b"".join(bytes(p) for p in packets[:3]) + bytes(uid_sig) * 5000 + b"".join(
        bytes(p) for p in packets[3:])
    cert = Cert.from_bytes(flood)
    assert bytes(cert) == bytes(Cert.from_bytes(interop("keys/gpg/ed25519.pub.pgp")))


def test_one_certificate_from_many_threads():
    # Serialising verifies self-signatures on first use; the threads share those states.
    cert = Cert.from_file(INTEROP / "keys/gpg/twouids.pub.pgp")
    expected = bytes(Cert.from_file(INTEROP / "keys/gpg/twouids.pub.pgp"))
    results, errors = [], []

    def work():
        try:
            for _ in range(20):
                results.append((bytes(cert), str(cert) == pypelvane.armor(expected, pypelvane.ArmorKind.PublicKey)))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == [(expected, True)] * 80


# ---- interoperability: our exports read by other implementations -----------------------------------

GPG = shutil.which("gpg")
GPG_CERTS = [e for e in KEYS if e["producer"] == "gpg" and e["kind"] == "cert" and e["path"].endswith(".pub.pgp")]
BRAINPOOL = [e["path"] for e in GPG_CERTS if "brainpool" in e["contains"]["primary"]]


def gpg_listing(data, home):
    """The key listing GnuPG shows after importing `data` into an empty home directory."""
    home.mkdir(mode=0o700)
    try:
        subprocess.run([GPG, "--homedir", str(home), "--batch", "--quiet", "--import"], input=data,
                       capture_output=True, check=False, timeout=60)
        out = subprocess.run([GPG, "--homedir", str(home), "--batch", "--with-colons", "--list-keys"],
                             capture_output=True, check=True, timeout=60).stdout.decode()
    finally:
        subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], capture_output=True, check=False)
    # One record per key (its line and fingerprint) and per user ID; GnuPG lists subkeys in file
    # order, which canonical order need not keep.
    records = []
    for line in out.splitlines():
        kind = line.split(":")[0]
        if kind == "fpr" and records and records[-1].startswith(("pub:", "sub:")):
            records[-1] += "\n" + line
        elif kind in ("pub", "sub", "uid", "uat"):
            records.append(line)
    return sorted(records)


@pytest.mark.skipif(GPG is None, reason="GnuPG is not installed")
@pytest.mark.parametrize("path", [e["path"] for e in GPG_CERTS], ids=[e["path"] for e in GPG_CERTS])
def test_gnupg_reads_our_export(path, tmp_path):
    original = interop(path)
    theirs = gpg_listing(original, tmp_path / "original")
    ours = gpg_listing(bytes(Cert.from_bytes(original)), tmp_path / "ours")
    assert any(line.startswith("uid:") for line in theirs)
    assert ours == theirs


def test_brainpool_certificates_are_among_the_gnupg_cases():
    # Self-signatures this engine may not verify must still stay with their user ID and subkey.
    assert len(BRAINPOOL) == 3


@pytest.mark.parametrize("path", [DATA / "rfc9580/A.3-v6-cert.asc", DATA / "pqc/v6-eddsa-sample-pk.asc",
                                  DATA / "pqc/v4-eddsa-sample-pk.asc"], ids=lambda p: p.name)
def test_rpgp_reads_our_export(path):
    composed = pytest.importorskip("openpgp.composed")
    cert = Cert.from_file(path)
    original = composed.SignedPublicKey.from_armor(path.read_text())
    original = original[0] if isinstance(original, tuple) else original
    theirs = composed.SignedPublicKey.from_bytes(bytes(cert))
    theirs.verify_bindings()
    assert theirs.fingerprint == original.fingerprint == cert.fingerprint
    subkeys = [[s.key.fingerprint for s in k.public_subkeys] for k in (theirs, original)]
    assert subkeys[0] == subkeys[1]
    armored = composed.SignedPublicKey.from_armor(str(cert))
    armored = armored[0] if isinstance(armored, tuple) else armored
    armored.verify_bindings()


def test_rpgp_reads_our_v6_secret_key_export():
    composed = pytest.importorskip("openpgp.composed")
    tsk = Tsk.from_file(DATA / "rfc9580/A.4-v6-secret-key.asc")
    theirs = composed.SignedSecretKey.from_bytes(bytes(tsk))
    assert theirs.fingerprint == RFC9580["A.3"]["primary_fingerprint"].lower()
