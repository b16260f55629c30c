"""verify, decrypt and decrypt_file over the interoperability corpus: every message and detached
signature made by GnuPG, RNP, OpenPGP.js and rpgp-py gives the outcome its manifest entry records —
the plaintext, the signers (certificate and signing key), or a refusal.

Each encrypted message is opened by every route the manifest names (each secret key of
`decrypt_with`, each password), signed ones with a store and again without one. What we refuse
to read (an algorithm not implemented here, or one the standard policy rejects) is listed in
REFUSED with the error that should say so; a refusal whose error does not name the reason makes
the case an expected failure that says what we gave."""

import functools
import json
import pathlib
import re
import types

import pytest

from pypelvane import Cert, Sig, Tsk, decrypt, decrypt_file, verify
from pypelvane.packet import PacketPile, Tag

INTEROP = pathlib.Path(__file__).resolve().parent.parent / "data" / "interop"
MANIFEST = json.loads((INTEROP / "MANIFEST.json").read_text())["entries"]
# The 5 MiB and 8 MiB messages are not copied here; test_decrypt_interop.py makes large ones.
ENTRIES = [e for e in MANIFEST if e["kind"] in ("message", "signature") and (INTEROP / e["path"]).exists()]
KEY_PASSWORD = "interop-pass"


def key_names(entry, route):
    """The keys a reading depends on: the decrypting key of the route and the signers."""
    names = [s["key"] for s in entry.get("expected_signers", [])]
    return names + ([route[1]] if route and route[0] == "key" else [])


def uses_key(pattern):
    return lambda entry, route: any(re.search(pattern, k) for k in key_names(entry, route))


def decrypts_with(pattern):
    return lambda entry, route: route is not None and route[0] == "key" and re.search(pattern, route[1]) is not None


def named(pattern):
    return lambda entry, route: re.search(pattern, entry["path"]) is not None


# What we refuse to read: algorithms not implemented here and those the standard policy rejects.
# Each row: what, when it applies (entry, route), the error we should give, why.
REFUSED = [
    ("Brainpool", uses_key(r"brainpool|(^|[/:])bp\d+"), r"(?i)unsupported elliptic curve|brainpool",
     "Brainpool curves are not implemented"),
    ("secp256k1", uses_key(r"secp256k1"), r"(?i)unsupported elliptic curve|secp256k1",
     "secp256k1 is not implemented"),
    ("1024-bit keys", uses_key(r"(dsa|rsa)1024"), r"Policy rejected",
     "the standard policy rejects RSA and DSA keys under 2048 bits (gpg/dsa1024 also has SHA-1 self-signatures)"),
    ("ElGamal", decrypts_with(r"keys/gpg/dsa2048\.|dsa2048-elg"), r"(?i)elgamal|unsupported",
     "ElGamal keys are read but not used to decrypt"),
    ("IDEA, CAST5, TripleDES", named(r"(?i)idea|cast5|3des|tripledes"),
     r"Policy rejected symmetric encryption algorithm", "the standard policy rejects these ciphers"),
    ("SHA-1 data signatures", lambda e, r: e["contains"].get("hash") == "SHA1", r"Policy rejected|SHA1",
     "the standard policy rejects SHA-1 in data signatures"),
    ("AEAD Encrypted Data (tag 20)", lambda e, r: "AEAD(draft)" in packets(e), r"Policy rejected packet type",
     "the pre-standard AEAD packet of RNP 0.16 is rejected by the standard policy"),
    ("BZip2", lambda e, r: e["contains"].get("compression") == "bzip2",
     r"(?i)unsupported compression|bzip", "BZip2 decompression is not implemented"),
]


def refusal(entry, route):
    """The REFUSED row for a message that reads elsewhere; must-fail ones are refused anyway."""
    if entry["expected"] != "ok":
        return None
    for what, applies, error, reason in REFUSED:
        if applies(entry, route):
            return what, error, reason
    return None


# Cases where we give a wrong answer: file -> what we do instead of the manifest's outcome.
_RSA_SHA3 = ("RSA PKCS#1 v1.5 signature over {}: refused with 'Signature verification failed: no valid "
             "signatures found.' (there is no DigestInfo for SHA3 in crypto/backend/pk.cpp, though RFC 9580 "
             "gives SHA3-256 and SHA3-512 their OIDs); expected the signer {}")
KNOWN_FAULTS = {
    "messages/openpgpjs/sign-v4-rsa2048-sha3_256.pgp": _RSA_SHA3.format("SHA3-256", "openpgpjs:v4-rsa2048"),
    "messages/openpgpjs/sign-v4-rsa2048-sha3_512.pgp": _RSA_SHA3.format("SHA3-512", "openpgpjs:v4-rsa2048"),
    "messages/rnp/sign-rsa2048-SHA3-512.pgp": _RSA_SHA3.format("SHA3-512", "rnp:rsa2048"),
}


