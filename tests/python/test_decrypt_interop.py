"""Messages other implementations make now, read by decrypt and decrypt_file: GnuPG's
default `--sign --encrypt` (encrypted, then compressed, then signed), RNP's `--sign --encrypt`,
and rpgp-py's SEIPD v2 messages to version 6 keys, signed by version 6 and version 4 keys. Each
gives its plaintext and its signers; a copy with one octet changed is refused, with or without
a store, and decrypt_file then leaves no output file. The keys are the ones these
implementations made for the interoperability corpus (tests/data/interop);
test_message_corpus.py reads the messages they made then."""

import hashlib
import pathlib
import re
import shutil
import subprocess

import pytest

from peers import GPG_KEYS, GPG_KEYS_DIR, INTEROP_KEY_PASSWORD
from pypelvane import Cert, Tsk, decrypt, decrypt_file

KEYS = pathlib.Path(__file__).resolve().parent.parent / "data" / "interop" / "keys"
DATA = "Read by pypelvane: grüße, 日本語.\n".encode() * 400

needs_gpg = pytest.mark.skipif(shutil.which("gpg") is None, reason="GnuPG is not installed")
needs_rnp = pytest.mark.skipif(shutil.which("rnp") is None or shutil.which("rnpkeys") is None,
                               reason="RNP is not installed")


def large_data():
    """27 MiB of incompressible data: more than any buffer that holds content back until the
    message is verified, so the content streams through the reader before it is authenticated."""
    return b"".join(hashlib.sha512(i.to_bytes(8, "big")).digest() for i in range(27 * 2**20 // 64))


class Store:
    """Returns the given certificates and records the handles it was asked for."""

    def __init__(self, *certs):
        self.certs = list(certs)
        self.calls = []

    def __call__(self, handles):
        self.calls.append(handles)
        return self.certs


def signers(result):
    return [(s.certificate, s.signing_key) for s in result.valid_sigs]


def tampered(message, at=-40):
    """A copy with one octet of the last packet's encrypted content changed (by default near its
    end, just before the integrity protection: MDC or AEAD tag)."""
    changed = bytearray(message)
    changed[at] ^= 0x01
    return bytes(changed)


def assert_refused(message, tmp_path, store, **keys):
    """Refused with and without a store; decrypt_file leaves no output behind."""
    for s in (store, None):
        with pytest.raises(RuntimeError):
            decrypt(message, store=s, **keys)
    src, out = tmp_path / "tampered.pgp", tmp_path / "tampered.out"
    src.write_bytes(message)
    with pytest.raises(RuntimeError):
        decrypt_file(src, out, store=store, **keys)
    assert not out.exists()


def assert_read(message, data, expected_signers, store, **keys):
    """decrypt gives the data and the signers; without a store no signature is reported."""
    result = decrypt(message, store=store, **keys)
    assert result.bytes == data
    assert sorted(signers(result)) == sorted(expected_signers)
    # One call, naming each signing key by its key ID or fingerprint.
    [handles] = store.calls
    for _, key in expected_signers:
        assert {key, key[:16] if len(key) == 64 else key[-16:]} & set(handles), (key, handles)
    unchecked = decrypt(message, **keys)
    assert unchecked.bytes == data and unchecked.valid_sigs == []


@pytest.fixture
def gpg(tmp_path):
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)

    def run(*args, data=None):
        return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--no-tty", "--status-fd", "2",
                               "--trust-model", "always", *args], input=data, capture_output=True, check=False)

    yield run
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], capture_output=True, check=False)


def gpg_sign_encrypt(gpg, cert, data, *extra):
    """GnuPG signs and encrypts with its defaults; returns the message and the signing key."""
    made = gpg("--sign", "--encrypt", "-r", cert.fingerprint, "-u", cert.fingerprint, *extra, data=data)
    assert made.returncode == 0, made.stderr.decode(errors="replace")
    [created] = re.findall(rb"\[GNUPG:\] SIG_CREATED .* ([0-9A-F]{40})$", made.stderr, re.MULTILINE)
    return made.stdout, created.decode().lower()


