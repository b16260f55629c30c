#!/usr/bin/env python3
"""Checks the #include lines under src/ against the layers of ARCHITECTURE.md.

    check_layers.py SRC_DIR       prints every include that breaks the layering as FILE:LINE: why,
                                  and exits with 1 if there is one
    check_layers.py --self-test   runs the check over a small tree with known faults and compares
                                  the report with the expected one

Dependencies point downwards only. Besides the table of allowed edges, three rules hold:
a quoted include must name a file of the tree, only crypto/backend includes a third-party
cryptographic library's header, and nothing outside the bindings includes a Python header.
"""

import os
import re
import sys
import tempfile

# The layer of each file, by the longest matching path under src/.
LAYERS = [
    # The ground floor every layer uses, the reader layer included. error.cpp is not part of it:
    # it implements Error with the OpenPGP payloads that error.h keeps out of sight.
    ("openpgp/types/result.h", "ground"),
    ("openpgp/types/error.h", "ground"),
    ("openpgp/types/invariant.h", "ground"),
    ("openpgp/types/fmt.h", "ground"),
    ("openpgp/types/fmt.cpp", "ground"),
    ("openpgp/types/endian.h", "ground"),
    ("openpgp/types/", "types"),
    ("openpgp/crypto/", "crypto"),
    ("openpgp/crypto/backend/", "crypto/backend"),
    ("openpgp/crypto/pqc/", "crypto/pqc"),
    ("openpgp/packet/", "packet"),
    ("openpgp/armor/", "armor"),
    ("openpgp/parse/", "parse"),
    ("openpgp/parse/stream/", "parse/stream"),
    ("openpgp/serialize/", "serialize"),
    ("openpgp/serialize/stream/", "serialize/stream"),
    ("openpgp/sig/", "sig"),
    ("openpgp/keys/", "keys"),
    ("openpgp/cert/", "cert"),
    ("openpgp/policy/", "policy"),
    ("buffered_reader/", "buffered_reader"),
    ("bindings/", "bindings"),
]

# What each layer may include besides itself: whole layers, or single files (a path) where a
# layer may use only that part of another.
ALLOWED = {
    "ground": set(),
    "types": {"ground"},
    "buffered_reader": {"ground"},
    # The wrappers of the cryptographic libraries, and the post-quantum schemes written here.
    "crypto/backend": {"types", "ground"},
    "crypto/pqc": {"crypto/backend", "types", "ground"},
    "crypto": {"crypto/pqc", "crypto/backend", "types", "ground"},
    "packet": {"crypto", "types", "ground"},
    # The armor reader's probe for headerless data asks whether octets start with a packet header.
    "armor": {"openpgp/packet/header.h", "buffered_reader", "types", "ground"},
    "parse": {"armor", "sig", "packet", "crypto", "buffered_reader", "types", "ground"},
    "serialize": {"packet", "crypto", "types", "ground"},
    # Signature hashing, signing and checking: OpenPGP's constructions over packets and primitives
    # (RSA, DSA and ECDSA straight from the backend).
    "sig": {"openpgp/crypto/backend/rsa.h", "openpgp/crypto/backend/dsa.h", "openpgp/crypto/backend/ec.h",
            "packet", "crypto/pqc", "crypto", "types", "ground"},
    # The streaming writer stack: stages that frame, compress, sign, encrypt and armor messages.
    "serialize/stream": {"serialize", "sig", "keys", "armor", "packet", "crypto", "types", "ground"},
    # Cut-off tables and the standard policy: judges packets, keys and signatures as parsed.
    "policy": {"packet", "crypto", "types", "ground"},
    # Secret key protection, key pairs and key generation (RSA, DSA, ECDSA/ECDH and the key
    # derivation functions straight from the backend).
    "keys": {"openpgp/crypto/backend/rsa.h", "openpgp/crypto/backend/dsa.h", "openpgp/crypto/backend/ec.h",
             "openpgp/crypto/backend/kdf.h", "sig", "serialize", "packet", "crypto/pqc", "crypto", "types", "ground"},
    # The streaming verifier and decryptor: reads messages, checking signatures against certificates.
    "parse/stream": {"parse", "cert", "keys", "policy", "sig", "armor", "packet", "crypto", "buffered_reader", "types",
                     "ground"},
    "cert": {"keys", "policy", "sig", "parse", "serialize", "armor", "packet", "crypto", "buffered_reader", "types",
             "ground"},
    "bindings": {"parse/stream", "serialize/stream", "cert", "keys", "policy", "sig", "parse", "serialize", "armor", "packet", "crypto", "types", "ground",
                 "buffered_reader"},
}

BACKEND = "openpgp/crypto/backend/"
CRYPTO_HEADER = re.compile(r"^(openssl/|gcrypt\.h$|argon2\.h$)")
PYTHON_HEADER = re.compile(r"^(Python\.h|datetime\.h|structmember\.h|frameobject\.h|nanobind/|pybind11/)")
ENGINE = ("openpgp/", "buffered_reader/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inc")


def layer_of(path):
    best = None
    for prefix, layer in LAYERS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, layer)
    return best[1] if best else None


