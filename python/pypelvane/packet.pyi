"""Packet-level inspection of OpenPGP data."""

import datetime
import os
from typing import ClassVar, Iterator, final

from . import Notation

@final
class PacketPile:
    """A parsed sequence of OpenPGP packets, containers followed by their contents."""

    @staticmethod
    def from_bytes(bytes: bytes) -> PacketPile:
        """Parse OpenPGP data (binary or ASCII-armored). Runs without the interpreter lock."""
    @staticmethod
    def from_file(path: str | os.PathLike[str]) -> PacketPile:
        """Parse the OpenPGP data (binary or ASCII-armored) in the file at ``path``."""
    def __len__(self) -> int:
        """The number of packets."""
    def __iter__(self) -> Iterator[Packet]:
        """An iterator over the packets."""

@final
class Packet:
    """One OpenPGP packet. Accessors that do not apply to the packet return None."""

    @property
    def tag(self) -> Tag:
        """The packet's type."""
    @property
    def body(self) -> bytes:
        """The serialized body, without the packet header."""
    def __bytes__(self) -> bytes:
        """The packet in its binary form, header included."""
    @property
    def fingerprint(self) -> str | None:
        """The key's fingerprint in lowercase hexadecimal."""
    @property
    def key_id(self) -> str | None:
        """The key's key ID in lowercase hexadecimal."""
    @property
    def key_created(self) -> datetime.datetime | None:
        """The key's creation time."""
    @property
    def key_algorithm(self) -> PublicKeyAlgorithm | None:
        """The key's public key algorithm."""
    @property
    def user_id(self) -> str | None:
        """The user ID, decoded as UTF-8 with replacement characters."""
    @property
    def user_id_name(self) -> str | None:
        """The name part of the user ID, if it has one."""
    @property
    def user_id_email(self) -> str | None:
        """The e-mail address of the user ID, if it has one."""
    @property
    def user_id_comment(self) -> str | None:
        """The comment of the user ID, if it has one."""
    @property
    def signature_version(self) -> int | None:
        """The signature's version: 3, 4 or 6."""
    @property
    def signature_type(self) -> SignatureType | None:
        """The signature's type."""
    @property
    def hash_algorithm(self) -> HashAlgorithm | None:
        """The signature's hash algorithm."""
    @property
    def signature_created(self) -> datetime.datetime | None:
        """The signature creation time."""
    @property
    def signature_validity_period(self) -> datetime.timedelta | None:
        """How long after its creation the signature expires."""
    @property
    def signature_expiration_time(self) -> datetime.datetime | None:
        """The signature's expiration time."""
    @property
    def key_validity_period(self) -> datetime.timedelta | None:
        """How long after the key's creation the key expires."""
    @property
    def issuer_key_id(self) -> str | None:
        """The key ID of the first issuer subpacket."""
    @property
    def issuer_fingerprint(self) -> str | None:
        """The fingerprint of the first issuer fingerprint subpacket."""
    @property
    def signers_user_id(self) -> str | None:
        """The signer's user ID subpacket."""
    @property
    def key_flags(self) -> KeyFlags | None:
        """The key flags subpacket."""
    @property
    def notations(self) -> list[Notation] | None:
        """The notations of the signature, in order."""
    @property
    def primary_userid(self) -> bool | None:
        """The primary user ID flag."""
    @property
    def exportable(self) -> bool | None:
        """The exportable certification flag."""
    @property
    def ops_issuer(self) -> str | None:
        """The issuer key ID of the one-pass signature."""
    @property
    def ops_signature_type(self) -> SignatureType | None:
        """The signature type of the one-pass signature."""
    @property
    def literal_data(self) -> bytes | None:
        """The literal data."""
    @property
    def literal_filename(self) -> str | None:
        """The file name of the literal data."""
    @property
    def literal_date(self) -> datetime.datetime | None:
        """The date of the literal data."""
    @property
    def literal_format(self) -> DataFormat | None:
        """The format of the literal data."""

@final
class DataFormat:
    """The format of a literal data packet."""

    Binary: ClassVar[DataFormat]
    Unicode: ClassVar[DataFormat]
    Text: ClassVar[DataFormat]
    def __int__(self) -> int:
        """The variant number."""
    def __hash__(self) -> int: ...