@needs_gpg
@pytest.mark.parametrize("name", GPG_KEYS)
def test_gnupg_sign_encrypt(gpg, tmp_path, name):
    assert gpg("--import", str(GPG_KEYS_DIR / f"{name}.sec.pgp")).returncode == 0
    cert = Cert.from_file(GPG_KEYS_DIR / f"{name}.pub.pgp")
    decryptor = Tsk.from_file(GPG_KEYS_DIR / f"{name}.sec.pgp").decryptor()
    message, signing_key = gpg_sign_encrypt(gpg, cert, DATA)
    # GnuPG's default output: the signed literal data is compressed inside the encryption.
    listed = gpg("--list-packets", data=message)
    assert b":compressed packet:" in listed.stdout and b":onepass_sig packet:" in listed.stdout
    expected = [(cert.fingerprint, signing_key)]
    assert_read(message, DATA, expected, Store(cert), decryptor=decryptor)
    armored, _ = gpg_sign_encrypt(gpg, cert, DATA, "--armor")
    assert armored.startswith(b"-----BEGIN PGP MESSAGE-----")
    assert_read(armored, DATA, expected, Store(cert), decryptor=decryptor)
    # A store without the signer's certificate: nothing verifies.
    other = Cert.from_file(GPG_KEYS_DIR / "rsa3072.pub.pgp")
    with pytest.raises(RuntimeError, match="no valid signatures found"):
        decrypt(message, decryptor=decryptor, store=Store(other))
    assert_refused(tampered(message), tmp_path, Store(cert), decryptor=decryptor)


