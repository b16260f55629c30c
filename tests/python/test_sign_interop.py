"""Signed output read by other implementations: GnuPG verifies what version 4 keys sign, rPGP
(rpgp-py) what version 4 and version 6 keys sign, in every mode, armored and not. Neither reads
the post-quantum signatures (GnuPG 2.2 has no v6 keys, rpgp-py 0.20 reads the post-quantum
algorithms as unknown); the C++ tests check those with our own verification."""

import shutil
import subprocess

import pytest

from peers import (CLEAR_SIGNED, GPG_KEYS_DIR, LOOK_ALIKE_TEXTS, PROMISE, SIGN_JOBS as JOBS, SIGNED_TEXT as DATA,
                   TAMPERED_CLEARTEXT, make_key, smuggled_text)
from pypelvane import Cert, Error, SignatureMode, sign, verify

# GnuPG 2.2 knows neither v6 keys nor the RFC 9580 algorithms (Ed25519, Ed448).
GPG_SUITES = ["Cv25519", "RSA2k", "P256", "P384", "P521"]
RPGP_KEYS = [(profile, suite, None) for profile in ("RFC4880", "RFC9580")
             for suite in ("Cv25519", "Cv448", "RSA2k", "P256", "P384", "P521")]
RPGP_KEYS += [("RFC4880", "Cv25519", "Ed25519"), ("RFC4880", "Cv25519", "Ed448")]


@pytest.fixture
def gpg(tmp_path):
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)

    def run(*args, data=None, status_fd="1"):
        return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--no-tty", "--status-fd", status_fd, *args],
                              input=data, capture_output=True, check=False)

    yield run
    # gpg may have started an agent for this home; stop only that one.
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], capture_output=True, check=False)


def status(result, keyword):
    return [line.split()[2:] for line in result.stdout.decode(errors="replace").splitlines()
            if line.startswith(f"[GNUPG:] {keyword} ")]


@pytest.mark.skipif(shutil.which("gpg") is None, reason="GnuPG is not installed")
@pytest.mark.parametrize("suite", GPG_SUITES)
def test_gnupg_verifies_v4_signatures(gpg, tmp_path, suite):
    tsk = make_key("RFC4880", suite)
    cert = tsk.extract_certificate()
    imported = gpg("--import", data=bytes(cert))
    assert imported.returncode == 0, imported.stderr.decode()
    signer = tsk.signer()
    doc = tmp_path / "doc"
    doc.write_bytes(DATA)
    for mode, armor in JOBS:
        out = sign(signer, DATA, mode=mode, armor=armor)
        if mode == SignatureMode.DETACHED:
            sig = tmp_path / "doc.sig"
            sig.write_bytes(out)
            verified = gpg("--verify", str(sig), str(doc))
        else:
            verified = gpg("--verify", data=out)
        assert verified.returncode == 0, (mode, armor, verified.stderr.decode())
        [valid] = status(verified, "VALIDSIG")
        assert valid[-1].lower() == cert.fingerprint  # made by a key of this certificate
        assert valid[7] == "10"  # SHA512
        if mode == SignatureMode.INLINE:
            content = gpg("--output", "-", "--decrypt", data=out, status_fd="2")
            assert content.returncode == 0 and content.stdout == DATA

    # A detached signature over other data is refused.
    doc.write_bytes(DATA + b".")
    refused = gpg("--verify", str(tmp_path / "doc.sig"), str(doc))
    assert refused.returncode != 0 and status(refused, "BADSIG")


@pytest.mark.skipif(shutil.which("gpg") is None, reason="GnuPG is not installed")
def test_gnupg_and_we_read_the_same_cleartext(gpg):
    """Texts with lines that look like the signature block's armor header line, cleartext-signed by
    us and by GnuPG: both read the whole text from either. Of the tampered messages we refuse,
    GnuPG either refuses them too or reads the text that was signed."""
    tsk = make_key("RFC4880", "Cv25519")
    cert = tsk.extract_certificate()
    assert gpg("--import", data=bytes(cert)).returncode == 0
    assert gpg("--import", str(GPG_KEYS_DIR / "ed25519.sec.pgp")).returncode == 0
    theirs = Cert.from_file(GPG_KEYS_DIR / "ed25519.pub.pgp")

    def gnupg_reads(message):
        """The text GnuPG shows for a message whose signature is good, or None."""
        verified = gpg("--verify", data=message)
        if verified.returncode != 0 or not status(verified, "GOODSIG"):
            return None
        shown = gpg("--output", "-", "--decrypt", data=message, status_fd="2")
        assert shown.returncode == 0, shown.stderr.decode()
        return shown.stdout

    texts = LOOK_ALIKE_TEXTS + [smuggled_text(tsk.signer(), dash) for dash in (b"", "\u2010".encode())]
    for text in texts:
        made = gpg("--clearsign", "--local-user", theirs.fingerprint, data=text, status_fd="2")
        assert made.returncode == 0, made.stderr.decode()
        for message in (sign(tsk.signer(), text, mode=SignatureMode.CLEAR), made.stdout):
            ours = verify(bytes=message, store=lambda handles: [cert, theirs]).bytes
            # GnuPG leaves the final line ending of the text to the framework, we keep it; GnuPG
            # writes out the framework's line ending too.
            assert ours in (text, text.removesuffix(b"\n")), message
            assert gnupg_reads(message) == ours + b"\n", message

    signed = sign(tsk.signer(), PROMISE, mode=SignatureMode.CLEAR)
    for what, old, new, _ in TAMPERED_CLEARTEXT:
        tampered = signed.replace(old, new, 1)
        with pytest.raises(Error):
            verify(bytes=tampered, store=lambda handles: [cert])
        assert gnupg_reads(tampered) in (None, gnupg_reads(signed)), what


@pytest.mark.parametrize(("profile", "suite", "algorithm"), RPGP_KEYS)
def test_rpgp_verifies_signatures(profile, suite, algorithm):
    composed = pytest.importorskip("openpgp.composed")
    tsk = make_key(profile, suite, algorithm)
    public = composed.SignedPublicKey.from_bytes(bytes(tsk.extract_certificate()))
    signer = tsk.signer()
    for mode, armor in JOBS:
        out = sign(signer, DATA, mode=mode, armor=armor)
        if mode == SignatureMode.INLINE:
            message = composed.Message.from_armor(out.decode())[0] if armor else composed.Message.from_bytes(out)
            message.verify(public)
            assert message.as_data_vec() == DATA
        elif mode == SignatureMode.DETACHED:
            read = composed.DetachedSignature.from_armor if armor else composed.DetachedSignature.from_bytes
            signature = read(out.decode() if armor else out)
            signature = signature[0] if armor else signature
            signature.verify(public, DATA)
            with pytest.raises(Exception):
                signature.verify(public, DATA + b".")
        else:
            clear = composed.CleartextSignedMessage.from_armor(out.decode())[0]
            clear.verify(public)
            assert clear.signed_text() == CLEAR_SIGNED
