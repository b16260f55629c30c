"""Encrypted output read by other implementations: the writer stack's encrypting stage (reached
through the test hooks until the message operations are bound). GnuPG 2.2 decrypts SEIPD v1 to
version 4 keys of every suite it knows (also when no features are known for them) and to
passwords; rPGP (rpgp-py) decrypts SEIPD v1 and v2 to version 4 and version 6 keys and to
passwords. Neither reads the post-quantum composites; the C++ tests decrypt those with our own
parser."""

import shutil
import subprocess

import pytest

import pypelvane

DATA = b"Encrypted for GnuPG.\n" * 5000
GPG_SUITES = ["Cv25519", "RSA2k", "P256", "P384", "P521"]

needs_gpg = pytest.mark.skipif(shutil.which("gpg") is None, reason="GnuPG is not installed")


@pytest.fixture
def gpg(tmp_path):
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)

    def run(*args, data=None):
        return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--no-tty", "--status-fd", "2", *args],
                              input=data, capture_output=True, check=False)

    yield run
    # gpg may have started an agent for this home; stop only that one.
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], capture_output=True, check=False)


@needs_gpg
@pytest.mark.parametrize("suite", GPG_SUITES)
@pytest.mark.parametrize(("features", "armor"), [(None, False), (0x01, True)])
def test_gnupg_decrypts_v1_to_v4_keys(hooks, gpg, suite, features, armor):
    tsk, _ = hooks.generate_cert("RFC4880", suite, ["Alice <alice@example.org>"])
    imported = gpg("--import", data=tsk)
    assert imported.returncode == 0, imported.stderr.decode()
    message = hooks.encrypt_message(tsk, DATA, [], features, armor)
    if armor:
        assert message.startswith(b"-----BEGIN PGP MESSAGE-----\n")
    decrypted = gpg("--decrypt", data=message)
    assert decrypted.returncode == 0, decrypted.stderr.decode()
    assert decrypted.stdout == DATA
    assert b"[GNUPG:] DECRYPTION_OKAY" in decrypted.stderr
    assert b"[GNUPG:] GOODMDC" in decrypted.stderr


@needs_gpg
@pytest.mark.parametrize("passwords", [["only"], ["first password", "second"]])
def test_gnupg_decrypts_with_a_password(hooks, gpg, passwords):
    # GnuPG 2.2 in batch mode tries the passphrase on the first SKESK only; the C++ tests open the
    # others with our parser.
    tsk, _ = hooks.generate_cert("RFC4880", "Cv25519", ["Alice <alice@example.org>"])
    message = hooks.encrypt_message(tsk, DATA, passwords, None, False)
    decrypted = gpg("--pinentry-mode", "loopback", "--passphrase", passwords[0], "--decrypt", data=message)
    assert decrypted.returncode == 0, decrypted.stderr.decode()
    assert decrypted.stdout == DATA
    assert b"[GNUPG:] GOODMDC" in decrypted.stderr
    wrong = gpg("--pinentry-mode", "loopback", "--passphrase", "wrong", "--decrypt", data=message)
    assert wrong.returncode != 0
    assert wrong.stdout == b""


def versions(message):
    """The version octet of each packet: PKESK 3/6, SKESK 4/6, SEIP 1/2."""
    return [(p.tag, p.body[0]) for p in pypelvane.packet.PacketPile.from_bytes(message)]


@pytest.mark.parametrize("suite", ["Cv25519", "Cv448", "RSA2k", "P384"])
@pytest.mark.parametrize(("profile", "features", "seipd"), [
    ("RFC4880", None, 1),   # a v4 key without features gets v1
    ("RFC4880", 0x09, 2),
    ("RFC9580", None, 2),   # a v6 key without features gets v2
    ("RFC9580", 0x01, 1),
])
def test_rpgp_decrypts_v1_and_v2(hooks, profile, suite, features, seipd):
    composed = pytest.importorskip("openpgp.composed")
    tsk, _ = hooks.generate_cert(profile, suite, ["Alice <alice@example.org>"])
    armor = seipd == 2
    message = hooks.encrypt_message(tsk, DATA, ["password"], features, armor)
    tag = pypelvane.packet.Tag
    esk = {1: [(tag.PKESK, 3), (tag.SKESK, 4)], 2: [(tag.PKESK, 6), (tag.SKESK, 6)]}[seipd]
    assert versions(message) == esk + [(tag.SEIP, seipd)]
    if armor:
        assert b"\n=" not in message  # no checksum line for SEIPD v2

    def parse():
        return composed.Message.from_armor(message.decode())[0] if armor else composed.Message.from_bytes(message)

    decrypted = parse().decrypt("", composed.SignedSecretKey.from_bytes(tsk))
    assert bytes(decrypted.as_data_vec()) == DATA
    assert bytes(parse().decrypt_with_password("password").as_data_vec()) == DATA