@needs_gpg
def test_gnupg_streamed_large_message(gpg, tmp_path):
    # From standard input GnuPG writes partial body lengths at every level.
    large = large_data()
    assert gpg("--import", str(GPG_KEYS_DIR / "ed25519.sec.pgp")).returncode == 0
    cert = Cert.from_file(GPG_KEYS_DIR / "ed25519.pub.pgp")
    decryptor = Tsk.from_file(GPG_KEYS_DIR / "ed25519.sec.pgp").decryptor()
    message, signing_key = gpg_sign_encrypt(gpg, cert, large)
    src, out = tmp_path / "large.pgp", tmp_path / "large.out"
    src.write_bytes(message)
    result = decrypt_file(src, out, decryptor=decryptor, store=Store(cert))
    assert result.bytes is None
    assert signers(result) == [(cert.fingerprint, signing_key)]
    assert out.read_bytes() == large
    assert decrypt(message, decryptor=decryptor, store=Store(cert)).bytes == large
    # Changed in the middle: half the content has passed through the reader when the change shows.
    assert_refused(tampered(message, len(message) // 2), tmp_path, Store(cert), decryptor=decryptor)


@needs_gpg
def test_gnupg_key_and_password(gpg, tmp_path):
    assert gpg("--import", str(GPG_KEYS_DIR / "nistp256.sec.pgp")).returncode == 0
    cert = Cert.from_file(GPG_KEYS_DIR / "nistp256.pub.pgp")
    decryptor = Tsk.from_file(GPG_KEYS_DIR / "nistp256.sec.pgp").decryptor()
    message, signing_key = gpg_sign_encrypt(gpg, cert, DATA, "--symmetric", "--pinentry-mode", "loopback",
                                            "--passphrase", "message-pass")
    expected = [(cert.fingerprint, signing_key)]
    for keys in ({"passwords": ["message-pass"]}, {"passwords": ["wrong", "message-pass"]},
                 {"decryptor": decryptor}, {"decryptor": decryptor, "passwords": ["wrong"]}):
        assert_read(message, DATA, expected, Store(cert), **keys)
    with pytest.raises(RuntimeError):
        decrypt(message, passwords=["wrong"])
    assert_refused(tampered(message), tmp_path, Store(cert), passwords=["message-pass"])


@pytest.fixture
def rnp(tmp_path):
    home = tmp_path / "rnp"
    home.mkdir(mode=0o700)

    def run(tool, *args, data=None):
        return subprocess.run([tool, "--homedir", str(home), *args], input=data, capture_output=True, check=False)

    return run


@needs_rnp
@pytest.mark.parametrize("label", ["rsa2048", "p256", "ed25519", "pw-aes256-sha256"])
def test_rnp_sign_encrypt(rnp, tmp_path, label):
    locked = label.startswith("pw-")
    secret = KEYS / "rnp" / f"{label}.sec-pw.pgp" if locked else KEYS / "rnp" / f"{label}.sec.pgp"
    imported = rnp("rnpkeys", "--import", str(secret))
    assert imported.returncode == 0, imported.stderr.decode(errors="replace")
    cert = Cert.from_file(KEYS / "rnp" / f"{label}.pub.pgp")
    password = ["--password", INTEROP_KEY_PASSWORD] if locked else []
    decryptor = Tsk.from_file(secret).decryptor(password=INTEROP_KEY_PASSWORD if locked else None)
    src = tmp_path / "plain.txt"
    src.write_bytes(DATA)
    messages = []
    for armor in ([], ["--armor"]):
        out = tmp_path / ("message.asc" if armor else "message.pgp")
        made = rnp("rnp", "--sign", "--encrypt", "-r", cert.fingerprint, "-u", cert.fingerprint, *password,
                   *armor, "--output", str(out), str(src))
        assert made.returncode == 0, made.stderr.decode(errors="replace")
        messages.append(out.read_bytes())
        # RNP signs with the primary key of these certificates.
        assert_read(messages[-1], DATA, [(cert.fingerprint, cert.fingerprint)], Store(cert), decryptor=decryptor)
    assert messages[1].startswith(b"-----BEGIN PGP MESSAGE-----")
    assert_refused(tampered(messages[0]), tmp_path, Store(cert), decryptor=decryptor)


def rpgp_key(label):
    composed = pytest.importorskip("openpgp.composed")
    secret = KEYS / "rpgp" / (f"{label}.sec-pw.asc" if label.endswith("-pw") else f"{label}.sec.asc")
    return composed.SignedSecretKey.from_armor(secret.read_text())[0], Tsk.from_file(secret)


# recipient, signers (a signing subkey where the key has one), AEAD mode, chunk size octet,
# compression. Keys named -pw are protected with Argon2 and AEAD.
RPGP_CASES = [
    ("v6-ed25519", ["v6-ed25519"], "ocb", None, None),
    ("v6-ed448", ["v6-ed448"], "gcm", 0, "zlib"),
    ("v6-p384", ["v6-p256"], "eax", None, "zip"),
    ("v6-rsa3072", ["v6-ed25519-signsub", "v4-rsa3072"], "ocb", 2, None),
    ("v6-ed25519-pw", ["v6-ed448-pw"], "gcm", None, None),
    ("v4-ed25519legacy", ["v6-p384"], "ocb", None, "zip"),
]


@pytest.mark.parametrize(("recipient", "signer_labels", "aead", "chunk", "compression"), RPGP_CASES,
                         ids=[c[0] + "-" + c[2] for c in RPGP_CASES])
def test_rpgp_seipd_v2_signed(tmp_path, recipient, signer_labels, aead, chunk, compression):
    composed = pytest.importorskip("openpgp.composed")
    from openpgp.types import StringToKey

    their_recipient, our_recipient = rpgp_key(recipient)
    builder = composed.MessageBuilder.from_bytes("", DATA).seipd_v2("aes256", aead, chunk)
    if compression:
        builder = builder.compression(compression)
    expected, certs = [], []
    for label in signer_labels:
        theirs, ours = rpgp_key(label)
        password = INTEROP_KEY_PASSWORD if label.endswith("-pw") else None
        subkey = label.endswith("-signsub")
        key = theirs.secret_subkeys[0] if subkey else theirs
        hash_algorithm = "sha512" if "ed448" in label else "sha384" if "p384" in label else "sha256"
        builder = builder.sign(key, password, hash_algorithm)
        certs.append(ours.extract_certificate())
        expected.append((certs[-1].fingerprint, key.key.fingerprint if subkey else theirs.fingerprint))
    [subkey] = their_recipient.to_public_key().public_subkeys
    message = (builder.encrypt_to_key(subkey)
               .encrypt_with_password(StringToKey.argon2(1, 4, 15), "message-pass").to_vec())
    locked = recipient.endswith("-pw")
    decryptor = our_recipient.decryptor(password=INTEROP_KEY_PASSWORD if locked else None)
    for keys in ({"decryptor": decryptor}, {"passwords": ["message-pass"]}):
        assert_read(message, DATA, expected, Store(*certs), **keys)
    # Only one of two signers' certificates at hand: that signature alone is reported.
    if len(certs) > 1:
        result = decrypt(message, decryptor=decryptor, store=Store(certs[1]))
        assert signers(result) == [expected[1]]
    assert_refused(tampered(message), tmp_path, Store(*certs), decryptor=decryptor)


def test_rpgp_large_seipd_v2(tmp_path):
    # A chunk changed in the middle fails the whole message, and decrypt_file leaves no output.
    composed = pytest.importorskip("openpgp.composed")
    large = large_data()
    theirs, ours = rpgp_key("v6-ed25519")
    cert = ours.extract_certificate()
    [subkey] = theirs.to_public_key().public_subkeys
    message = (composed.MessageBuilder.from_bytes("", large).seipd_v2("aes256", "ocb")
               .sign(theirs, None, "sha512").encrypt_to_key(subkey).to_vec())
    decryptor = ours.decryptor()
    src, out = tmp_path / "large.pgp", tmp_path / "large.out"
    src.write_bytes(message)
    result = decrypt_file(src, out, decryptor=decryptor, store=Store(cert))
    assert signers(result) == [(cert.fingerprint, cert.fingerprint)]
    assert out.read_bytes() == large
    assert_refused(tampered(message, len(message) // 2), tmp_path, Store(cert), decryptor=decryptor)
