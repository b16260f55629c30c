// The message operations of the module: signing and encrypting data and files.
#pragma once

#include <nanobind/nanobind.h>

namespace pypelvane::bindings {

namespace nb = nanobind;

void bind_sign(nb::module_& m);       // sign
void bind_sign_file(nb::module_& m);  // sign_file
void bind_encrypt(nb::module_& m);       // encrypt
void bind_encrypt_file(nb::module_& m);  // encrypt_file
void bind_decrypted(nb::module_& m);     // Decrypted, ValidSig
void bind_verify(nb::module_& m);        // verify
void bind_decrypt(nb::module_& m);       // decrypt
void bind_decrypt_file(nb::module_& m);  // decrypt_file

}  // namespace pypelvane::bindings
