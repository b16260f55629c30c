"""Our output read by RNP (the `rnp` and `rnpkeys` tools). RNP 0.16.3, as Debian 12 ships it,
reads version 4 keys and signatures, PKESK v3, SKESK v4 and SEIPD v1 only: it refuses version 6
keys and signatures ("wrong key packet version", "unknown signature version: 6"), PKESK v6
("wrong packet version") and SEIPD v2 ("unknown mdc ver: 2"), and the RFC 9580 algorithms Ed25519,
X25519, Ed448 and X448 ("unknown key algorithm: 27" and 28), even in version 4 keys. So it is
given messages to version 4 certificates that announce SEIPD v1 only (GnuPG's, and ours made
with Features saying so) and signatures by version 4 keys on the older curves; rPGP checks the
rest in test_encrypt_interop.py and test_sign_interop.py."""

import re
import shutil
import subprocess

import pytest

from peers import (CLEAR_SIGNED, GPG_KEYS, GPG_KEYS_DIR, INTEROP_KEY_PASSWORD, SIGN_JOBS, SIGNED_TEXT,
                   make_key, versions)
from pypelvane import Cert, SignatureMode, Tsk, encrypt, encrypt_file, packet, sign

DATA = b"Encrypted for RNP.\n" * 5000

pytestmark = pytest.mark.skipif(shutil.which("rnp") is None or shutil.which("rnpkeys") is None,
                                reason="RNP is not installed")


@pytest.fixture
def rnp(tmp_path):
    """Runs `rnp` or `rnpkeys` (the first argument) on a key store of its own; RNP writes its
    reports to stderr and starts no agent."""
    home = tmp_path / "rnp"
    home.mkdir(mode=0o700)

    def run(tool, *args, data=None):
        return subprocess.run([tool, "--homedir", str(home), *args], input=data, capture_output=True, check=False)

    return run


def imported(rnp, key):
    """Imports a key file or key bytes into RNP's store."""
    if isinstance(key, bytes):
        result = rnp("rnpkeys", "--import", "-", data=key)
    else:
        result = rnp("rnpkeys", "--import", str(key))
    assert result.returncode == 0, result.stderr.decode(errors="replace")


def good_signers(result):
    """The fingerprints RNP lists under "Good signature" reports, or None when it reports any
    other outcome."""
    report = result.stderr.decode(errors="replace")
    if result.returncode != 0 or "BAD signature" in report or "UNKNOWN signature" in report:
        return None
    return set(re.findall(r"^Good signature.*\n(?:.*\n)*?\s+([0-9a-f]{40})$", report, re.MULTILINE))


def key_fingerprints(cert):
    return {p.fingerprint for p in packet.PacketPile.from_bytes(bytes(cert)) if p.fingerprint}


@pytest.mark.parametrize("locked", [False, True], ids=["open", "locked"])
@pytest.mark.parametrize("name", GPG_KEYS)
def test_rnp_decrypts_to_gnupg_keys(rnp, tmp_path, name, locked):
    imported(rnp, GPG_KEYS_DIR / (f"{name}.sec-pw.asc" if locked else f"{name}.sec.pgp"))
    password = ["--password", INTEROP_KEY_PASSWORD] if locked else []
    cert = Cert.from_file(GPG_KEYS_DIR / f"{name}.pub.pgp")
    for armor in (True, False):
        message = encrypt(DATA, [cert], armor=armor)
        assert versions(message)[-1] == (packet.Tag.SEIP, 1)
        decrypted = rnp("rnp", "--decrypt", "--output", "-", *password, data=message)
        assert decrypted.returncode == 0, decrypted.stderr.decode(errors="replace")
        assert decrypted.stdout == DATA
    if locked:
        wrong = rnp("rnp", "--decrypt", "--output", "-", "--password", "wrong", data=message)
        assert wrong.returncode != 0 and wrong.stdout == b""
        return
    # The file variant, signed by a key made here: RNP decrypts and checks the signature.
    signer = make_key("RFC4880", "Cv25519")
    imported(rnp, bytes(signer.extract_certificate()))
    src, out = tmp_path / "plain", tmp_path / "plain.pgp"
    src.write_bytes(DATA)
    encrypt_file(src, out, [cert], signer.signer())
    decrypted = rnp("rnp", "--decrypt", str(out), "--output", "-")
    assert decrypted.stdout == DATA
    signers = good_signers(decrypted)
    assert signers and signers <= key_fingerprints(signer.extract_certificate())


