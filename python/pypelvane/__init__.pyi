"""A complete OpenPGP toolkit."""

import datetime
import os
from typing import Callable, ClassVar, Sequence, final

from . import packet as packet

__all__ = [
    "armor",
    "Cert",
    "Profile",
    "CipherSuite",
    "Tsk",
    "PyDecryptor",
    "Notation",
    "SignatureMode",
    "sign",
    "sign_file",
    "encrypt",
    "encrypt_file",
    "verify",
    "decrypt",
    "decrypt_file",
    "Decrypted",
    "ValidSig",
    "Sig",
    "PySigner",
    "ArmorKind",
    "EncryptionAlgorithm",
    "SigningAlgorithm",
    "UserId",
    "packet",
    "Error",
    "MalformedError",
    "UnsupportedError",
    "PolicyError",
    "BadSignatureError",
    "DecryptionError",
    "KeyValidityError",
    "PanicException",
]

def armor(data: bytes, kind: ArmorKind) -> str:
    """Wrap ``data`` (bytes) in ASCII armor of the given ArmorKind and return the text. The data is
    not parsed or checked; empty data gives the empty string.
    """

class Error(RuntimeError):
    """An OpenPGP operation failed. ``kind`` names the engine's error kind (for example "MalformedPacket"), the input/output error kind ("NotFound"), or is None."""

    kind: str | None

class MalformedError(Error):
    """The input is not well-formed OpenPGP data: a packet, MPI, message or certificate is malformed."""

class UnsupportedError(Error):
    """The input uses an algorithm, packet type, signature type or certificate form that is not supported."""

class PolicyError(Error):
    """The policy rejected an algorithm, packet or key as not secure enough."""

class BadSignatureError(Error):
    """A signature did not verify."""

class DecryptionError(Error):
    """Decryption failed: a wrong password or session key, or a manipulated message."""

class KeyValidityError(Error):
    """A key or certificate is not valid at the time in question: expired, not yet live, not bound or invalid."""

class PanicException(BaseException):
    """Raised when the library hits an internal invariant failure: a defect, never a consequence of input."""

