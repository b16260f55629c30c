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
  Signature sig;
};

void bind_cert(nb::module_& m);
void bind_tsk(nb::module_& m);
void bind_user_id(nb::module_& m);
void bind_sig(nb::module_& m);
void bind_signer(nb::module_& m);     // PySigner
void bind_decryptor(nb::module_& m);  // PyDecryptor

// The members of Cert and Tsk that make or use key pairs: generation, key selection, and the
// certificate updates (keys.cpp).
void bind_cert_key_members(nb::class_<PyCert>& cls);
void bind_tsk_key_members(nb::class_<PyTsk>& cls);

}  // namespace pypelvane::bindings
