// The registration tables of the module's parts, one per file; module.cpp adds them in its
// order.
#pragma once

#include "bindings/frame/bind.h"

namespace pypelvane::bindings {

py::Row cert_class();           // cert.cpp: Cert
py::Row tsk_class();            //           Tsk
py::Row user_id_class();        //           UserId
py::Table cert_key_members();   // keys.cpp: what Cert and Tsk do with keys
py::Table tsk_key_members();
py::Table key_pair_classes();   //           PySigner, PyDecryptor
py::Row sig_class();            // sig.cpp: Sig
py::Table notation_table();     // notation.cpp: Notation
py::Table sign_table();         // sign.cpp: sign, sign_file
py::Table encrypt_table();      // encrypt.cpp: encrypt, encrypt_file
py::Table decrypt_table();      // decrypt.cpp: Decrypted, ValidSig, verify, decrypt, decrypt_file
py::Table packet_pile_table();  // packet.cpp: PacketPile (and the unlisted PacketIter)
py::Row packet_class();         //             Packet
py::Row key_flags_class();      // enums.cpp: KeyFlags
template <int Id>
py::Row enum_class();           //            the enumeration classes

}  // namespace pypelvane::bindings