@final
class Cert:
    """An OpenPGP certificate. Its exports never include secret key material."""

    @staticmethod
    def from_bytes(bytes: bytes) -> Cert:
        """Load exactly one certificate (binary or armored). Runs without the interpreter lock."""
    @staticmethod
    def from_file(path: str | os.PathLike[str]) -> Cert:
        """Load exactly one certificate from a file. Runs without the interpreter lock."""
    @staticmethod
    def from_packets(packets: Sequence[packet.Packet]) -> Cert:
        """Build one certificate from a sequence of Packet objects, in order."""
    @staticmethod
    def split_bytes(bytes: bytes) -> list[Cert]:
        """Every certificate of a keyring, in input order. Runs without the interpreter lock."""
    @staticmethod
    def split_file(path: str | os.PathLike[str]) -> list[Cert]:
        """Every certificate of a keyring file, in input order. Runs without the interpreter lock."""
    @property
    def fingerprint(self) -> str:
        """The primary key's fingerprint in lowercase hexadecimal."""
    @property
    def user_ids(self) -> list[UserId]:
        """The user IDs bound now under the standard policy that are not revoked, in certificate order.

        Raises ``KeyValidityError`` (or ``PolicyError``) when the certificate has no valid binding
        signature now. Runs without the interpreter lock.
        """
    @property
    def expiration(self) -> datetime.datetime | None:
        """When the primary key expires (aware UTC), judged now; None when it does not expire.

        Raises like ``user_ids`` when the certificate has no valid binding signature now; an
        expired certificate still answers. Runs without the interpreter lock.
        """
    @property
    def is_revoked(self) -> bool:
        """Whether the certificate's own key revokes it now, under the standard policy; answered
        also when it has no valid binding signature now. Runs without the interpreter lock.
        """
    @property
    def has_secret_keys(self) -> bool:
        """Deprecated: whether any key of the certificate carries secret key material."""
    @property
    def secrets(self) -> Tsk | None:
        """Deprecated: a Tsk with a copy of the certificate when it carries secret key material, else None."""
    def merge(self, new_cert: Cert) -> Cert:
        """A new certificate combining this one and ``new_cert``, which must have the same primary key."""
    @staticmethod
    def generate(
        user_id: str | None = None,
        user_ids: Sequence[str] | None = None,
        profile: Profile | None = None,
        validity_seconds: int | None = 94348800,
    ) -> Cert:
        """Deprecated: use ``Tsk.generate``. A new certificate carrying its secret keys (see
        ``secrets``), expiring after ``validity_seconds`` (156 weeks unless given; None: never).
        """
    def add_user_id(self, value: str, certifier: PySigner) -> Cert:
        """A new certificate with the user ID ``value`` bound by ``certifier`` (a key of this
        certificate). The binding carries what the primary user ID's binding says about the key
        (flags, expiration, preferences). Runs without the interpreter lock.
        """
    def set_expiration(self, expiration: datetime.datetime, certifier: PySigner) -> Cert:
        """A new certificate that expires at ``expiration`` (aware UTC), its self-signatures renewed
        by ``certifier``; revoked user IDs stay revoked. Runs without the interpreter lock.
        """
    def set_notations(self, certifier: PySigner, notations: Sequence[Notation]) -> Cert:
        """A new certificate whose first valid user ID is bound anew by ``certifier``, carrying
        ``notations`` as human-readable notations. Runs without the interpreter lock.
        """
    def revoke(self, certifier: PySigner) -> Sig:
        """A key revocation signature (reason unspecified) made by ``certifier``; the certificate
        is not changed.
        """
    def revoke_user_id(self, user_id: UserId, certifier: PySigner) -> Sig:
        """A revocation signature for ``user_id`` (a UserId) made by ``certifier`` (the
        certificate is not changed).
        """
    def __bytes__(self) -> bytes:
        """The certificate in its binary form, without secret key material."""
    def __str__(self) -> str:
        """The certificate ASCII-armored, without secret key material."""

@final
class Tsk:
    """A transferable secret key: a certificate exported with its secret key material."""

    @staticmethod
    def from_bytes(bytes: bytes) -> Tsk:
        """Load exactly one key (binary or armored). Runs without the interpreter lock."""
    @staticmethod
    def from_file(path: str | os.PathLike[str]) -> Tsk:
        """Load exactly one key from a file. Runs without the interpreter lock."""
    @staticmethod
    def from_packets(packets: Sequence[packet.Packet]) -> Tsk:
        """Build one key from a sequence of Packet objects, in order."""
    @staticmethod
    def generate(
        user_id: str | None = None,
        user_ids: Sequence[str] | None = None,
        profile: Profile | None = None,
        cipher_suite: CipherSuite | None = None,
        validity_seconds: int | None = None,
        *,
        signing_algorithm: SigningAlgorithm | None = None,
        encryption_algorithm: EncryptionAlgorithm | None = None,
    ) -> Tsk:
        """A new key: a certification-only primary key, a signing subkey and an encryption subkey,
        with the given user IDs (the first one primary), not password-protected. Defaults: RFC 4880
        (version 4 keys), Cv25519, no expiration. ``signing_algorithm`` replaces the algorithm of
        the primary key and the signing subkey, ``encryption_algorithm`` that of the encryption
        subkey. Runs without the interpreter lock.
        """
    def signer(self, password: str | None = None) -> PySigner:
        """The first live, unrevoked signing key whose secret is here, unlocked with ``password``
        when given. Raises KeyValidityError "No suitable signing subkey for {FINGERPRINT}" when
        there is none, DecryptionError "Authentication failed" (kind InvalidPassword) when
        ``password`` does not open an AEAD-protected key. Runs without the interpreter lock.
        """
    def certifier(self, password: str | None = None) -> PySigner:
        """The first live, unrevoked certification key whose secret is here, unlocked with
        ``password`` when given. Runs without the interpreter lock.
        """
    def decryptor(self, password: str | None = None) -> PyDecryptor:
        """Every live, unrevoked encryption key whose secret is here and unlocks with ``password``
        (or without one), in key order. Runs without the interpreter lock.
        """
    def extract_certificate(self) -> Cert:
        """The certificate, as a Cert."""
    def __bytes__(self) -> bytes:
        """The transferable secret key form, secret key material included."""
    def __str__(self) -> str:
        """The key ASCII-armored, secret key material included."""

