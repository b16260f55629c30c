// The certificate classes (Cert, Tsk, UserId), Sig, and the key pairs Tsk hands out (PySigner,
// PyDecryptor).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>

#include "bindings/shared_policy.h"
#include "openpgp/cert/cert.h"

namespace pypelvane::bindings {

namespace nb = nanobind;

// Cert and Tsk hold their certificate and the shared policy. A certificate never changes once
// made, so objects made from it (another Cert, a UserId) share it rather than copy it. A Cert may
// still carry secret key material (a secret key block loaded as a Cert), which it never writes
// out.
struct PyCert {
  std::shared_ptr<const cert::Cert> cert;
  PolicyHandle policy;
};

struct PyTsk {
  std::shared_ptr<const cert::Cert> cert;
  PolicyHandle policy;
};

// One user ID of a certificate: the bundle at `index` of `cert->user_ids()`.
struct PyUserId {
  std::shared_ptr<const cert::Cert> cert;
  PolicyHandle policy;
  std::size_t index;

  const cert::UserIDBundle& bundle() const { return cert->user_ids()[index]; }
};

// One signature packet.
struct PySig {
  packet::Signature sig;
};

}  // namespace pypelvane::bindings
