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
        """Parse the OpenPGP data in a file. Runs without the interpreter lock."""
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Packet]: ...

@final
class Packet:
    """One OpenPGP packet. Accessors that do not apply to the packet return None."""

    @property
    def tag(self) -> Tag: ...
    @property
    def body(self) -> bytes: ...
    def __bytes__(self) -> bytes: ...
    @property
    def fingerprint(self) -> str | None: ...
    @property
    def key_id(self) -> str | None: ...
    @property
    def key_created(self) -> datetime.datetime | None: ...
    @property
    def key_algorithm(self) -> PublicKeyAlgorithm | None: ...
    @property
    def user_id(self) -> str | None: ...
    @property
    def user_id_name(self) -> str | None: ...
    @property
    def user_id_email(self) -> str | None: ...
    @property
    def user_id_comment(self) -> str | None: ...
    @property
    def signature_version(self) -> int | None: ...
    @property
    def signature_type(self) -> SignatureType | None: ...
    @property
    def hash_algorithm(self) -> HashAlgorithm | None: ...
    @property
    def signature_created(self) -> datetime.datetime | None: ...
    @property
    def signature_validity_period(self) -> datetime.timedelta | None: ...
    @property
    def signature_expiration_time(self) -> datetime.datetime | None: ...
    @property
    def key_validity_period(self) -> datetime.timedelta | None: ...
    @property
    def issuer_key_id(self) -> str | None: ...
    @property
    def issuer_fingerprint(self) -> str | None: ...
    @property
    def signers_user_id(self) -> str | None: ...
    @property
    def key_flags(self) -> KeyFlags | None: ...
    @property
    def notations(self) -> list[Notation] | None: ...
    @property
    def primary_userid(self) -> bool | None: ...
    @property
    def exportable(self) -> bool | None: ...
    @property
    def ops_issuer(self) -> str | None: ...
    @property
    def ops_signature_type(self) -> SignatureType | None: ...
    @property
    def literal_data(self) -> bytes | None: ...
    @property
    def literal_filename(self) -> str | None: ...
    @property
    def literal_date(self) -> datetime.datetime | None: ...
    @property
    def literal_format(self) -> DataFormat | None: ...

@final
class DataFormat:
    Binary: ClassVar[DataFormat]
    Unicode: ClassVar[DataFormat]
    Text: ClassVar[DataFormat]
    def __int__(self) -> int: ...
    def __hash__(self) -> int: ...

@final
class HashAlgorithm:
    MD5: ClassVar[HashAlgorithm]
    SHA1: ClassVar[HashAlgorithm]
    RipeMD: ClassVar[HashAlgorithm]
    SHA256: ClassVar[HashAlgorithm]
    SHA384: ClassVar[HashAlgorithm]
    SHA512: ClassVar[HashAlgorithm]
    SHA224: ClassVar[HashAlgorithm]
    SHA3_256: ClassVar[HashAlgorithm]
    SHA3_512: ClassVar[HashAlgorithm]
    def __int__(self) -> int: ...
    def __hash__(self) -> int: ...

@final
class KeyFlags:
    @property
    def certification(self) -> bool: ...
    @property
    def signing(self) -> bool: ...
    @property
    def transport_encryption(self) -> bool: ...
    @property
    def storage_encryption(self) -> bool: ...
    @property
    def authentication(self) -> bool: ...

@final
class PublicKeyAlgorithm:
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
    def __int__(self) -> int: ...
    def __hash__(self) -> int: ...

@final
class SignatureType:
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
    def __int__(self) -> int: ...
    def __hash__(self) -> int: ...

@final
class Tag:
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
    def __int__(self) -> int: ...
    def __hash__(self) -> int: ...