@final
class PySigner:
    """An unlocked key that signs or certifies: pass it to sign() or to the certificate updates."""

@final
class PyDecryptor:
    """The unlocked keys of a certificate that decrypt messages: pass it to decrypt()."""

@final
class UserId:
    """One user ID of a certificate; keeps the certificate alive."""

    def __str__(self) -> str:
        """The user ID, decoded as UTF-8 with replacement characters."""
    @property
    def notations(self) -> list[Notation]:
        """The human-readable notations of the user ID's binding signature now (hashed area, in order).

        Empty when the user ID has no binding signature now. Runs without the interpreter lock.
        """

@final
class Notation:
    """A notation: a key and a value, both text."""

    def __init__(self, key: str, value: str) -> None: ...
    @property
    def key(self) -> str:
        """The notation's name."""
    @property
    def value(self) -> str:
        """The notation's value."""
    def __str__(self) -> str:
        """The notation as key=value."""

@final
class Sig:
    """One OpenPGP signature."""

    @staticmethod
    def from_bytes(bytes: bytes) -> Sig:
        """The signature that starts ``bytes`` (binary or armored); else MalformedError "Not a signature"."""
    @staticmethod
    def from_file(path: str | os.PathLike[str]) -> Sig:
        """The signature that starts the file at ``path``; else MalformedError "Not a signature"."""
    def __bytes__(self) -> bytes:
        """The signature packet in its binary form."""
    def __str__(self) -> str:
        """The signature packet, ASCII-armored."""
    @property
    def version(self) -> int:
        """The signature's version: 3, 4 or 6."""
    @property
    def signature_type(self) -> packet.SignatureType:
        """The signature's type."""
    @property
    def hash_algorithm(self) -> packet.HashAlgorithm:
        """The signature's hash algorithm."""
    @property
    def key_algorithm(self) -> packet.PublicKeyAlgorithm:
        """The public key algorithm of the key that made the signature."""
    @property
    def created(self) -> datetime.datetime | None:
        """The signature creation time."""
    @property
    def expiration(self) -> datetime.datetime | None:
        """The signature's expiration time: its creation time plus its validity period."""
    @property
    def issuer_fingerprint(self) -> str | None:
        """The fingerprint of the first issuer fingerprint subpacket."""
    @property
    def issuer_fpr(self) -> str | None:
        """Deprecated: use ``issuer_fingerprint``."""
    @property
    def issuer_key_id(self) -> str | None:
        """The key ID of the first issuer subpacket."""
    @property
    def signers_user_id(self) -> str | None:
        """The signer's user ID subpacket."""
    @property
    def key_validity_period(self) -> datetime.timedelta | None:
        """How long after the key's creation the key expires."""

@final
class ArmorKind:
    """The kind of data an ASCII armor block holds."""

    PublicKey: ClassVar[ArmorKind]
    SecretKey: ClassVar[ArmorKind]
    Message: ClassVar[ArmorKind]
    Signature: ClassVar[ArmorKind]
    def __int__(self) -> int:
        """The variant number."""
    def __hash__(self) -> int: ...

@final
class Profile:
    """The OpenPGP profile of generated keys: RFC 4880 (version 4) or RFC 9580 (version 6)."""

    RFC4880: ClassVar[Profile]
    RFC9580: ClassVar[Profile]
    def __int__(self) -> int:
        """The variant number."""
    def __hash__(self) -> int: ...

