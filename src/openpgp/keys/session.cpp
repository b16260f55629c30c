/*
 * Wraps one message's symmetric session key for a public key or a password, and recovers it again.
 * On the public-key path, the algorithm's session key form decides how the plaintext is laid out
 * and where the cipher octet goes. Encryption and decryption must therefore agree on that form,
 * and on field order, through the same descriptor. On the password path, a key is derived from the
 * specifier and then opens the packet with CFB (version 4) or AEAD (version 6). Decryption can
 * route its derivations through a DecryptionBudget, which counts work, caches results and keeps
 * refusing new work once a limit has been hit.
 */
#include "openpgp/keys/session.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/backend/kdf.h"
#include "openpgp/crypto/backend/rsa.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/crypto/random.h"
#include "openpgp/crypto/session.h"
#include "openpgp/crypto/symmetric.h"
#include "openpgp/keys/protection.h"
#include "openpgp/packet/key.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/mpi.h"

namespace pypelvane::keys {

namespace {

std::vector<std::uint8_t> copy(std::span<const std::uint8_t> v) { return {v.begin(), v.end()}; }

using F = crypto::PkFamily;
using Form = crypto::SessionKeyForm;

// Guards the calls to mpis.field(i) that follow it. The algorithm octet and the number of fields
// are separate properties of the packet, so the count is compared before a field is read by index.
Status check_material(const packet::Key& key, std::size_t fields) {
  if (key.mpis.size() != fields) {
    return std::unexpected(Error::invalid_argument("key material does not fit its algorithm " + key.pk_algo.display()));
  }
  return ok();
}

// An MPI is written from its first set bit, so leading zero octets are dropped: 00 1F A0 becomes
// 1F A0. Fixed-length values must go through octets() instead, where zeros at the front are part
// of the value.
packet::EskMaterial::Field mpi(std::span<const std::uint8_t> v) {
  return {crypto::FieldKind::Mpi, copy(types::strip_leading_zeros(v))};
}
packet::EskMaterial::Field octets(std::vector<std::uint8_t> v) { return {crypto::FieldKind::Octets, std::move(v)}; }
packet::EskMaterial::Field prefixed(std::vector<std::uint8_t> v) { return {crypto::FieldKind::Prefixed, std::move(v)}; }

// The ECDH view of a key's public material: OID, point, KDF parameters (0x01, hash, cipher).
Result<crypto::EcdhRecipient> ecdh_recipient(const packet::Key& key, const types::Fingerprint& fp) {
  // Three fields are required because the code below reads indexes 0 to 2.
  PV_TRY(check_material(key, 3));
  const auto kdf = key.mpis.field(2);
  // The length is tested before octets 1 and 2 are read as hash and cipher.
  if (kdf.size() != 3) {
    return std::unexpected(Error::malformed_packet("wrong kdf length"));
  }
  return crypto::EcdhRecipient{types::Curve::from_oid(key.mpis.field(0)), key.mpis.field(1),
                               types::HashAlgorithm::from_octet(kdf[1]), types::SymmetricAlgorithm::from_octet(kdf[2]),
                               fp.octets()};
}

// Limits a wrapped key to what a one-octet length can count. Call it on the final value, after a
// clear algorithm octet has been put in front, because that octet counts towards the 255.
Result<std::vector<std::uint8_t>> bounded_wrapped(std::vector<std::uint8_t> w) {
  if (w.size() > 255) {
    return std::unexpected(Error::invalid_argument("Plaintext data too large"));
  }
  return w;
}

}  // namespace

Result<SessionKey> generate_session_key(types::SymmetricAlgorithm algo) {
  PV_TRY_ASSIGN(const std::size_t ks, crypto::key_size(algo));
  return crypto::random_secret(ks);
}

// Lays out the plaintext according to the algorithm's session key form. For ClearOctet the cipher
// octet is left out here even in version 3, because encrypt_session_key puts it in front of the
// wrapped key. Version6 with a cipher given matches neither branch and ends in the error.
Result<types::SecretBytes> pkesk_plaintext(types::PublicKeyAlgorithm pk_algo, std::optional<types::SymmetricAlgorithm> algo,
                                    std::span<const std::uint8_t> session_key) {
  const Form form = crypto::describe(pk_algo).session_key;
  if (form == Form::Checksummed) {
    const std::size_t head = algo ? 1 : 0;
    // With a 32-octet AES-256 key, version 3 needs 1 + 32 + 2 = 35 octets and version 6 needs 34.
    types::SecretBytes out(head + session_key.size() + 2);
    if (algo) {
      out[0] = algo->octet();
    }
    std::copy(session_key.begin(), session_key.end(), out.data() + head);
    // The sum covers the session key alone and leaves out the algorithm octet. decrypt_session_key
    // removes that octet before it compares, so both sides must keep to this range.
    const std::uint16_t sum = crypto::sum16(session_key);
    store_be(out.data() + head + session_key.size(), sum);
    return out;
  }
  if (form == Form::ClearOctet || (form == Form::Version6 && !algo)) {
    return types::SecretBytes(session_key);
  }
  return std::unexpected(Error::unsupported_public_key_algorithm(pk_algo));
}

// Builds the plaintext once, then lets the algorithm family choose the construction and the order
// of the output fields. decrypt_esk reads those fields back by index, so a change of order here
// must be made there too.
Result<packet::EskMaterial> encrypt_session_key(const packet::Key& recipient, std::optional<types::SymmetricAlgorithm> algo,
                                        std::span<const std::uint8_t> session_key) {
  const types::PublicKeyAlgorithm a = recipient.pk_algo;
  const crypto::PkDescriptor& d = crypto::describe(a);
  // Tested first so that a version 6 ElGamal key gets this specific error. Other ElGamal keys run
  // on to the default case of the switch and are reported as unsupported.
  if (d.family == F::ElGamal && recipient.version == 6) {
    return std::unexpected(Error::invalid_operation("MUST NOT encrypt with version 6 ElGamal keys"));
  }
  if (d.signs && !d.encrypts) {
    return std::unexpected(Error::invalid_operation(a.display() + " is not an encryption algorithm"));
  }
  // This also refuses a version 3 request for an algorithm whose form is Version6, before any
  // public-key work is done.
  PV_TRY_ASSIGN(const types::SecretBytes plain, pkesk_plaintext(a, algo, session_key));
  // Holds one octet in version 3 for ClearOctet algorithms and is empty otherwise, so with_octet
  // can be applied without testing the version again.
  const std::vector<std::uint8_t> clear_octet = algo && d.session_key == Form::ClearOctet
                                                    ? std::vector<std::uint8_t>{algo->octet()}
                                                    : std::vector<std::uint8_t>{};
  auto with_octet = [&](std::vector<std::uint8_t> wrapped) {
    std::vector<std::uint8_t> w = clear_octet;
    w.insert(w.end(), wrapped.begin(), wrapped.end());
    return w;
  };
  switch (d.family) {
    case F::Rsa: {
      if (recipient.mpis.size() != 2) {
        return std::unexpected(Error::invalid_argument("Key: Expected RSA public key, got " + a.display()));
      }
      const crypto::backend::rsa::PublicKey pub{copy(recipient.mpis.field(0)), copy(recipient.mpis.field(1))};
      PV_TRY_ASSIGN(const auto c, crypto::backend::rsa::encrypt(pub, plain.span()));
      return packet::EskMaterial({mpi(c)});
    }
    case F::Ecdh: {
      PV_TRY_ASSIGN(const types::Fingerprint fp, packet::key_fingerprint(recipient));
      PV_TRY_ASSIGN(const auto to, ecdh_recipient(recipient, fp));
      PV_TRY_ASSIGN(auto c, crypto::ecdh_encrypt(to, plain.span()));
      // with_octet is not used for ECDH, because its cipher octet is already inside the encrypted
      // plaintext.
      PV_TRY_ASSIGN(auto w, bounded_wrapped(std::move(c.wrapped)));
      return packet::EskMaterial({mpi(c.ephemeral), prefixed(std::move(w))});
    }
    case F::X: {
      PV_TRY(check_material(recipient, 1));
      PV_TRY_ASSIGN(auto c, crypto::x_encrypt(*d.cfrg, recipient.mpis.field(0), plain.span()));
      // The octet is added before the bound is checked. A 32-octet session key wraps to 40 octets
      // with AES key wrap, so version 3 stores 41 and version 6 stores 40.
      PV_TRY_ASSIGN(auto w, bounded_wrapped(with_octet(std::move(c.wrapped))));
      return packet::EskMaterial({octets(std::move(c.ephemeral)), prefixed(std::move(w))});
    }
    case F::MlKemComposite: {
      PV_TRY(check_material(recipient, 2));
      PV_TRY_ASSIGN(auto c, crypto::kem_encrypt(a, recipient.mpis.field(0), recipient.mpis.field(1), plain.span()));
      PV_TRY_ASSIGN(auto w, bounded_wrapped(with_octet(std::move(c.wrapped))));
      return packet::EskMaterial({octets(std::move(c.ecdh_ciphertext)), octets(std::move(c.mlkem_ciphertext)),
                          prefixed(std::move(w))});
    }
    default: break;
  }
  return std::unexpected(Error::unsupported_public_key_algorithm(a));
}

// The presence of algo sets both the packet version and the layout of the material. Passing the
// same value to encrypt_session_key keeps the two in step.
Result<packet::PKESK> make_pkesk(const packet::Key& recipient, std::optional<types::SymmetricAlgorithm> algo,
                         std::span<const std::uint8_t> session_key, bool anonymous) {
  PV_TRY_ASSIGN(packet::EskMaterial esk, encrypt_session_key(recipient, algo, session_key));
  packet::PKESK p;
  p.version = algo ? 3 : 6;
  p.pk_algo = recipient.pk_algo;
  p.esk = std::move(esk);
  // An anonymous packet keeps the default recipient, and no fingerprint is computed for naming it.
  if (!anonymous) {
    PV_TRY_ASSIGN(const types::Fingerprint fp, packet::key_fingerprint(recipient));
    if (algo) {
      p.recipient = types::KeyID::from_fingerprint(fp);
    } else {
      p.recipient = fp;
    }
  }
  return p;
}

// Undoes the layout of pkesk_plaintext in stages: take off a clear cipher octet, let the decryptor
// unwrap, then parse and check what the form puts inside. The cipher is returned for version 3 and
// stays empty for version 6.
Result<SessionKeyFound> decrypt_session_key(const packet::PKESK& pkesk, KeyDecryptor& decryptor) {
  const types::PublicKeyAlgorithm a = decryptor.public_key().pk_algo;
  const bool v3 = pkesk.version == 3;
  const Form form = crypto::describe(a).session_key;
  const bool classic = form == Form::Checksummed;
  if (form == Form::None) {
    return std::unexpected(Error::unsupported_public_key_algorithm(a));
  }
  if (a != pkesk.pk_algo) {
    return std::unexpected(Error::invalid_argument("PKESK algorithm " + pkesk.pk_algo.display() +
                                                   " does not match the key's " + a.display()));
  }
  std::optional<types::SymmetricAlgorithm> algo;
  std::optional<std::size_t> expected_len;
  // Points at the packet's own material unless a clear octet has to be removed. In that case it
  // points at stripped, which is declared at this level so that it outlives the block that fills
  // it.
  const packet::EskMaterial* esk = &pkesk.esk;
  packet::EskMaterial stripped;
  if (v3 && form == Form::ClearOctet) {
    // The algorithm octet sits in clear in front of the wrapped key.
    const auto& fields = pkesk.esk.fields();
    // The octet belongs to the last field, the wrapped key. Kind and length are tested first
    // because value[0] is read and erased below.
    if (fields.empty() || fields.back().kind != crypto::FieldKind::Prefixed || fields.back().value.empty()) {
      return std::unexpected(Error::malformed_packet("Short ESK"));
    }
    algo = types::SymmetricAlgorithm::from_octet(fields.back().value[0]);
    // The packet is const, so the octet is erased from a copy of the fields. A 41-octet wrapped
    // field becomes the 40 octets that the unwrap expects.
    std::vector<packet::EskMaterial::Field> f = fields;
    f.back().value.erase(f.back().value.begin());
    stripped = packet::EskMaterial(std::move(f));
    esk = &stripped;
    // The cipher is known before decryption here, so an unsupported one fails without using the
    // decryptor, and the decryptor can be told the exact plaintext length.
    PV_TRY_ASSIGN(expected_len, crypto::key_size(*algo));
  } else if (v3 && form == Form::Version6) {
    return std::unexpected(Error::unsupported_public_key_algorithm(a));
  }
  PV_TRY_ASSIGN(types::SecretBytes plain, decryptor.decrypt(*esk, expected_len));

  // A view into plain that is narrowed step by step, so plain must stay alive and unchanged until
  // the result is built.
  std::span<const std::uint8_t> rest = plain.span();
  if (classic) {
    if (v3) {
      if (rest.empty()) {
        return std::unexpected(Error::malformed_packet("Short ESK"));
      }
      algo = types::SymmetricAlgorithm::from_octet(rest[0]);
      rest = rest.subspan(1);
    }
    // Needed before last(2), which requires at least two octets. In version 3 the cipher octet is
    // already gone, so a plaintext of fewer than three octets fails here.
    if (rest.size() < 2) {
      return std::unexpected(Error::malformed_packet("Short ESK"));
    }
    const auto checksum = rest.last(2);
    rest = rest.first(rest.size() - 2);
    if (!crypto::sum16_matches(rest, checksum)) {
      return std::unexpected(Error::malformed_packet("key checksum wrong"));
    }
  }
  // Version 3 names the cipher, so the key length can be checked: 35 octets less one for the
  // cipher and two for the checksum leaves 32, which fits AES-256. Version 6 names none and skips
  // this.
  if (algo) {
    PV_TRY_ASSIGN(const std::size_t ks, crypto::key_size(*algo));
    if (rest.size() != ks) {
      return std::unexpected(Error::malformed_packet("session key has the wrong size (got: " + fmt::dec(rest.size()) +
                                                     ", expected: " + fmt::dec(ks) + ")"));
    }
  }
  return SessionKeyFound{algo, types::SecretBytes(rest)};
}

// Mirrors the switch in encrypt_session_key. Each case checks the number of ciphertext and secret
// fields before indexing them, then fills plain. The result is still in its pkesk_plaintext
// layout, and decrypt_session_key takes it apart.
Result<types::SecretBytes> decrypt_esk(const packet::Key& key, const packet::SecretMaterial& secret, const packet::EskMaterial& esk,
                                std::optional<std::size_t> plaintext_len) {
  const types::PublicKeyAlgorithm a = key.pk_algo;
  const crypto::PkDescriptor& d = crypto::describe(a);
  auto malformed = [&]() { return Error::malformed_packet("encrypted session key does not fit " + a.display()); };
  if (!d.encrypts) {
    return std::unexpected(Error::unsupported_public_key_algorithm(a));
  }
  types::SecretBytes plain;
  switch (d.family) {
    case F::Rsa: {
      if (key.mpis.size() != 2 || secret.size() != 4) {
        return std::unexpected(Error::invalid_argument("Key: Expected RSA public key, got " + a.display()));
      }
      if (esk.size() != 1) {
        return std::unexpected(malformed());
      }
      const crypto::backend::rsa::PublicKey pub{copy(key.mpis.field(0)), copy(key.mpis.field(1))};
      PV_TRY_ASSIGN(plain, crypto::backend::rsa::decrypt(
                               pub, {secret.field(0), secret.field(1), secret.field(2), secret.field(3)}, esk.field(0)));
      break;
    }
    case F::Ecdh: {
      if (esk.size() != 2 || secret.size() != 1) {
        return std::unexpected(Error::invalid_argument("Expected an ECDH key and ciphertext"));
      }
      PV_TRY_ASSIGN(const types::Fingerprint fp, packet::key_fingerprint(key));
      PV_TRY_ASSIGN(const auto me, ecdh_recipient(key, fp));
      PV_TRY_ASSIGN(plain, crypto::ecdh_decrypt(me, secret.field(0), esk.field(0), esk.field(1)));
      break;
    }
    case F::X: {
      if (esk.size() != 2 || secret.size() != 1) {
        return std::unexpected(malformed());
      }
      PV_TRY(check_material(key, 1));
      PV_TRY_ASSIGN(plain, crypto::x_decrypt(*d.cfrg, secret.field(0), key.mpis.field(0), esk.field(0), esk.field(1)));
      break;
    }
    case F::MlKemComposite: {
      // The three ciphertext fields are the ECDH ciphertext, the ML-KEM ciphertext and the wrapped
      // key, in the order encrypt_session_key wrote them.
      if (esk.size() != 3 || secret.size() != 2) {
        return std::unexpected(malformed());
      }
      PV_TRY(check_material(key, 2));
      PV_TRY_ASSIGN(plain, crypto::kem_decrypt(a, secret.field(0), secret.field(1), key.mpis.field(0), esk.field(0),
                                               esk.field(1), esk.field(2)));
      break;
    }
    default: return std::unexpected(Error::unsupported_public_key_algorithm(a));
  }
  // Checksummed plaintexts are exempt because they carry a checksum, and in version 3 a cipher
  // octet, besides the key. Their length differs from the key size and is judged by
  // decrypt_session_key after parsing.
  if (plaintext_len && plain.size() != *plaintext_len && d.session_key != Form::Checksummed) {
    return std::unexpected(Error::malformed_packet("session key has the wrong size (got: " + fmt::dec(plain.size()) +
                                                   ", expected: " + fmt::dec(*plaintext_len) + ")"));
  }
  return plain;
}

// --- password-encrypted session keys -------------------------------------------------------------

namespace {

// Four octets that name the packet type (0xC0 | tag 3), the version, the cipher and the mode;
// AES-256 with OCB gives C3 06 09 02. They serve both as HKDF info and as AEAD associated data, so
// changing the cipher or mode in the packet makes decryption fail.
std::array<std::uint8_t, 4> skesk6_info(types::SymmetricAlgorithm algo, types::AEADAlgorithm mode) {
  return {0xC3, 0x06, algo.octet(), mode.octet()};
}

// Derives the key of a specifier: derive_key, or a budget's cached derivation.
using Deriver = std::function<Result<types::SecretBytes>(const packet::S2K&, std::span<const std::uint8_t>, std::size_t)>;

// Two steps: the specifier turns the password into ks octets, and HKDF turns those into the key
// that seals the session key. Sealing and opening share this function so that both reach the same
// key.
Result<types::SecretBytes> skesk6_kek(const packet::S2K& s2k, std::span<const std::uint8_t> password, types::SymmetricAlgorithm algo,
                               types::AEADAlgorithm mode, const Deriver& derive = derive_key) {
  PV_TRY_ASSIGN(const std::size_t ks, crypto::key_size(algo));
  PV_TRY_ASSIGN(const types::SecretBytes derived, derive(s2k, password, ks));
  return crypto::backend::hkdf(types::HashAlgorithm::SHA256, derived.span(), {}, skesk6_info(algo, mode), ks);
}

// Declared ahead so that both public overloads can call it; the definition follows them.
Result<SessionKeyFound> decrypt_with(const packet::SKESK& skesk, std::span<const std::uint8_t> password,
                                     const Deriver& derive);

}  // namespace

Result<packet::SKESK> encrypt_with_password(types::SymmetricAlgorithm esk_algo, const packet::S2K& s2k, std::span<const std::uint8_t> password,
                                    types::SymmetricAlgorithm payload_algo, std::span<const std::uint8_t> session_key) {
  PV_TRY_ASSIGN(const std::size_t want, crypto::key_size(payload_algo));
  if (session_key.size() != want) {
    return std::unexpected(Error::invalid_argument("Invalid size of session key, got " + fmt::dec(session_key.size()) +
                                                   " want " + fmt::dec(want)));
  }
  PV_TRY_ASSIGN(const std::size_t ks, crypto::key_size(esk_algo));
  // The packet gets no IV, and the cipher is set up from this key alone. The same specifier,
  // password and session key therefore give the same packet, and variation has to come from the
  // salt in the caller's s2k.
  PV_TRY_ASSIGN(const types::SecretBytes kek, derive_key(s2k, password, ks));
  PV_TRY_ASSIGN(crypto::Cfb cfb, crypto::Cfb::encryptor(esk_algo, kek.span()));
  // The cipher octet is encrypted along with the key, so an AES-256 session key makes a 33-octet
  // field.
  types::SecretBytes plain(1 + session_key.size());
  plain[0] = payload_algo.octet();
  std::copy(session_key.begin(), session_key.end(), plain.data() + 1);
  std::vector<std::uint8_t> esk(plain.size());
  cfb.update(plain.span(), esk);
  packet::SKESK p;
  p.version = 4;
  p.sym_algo = esk_algo;
  p.s2k = s2k;
  p.esk = std::move(esk);
  return p;
}

Result<packet::SKESK> encrypt_with_password(types::SymmetricAlgorithm algo, types::AEADAlgorithm mode, const packet::S2K& s2k,
                                    std::span<const std::uint8_t> password, std::span<const std::uint8_t> session_key) {
  // Checked before the password derivation, so an unusable pair costs no expensive work.
  PV_TRY(crypto::check_aead_pair(algo, mode));
  PV_TRY_ASSIGN(const std::size_t want, crypto::key_size(algo));
  if (session_key.size() != want) {
    return std::unexpected(Error::invalid_argument("Invalid size of session key, got " + fmt::dec(session_key.size()) +
                                                   " want " + fmt::dec(want)));
  }
  PV_TRY_ASSIGN(const types::SecretBytes kek, skesk6_kek(s2k, password, algo, mode));
  PV_TRY_ASSIGN(crypto::Aead aead, crypto::Aead::create(algo, mode, kek.span()));
  packet::SKESK p;
  p.version = 6;
  p.sym_algo = algo;
  p.aead_algo = mode;
  p.s2k = s2k;
  p.iv = crypto::random_vector(aead.nonce_size());
  // Leaves room for the authentication tag after the ciphertext. decrypt_with subtracts the same
  // constant to find the key length.
  std::vector<std::uint8_t> esk(session_key.size() + crypto::kAeadTagSize);
  PV_TRY(aead.encrypt(p.iv, skesk6_info(algo, mode), session_key, esk));
  p.esk = std::move(esk);
  return p;
}

Result<SessionKeyFound> decrypt_with_password(const packet::SKESK& skesk, std::span<const std::uint8_t> password) {
  return decrypt_with(skesk, password, derive_key);
}

Result<SessionKeyFound> decrypt_with_password(const packet::SKESK& skesk, std::span<const std::uint8_t> password,
                                              DecryptionBudget& budget) {
  // The budget is captured by reference so that charges and cached keys outlast this call and
  // count for the next packet. The lambda is used only while decrypt_with runs.
  return decrypt_with(skesk, password, [&budget](const packet::S2K& s2k, std::span<const std::uint8_t> pw, std::size_t ks) {
    return budget.derive(s2k, pw, ks);
  });
}

namespace {

// Handles both versions with whichever deriver it is given. Size, version and cipher are tested
// before derive is called, so packets that fail those tests cost no password work.
Result<SessionKeyFound> decrypt_with(const packet::SKESK& skesk, std::span<const std::uint8_t> password,
                                     const Deriver& derive) {
  if (skesk.version == 6) {
    const packet::Bytes empty;
    // An absent field is treated as a zero-length one, so it ends in the "too small" error and the
    // subtraction below cannot wrap around.
    const packet::Bytes& esk = skesk.esk ? *skesk.esk : empty;
    if (esk.size() < crypto::kAeadTagSize) {
      return std::unexpected(
          Error::invalid_argument("Encryption session key too small, got " + fmt::dec(esk.size()) + " bytes"));
    }
    PV_TRY(crypto::check_aead_pair(skesk.sym_algo, skesk.aead_algo));
    PV_TRY_ASSIGN(const types::SecretBytes kek, skesk6_kek(skesk.s2k, password, skesk.sym_algo, skesk.aead_algo, derive));
    PV_TRY_ASSIGN(crypto::Aead aead, crypto::Aead::create(skesk.sym_algo, skesk.aead_algo, kek.span()));
    types::SecretBytes key(esk.size() - crypto::kAeadTagSize);
    PV_TRY(aead.decrypt(skesk.iv, skesk6_info(skesk.sym_algo, skesk.aead_algo), esk, key.span()));
    return SessionKeyFound{std::nullopt, std::move(key)};
  }
  if (skesk.version != 4) {
    return std::unexpected(Error::invalid_argument("unsupported SKESK version " + fmt::dec(skesk.version)));
  }
  PV_TRY_ASSIGN(const std::size_t ks, crypto::key_size(skesk.sym_algo));
  PV_TRY_ASSIGN(types::SecretBytes derived, derive(skesk.s2k, password, ks));
  // Without an encrypted key, the derived key itself is the session key and belongs to the
  // packet's own cipher.
  if (!skesk.esk || skesk.esk->empty()) {
    return SessionKeyFound{skesk.sym_algo, std::move(derived)};
  }
  PV_TRY_ASSIGN(crypto::Cfb cfb, crypto::Cfb::decryptor(skesk.sym_algo, derived.span()));
  types::SecretBytes plain(skesk.esk->size());
  cfb.update(*skesk.esk, plain.span());
  // The test above guarantees at least one octet. Version 4 has no authentication, so a wrong
  // password shows up as an unknown cipher octet here or as a length that does not fit it below.
  const types::SymmetricAlgorithm algo = types::SymmetricAlgorithm::from_octet(plain[0]);
  PV_TRY_ASSIGN(const std::size_t want, crypto::key_size(algo));
  if (plain.size() - 1 != want) {
    return std::unexpected(Error::invalid_argument("Invalid size of session key, got " + fmt::dec(plain.size() - 1) +
                                                   " want " + fmt::dec(want)));
  }
  return SessionKeyFound{algo, types::SecretBytes(plain.span().subspan(1))};
}

}  // namespace

// --- the work of finding a message's session key ---------------------------------------------------

Status DecryptionBudget::refuse(std::string what) {
  if (!exhausted_) {
    exhausted_ = Error::invalid_operation("Decryption work limit reached: " + std::move(what));
  }
  return std::unexpected(*exhausted_);
}

// Admits exactly `limit` charges: with 32, the 32nd call finds 31 used and passes, and the 33rd is
// refused. The exhausted_ test comes first, so reaching one limit stops the other kinds of work
// too.
Status DecryptionBudget::charge(std::size_t& used, std::size_t limit, std::string_view what) {
  if (exhausted_) {
    return std::unexpected(*exhausted_);
  }
  if (used >= limit) {
    return refuse("more than " + fmt::dec(limit) + " " + std::string(what));
  }
  ++used;
  return ok();
}

Status DecryptionBudget::charge_trial() {
  return charge(trials_, limits_.max_session_key_trials, "session keys to try");
}

Status DecryptionBudget::charge_pkesk() {
  return charge(pkesks_, limits_.max_pkesk_decryptions, "public-key decryptions");
}

// Argon2 costs passes × 2^m KiB, so 3 passes with m = 16 cost 3 × 65536 = 196608 units. The shift
// is done in 64 bits, where an octet-sized pass count and m below 32 cannot overflow.
std::uint64_t DecryptionBudget::password_work(const packet::S2K& s2k) {
  switch (s2k.kind()) {
    case packet::S2K::Kind::Argon2:
      // Out of range parameters are refused by the derivation before any work.
      return s2k.m() < 32 ? std::uint64_t{s2k.t()} << s2k.m() : 1;
    // The division rounds down, so the minimum of 1 keeps a count below 1024 octets from being
    // free.
    case packet::S2K::Kind::Iterated: return std::max<std::uint64_t>(1, s2k.hash_bytes() / 1024);
    default: return 1;
  }
}

Result<types::SecretBytes> DecryptionBudget::derive(const packet::S2K& s2k, std::span<const std::uint8_t> password,
                                             std::size_t key_size) {
  // The cache is searched before the limit is tested, so a key that was already derived stays
  // available after the budget has run out. Size is part of the match: a 16-octet key does not
  // answer a request for 32.
  for (const Derived& d : derived_) {
    if (d.key_size == key_size && d.s2k == s2k && d.password.size() == password.size() &&
        std::equal(password.begin(), password.end(), d.password.data())) {
      return types::SecretBytes(d.key.span());
    }
  }
  if (exhausted_) {
    return std::unexpected(*exhausted_);
  }
  const std::uint64_t cost = password_work(s2k);
  // Compares the cost with what is left instead of adding it to work_, which avoids overflow, and
  // min keeps the subtraction from wrapping. With a limit of 2^25, two derivations of 2^24 fit
  // exactly and a third is refused.
  if (cost > limits_.max_password_work - std::min(work_, limits_.max_password_work)) {
    // refuse returns a Status, so its error is taken out and wrapped again for this function's
    // result type.
    return std::unexpected(refuse("password derivations need more than " + fmt::dec(limits_.max_password_work) +
                                  " KiB of work")
                               .error());
  }
  // Charged before the derivation runs, so one that fails still counts.
  work_ += cost;
  PV_TRY_ASSIGN(types::SecretBytes key, derive_key(s2k, password, key_size));
  // The few specifiers a message legitimately repeats are remembered; a message with thousands of
  // distinct cheap ones is not worth a cache that large.
  constexpr std::size_t kMaxRemembered = 64;
  // Once the cache is full, further specifiers are still derived, but repeating one of them is
  // charged again.
  if (derived_.size() < kMaxRemembered) {
    derived_.push_back(Derived{s2k, types::SecretBytes(password), key_size, types::SecretBytes(key.span())});
  }
  return key;
}

Result<SessionKeyFound> decrypt_session_key_or_random(const packet::PKESK& pkesk, KeyDecryptor& decryptor,
                                                      std::optional<types::SymmetricAlgorithm> fallback) {
  const types::PublicKeyAlgorithm a = decryptor.public_key().pk_algo;
  // decrypt_session_key makes the same test, but its error would be replaced by a decoy below.
  // Testing here first lets the caller see the mismatch.
  if (a != pkesk.pk_algo) {
    return std::unexpected(Error::invalid_argument("PKESK algorithm " + pkesk.pk_algo.display() +
                                                   " does not match the key's " + a.display()));
  }
  auto found = decrypt_session_key(pkesk, decryptor);
  if (found) {
    return found;
  }
  // Whatever went wrong stays inside: the encrypted data gets a key that opens nothing.
  PV_TRY_ASSIGN(SessionKeyFound decoy, decoy_session_key(fallback));
  // A real version 6 result carries no cipher, so the decoy drops its own to have the same shape.
  if (pkesk.version != 3) {
    decoy.algo.reset();
  }
  return decoy;
}

Result<SessionKeyFound> decoy_session_key(std::optional<types::SymmetricAlgorithm> algo) {
  types::SymmetricAlgorithm a = algo.value_or(types::SymmetricAlgorithm::AES256);
  // Falling back to AES-256 keeps an unsupported cipher from turning into an error, which would
  // reveal that the key is a decoy. The returned algorithm is the one actually used, so it matches
  // the key's length.
  if (!crypto::is_supported(a)) {
    a = types::SymmetricAlgorithm::AES256;
  }
  PV_TRY_ASSIGN(SessionKey key, generate_session_key(a));
  return SessionKeyFound{a, std::move(key)};
}

}  // namespace pypelvane::keys
