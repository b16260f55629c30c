#include "openpgp/crypto/sha1cd.h"

#include "openpgp/crypto/backend/backend.h"

namespace pypelvane::crypto::hash {

std::unique_ptr<State> make_sha1cd_state() { return backend::make_hash(HashAlgorithm::SHA1); }

}  // namespace pypelvane::crypto::hash
