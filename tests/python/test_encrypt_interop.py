"""encrypt's output read by other implementations. GnuPG 2.2 reads SEIPD v1 only: it decrypts
messages to its own version 4 keys (whose certificates announce nothing newer) and to passwords;
rPGP (rpgp-py) decrypts SEIPD v1 and v2 to version 4 and version 6 keys and to passwords, and
checks the signature inside. Neither reads the post-quantum composites; the C++ tests decrypt
those with our own parser."""

import shutil
import subprocess

import pytest

from peers import GPG_KEYS, GPG_KEYS_DIR as KEYS, versions
from pypelvane import Cert, Tsk, encrypt, encrypt_file, packet

DATA = b"Encrypted for GnuPG.\n" * 5000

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
@pytest.mark.parametrize("name", GPG_KEYS)
def test_gnupg_decrypts_to_its_keys(gpg, tmp_path, name):
    imported = gpg("--import", str(KEYS / f"{name}.sec.pgp"))
    assert imported.returncode == 0, imported.stderr.decode()
    cert = Cert.from_file(KEYS / f"{name}.pub.pgp")
    for armor in (True, False):
        message = encrypt(DATA, [cert], armor=armor)
        assert versions(message)[-1] == (packet.Tag.SEIP, 1)
        decrypted = gpg("--decrypt", data=message)
        assert decrypted.returncode == 0, decrypted.stderr.decode()
        assert decrypted.stdout == DATA
        assert b"[GNUPG:] DECRYPTION_OKAY" in decrypted.stderr
        assert b"[GNUPG:] GOODMDC" in decrypted.stderr
    # The file variant, signed by a key made here: GnuPG decrypts and checks the signature.
    signer = Tsk.generate("Signer <signer@example.org>")
    assert gpg("--import", data=bytes(signer.extract_certificate())).returncode == 0
    src, out = tmp_path / "plain", tmp_path / "plain.pgp"
    src.write_bytes(DATA)
    encrypt_file(src, out, [cert], signer.signer())
    decrypted = gpg("--decrypt", str(out))
    assert decrypted.returncode == 0, decrypted.stderr.decode()
    assert decrypted.stdout == DATA
    status = decrypted.stderr.decode(errors="replace").splitlines()
    [valid] = [line for line in status if line.startswith("[GNUPG:] VALIDSIG ")]
    assert valid.split()[-1].lower() == signer.extract_certificate().fingerprint


@needs_gpg
@pytest.mark.parametrize("passwords", [["only"], ["first password", "second"]])
def test_gnupg_decrypts_with_a_password(gpg, passwords):
    # GnuPG 2.2 in batch mode tries the passphrase on the first SKESK only; the C++ tests open the
    # others with our parser. A GnuPG certificate among the recipients keeps the format at v1.
    cert = Cert.from_file(KEYS / "ed25519.pub.pgp")
    message = encrypt(DATA, [cert], passwords=passwords, armor=False)
    decrypted = gpg("--pinentry-mode", "loopback", "--passphrase", passwords[0], "--decrypt", data=message)
    assert decrypted.returncode == 0, decrypted.stderr.decode()
    assert decrypted.stdout == DATA
    assert b"[GNUPG:] GOODMDC" in decrypted.stderr
    wrong = gpg("--pinentry-mode", "loopback", "--passphrase", "wrong", "--decrypt", data=message)
    assert wrong.returncode != 0
    assert wrong.stdout == b""


@pytest.mark.parametrize("suite", ["Cv25519", "Cv448", "RSA2k", "P384"])
@pytest.mark.parametrize(("profile", "features", "seipd"), [
    ("RFC4880", 0x01, 1),  # a v4 key announcing SEIPD v1 only
    ("RFC4880", None, 2),  # as generated here: announces v1 and v2
    ("RFC9580", None, 2),
    ("RFC9580", 0x01, 1),  # a v6 key announcing SEIPD v1 only
])
@pytest.mark.parametrize("signed", [False, True])
def test_rpgp_decrypts_v1_and_v2(hooks, profile, suite, features, seipd, signed):
    composed = pytest.importorskip("openpgp.composed")
    tsk, _ = hooks.generate_cert(profile, suite, ["Alice <alice@example.org>"], None, features)
    key = Tsk.from_bytes(tsk)
    armor = seipd == 2
    message = encrypt(DATA, [key.extract_certificate()], key.signer() if signed else None, ["password"], armor=armor)
    tag = packet.Tag
    esk = {1: [(tag.PKESK, 3), (tag.SKESK, 4)], 2: [(tag.PKESK, 6), (tag.SKESK, 6)]}[seipd]
    assert versions(message) == esk + [(tag.SEIP, seipd)]
    if armor:
        assert b"\n=" not in message  # no checksum line for SEIPD v2

    def parse():
        return composed.Message.from_armor(message.decode())[0] if armor else composed.Message.from_bytes(message)

    secret = composed.SignedSecretKey.from_bytes(tsk)
    public = composed.SignedPublicKey.from_bytes(bytes(key.extract_certificate()))
    for decrypted in (parse().decrypt("", secret), parse().decrypt_with_password("password")):
        if signed:
            decrypted.verify(public)
        assert bytes(decrypted.as_data_vec()) == DATA