@final
class CipherSuite:
    """The algorithms of a generated certificate."""

    Cv25519: ClassVar[CipherSuite]
    Cv448: ClassVar[CipherSuite]
    RSA2k: ClassVar[CipherSuite]
    RSA3k: ClassVar[CipherSuite]
    RSA4k: ClassVar[CipherSuite]
    P256: ClassVar[CipherSuite]
    P384: ClassVar[CipherSuite]
    P521: ClassVar[CipherSuite]
    MLDSA65_Ed25519: ClassVar[CipherSuite]
    MLDSA87_Ed448: ClassVar[CipherSuite]
    def __int__(self) -> int:
        """The variant number."""
    def __hash__(self) -> int: ...

@final
class SignatureMode:
    """How sign() signs: inline, detached, or as a cleartext-signed message. Compares equal to its
    int() value as well as to itself.
    """

    INLINE: ClassVar[SignatureMode]
    DETACHED: ClassVar[SignatureMode]
    CLEAR: ClassVar[SignatureMode]
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __int__(self) -> int:
        """The variant number."""
    def __hash__(self) -> int: ...

def sign(
    signer: PySigner,
    bytes: bytes,
    *,
    mode: SignatureMode | None = None,
    armor: bool = True,
) -> bytes:
    """Sign ``bytes`` with ``signer``. ``mode`` (INLINE when omitted or None) chooses an
    inline-signed message (INLINE: one-pass signature, literal data, signature), a detached
    signature (DETACHED) or a cleartext-signed text (CLEAR).
    With ``armor`` the result is ASCII-armored; CLEAR output is always text. Signatures are made
    with SHA-512 (version 6 keys: salted). Runs without the interpreter lock while hashing.
    """

def sign_file(
    signer: PySigner,
    input: str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    mode: SignatureMode | None = None,
    armor: bool = True,
) -> None:
    """Sign the file ``input`` like ``sign`` and write the result to ``output``. The result goes
    to a temporary file next to ``output`` that replaces it only when complete: ``output`` may be
    ``input``, and after a failure ``output`` is as it was. Runs without the interpreter lock.
    """

def encrypt(
    bytes: bytes,
    recipients: Sequence[Cert] = [],
    signer: PySigner | None = None,
    passwords: Sequence[str] = [],
    *,
    armor: bool = True,
) -> bytes:
    """Encrypt ``bytes`` to every live, unrevoked encryption key (transport or storage) of each
    of the ``recipients`` and to each of the ``passwords``, signed first by ``signer`` when given,
    and return the message (ASCII-armored unless ``armor`` is false). The data is SEIPD v2
    (AES-256, OCB) when every recipient key supports it (a version 6 key unless its certificate
    says otherwise, a version 4 key only when its certificate announces it), else SEIPD v1.
    Raises RuntimeError "Either `recipients` or `passwords` parameter should be given and
    non-empty." when both are empty, and KeyValidityError "No suitable encryption subkey for
    {FINGERPRINT}" for a recipient without such a key. Runs without the interpreter lock.
    """

def encrypt_file(
    input: str | os.PathLike[str],
    output: str | os.PathLike[str],
    recipients: Sequence[Cert] = [],
    signer: PySigner | None = None,
    passwords: Sequence[str] = [],
    *,
    armor: bool = True,
) -> None:
    """Encrypt the file ``input`` like ``encrypt`` and write the message to ``output``. The
    message goes to a temporary file next to ``output`` that replaces it only when complete:
    ``output`` may be ``input``, and after a failure ``output`` is as it was. Runs without the
    interpreter lock.
    """

@final
class ValidSig:
    """A good signature: the certificate and the key that made it."""

    @property
    def certificate(self) -> str:
        """The fingerprint of the signer's certificate (lowercase hexadecimal)."""
    @property
    def signing_key(self) -> str:
        """The fingerprint of the key that made the signature, the primary key or a subkey
        (lowercase hexadecimal).
        """
    def __repr__(self) -> str: ...

