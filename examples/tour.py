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

    # Errors: wrong argument types are refused with a message naming the parameter.
    try:
        pypelvane.armor("not bytes", ArmorKind.Message)
    except TypeError as e:
        print("\nTypeError:", e)


if __name__ == "__main__":
    main()
