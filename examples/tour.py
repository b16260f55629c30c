"""A tour of the pypelvane API: what exists so far, in the order a user meets it."""

import pypelvane
from pypelvane import ArmorKind, packet


def main() -> None:
    print(f"pypelvane: {pypelvane.__name__}, submodule {packet.__name__}")

    # ASCII armor: any bytes, wrapped in the armor of the kind you name.
    data = bytes(range(40))
    text = pypelvane.armor(data, ArmorKind.Message)
    print("\nArmored 40 bytes as a message:")
    print(text, end="")
    print("Armoring nothing gives nothing:", repr(pypelvane.armor(b"", ArmorKind.PublicKey)))

    # Identifiers: enumeration classes with one shared object per variant.
    print("\nIdentifiers:")
    for cls in (ArmorKind, pypelvane.Profile, pypelvane.CipherSuite, pypelvane.SignatureMode,
                pypelvane.SigningAlgorithm, pypelvane.EncryptionAlgorithm, packet.Tag, packet.HashAlgorithm,
                packet.PublicKeyAlgorithm, packet.SignatureType, packet.DataFormat):
        variants = [name for name in vars(cls) if not name.startswith("_") and type(getattr(cls, name)) is cls]
        shown = ", ".join(f"{name}={int(getattr(cls, name))}" for name in variants)
        print(f"  {cls.__name__}: {shown}")
    print("  ArmorKind.Message is ArmorKind.Message:", ArmorKind.Message is ArmorKind.Message)
    print("  SignatureMode.DETACHED == 1:", pypelvane.SignatureMode.DETACHED == 1)
    print("  ArmorKind.Message == 2:", ArmorKind.Message == 2)

    # Packet inspection: any OpenPGP data, binary or armored, as a flat list of packets.
    uid = "Alice Example (work) <alice@example.org>".encode()
    binary = bytes([0xCA, 3]) + b"PGP" + bytes([0xCD, len(uid)]) + uid  # a marker and a user ID packet
    armored = pypelvane.armor(binary, ArmorKind.PublicKey)
    pile = packet.PacketPile.from_bytes(armored.encode())
    print(f"\nParsed the armored block back: {pile!r}")
    for p in pile:
        print(f"  {p!r}: {len(bytes(p))} octets")
        if p.tag == packet.Tag.UserID:
            print(f"    name={p.user_id_name!r} comment={p.user_id_comment!r} email={p.user_id_email!r}")
    print("  A notation:", pypelvane.Notation("note@example.org", "hello"))

    # Errors: wrong argument types are refused with a message naming the parameter.
    try:
        pypelvane.armor("not bytes", ArmorKind.Message)
    except TypeError as e:
        print("\nTypeError:", e)
    # Engine failures are pypelvane.Error (a RuntimeError) or one of its subclasses, carrying the
    # engine's message and the kind of the failure.
    try:
        packet.PacketPile.from_bytes(b"no OpenPGP here")
    except pypelvane.Error as e:
        print(f"{type(e).__name__} (kind {e.kind}):", e)
    truncated_literal = bytes([0xCB, 0x10, ord("b")])  # says 16 octets follow, has one
    try:
        packet.PacketPile.from_bytes(truncated_literal)
    except pypelvane.MalformedError as e:
        print(f"MalformedError (kind {e.kind}):", e)


if __name__ == "__main__":
    main()