@final
class Decrypted:
    """The content of a message and its good signatures."""

    @property
    def bytes(self) -> bytes | None:
        """The content, or None when it went to a file (or was read from one to be verified)."""
    @property
    def valid_sigs(self) -> list[ValidSig]:
        """The good signatures (ValidSig), in the order they were checked."""

def verify(
    bytes: bytes | None = None,
    store: Callable[[list[str]], Sequence[Cert]] | None = None,
    file: str | os.PathLike[str] | None = None,
    signature: Sig | None = None,
) -> Decrypted:
    """Verify a signed or cleartext-signed message (``bytes``, or the file ``file``), or with
    ``signature`` the detached signature over that data. ``store`` is called once, with the
    interpreter lock, with the list of the key handles that issued signatures (lowercase hex key
    IDs or fingerprints), and returns the certificates to check them with; what it raises comes
    out unchanged. Raises BadSignatureError "Signature verification failed: no valid
    signatures found." unless a signature is good, MalformedError "Unexpected message
    structure" for layers other than [encryption] [compression] signatures. Of a message
    shorter than 25 MiB nothing is returned unless it verified. Runs without the interpreter
    lock except while ``store`` runs.
    """

def decrypt(
    bytes: bytes,
    decryptor: PyDecryptor | None = None,
    store: Callable[[list[str]], Sequence[Cert]] | None = None,
    passwords: Sequence[str] = [],
) -> Decrypted:
    """Decrypt a message with the ``passwords`` (tried first, on every SKESK) and the keys of
    ``decryptor`` (each PKESK with the key it names, an anonymous one with every key). Without
    ``store`` signatures are neither checked nor reported; with it at least one must be good, as
    for ``verify``. Raises DecryptionError: "No key to decrypt message" when no session key
    packet is one that ``decryptor`` or ``passwords`` could open, "Missing session key: No
    session key decrypted" when none that could opens the message, or it was changed. Runs
    without the interpreter lock except while ``store`` runs.
    """

def decrypt_file(
    input: str | os.PathLike[str],
    output: str | os.PathLike[str],
    decryptor: PyDecryptor | None = None,
    store: Callable[[list[str]], Sequence[Cert]] | None = None,
    passwords: Sequence[str] = [],
) -> Decrypted:
    """Decrypt the file ``input`` like ``decrypt`` and write the content to ``output``. The content
    goes to a temporary file next to ``output`` that replaces it only once the message was
    authenticated and accepted: ``output`` may be ``input``, and after a failure ``output`` is as
    it was. Returns Decrypted with ``bytes`` None.
    """

@final
class SigningAlgorithm:
    """Overrides the algorithm of the primary key and the signing subkey."""

    MLDSA65_Ed25519: ClassVar[SigningAlgorithm]
    MLDSA87_Ed448: ClassVar[SigningAlgorithm]
    SLHDSA128s: ClassVar[SigningAlgorithm]
    SLHDSA128f: ClassVar[SigningAlgorithm]
    SLHDSA256s: ClassVar[SigningAlgorithm]
    Ed25519: ClassVar[SigningAlgorithm]
    Ed448: ClassVar[SigningAlgorithm]
    def __int__(self) -> int:
        """The variant number."""
    def __hash__(self) -> int: ...

@final
class EncryptionAlgorithm:
    """Overrides the algorithm of the encryption subkey."""

    MLKEM768_X25519: ClassVar[EncryptionAlgorithm]
    MLKEM1024_X448: ClassVar[EncryptionAlgorithm]
    X25519: ClassVar[EncryptionAlgorithm]
    X448: ClassVar[EncryptionAlgorithm]
    def __int__(self) -> int:
        """The variant number."""
    def __hash__(self) -> int: ...