@final
class HashAlgorithm:
    """A hash algorithm."""

    MD5: ClassVar[HashAlgorithm]
    SHA1: ClassVar[HashAlgorithm]
    RipeMD: ClassVar[HashAlgorithm]
    SHA256: ClassVar[HashAlgorithm]
    SHA384: ClassVar[HashAlgorithm]
    SHA512: ClassVar[HashAlgorithm]
    SHA224: ClassVar[HashAlgorithm]
    SHA3_256: ClassVar[HashAlgorithm]
    SHA3_512: ClassVar[HashAlgorithm]
    def __int__(self) -> int:
        """The variant number."""
    def __hash__(self) -> int: ...

@final
class KeyFlags:
    """The key flags of a signature: what a key may be used for."""

    @property
    def certification(self) -> bool:
        """The key may certify other keys."""
    @property
    def signing(self) -> bool:
        """The key may sign data."""
    @property
    def transport_encryption(self) -> bool:
        """The key may encrypt communications."""
    @property
    def storage_encryption(self) -> bool:
        """The key may encrypt storage."""
    @property
    def authentication(self) -> bool:
        """The key may authenticate."""

@final
class PublicKeyAlgorithm:
    """A public key algorithm."""

    RSAEncryptSign: ClassVar[PublicKeyAlgorithm]
    RSAEncrypt: ClassVar[PublicKeyAlgorithm]
    RSASign: ClassVar[PublicKeyAlgorithm]
    ElGamalEncrypt: ClassVar[PublicKeyAlgorithm]
    DSA: ClassVar[PublicKeyAlgorithm]
    ECDH: ClassVar[PublicKeyAlgorithm]
    ECDSA: ClassVar[PublicKeyAlgorithm]
    ElGamalEncryptSign: ClassVar[PublicKeyAlgorithm]
    EdDSA: ClassVar[PublicKeyAlgorithm]
    X25519: ClassVar[PublicKeyAlgorithm]
    X448: ClassVar[PublicKeyAlgorithm]
    Ed25519: ClassVar[PublicKeyAlgorithm]
    Ed448: ClassVar[PublicKeyAlgorithm]
    MLDSA65_Ed25519: ClassVar[PublicKeyAlgorithm]
    MLDSA87_Ed448: ClassVar[PublicKeyAlgorithm]
    SLHDSA128s: ClassVar[PublicKeyAlgorithm]
    SLHDSA128f: ClassVar[PublicKeyAlgorithm]
    SLHDSA256s: ClassVar[PublicKeyAlgorithm]
    MLKEM768_X25519: ClassVar[PublicKeyAlgorithm]
    MLKEM1024_X448: ClassVar[PublicKeyAlgorithm]
    def __int__(self) -> int:
        """The variant number."""
    def __hash__(self) -> int: ...

@final
class SignatureType:
    """The type of a signature."""

    Binary: ClassVar[SignatureType]
    Text: ClassVar[SignatureType]
    Standalone: ClassVar[SignatureType]
    GenericCertification: ClassVar[SignatureType]
    PersonaCertification: ClassVar[SignatureType]
    CasualCertification: ClassVar[SignatureType]
    PositiveCertification: ClassVar[SignatureType]
    CertificationApproval: ClassVar[SignatureType]
    SubkeyBinding: ClassVar[SignatureType]
    PrimaryKeyBinding: ClassVar[SignatureType]
    DirectKey: ClassVar[SignatureType]
    KeyRevocation: ClassVar[SignatureType]
    SubkeyRevocation: ClassVar[SignatureType]
    CertificationRevocation: ClassVar[SignatureType]
    Timestamp: ClassVar[SignatureType]
    Confirmation: ClassVar[SignatureType]
    def __int__(self) -> int:
        """The variant number."""
    def __hash__(self) -> int: ...

@final
class Tag:
    """The type of a packet."""

    Reserved: ClassVar[Tag]
    PKESK: ClassVar[Tag]
    Signature: ClassVar[Tag]
    SKESK: ClassVar[Tag]
    OnePassSig: ClassVar[Tag]
    SecretKey: ClassVar[Tag]
    PublicKey: ClassVar[Tag]
    SecretSubkey: ClassVar[Tag]
    CompressedData: ClassVar[Tag]
    SED: ClassVar[Tag]
    Marker: ClassVar[Tag]
    Literal: ClassVar[Tag]
    Trust: ClassVar[Tag]
    UserID: ClassVar[Tag]
    PublicSubkey: ClassVar[Tag]
    UserAttribute: ClassVar[Tag]
    SEIP: ClassVar[Tag]
    MDC: ClassVar[Tag]
    AED: ClassVar[Tag]
    Padding: ClassVar[Tag]
    def __int__(self) -> int:
        """The variant number."""
    def __hash__(self) -> int: ...
