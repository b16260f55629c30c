"""Keys, inputs and helpers shared by the tests that hand our output to other implementations."""

import pathlib

from pypelvane import CipherSuite, Profile, SignatureMode, SigningAlgorithm, Tsk, packet, sign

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

# Cleartext-signed messages (RFC 9580 §7.1). Lines that resemble the armor header line of the
# signature block are text: the text ends only at the real one. The Unicode dashes are
# U+2010..U+2015 and U+2212; lines that start with a dash are dash-escaped by the signer.
PROMISE = b"I owe B $10.\n"
LOOK_ALIKE_LINES = [b"BEGIN PGP SIGNATURE", b" -----BEGIN PGP SIGNATURE-----", b"-----BEGIN PGP SIGNATURE-----",
                    b"-----BEGIN PGP SIGNATURE----- trailing", b"- -----BEGIN PGP SIGNATURE-----", b"----"]
LOOK_ALIKE_LINES += [(dash * 5 + "BEGIN PGP SIGNATURE" + dash * 5).encode()
                     for dash in (*map(chr, range(0x2010, 0x2016)), "\u2212")]
LOOK_ALIKE_TEXTS = [PROMISE + line + b"\nB owes me $1000.\n" for line in LOOK_ALIKE_LINES]
# Edits of a cleartext-signed PROMISE (signed with SHA-512): (what, old, new, the error). Nothing
# between the header line and the text is signed, so only Hash headers that name the signatures'
# hash algorithms may stand there (the tricks of CVE-2023-41037 and CVE-2019-11841), and an
# unescaped line of five dashes, where GnuPG ends the text, must be the header line itself.
TAMPERED_CLEARTEXT = [
    ("a Hash header naming MD5", b"Hash: SHA512\n", b"Hash: MD5\n", "does not name SHA512"),
    ("free text in the Hash header", b"Hash: SHA512\n", b"Hash: SHA512 (bank-approved)\n", "unknown hash algorithm"),
    ("a Note header", b"Hash: SHA512\n", b"Hash: SHA512\nNote: B owes me $1000.\n", "only Hash headers"),
    ("a line before the empty line", b"Hash: SHA512\n", b"Hash: SHA512\nB owes me $1000.\n", "only Hash headers"),
    ("vertical tabs in the Hash header", b"Hash: SHA512\n", b"Hash: SHA512\v\vB owes me $1000.\n",
     "unknown hash algorithm"),
    ("a vertical tab for the empty line", b"SHA512\n\n", b"SHA512\n\v\n", "only Hash headers"),
    ("an unescaped look-alike header line", PROMISE, PROMISE + b"-----BEGIN PGP SIGNATURE----- x\nB owes me $1000.\n",
     "without being dash-escaped"),
    ("the header line with trailing text", b"-----BEGIN PGP SIGNATURE-----\n", b"-----BEGIN PGP SIGNATURE----- x\n",
     "without being dash-escaped"),
]


def smuggled_text(signer, dash):
    """A text that holds a whole cleartext signature block over PROMISE, its armor lines drawn with
    `dash` in place of "-", then more: a reader that took that block for the signature would show
    PROMISE alone as signed."""
    block = sign(signer, PROMISE, mode=SignatureMode.CLEAR).split(b"\n\n", 1)[1][len(PROMISE):]
    return PROMISE + block.replace(b"-----", dash * 5) + b"B owes me $1000.\n"


def make_key(profile, suite, signing_algorithm=None):
    extra = {"signing_algorithm": getattr(SigningAlgorithm, signing_algorithm)} if signing_algorithm else {}
    return Tsk.generate("Alice <alice@example.org>", profile=getattr(Profile, profile),
                        cipher_suite=getattr(CipherSuite, suite), **extra)


def versions(message):
    """The version octet of each packet: PKESK 3/6, SKESK 4/6, SEIP 1/2."""
    return [(p.tag, p.body[0]) for p in packet.PacketPile.from_bytes(message)]