def allowed(src_layer, target):
    target_layer = layer_of(target)
    if target_layer == src_layer:
        return True
    rules = ALLOWED.get(src_layer, set())
    return target_layer in rules or target in rules


def check(src_dir):
    """Returns the faults as (file, line, message), file relative to src_dir."""
    faults = []
    for root, dirs, files in os.walk(src_dir):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, src_dir).replace(os.sep, "/")
            src_layer = layer_of(rel)
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, text in enumerate(f, 1):
                    m = INCLUDE.match(text)
                    if not m:
                        continue
                    quoted, target = m.group(1) == '"', m.group(2)
                    if not quoted:
                        if CRYPTO_HEADER.match(target) and not rel.startswith(BACKEND):
                            faults.append((rel, number, f"<{target}> may be included only under {BACKEND}"))
                        if PYTHON_HEADER.match(target) and rel.startswith(ENGINE):
                            faults.append((rel, number, f"the engine may not include the Python header <{target}>"))
                        continue
                    # Quoted includes name files from src/, or from the including file's directory.
                    beside = os.path.normpath(os.path.join(os.path.dirname(rel), target)).replace(os.sep, "/")
                    if os.path.isfile(os.path.join(src_dir, beside)):
                        target = beside
                    elif not os.path.isfile(os.path.join(src_dir, target)):
                        faults.append((rel, number, f'"{target}" is not a file of the tree'))
                        continue
                    if src_layer is None:
                        faults.append((rel, number, "the file belongs to no layer"))
                    elif not allowed(src_layer, target):
                        faults.append((rel, number, f"{src_layer} may not include {target} ({layer_of(target)})"))
    return faults


# A tree with one fault of each kind, and the report it must give.
FIXTURE = {
    "openpgp/types/error.h": '#include "openpgp/types/result.h"\n#include "openpgp/types/identifiers.h"\n',
    "openpgp/types/result.h": "#include <expected>\n",
    "openpgp/types/identifiers.h": '#include "openpgp/types/error.h"\n',
    "buffered_reader/reader.h": '#include "openpgp/types/error.h"\n#include "openpgp/types/identifiers.h"\n',
    "openpgp/packet/header.h": '#include "openpgp/types/identifiers.h"\n',
    "openpgp/packet/packet.h": '#include "header.h"\n#include "openpgp/parse/parser.h"\n',
    "openpgp/packet/key.cpp": '#include "openpgp/packet/packet.h"\n#include <openssl/evp.h>\n',
    "openpgp/crypto/backend/ossl.cpp": '#include <openssl/evp.h>\n#include <argon2.h>\n'
                                       '#include "openpgp/crypto/hash.h"\n',
    "openpgp/crypto/backend/hash.h": '#include "openpgp/types/result.h"\n',
    "openpgp/crypto/hash.h": '#include "openpgp/crypto/backend/hash.h"\n',
    "openpgp/armor/reader.cpp": '#include "openpgp/packet/header.h"\n#include "openpgp/packet/packet.h"\n'
                                '  #  include "buffered_reader/reader.h"\n#include "openpgp/armor/missing.h"\n',
    "openpgp/parse/parser.h": '#include "openpgp/armor/reader.cpp"\n#include <Python.h>\n',
    "bindings/module.cpp": '#include <Python.h>\n#include "openpgp/parse/parser.h"\n#include <gcrypt.h>\n',
    "tools/gen.cpp": '#include "openpgp/types/error.h"\n',
}
EXPECTED = [
    ("bindings/module.cpp", 3, "<gcrypt.h> may be included only under openpgp/crypto/backend/"),
    ("buffered_reader/reader.h", 2, "buffered_reader may not include openpgp/types/identifiers.h (types)"),
    ("openpgp/armor/reader.cpp", 2, "armor may not include openpgp/packet/packet.h (packet)"),
    ("openpgp/armor/reader.cpp", 4, '"openpgp/armor/missing.h" is not a file of the tree'),
    ("openpgp/crypto/backend/ossl.cpp", 3, "crypto/backend may not include openpgp/crypto/hash.h (crypto)"),
    ("openpgp/packet/key.cpp", 2, "<openssl/evp.h> may be included only under openpgp/crypto/backend/"),
    ("openpgp/packet/packet.h", 2, "packet may not include openpgp/parse/parser.h (parse)"),
    ("openpgp/parse/parser.h", 2, "the engine may not include the Python header <Python.h>"),
    ("openpgp/types/error.h", 2, "ground may not include openpgp/types/identifiers.h (types)"),
    ("tools/gen.cpp", 1, "the file belongs to no layer"),
]


def self_test():
    with tempfile.TemporaryDirectory() as tree:
        for rel, text in FIXTURE.items():
            path = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        got = sorted(check(tree))
    if got != sorted(EXPECTED):
        print("the layering check reported:")
        for fault in got:
            print("  ", fault)
        print("expected:")
        for fault in sorted(EXPECTED):
            print("  ", fault)
        return 1
    print(f"the layering check finds all {len(EXPECTED)} planted faults and nothing else")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    faults = check(argv[1])
    for rel, number, message in faults:
        print(f"src/{rel}:{number}: {message}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
