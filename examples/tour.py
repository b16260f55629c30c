"""A tour of the pypelvane API: what exists so far, in the order a user meets it."""

import pathlib
import tempfile

import pypelvane
from pypelvane import ArmorKind, Cert, Sig, Tsk, packet

# Certificates, keys and signatures made by GnuPG, RNP and OpenPGP.js, and the RFC 9580 samples.
DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data"
KEYS = DATA / "interop" / "keys"


def whole_job() -> None:
    """The whole job in a few lines: keys, signing and verifying, encrypting and decrypting, and a
    message from GnuPG."""
    print("== The whole job ==")
    alice = Tsk.generate("Alice <alice@example.org>")                    # version 4, Cv25519
    bob = Tsk.generate("Bob <bob@example.org>", profile=pypelvane.Profile.RFC9580)   # version 6
    certs = {c.fingerprint: c for c in (alice.extract_certificate(), bob.extract_certificate())}
    for name, c in (("Alice", alice), ("Bob", bob)):
        cert = c.extract_certificate()
        print(f"Generated {name}'s key {cert.fingerprint} for {[str(u) for u in cert.user_ids]}")

    def store(handles: list[str]) -> list[Cert]:
        """The certificates of the signers: here every certificate we know."""
        return list(certs.values())

    def signers(result: pypelvane.Decrypted) -> str:
        return ", ".join(str(certs[v.certificate].user_ids[0]) for v in result.valid_sigs)

    note = b"Meet me at the usual place at noon.\n"
    signed = pypelvane.sign(alice.signer(), note, mode=pypelvane.SignatureMode.CLEAR)
    print(f"Alice signed a note (cleartext signature):\n{signed.decode()}", end="")
    checked = pypelvane.verify(bytes=signed, store=store)
    print(f"Verified: {checked.bytes!r}, good signature by {signers(checked)}")
    try:
        pypelvane.verify(bytes=signed.replace(b"noon", b"dusk"), store=store)
    except RuntimeError as e:
        print(f"A changed copy does not verify: {e}")

    secret = pypelvane.encrypt(note, [bob.extract_certificate()], alice.signer(), passwords=["correct horse"])
    print(f"Alice encrypted it to Bob and a password, signed: {secret.splitlines()[0].decode()} "
          f"({len(secret)} characters)")
    opened = pypelvane.decrypt(secret, bob.decryptor(), store=store)
    print(f"Bob decrypted: {opened.bytes!r}, good signature by {signers(opened)}")
    print(f"With the password: {pypelvane.decrypt(secret, passwords=['correct horse']).bytes!r}")
    try:
        pypelvane.decrypt(secret, passwords=["wrong horse"])
    except RuntimeError as e:
        print(f"With a wrong password: {e}")

    # A message GnuPG 2.2 signed with its RSA-4096 key and encrypted to its RSA-3072 key.
    gnupg = Tsk.from_file(KEYS / "gpg" / "rsa3072.sec.pgp")
    gnupg_signer = Cert.from_file(KEYS / "gpg" / "rsa4096.pub.pgp")
    message = (DATA / "interop" / "messages" / "gpg" / "signenc-rsa4096-to-rsa3072-text.asc").read_bytes()
    opened = pypelvane.decrypt(message, gnupg.decryptor(), store=lambda handles: [gnupg_signer])
    content = opened.bytes
    assert content is not None  # decrypted in memory, not to a file
    print(f"GnuPG's signed and encrypted message: {len(content)} bytes starting "
          f"{content.splitlines()[0]!r}, good signature by {gnupg_signer.fingerprint} "
          f"({str(gnupg_signer.user_ids[0])})")


