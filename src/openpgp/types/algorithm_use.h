// What a public key algorithm is defined to do (RFC 9580 §9.1), whatever a key's flags say.
#pragma once

#include "openpgp/types/identifiers.h"

namespace pypelvane {

// Makes signatures: RSA (both signing forms), DSA, ECDSA, ElGamal (encrypt or sign), EdDSA,
// Ed25519, Ed448, the ML-DSA composites and SLH-DSA.
inline bool signs(PublicKeyAlgorithm a) {
  using K = PublicKeyAlgorithm::Kind;
  switch (a.kind()) {
    case K::RSAEncryptSign:
    case K::RSASign:
    case K::DSA:
    case K::ECDSA:
    case K::ElGamalEncryptSign:
    case K::EdDSA:
    case K::Ed25519:
    case K::Ed448:
    case K::MLDSA65_Ed25519:
    case K::MLDSA87_Ed448:
    case K::SLHDSA128s:
    case K::SLHDSA128f:
    case K::SLHDSA256s: return true;
    default: return false;
  }
}

// Encrypts session keys: RSA (both encrypting forms), ElGamal, ECDH, X25519, X448 and the ML-KEM
// composites.
inline bool encrypts(PublicKeyAlgorithm a) {
  using K = PublicKeyAlgorithm::Kind;
  switch (a.kind()) {
    case K::RSAEncryptSign:
    case K::RSAEncrypt:
    case K::ElGamalEncrypt:
    case K::ElGamalEncryptSign:
    case K::ECDH:
    case K::X25519:
    case K::X448:
    case K::MLKEM768_X25519:
    case K::MLKEM1024_X448: return true;
    default: return false;
  }
}

}  // namespace pypelvane