@pytest.mark.parametrize("suite", ["Cv25519", "RSA2k", "P256", "P384", "P521"])
def test_rnp_decrypts_to_our_keys(hooks, rnp, suite):
    # Features 0x01 (SEIPD v1 only): with the default Features, announcing v2 as well, we write a
    # PKESK v6 and SEIPD v2, which this RNP cannot read.
    tsk, _ = hooks.generate_cert("RFC4880", suite, ["Alice <alice@example.org>"], None, 0x01)
    imported(rnp, tsk)
    cert = Tsk.from_bytes(tsk).extract_certificate()
    message = encrypt(DATA, [cert], armor=False)
    assert versions(message) == [(packet.Tag.PKESK, 3), (packet.Tag.SEIP, 1)]
    decrypted = rnp("rnp", "--decrypt", "--output", "-", data=message)
    assert decrypted.returncode == 0, decrypted.stderr.decode(errors="replace")
    assert decrypted.stdout == DATA


@pytest.mark.parametrize("passwords", [["only"], ["first password", "second"]])
def test_rnp_decrypts_with_a_password(rnp, passwords):
    # Unlike GnuPG in batch mode, RNP tries its password on every SKESK.
    message = encrypt(DATA, [], passwords=passwords)
    assert versions(message) == [(packet.Tag.SKESK, 4)] * len(passwords) + [(packet.Tag.SEIP, 1)]
    for password in passwords:
        decrypted = rnp("rnp", "--decrypt", "--output", "-", "--password", password, data=message)
        assert decrypted.returncode == 0, decrypted.stderr.decode(errors="replace")
        assert decrypted.stdout == DATA
    wrong = rnp("rnp", "--decrypt", "--output", "-", "--password", "wrong", data=message)
    assert wrong.returncode != 0 and wrong.stdout == b""


@pytest.mark.parametrize("suite", ["Cv25519", "RSA2k", "P256", "P384", "P521"])
def test_rnp_verifies_v4_signatures(rnp, tmp_path, suite):
    tsk = make_key("RFC4880", suite)
    cert = tsk.extract_certificate()
    imported(rnp, bytes(cert))
    ours = key_fingerprints(cert)
    signer = tsk.signer()
    doc, sig = tmp_path / "doc", tmp_path / "doc.sig"
    doc.write_bytes(SIGNED_TEXT)
    # RNP first tries a cleartext message's text as armor and logs "wrong base64 character" (it
    # does so for GnuPG's too); the verification goes on.
    for mode, armor in SIGN_JOBS:
        out = sign(signer, SIGNED_TEXT, mode=mode, armor=armor)
        if mode == SignatureMode.DETACHED:
            sig.write_bytes(out)
            verified = rnp("rnp", "--verify", str(sig), "--source", str(doc))
        else:
            verified = rnp("rnp", "--verify", data=out)
        signers = good_signers(verified)
        assert signers and signers <= ours, (mode, armor, verified.stderr.decode(errors="replace"))
        if mode != SignatureMode.DETACHED:
            content = rnp("rnp", "--decrypt", "--output", "-", data=out)
            assert good_signers(content)
            # Of a cleartext message RNP prints the text as it stands, ending with the line break
            # before the signature, which the signature does not cover.
            clear = CLEAR_SIGNED.replace("\r\n", "\n").encode() + b"\n"
            assert content.stdout == (SIGNED_TEXT if mode == SignatureMode.INLINE else clear)

    # A detached signature over other data is refused.
    doc.write_bytes(SIGNED_TEXT + b".")
    refused = rnp("rnp", "--verify", str(sig), "--source", str(doc))
    assert refused.returncode != 0 and b"BAD signature" in refused.stderr