def main() -> None:
    whole_job()
    print(f"\n== The tour ==\npypelvane: {pypelvane.__name__}, submodule {packet.__name__}")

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
    print("  ArmorKind.Message == 2:", ArmorKind.Message == 2)  # type: ignore[comparison-overlap]  # False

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

    # Certificates: one certificate from a file (binary or armored); its packets are there to see.
    cert = Cert.from_file(KEYS / "gpg" / "twouids.pub.pgp")
    print(f"\nA certificate made by GnuPG: {cert!r}")
    for p in packet.PacketPile.from_bytes(bytes(cert)):
        if p.fingerprint is not None:
            detail = f"{p.key_algorithm!r}, created {p.key_created:%Y-%m-%d}, fingerprint {p.fingerprint}"
        elif p.user_id is not None:
            detail = repr(p.user_id)
        else:
            detail = f"{p.signature_type!r} by {p.issuer_fingerprint}"
        print(f"  {p.tag!r:<18} {detail}")
    v6 = Cert.from_file(DATA / "rfc9580" / "A.3-v6-cert.asc")
    print(f"The version 6 certificate of RFC 9580: {v6.fingerprint}")

    # What a certificate means now, under the standard policy: the user IDs bound and not revoked,
    # when the primary key expires, whether the certificate is revoked.
    print("\nValidity now:")
    for name in ("twouids.pub.asc", "revoked.pub.asc", "expired.pub.asc", "expchanged.pub.asc",
                 "selfnote.pub.asc"):
        c = Cert.from_file(KEYS / "gpg" / name)
        print(f"  {name}: user IDs {[str(u) for u in c.user_ids]}, expiration {c.expiration}, "
              f"revoked {c.is_revoked}")
        for user_id in c.user_ids:
            if user_id.notations:
                print(f"    {user_id!r} notes {', '.join(map(str, user_id.notations))}")
    try:
        Cert.from_file(KEYS / "gpg" / "rsa1024.pub.pgp").user_ids
    except pypelvane.PolicyError as e:
        print("  an RSA-1024 certificate:", str(e).splitlines()[0])

    # A keyring is several certificates; loading one certificate from it is an error.
    ring = KEYS / "gpg" / "keyring-5certs.pgp"
    certs = Cert.split_file(ring)
    print(f"\n{ring.name} holds {len(certs)} certificates:")
    for c in certs:
        print("  ", c.fingerprint)
    try:
        Cert.from_file(ring)
    except pypelvane.MalformedError as e:
        print("Cert.from_file on it:", e)

    # Merging: two exports of the same certificate, before and after its expiration was extended.
    before = Cert.from_file(KEYS / "gpg" / "expchanged.before.pub.pgp")
    after = Cert.from_file(KEYS / "gpg" / "expchanged.pub.pgp")
    merged = before.merge(after)

    def signatures(c: Cert) -> int:
        return sum(1 for p in packet.PacketPile.from_bytes(bytes(c)) if p.tag == packet.Tag.Signature)

    print(f"\nMerged {signatures(before)} + {signatures(after)} signatures into {signatures(merged)}: {merged!r}")
    try:
        before.merge(v6)
    except pypelvane.Error as e:
        print("Merging another certificate:", e)

    # Export: binary with bytes(), armored with str(). A Cert never exports secret key material,
    # a Tsk does.
    print("\nThe merged certificate, armored:")
    print(str(merged), end="")
    tsk = Tsk.from_file(KEYS / "gpg" / "ed25519.sec.pgp")
    print(f"{tsk!r} exports {str(tsk).splitlines()[0]}; "
          f"its certificate {str(tsk.extract_certificate()).splitlines()[0]}")

    # New keys: a certification-only primary key, a signing and an encryption subkey. The default
    # is version 4 with Curve25519; version 6 keys may be post-quantum composites.
    print("\nGenerated keys:")
    for tsk in (Tsk.generate("Alice <alice@example.org>", validity_seconds=86400 * 365),
                Tsk.generate("Bob <bob@example.org>", profile=pypelvane.Profile.RFC9580,
                             cipher_suite=pypelvane.CipherSuite.MLDSA65_Ed25519)):
        cert = tsk.extract_certificate()
        print(f"  {cert!r}: user IDs {[str(u) for u in cert.user_ids]}, expiration {cert.expiration}")
        for p in packet.PacketPile.from_bytes(bytes(tsk)):
            if p.fingerprint is not None:
                print(f"    {p.tag!r:<20} version {p.body[0]}, {p.key_algorithm!r}")
        print(f"    exported: {len(str(cert))} characters of {str(cert).splitlines()[0]}, "
              f"{len(str(tsk))} of {str(tsk).splitlines()[0]}")

    # The keys that certify, sign and decrypt, and changes to the certificate made with them.
    alice = Tsk.generate("Alice <alice@example.org>")
    certifier = alice.certifier()
    cert = alice.extract_certificate().add_user_id("Alice (work) <alice@example.com>", certifier)
    cert = cert.set_notations(certifier, [pypelvane.Notation("team@example.org", "crypto")])
    print(f"\nUpdated {cert!r}: {[str(u) for u in cert.user_ids]}")
    revocation = cert.revoke(certifier)
    print(f"  a revocation for later: {revocation!r}, {revocation.signature_type!r}")
    print(f"  keys: {alice.signer()!r}, {alice.decryptor()!r}")

    # A password-protected key unlocks with its password only (rPGP made this one: Argon2, AES-256 OCB).
    locked = Tsk.from_file(DATA / "keys" / "v6-ed25519-pw.sec-pw.asc")
    try:
        locked.signer()
    except pypelvane.Error as e:
        print(f"\nWithout the password: {e}")
    try:
        locked.signer("guess")
    except pypelvane.Error as e:
        print(f"With a wrong one: {e}")
    print("With the right one:", locked.signer("interop-pass"))
    try:
        Tsk.from_file(KEYS / "gpg" / "revoked.sec.pgp").signer()
    except pypelvane.Error as e:
        print("A revoked key:", e)

    # Signing: inline (one-pass signature, literal data, signature), detached, or cleartext. Version 4
    # and version 6 keys alike; the armor of a message signed only by v6 keys has no checksum line.
    bob = Tsk.generate("Bob <bob@example.org>", profile=pypelvane.Profile.RFC9580)
    letter = b"Dear Bob,\n-- the usual\nFrom Alice  \n"
    for who, signer in (("Alice (v4)", alice.signer()), ("Bob (v6)", bob.signer())):
        for mode in (pypelvane.SignatureMode.INLINE, pypelvane.SignatureMode.DETACHED,
                     pypelvane.SignatureMode.CLEAR):
            print(f"\n{who}, {mode!r}:")
            print(pypelvane.sign(signer, letter, mode=mode).decode(), end="")
    binary = pypelvane.sign(alice.signer(), letter, armor=False)
    print("\nUnarmored inline message:", [p.tag for p in packet.PacketPile.from_bytes(binary)])
    with tempfile.TemporaryDirectory() as tmp:
        doc = pathlib.Path(tmp) / "letter.txt"
        doc.write_bytes(letter)
        pypelvane.sign_file(alice.signer(), doc, doc, mode=pypelvane.SignatureMode.DETACHED)
        print(f"sign_file in place replaced the letter by its signature: {Sig.from_file(str(doc))!r}")

    # Encrypting: to every live encryption key of each certificate and to each password, signed
    # inside when a signer is given. SEIPD v2 when every recipient announces it (as the
    # certificates made here do), SEIPD v1 when one does not (GnuPG's).
    secret = pypelvane.encrypt(letter, [bob.extract_certificate()], alice.signer(), ["correct horse"])
    print(f"\nTo Bob (v6) and a password, signed by Alice:\n{secret.decode()}", end="")
    gnupg_cert = Cert.from_file(KEYS / "gpg" / "multisub.pub.pgp")
    for who, cert in (("Bob", bob.extract_certificate()), ("GnuPG's two-subkey key", gnupg_cert)):
        binary = pypelvane.encrypt(letter, [cert], armor=False)
        print(f"To {who}:", [(p.tag, p.body[0]) for p in packet.PacketPile.from_bytes(binary)])
    try:
        pypelvane.encrypt(letter)
    except RuntimeError as e:
        print("Nobody to encrypt to:", e)
    try:
        pypelvane.encrypt(letter, [Cert.from_file(KEYS / "gpg" / "selfnote.pub.pgp")])
    except RuntimeError as e:
        print("A certificate without an encryption key:", e)
    with tempfile.TemporaryDirectory() as tmp:
        doc = pathlib.Path(tmp) / "letter.txt"
        doc.write_bytes(letter)
        pypelvane.encrypt_file(doc, doc, passwords=["correct horse"])
        print(f"encrypt_file in place: {doc.read_bytes().splitlines()[0].decode()}")

    # A detached signature and what it says about itself.
    sig = Sig.from_file(DATA / "interop" / "messages" / "rnp" / "detached-ed25519.sig")
    print(f"\n{sig!r}: version {sig.version}, {sig.signature_type!r}, {sig.hash_algorithm!r}, "
          f"{sig.key_algorithm!r}, made {sig.created}, issuer key ID {sig.issuer_key_id}")

    # Errors: wrong argument types are refused with a message naming the parameter.
    try:
        pypelvane.armor("not bytes", ArmorKind.Message)  # type: ignore[arg-type]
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
