"""verify, decrypt and decrypt_file over the interoperability corpus: every message and detached
signature made by GnuPG, RNP, OpenPGP.js and rpgp-py gives the outcome its manifest entry records —
the plaintext, the signers (certificate and signing key), or a refusal.

Each encrypted message is opened by every route the manifest names (each secret key of
`decrypt_with`, each password), signed ones with a store and again without one. Files we cannot
read because an algorithm or packet is not supported here are listed in UNSUPPORTED with the
error we give; KNOWN_FAULTS lists the cases where we give a wrong answer."""

import functools
import json
import pathlib
import re

import pytest

from pypelvane import Cert, Sig, Tsk, decrypt, decrypt_file, verify
from pypelvane.packet import PacketPile, Tag

INTEROP = pathlib.Path(__file__).resolve().parent.parent / "data" / "interop"
MANIFEST = json.loads((INTEROP / "MANIFEST.json").read_text())["entries"]
# The 5 MiB and 8 MiB messages are not copied here; test_decrypt_interop.py makes large ones.
ENTRIES = [e for e in MANIFEST if e["kind"] in ("message", "signature") and (INTEROP / e["path"]).exists()]
KEY_PASSWORD = "interop-pass"

# What we do not support, by file name: (pattern, what our error says, why).
UNSUPPORTED = [
    (r"brainpool|/(detached|enc)-bp\d+\.|-to-bp384\.", r"Unsupported elliptic curve",
     "Brainpool curves are not implemented"),
    (r"secp256k1", r"Unsupported elliptic curve", "secp256k1 is not implemented"),
]
# Cases where our answer is wrong: file -> what happens instead of the manifest's outcome.
KNOWN_FAULTS = {}


def unsupported(entry):
    for pattern, error, reason in UNSUPPORTED:
        if re.search(pattern, entry["path"]):
            return error, reason
    return None


def params():
    for e in ENTRIES:
        marks = []
        if e["path"] in KNOWN_FAULTS:
            marks.append(pytest.mark.xfail(reason=KNOWN_FAULTS[e["path"]], strict=True))
        yield pytest.param(e, id=e["path"].removeprefix("messages/"), marks=marks)


def packets(entry):
    return " ".join(entry["contains"].get("packets", []))


def is_encrypted(entry):
    return re.search(r"PKESK|SKESK|SEIPD|SED|AEAD", packets(entry)) is not None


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
            chosen = [f for f in candidates if f in self.preferred] or sorted(candidates, key=lambda f: not f.endswith(".pgp"))
            if chosen and chosen[0] not in files:
                files.append(chosen[0])
        # Loading fails here for certificates with algorithms we do not support; the error then
        # comes out of verify/decrypt unchanged.
        return [Cert.from_file(INTEROP / f) for f in files]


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


def assert_content(entry, content):
    expected = plaintext(entry)
    if entry["contains"].get("type") == "cleartext-signed":
        expected = cleartext_form(expected)
        # The line end before the signature block belongs to the framework.
        expected = expected[:-1] if expected.endswith(b"\n") else expected
        content = cleartext_form(content)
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


def read_all(entry, tmp_path):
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
            assert result.bytes == data
            valid += result.valid_sigs
            from_file = verify(file=str(INTEROP / entry["plaintext"]), signature=sig, store=Store(entry))
            assert from_file.bytes is None and signers(from_file) == signers(result)
        results.append(type("Merged", (), {"bytes": data, "valid_sigs": valid})())
    elif not is_encrypted(entry):
        store = Store(entry)
        result = verify(bytes=path.read_bytes(), store=store)
        assert_asked_for_signers(entry, store)
        from_file = verify(file=path, store=Store(entry))
        assert from_file.bytes is None and signers(from_file) == signers(result)
        results.append(result)
    else:
        for i, route in enumerate(routes(entry)):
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
    attempts = routes(entry) if is_encrypted(entry) else [None]
    if (why := unsupported(entry)) is not None:
        error, _ = why
        for route in attempts:
            with pytest.raises(RuntimeError, match=error):
                read_one(entry, route)
        return
    if entry["expected"] in ("must-fail", "ok-insecure"):
        # ok-insecure: encrypted without integrity protection (SED), which we refuse.
        for route in attempts:
            with pytest.raises(RuntimeError):
                read_one(entry, route)
        return
    assert entry["expected"] == "ok"
    for result in read_all(entry, tmp_path):
        assert_content(entry, result.bytes)
        assert signers(result) == expected_signers(entry)


def test_corpus_covers_every_producer():
    by_producer = {}
    for e in ENTRIES:
        by_producer[e["producer"]] = by_producer.get(e["producer"], 0) + 1
    assert set(by_producer) == {"gpg", "rnp", "openpgpjs", "rpgp"}
    assert len(ENTRIES) > 300
