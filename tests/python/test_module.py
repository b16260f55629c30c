"""The module surface: registration, enumeration classes and their common behaviour."""

import inspect
import subprocess
import sys

import pytest

import pypelvane
from pypelvane import packet

TOP_LEVEL = ["Decrypted", "ValidSig", "armor", "Cert", "Profile", "CipherSuite", "Tsk", "PyDecryptor", "decrypt",
             "decrypt_file", "encrypt", "encrypt_file", "Notation", "SignatureMode", "sign", "sign_file", "Sig",
             "PySigner", "ArmorKind", "EncryptionAlgorithm", "SigningAlgorithm", "UserId", "verify", "packet",
             "Error", "MalformedError", "UnsupportedError", "PolicyError", "BadSignatureError", "DecryptionError",
             "KeyValidityError", "PanicException"]
PACKET_LEVEL = ["PacketPile", "Packet", "DataFormat", "HashAlgorithm", "KeyFlags", "PublicKeyAlgorithm", "SignatureType", "Tag"]

ENUMS = {
    pypelvane.ArmorKind: ["PublicKey", "SecretKey", "Message", "Signature"],
    pypelvane.Profile: ["RFC4880", "RFC9580"],
    pypelvane.CipherSuite: ["Cv25519", "Cv448", "RSA2k", "RSA3k", "RSA4k", "P256", "P384", "P521",
                            "MLDSA65_Ed25519", "MLDSA87_Ed448"],
    pypelvane.SignatureMode: ["INLINE", "DETACHED", "CLEAR"],
    pypelvane.SigningAlgorithm: ["MLDSA65_Ed25519", "MLDSA87_Ed448", "SLHDSA128s", "SLHDSA128f", "SLHDSA256s",
                                 "Ed25519", "Ed448"],
    pypelvane.EncryptionAlgorithm: ["MLKEM768_X25519", "MLKEM1024_X448", "X25519", "X448"],
    packet.DataFormat: ["Binary", "Unicode", "Text"],
    packet.HashAlgorithm: ["MD5", "SHA1", "RipeMD", "SHA256", "SHA384", "SHA512", "SHA224", "SHA3_256",
                           "SHA3_512"],
    packet.PublicKeyAlgorithm: ["RSAEncryptSign", "RSAEncrypt", "RSASign", "ElGamalEncrypt", "DSA", "ECDH",
                                "ECDSA", "ElGamalEncryptSign", "EdDSA", "X25519", "X448", "Ed25519", "Ed448",
                                "MLDSA65_Ed25519", "MLDSA87_Ed448", "SLHDSA128s", "SLHDSA128f", "SLHDSA256s",
                                "MLKEM768_X25519", "MLKEM1024_X448"],
    packet.SignatureType: ["Binary", "Text", "Standalone", "GenericCertification", "PersonaCertification",
                           "CasualCertification", "PositiveCertification", "CertificationApproval",
                           "SubkeyBinding", "PrimaryKeyBinding", "DirectKey", "KeyRevocation",
                           "SubkeyRevocation", "CertificationRevocation", "Timestamp", "Confirmation"],
    packet.Tag: ["Reserved", "PKESK", "Signature", "SKESK", "OnePassSig", "SecretKey", "PublicKey",
                 "SecretSubkey", "CompressedData", "SED", "Marker", "Literal", "Trust", "UserID",
                 "PublicSubkey", "UserAttribute", "SEIP", "MDC", "AED", "Padding"],
}


def public_names(module):
    return [n for n in vars(module) if not n.startswith("_")]


def test_registration_order():
    assert public_names(pypelvane) == TOP_LEVEL
    assert public_names(packet) == PACKET_LEVEL
    assert packet.__name__ == "pypelvane.packet"


def test_submodule_imports_like_any_package_module():
    code = "import pypelvane.packet as p, pypelvane; assert p is pypelvane.packet; print(p.Tag.Signature)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "Tag.Signature"


@pytest.mark.parametrize("cls,variants", ENUMS.items(), ids=lambda x: getattr(x, "__name__", ""))
def test_enum_variants(cls, variants):
    for number, name in enumerate(variants):
        value = getattr(cls, name)
        assert value is getattr(cls, name)
        assert type(value) is cls
        assert int(value) == number
        assert repr(value) == f"{cls.__name__}.{name}"
        assert value == getattr(cls, name)
        assert not (value != getattr(cls, name))
        assert hash(value) == hash(getattr(cls, name))
    first, last = getattr(cls, variants[0]), getattr(cls, variants[-1])
    assert first != last


@pytest.mark.parametrize("cls", ENUMS.keys(), ids=lambda c: c.__name__)
def test_enum_classes_are_closed(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_enum_comparison_with_foreign_types():
    kind = pypelvane.ArmorKind.Message
    assert int(kind) == 2
    assert (kind == 2) is False
    assert (kind != 2) is True
    assert kind != pypelvane.Profile.RFC4880  # another enumeration class is foreign too
    assert (kind == None) is False and kind != None  # noqa: E711
    assert kind.__eq__(2) is NotImplemented
    assert kind.__eq__(pypelvane.ArmorKind.Message) is True
    with pytest.raises(TypeError):
        kind < pypelvane.ArmorKind.Signature
    assert int(packet.Tag.AED) == 18
    assert int(packet.HashAlgorithm.SHA256) == 3


def test_signature_mode_compares_with_int():
    mode = pypelvane.SignatureMode
    assert mode.DETACHED == 1
    assert mode.DETACHED != 0
    assert (mode.CLEAR == 5) is False
    assert (mode.INLINE == "0") is False
    assert mode.DETACHED == mode.DETACHED


def test_key_flags_is_not_instantiable():
    with pytest.raises(TypeError):
        packet.KeyFlags()


def test_text_signatures():
    assert inspect.signature(pypelvane.armor) == inspect.Signature(
        [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n in ("data", "kind")])
    assert pypelvane.armor.__text_signature__ == "(data, kind)"
    assert "ASCII armor" in pypelvane.armor.__doc__


def test_module_exports_only_its_entry_point():
    import shutil
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", pypelvane.__file__], capture_output=True, text=True,
                         check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_pypelvane"]
