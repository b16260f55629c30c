"""Encrypted output read by GnuPG: the writer stack's encrypting stage (reached through the test
hooks until the message operations are bound) to version 4 keys of every suite GnuPG 2.2 knows,
which get SEIPD v1 (also when no features are known for them), and to passwords. GnuPG 2.2
reads neither SEIPD v2 nor v6 keys; the C++ tests decrypt those with our own parser."""

import shutil
import subprocess

import pytest

DATA = b"Encrypted for GnuPG.\n" * 5000
GPG_SUITES = ["Cv25519", "RSA2k", "P256", "P384", "P521"]

pytestmark = pytest.mark.skipif(shutil.which("gpg") is None, reason="GnuPG is not installed")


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