def params():
    for e in ENTRIES:
        marks = []
        if e["path"] in KNOWN_FAULTS:
            marks.append(pytest.mark.xfail(reason=KNOWN_FAULTS[e["path"]], strict=True))
        yield pytest.param(e, id=e["path"].removeprefix("messages/"), marks=marks)


def packets(entry):
    return " ".join(entry["contains"].get("packets", []))


def is_encrypted(entry):
    return re.search(r"\b(PKESK|SKESK|SEIPD|SED|AEAD)\b", packets(entry)) is not None


def key_ids(fpr):
    """The handles a signature may name its issuer by: the fingerprint and the key ID."""
    return {fpr, fpr[:16] if len(fpr) == 64 else fpr[-16:]}


@functools.cache
def cert_files_by_handle():
    """Every key handle of the corpus's certificates -> the certificate files that hold that key."""
    index = {}
    for e in MANIFEST:
        if e["kind"] != "cert" or not e.get("fingerprints") or not (INTEROP / e["path"]).exists():
            continue
        fprs = [e["fingerprints"]["primary"]] + [s["fpr"] for s in e["fingerprints"].get("subkeys", [])]
        for fpr in fprs:
            for handle in key_ids(fpr):
                index.setdefault(handle, []).append(e["path"])
    return index


def signer_cert_file(signer):
    producer, label = signer["key"].split(":")
    for suffix in (".pub.pgp", ".pub.asc"):
        path = f"keys/{producer}/{label}{suffix}"
        if (INTEROP / path).exists():
            return path
    raise AssertionError(f"no certificate for {signer['key']}")


class Store:
    """A store over all of the corpus's certificates. For a key that several files hold (a key
    before and after an update, the binary and armored forms), the file of the expected signer is
    returned. Records the handles it is asked for."""

    def __init__(self, entry):
        self.preferred = {signer_cert_file(s) for s in entry.get("expected_signers", [])}
        self.calls = []

    def __call__(self, handles):
        assert isinstance(handles, list) and all(isinstance(h, str) for h in handles)
        self.calls.append(handles)
        index = cert_files_by_handle()
        files = []
        for handle in handles:
            assert re.fullmatch(r"[0-9a-f]{16}|[0-9a-f]{40}|[0-9a-f]{64}", handle), handle
            candidates = index.get(handle, [])
            chosen = [f for f in candidates if f in self.preferred]
            chosen = chosen or sorted(candidates, key=lambda f: not f.endswith(".pgp"))
            if chosen and chosen[0] not in files:
                files.append(chosen[0])
        # Led by a certificate that signed nothing here, which must be ignored.
        return [Cert.from_file(INTEROP / f) for f in ["keys/rpgp/v6-ed25519-defaults.pub.asc"] + files]


def routes(entry):
    """Every way to open an encrypted message: ("key", file) and ("password", text)."""
    found = [("key", k) for k in entry.get("decrypt_with", [])]
    if "SKESK" in packets(entry):
        found += [("password", p) for p in entry.get("passwords", [])]
    assert found, entry["path"]
    return found


def decrypt_args(route):
    kind, value = route
    if kind == "password":
        return {"passwords": [value]}
    password = KEY_PASSWORD if ".sec-pw" in value else None
    return {"decryptor": Tsk.from_file(INTEROP / value).decryptor(password=password)}


def signatures_of(path):
    """The signatures of a detached signature file, one Sig each (a file may hold several)."""
    return [Sig.from_bytes(bytes(p)) for p in PacketPile.from_bytes(path.read_bytes()) if p.tag == Tag.Signature]


def plaintext(entry):
    return (INTEROP / entry["plaintext"]).read_bytes()


def cleartext_form(text):
    """Text as a cleartext signature covers it: line ends as LF, no trailing spaces or tabs."""
    return b"\n".join(line.rstrip(b" \t") for line in text.replace(b"\r\n", b"\n").split(b"\n"))


def text_mode(entry):
    return "text" in entry["contains"].get("mode", "") or "-text" in entry["path"]


def assert_content(entry, content):
    expected = plaintext(entry)
    if entry["contains"].get("type") == "cleartext-signed":
        # The line end before the signature block belongs to the framework: some producers sign
        # the text without its final line end, others add a line so that it is signed.
        expected = cleartext_form(expected)
        assert cleartext_form(content) in (expected, expected.removesuffix(b"\n"))
    elif text_mode(entry):
        # Text literal data holds CR LF line ends; the producers' own readers turn them back.
        assert content.replace(b"\r\n", b"\n") == expected.replace(b"\r\n", b"\n")
    else:
        assert content == expected


