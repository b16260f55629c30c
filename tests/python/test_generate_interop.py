"""Generated and updated certificates read by other implementations: GnuPG checks the
self-signatures of v4 certificates and takes the revocation certificate, rPGP (rpgp-py) checks those
of v4 and v6 certificates."""

import datetime
import shutil
import subprocess

import pytest

import pypelvane

# GnuPG 2.2 knows neither the RFC 9580 algorithms (Ed448, X448) nor v6 keys.
GPG_SUITES = ["Cv25519", "RSA2k", "P256", "P384", "P521"]
RPGP_CASES = [
    ("RFC4880", "Cv25519"),
    ("RFC4880", "Cv448"),
    ("RFC4880", "RSA2k"),
    ("RFC4880", "P256"),
    ("RFC4880", "P384"),
    ("RFC4880", "P521"),
    ("RFC9580", "Cv25519"),
    ("RFC9580", "Cv448"),
    ("RFC9580", "RSA2k"),
    ("RFC9580", "P256"),
    ("RFC9580", "P384"),
    ("RFC9580", "P521"),
]
# rpgp-py 0.20 reads the post-quantum composites as unknown algorithms and cannot verify them.
USER_IDS = ["Alice <alice@example.org>", "Alice (work) <alice@example.com>"]


def gpg(home, *args, data=None):
    return subprocess.run(
        ["gpg", "--homedir", str(home), "--batch", "--no-tty", "--with-colons", *args],
        input=data,
        capture_output=True,
        check=False,
    )


@pytest.mark.skipif(shutil.which("gpg") is None, reason="GnuPG is not installed")
@pytest.mark.parametrize("suite", GPG_SUITES)
def test_gnupg_accepts_v4_certificates(hooks, tmp_path, suite):
    tsk, revocation = hooks.generate_cert("RFC4880", suite, USER_IDS, 86400 * 365)
    public = bytes(pypelvane.Cert.from_bytes(tsk))
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    try:
        imported = gpg(home, "--import", data=public)
        assert imported.returncode == 0, imported.stderr.decode()

        listing = gpg(home, "--check-sigs").stdout.decode().splitlines()
        records = [line.split(":") for line in listing]
        assert [r[0] for r in records if r[0] in ("pub", "sub", "uid")] == ["pub", "uid", "uid", "sub", "sub"]
        sigs = [r for r in records if r[0] == "sig"]
        # The direct key signature, then one binding per user ID and subkey.
        assert len(sigs) == 5
        assert all(r[1] == "!" for r in sigs), listing
        subs = [r for r in records if r[0] == "sub"]
        assert sorted(r[11] for r in subs) == ["e", "s"]
        assert all(r[1] not in ("e", "r", "i") for r in records if r[0] in ("pub", "sub"))

        imported = gpg(home, "--import", data=revocation)
        assert imported.returncode == 0, imported.stderr.decode()
        listing = gpg(home, "--list-keys").stdout.decode().splitlines()
        assert [line.split(":")[1] for line in listing if line.startswith("pub:")] == ["r"]
    finally:
        # gpg may have started an agent for this home; stop only that one.
        subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], capture_output=True, check=False)


@pytest.mark.parametrize(("profile", "suite"), RPGP_CASES)
def test_rpgp_verifies_bindings(hooks, profile, suite):
    composed = pytest.importorskip("openpgp.composed")
    tsk, _ = hooks.generate_cert(profile, suite, USER_IDS, 86400 * 365)
    version = 6 if profile == "RFC9580" else 4

    secret = composed.SignedSecretKey.from_bytes(tsk)
    secret.verify_bindings()
    assert secret.version == version
    assert secret.secret_subkey_count == 2
    assert len(secret.details.users) == 2

    public = composed.SignedPublicKey.from_bytes(bytes(pypelvane.Cert.from_bytes(tsk)))
    public.verify_bindings()
    assert public.public_subkey_count == 2


def updated_certificate(profile):
    """A generated certificate with a second user ID, a new expiration and a notation."""
    tsk = pypelvane.Tsk.generate(USER_IDS[0], profile=profile)
    certifier = tsk.certifier()
    expiration = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(days=90)
    cert = tsk.extract_certificate().add_user_id(USER_IDS[1], certifier)
    cert = cert.set_expiration(expiration, certifier)
    cert = cert.set_notations(certifier, [pypelvane.Notation("team@example.org", "crypto")])
    return cert, expiration


@pytest.mark.skipif(shutil.which("gpg") is None, reason="GnuPG is not installed")
def test_gnupg_accepts_updated_certificates(tmp_path):
    cert, expiration = updated_certificate(pypelvane.Profile.RFC4880)
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    try:
        imported = gpg(home, "--import", data=bytes(cert))
        assert imported.returncode == 0, imported.stderr.decode()
        listing = gpg(home, "--check-sigs").stdout.decode().splitlines()
        records = [line.split(":") for line in listing]
        sigs = [r for r in records if r[0] == "sig"]
        assert sigs and all(r[1] == "!" for r in sigs), listing
        assert sorted(r[9] for r in records if r[0] == "uid") == sorted(USER_IDS)
        [pub] = [r for r in records if r[0] == "pub"]
        assert int(pub[6]) == int(expiration.timestamp())
    finally:
        subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], capture_output=True, check=False)


@pytest.mark.parametrize("profile", [pypelvane.Profile.RFC4880, pypelvane.Profile.RFC9580])
def test_rpgp_verifies_updated_certificates(profile):
    composed = pytest.importorskip("openpgp.composed")
    cert, _ = updated_certificate(profile)
    public = composed.SignedPublicKey.from_bytes(bytes(cert))
    public.verify_bindings()
    assert len(public.details.users) == 2
