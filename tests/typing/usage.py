"""Type-checked, never run: the API as a typed caller uses it. The stubs must accept every line,
and must refuse each line marked `type: ignore[...]` (mypy --strict reports an ignore that is not
needed)."""

import datetime
import pathlib

import pypelvane
from pypelvane import ArmorKind, Cert, Decrypted, Notation, Sig, SignatureMode, Tsk, packet


def store(handles: list[str]) -> list[Cert]:
    return []


def tour(key: Tsk, data: bytes, path: pathlib.Path) -> None:
    cert: Cert = key.extract_certificate()
    text: str = pypelvane.armor(data, ArmorKind.Message)
    signed: bytes = pypelvane.sign(key.signer("password"), data, mode=SignatureMode.DETACHED, armor=False)
    checked: Decrypted = pypelvane.verify(data, store=store, signature=Sig.from_bytes(signed))
    fingerprints: list[str] = [v.certificate for v in checked.valid_sigs]
    message: bytes = pypelvane.encrypt(data, [cert], key.signer(), ["password"])
    content: bytes | None = pypelvane.decrypt(message, key.decryptor(), store, ["password"]).bytes
    pypelvane.encrypt_file(path, "out.pgp", passwords=["password"])
    expires: datetime.datetime | None = cert.expiration
    renewed: Cert = cert.set_notations(key.certifier(), [Notation("key", "value")])
    for p in packet.PacketPile.from_bytes(data):
        tag: packet.Tag = p.tag
        flags: packet.KeyFlags | None = p.key_flags
    print(text, fingerprints, content, expires, renewed, tag, flags, SignatureMode.CLEAR == 2)

    pypelvane.armor("text", ArmorKind.Message)  # type: ignore[arg-type]
    pypelvane.sign(key, data)  # type: ignore[arg-type]
    pypelvane.encrypt(data, cert)  # type: ignore[arg-type]
    pypelvane.sign(key.signer(), data, SignatureMode.CLEAR)  # type: ignore[call-arg]
    len(checked.bytes)  # type: ignore[arg-type]
    Cert.generate(validity_seconds="forever")  # type: ignore[arg-type]