def signers(result):
    return sorted((s.certificate, s.signing_key) for s in result.valid_sigs)


def expected_signers(entry):
    return sorted((s["primary_fpr"], s["signing_fpr"]) for s in entry.get("expected_signers", []))


def assert_asked_for_signers(entry, store):
    """The store was called once, with a handle naming each signing key."""
    assert len(store.calls) == 1, store.calls
    for s in entry.get("expected_signers", []):
        assert key_ids(s["signing_fpr"]) & set(store.calls[0]), (s, store.calls)


def read_all(entry, tmp_path, readable):
    """Reads the entry every way that applies; returns one result per way and checks the
    variants (decrypt_file, verify from a file, without a store) against the first one."""
    path = INTEROP / entry["path"]
    signed = bool(entry.get("expected_signers"))
    results = []
    if entry["kind"] == "signature":
        data = plaintext(entry)
        valid = []
        for sig in signatures_of(path):
            store = Store(entry)
            result = verify(bytes=data, signature=sig, store=store)
            assert result.bytes == data and len(store.calls) == 1
            valid += result.valid_sigs
            from_file = verify(file=str(INTEROP / entry["plaintext"]), signature=sig, store=Store(entry))
            assert from_file.bytes is None and signers(from_file) == signers(result)
        results.append(types.SimpleNamespace(bytes=data, valid_sigs=valid))
    elif not is_encrypted(entry):
        store = Store(entry)
        result = verify(bytes=path.read_bytes(), store=store)
        assert_asked_for_signers(entry, store)
        from_file = verify(file=path, store=Store(entry))
        assert from_file.bytes is None and signers(from_file) == signers(result)
        results.append(result)
    else:
        for i, route in enumerate(readable):
            data = path.read_bytes()
            if signed:
                store = Store(entry)
                result = decrypt(data, store=store, **decrypt_args(route))
                assert_asked_for_signers(entry, store)
                # Without a store the signatures are neither checked nor reported.
                unchecked = decrypt(data, **decrypt_args(route))
                assert unchecked.valid_sigs == [] and unchecked.bytes == result.bytes
            else:
                result = decrypt(data, **decrypt_args(route))
            if i == 0:
                out = tmp_path / "out"
                to_file = decrypt_file(path, out, store=Store(entry) if signed else None, **decrypt_args(route))
                assert to_file.bytes is None and signers(to_file) == signers(result)
                assert out.read_bytes() == result.bytes
            results.append(result)
    return results


def read_one(entry, route=None):
    """One attempt to read the entry, for the cases that must fail."""
    path = INTEROP / entry["path"]
    store = Store(entry)
    if entry["kind"] == "signature":
        for sig in signatures_of(path):
            verify(bytes=plaintext(entry), signature=sig, store=store)
    elif route is None:
        verify(bytes=path.read_bytes(), store=store)
    else:
        decrypt(path.read_bytes(), store=store if entry.get("expected_signers") else None, **decrypt_args(route))


@pytest.mark.parametrize("entry", list(params()))
def test_corpus_message(entry, tmp_path):
    readable, unclear = [], []
    for route in routes(entry) if is_encrypted(entry) else [None]:
        if (refused := refusal(entry, route)) is None:
            readable.append(route)
            continue
        what, error, _ = refused
        with pytest.raises(RuntimeError) as caught:
            read_one(entry, route)
        if not re.search(error, str(caught.value)):
            unclear.append(f"{what} refused with {str(caught.value).splitlines()[0]!r}")
    if readable and entry["expected"] == "ok":
        for result in read_all(entry, tmp_path, readable):
            assert_content(entry, result.bytes)
            assert signers(result) == expected_signers(entry)
    elif readable:
        for route in readable:
            with pytest.raises(RuntimeError) as caught:
                read_one(entry, route)
            if entry["expected"] == "ok-insecure":
                # Encrypted without integrity protection (SED).
                assert "Policy rejected packet type" in str(caught.value)
    if unclear:
        pytest.xfail("the error does not name what is missing: " + "; ".join(dict.fromkeys(unclear)))


def test_corpus_covers_every_producer():
    by_producer = {}
    for e in ENTRIES:
        by_producer[e["producer"]] = by_producer.get(e["producer"], 0) + 1
    assert set(by_producer) == {"gpg", "rnp", "openpgpjs", "rpgp"}
    assert len(ENTRIES) > 300
