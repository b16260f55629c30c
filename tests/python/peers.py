"""Keys, inputs and helpers shared by the tests that hand our output to other implementations."""

import pathlib

from pypelvane import CipherSuite, Profile, SignatureMode, SigningAlgorithm, Tsk, packet

GPG_KEYS_DIR = pathlib.Path(__file__).parent.parent / "data" / "interop" / "keys" / "gpg"
# GnuPG's own keys: Cv25519, RSA 2048, P-256, P-521, and one with an RSA and a Cv25519
# encryption subkey. Their `.sec-pw` variants are protected with INTEROP_KEY_PASSWORD.
GPG_KEYS = ["ed25519", "rsa2048", "nistp256", "nistp521", "multisub"]
INTEROP_KEY_PASSWORD = "interop-pass"

# Text to sign: trailing whitespace, a dash-escaped line, a "From " line, no final newline.
SIGNED_TEXT = b"Hello, world!\nTrailing spaces \t\n-dash line\nFrom here\nno final newline"
# What a cleartext signature over SIGNED_TEXT covers: trailing whitespace removed, CR LF line ends.
CLEAR_SIGNED = "Hello, world!\r\nTrailing spaces\r\n-dash line\r\nFrom here\r\nno final newline"
# Every signing mode, armored and not (cleartext is armored only).
SIGN_JOBS = [(SignatureMode.INLINE, True), (SignatureMode.INLINE, False), (SignatureMode.DETACHED, True),
             (SignatureMode.DETACHED, False), (SignatureMode.CLEAR, True)]


def make_key(profile, suite, signing_algorithm=None):
    extra = {"signing_algorithm": getattr(SigningAlgorithm, signing_algorithm)} if signing_algorithm else {}
    return Tsk.generate("Alice <alice@example.org>", profile=getattr(Profile, profile),
                        cipher_suite=getattr(CipherSuite, suite), **extra)


def versions(message):
    """The version octet of each packet: PKESK 3/6, SKESK 4/6, SEIP 1/2."""
    return [(p.tag, p.body[0]) for p in packet.PacketPile.from_bytes(message)]
