"""encrypt and encrypt_file: who gets a session key packet (every encryption key of every
recipient, every password), which SEIPD version the recipients' features choose, the errors, and
the files: the output replaces its target only when complete. Decryption is left to the
interoperability tests (other implementations read what is made here)."""

import os
import pathlib

import pytest

import pypelvane
from pypelvane import Cert, Profile, Tsk, encrypt, encrypt_file, packet

DATA = b"Attack at dawn.\n" * 100
KEYS = pathlib.Path(__file__).parent.parent / "data" / "interop" / "keys"
NOBODY = "Either `recipients` or `passwords` parameter should be given and non-empty."
Tag = packet.Tag


@pytest.fixture(scope="module")
def keys(hooks):
    """Keys by the SEIPD versions their certificates announce: made here (v1 and v2), made here
    announcing v1 only (with and without a user ID), and GnuPG's (v1 only)."""
    def made(profile, features, user_ids=("Carol <carol@example.org>",)):
        return Tsk.from_bytes(hooks.generate_cert(profile, "Cv25519", list(user_ids), None, features)[0])

    return {
        "RFC4880": Tsk.generate("Alice <alice@example.org>"),
        "RFC9580": Tsk.generate("Bob <bob@example.org>", profile=Profile.RFC9580),
        "RFC4880-v1": made("RFC4880", 0x01),
        "RFC9580-v1": made("RFC9580", 0x01),
        # No user ID: the features of the direct key signature count.
        "RFC9580-v1-no-uid": made("RFC9580", 0x01, ()),
        "gnupg": Tsk.from_file(KEYS / "gpg" / "ed25519.sec.pgp"),
    }


def cert_of(tsk):
    return tsk.extract_certificate()


def layout(message):
    """(tag, version octet) of each top-level packet: PKESK 3/6, SKESK 4/6, SEIP 1/2."""
    return [(p.tag, p.body[0]) for p in packet.PacketPile.from_bytes(message)]


def pkesk_key_ids(message):
    """The recipient named by each version 3 PKESK (key ID, lowercase hex)."""
    return [p.body[1:9].hex() for p in packet.PacketPile.from_bytes(message) if p.tag == Tag.PKESK]


@pytest.mark.parametrize(("profiles", "seipd"), [
    (["RFC4880"], 2),
    (["RFC9580"], 2),
    (["RFC4880", "RFC9580"], 2),
    (["RFC4880-v1"], 1),
    (["RFC9580-v1"], 1),
    (["RFC9580-v1-no-uid"], 1),
    (["gnupg"], 1),
    (["RFC9580", "gnupg"], 1),  # every recipient must support v2
    (["RFC9580", "RFC4880-v1", "RFC4880"], 1),
])
@pytest.mark.parametrize("passwords", [[], ["secret"], ["one", "two"]])
def test_session_key_packets_and_format(keys, profiles, seipd, passwords):
    recipients = [cert_of(keys[p]) for p in profiles]
    out = encrypt(DATA, recipients, passwords=passwords, armor=False)
    # PKESK and SKESK versions follow the data's format.
    pkesk, skesk = (3, 4) if seipd == 1 else (6, 6)
    assert layout(out) == ([(Tag.PKESK, pkesk)] * len(profiles) + [(Tag.SKESK, skesk)] * len(passwords)
                           + [(Tag.SEIP, seipd)])


@pytest.mark.parametrize("passwords", [["pw"], ["a", "b", "c"]])
def test_passwords_only(passwords):
    # Nobody announces SEIPD v2: the format every implementation reads.
    out = encrypt(DATA, passwords=passwords, armor=False)
    assert layout(out) == [(Tag.SKESK, 4)] * len(passwords) + [(Tag.SEIP, 1)]


@pytest.mark.parametrize(("path", "seipd"), [
    ("gpg/ed25519.pub.pgp", 1),                        # v4, features: modification detection only
    ("openpgpjs/v4-curve25519legacy.pub.pgp", 1),
    ("openpgpjs/v4-curve25519legacy-seipdv2.pub.pgp", 2),  # v4 announcing SEIPD v2
    ("openpgpjs/v6-curve25519.pub.pgp", 2),
])
def test_features_of_other_implementations_keys(path, seipd):
    out = encrypt(DATA, [Cert.from_file(KEYS / path)], armor=False)
    assert layout(out)[-1] == (Tag.SEIP, seipd)


def test_every_encryption_subkey_gets_a_pkesk():
    # GnuPG's key with an RSA and a Cv25519 encryption subkey (and a signing-only one).
    cert = Cert.from_file(KEYS / "gpg" / "multisub.pub.pgp")
    out = encrypt(DATA, [cert], armor=False)
    assert pkesk_key_ids(out) == ["156e399ea5ec812a", "1b0cc43dd594c716"]
    assert layout(out)[-1] == (Tag.SEIP, 1)


@pytest.mark.parametrize("path", ["gpg/selfnote.pub.pgp", "gpg/revoked.pub.pgp", "gpg/expired.pub.pgp"])
def test_certificate_without_a_usable_encryption_key(keys, path, tmp_path):
    cert = Cert.from_file(KEYS / path)
    text = f"No suitable encryption subkey for {cert.fingerprint.upper()}"
    with pytest.raises(RuntimeError) as raised:
        encrypt(DATA, [cert_of(keys["RFC4880"]), cert], passwords=["pw"])
    assert str(raised.value) == text
    target = tmp_path / "out"
    with pytest.raises(RuntimeError, match=text):
        encrypt_file(__file__, target, [cert])
    assert not target.exists()


def test_certificate_the_policy_rejects():
    # RSA-1024: the certificate's valid view fails, and so does encryption to it.
    with pytest.raises(pypelvane.PolicyError, match="RSA1024 is not considered secure"):
        encrypt(DATA, [Cert.from_file(KEYS / "gpg" / "rsa1024.pub.pgp")], passwords=["pw"])


def test_revoked_here(keys):
    tsk = Tsk.generate("Carol <carol@example.org>")
    cert = cert_of(tsk)
    revocation = cert.revoke(tsk.certifier())
    revoked = Cert.from_packets(list(packet.PacketPile.from_bytes(bytes(cert))) +
                                list(packet.PacketPile.from_bytes(bytes(revocation))))
    assert revoked.is_revoked
    with pytest.raises(RuntimeError, match="No suitable encryption subkey for " + cert.fingerprint.upper()):
        encrypt(DATA, [revoked])


def test_arguments(keys, tmp_path):
    cert = cert_of(keys["gnupg"])
    for call in (lambda: encrypt(DATA), lambda: encrypt(DATA, [], None, []),
                 lambda: encrypt_file(tmp_path / "missing", tmp_path / "out")):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == NOBODY
    assert not (tmp_path / "out").exists()
    with pytest.raises(TypeError):
        encrypt(DATA, "not a list")
    with pytest.raises(TypeError):
        encrypt(DATA, [bytes(cert)])
    with pytest.raises(TypeError):
        encrypt(DATA, passwords="pw")
    with pytest.raises(TypeError):
        encrypt(DATA, passwords=[b"pw"])
    with pytest.raises(TypeError):
        encrypt(DATA, [cert], keys["RFC4880"])  # a Tsk, not a PySigner
    with pytest.raises(TypeError):
        encrypt(DATA, [cert], None, [], True)  # armor is keyword-only
    # Sequences of any kind, keywords by name.
    out = encrypt(bytes=DATA, recipients=(cert,), passwords=("pw",), armor=False)
    assert layout(out) == [(Tag.PKESK, 3), (Tag.SKESK, 4), (Tag.SEIP, 1)]


@pytest.mark.parametrize("armor", [True, False, None, 0, 1])
def test_armor(keys, armor):
    out = encrypt(DATA, [cert_of(keys["RFC4880-v1"])], **({} if armor is None else {"armor": armor}))
    if armor is None or armor:
        assert out.startswith(b"-----BEGIN PGP MESSAGE-----\n")
        assert out.endswith(b"-----END PGP MESSAGE-----\n")
        assert b"\n=" in out  # SEIPD v1: the checksum line stays
    else:
        assert out[0] & 0x80
    v2 = encrypt(DATA, [cert_of(keys["RFC9580"])])
    assert v2.startswith(b"-----BEGIN PGP MESSAGE-----\n") and b"\n=" not in v2


def test_signed(keys):
    # The signature is inside the encryption, so only the session key packets and the SEIP show.
    out = encrypt(DATA, [cert_of(keys["RFC9580"])], keys["RFC9580"].signer(), armor=False)
    assert layout(out) == [(Tag.PKESK, 6), (Tag.SEIP, 2)]
    plain = encrypt(DATA, [cert_of(keys["RFC9580"])], armor=False)
    assert len(out) > len(plain) + 60


def test_large_and_empty(keys):
    cert = cert_of(keys["RFC9580"])
    big = os.urandom(3 << 20)
    for data in (b"", big):
        for armor in (True, False):
            out = encrypt(data, [cert], armor=armor)
            assert len(out) >= len(data)


def test_releases_the_interpreter_lock(keys, other_thread_ticks):
    cert = cert_of(keys["RFC4880"])
    data = bytes(64 << 20)
    with other_thread_ticks() as ticks:
        encrypt(data, [cert], armor=False)
    assert len(ticks) > 5


class TestFiles:
    def test_layout_and_same_path(self, keys, tmp_path):
        cert = cert_of(keys["gnupg"])
        src = tmp_path / "in"
        src.write_bytes(DATA)
        out = tmp_path / "out.pgp"
        assert encrypt_file(src, out, [cert], passwords=["pw"], armor=False) is None
        assert layout(out.read_bytes()) == [(Tag.PKESK, 3), (Tag.SKESK, 4), (Tag.SEIP, 1)]
        # Encrypting a file over itself.
        assert encrypt_file(str(src), str(src), [cert]) is None
        assert src.read_bytes().startswith(b"-----BEGIN PGP MESSAGE-----\n")
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in", "out.pgp"]

    def test_failures_leave_nothing(self, keys, tmp_path):
        cert = cert_of(keys["RFC4880"])
        existing = tmp_path / "existing"
        existing.write_bytes(b"keep me")
        with pytest.raises(RuntimeError) as raised:
            encrypt_file(tmp_path / "missing", existing, [cert])
        assert str(raised.value).startswith("Failed to open input file\n\nCaused by:\n    No such file")
        assert existing.read_bytes() == b"keep me"
        with pytest.raises(RuntimeError, match="Failed to open input file"):
            encrypt_file(tmp_path / "missing", tmp_path / "new", [cert])
        src = tmp_path / "in"
        src.write_bytes(DATA)
        with pytest.raises(RuntimeError, match="Failed to create output file"):
            encrypt_file(src, tmp_path / "no-such-dir" / "out", [cert])
        # A directory as input fails while reading, after the output was started.
        with pytest.raises(RuntimeError):
            encrypt_file(tmp_path, existing, [cert])
        assert existing.read_bytes() == b"keep me"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["existing", "in"]


def test_module_exports():
    assert pypelvane.encrypt is encrypt and pypelvane.encrypt_file is encrypt_file
