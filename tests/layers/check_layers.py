#!/usr/bin/env python3
"""Checks src/ against the layer table of docs/architecture.md.

    check_layers.py SRC_DIR [TABLE]   prints every fault as FILE:LINE: why and exits with 1 if there is
                                      one; TABLE defaults to docs/architecture.md beside SRC_DIR
    check_layers.py --self-test       runs the check over a small tree and table with known faults and
                                      compares the report with the expected one

The rules are those the architecture page lists under "Rules the check enforces": the table is well
formed and in rank order (so its edges form no cycle), every folder with sources belongs to exactly one
layer, includes follow the table, namespaces follow the folders, only the cryptographic backend includes
a cryptographic library's header and nothing in the engine includes a Python header.
"""

import os
import re
import sys
import tempfile

BACKEND_LAYER = "crypto/backend"
CRYPTO_HEADER = re.compile(r"^(openssl/|gcrypt\.h$|argon2\.h$)")
PYTHON_HEADER = re.compile(r"^(Python\.h|datetime\.h|structmember\.h|frameobject\.h|nanobind/|pybind11/)")
ENGINE = ("openpgp/", "buffered_reader/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
NAMESPACE = re.compile(r"^\s*(?:inline\s+)?namespace\s+(pypelvane(?:::[A-Za-z_][A-Za-z0-9_]*)*)\s*\{")
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inc")
TABLE_HEADER = ["Layer", "Folders", "Namespace", "May include", "Owns"]


class Table:
    """The layers in rank order (highest first), each with its folders (or single files), namespace and
    allowed targets (layer names, or single file paths)."""

    def __init__(self, rows):
        # rows: [(name, [folders], namespace, [allowed], line)], highest layer first
        self.rank = {name: i for i, (name, *_rest) in enumerate(rows)}
        self.folders = {}  # folder or file -> layer
        self.namespace = {}
        self.allowed = {}
        for name, folders, namespace, allowed, _line in rows:
            for f in folders:
                self.folders[f] = name
            self.namespace[name] = namespace
            self.allowed[name] = set(allowed)

    def layer_of(self, rel):
        """The layer of a file: the row naming the file itself, else the row of its folder."""
        if rel in self.folders:
            return self.folders[rel]
        return self.folders.get(os.path.dirname(rel) + "/")

    def may_include(self, src_layer, target):
        target_layer = self.layer_of(target)
        return target_layer == src_layer or target_layer in self.allowed[src_layer] or target in self.allowed[src_layer]


def read_table(path):
    """Parses the layer table. Returns (table, faults); faults are (file, line, message)."""
    faults = []
    rows = []
    name = os.path.basename(path)
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = None
    for i, text in enumerate(lines):
        cells = [c.strip() for c in text.strip().strip("|").split("|")]
        if cells == TABLE_HEADER:
            start = i
            break
    if start is None:
        return None, [(name, 1, "no layer table (a row of headings " + " | ".join(TABLE_HEADER) + ")")]
    for i in range(start + 2, len(lines)):
        text = lines[i].strip()
        if not text.startswith("|"):
            break
        cells = [c.strip() for c in text.strip("|").split("|")]
        if len(cells) != len(TABLE_HEADER):
            faults.append((name, i + 1, f"a row of the layer table has {len(cells)} cells, not {len(TABLE_HEADER)}"))
            continue
        layer, folders, namespace, allowed = cells[:4]
        split = lambda cell: [] if cell in ("", "—", "-") else [x.strip() for x in cell.split(",")]
        rows.append((layer, split(folders), namespace, split(allowed), i + 1))
    table = Table(rows)
    seen = {}
    for layer, folders, _ns, allowed, line in rows:
        if layer in seen:
            faults.append((name, line, f"layer {layer} is declared twice"))
        seen[layer] = line
        for target in allowed:
            if "/" in target and target.endswith((".h", ".hpp", ".inc")):
                owner = table.layer_of(target)
                if owner is None:
                    faults.append((name, line, f"{layer} may include {target}, which no layer holds"))
                elif table.rank[owner] <= table.rank[layer]:
                    faults.append((name, line, f"{layer} may include {target} of {owner}, which is not below it"))
            elif target not in table.rank:
                faults.append((name, line, f"{layer} may include {target}, which is not a layer"))
            elif table.rank[target] <= table.rank[layer]:
                faults.append((name, line, f"{layer} may include {target}, which is not below it (a cycle)"))
    return table, faults


def check(src_dir, table_path):
    """Returns the faults as (file, line, message), file relative to src_dir (or the table's name)."""
    table, faults = read_table(table_path)
    if table is None:
        return faults
    used_folders = set()
    for root, dirs, files in os.walk(src_dir):
        dirs.sort()
        sources = sorted(n for n in files if n.endswith(SOURCES))
        folder = os.path.relpath(root, src_dir).replace(os.sep, "/") + "/"
        if sources and folder not in table.folders and not all(
                (folder + n) in table.folders for n in sources):
            faults.append((folder, 0, "the folder belongs to no layer"))
        for name in sources:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, src_dir).replace(os.sep, "/")
            src_layer = table.layer_of(rel)
            used_folders.add(rel if rel in table.folders else folder)
            if src_layer is None:
                continue
            namespace = table.namespace[src_layer]
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, text in enumerate(f, 1):
                    m = NAMESPACE.match(text)
                    if m and not (m.group(1) == namespace or m.group(1).startswith(namespace + "::")):
                        faults.append((rel, number, f"{src_layer} code opens namespace {m.group(1)}, not {namespace}"))
                        continue
                    m = INCLUDE.match(text)
                    if not m:
                        continue
                    quoted, target = m.group(1) == '"', m.group(2)
                    if not quoted:
                        if CRYPTO_HEADER.match(target) and src_layer != BACKEND_LAYER:
                            faults.append((rel, number, f"<{target}> may be included only by {BACKEND_LAYER}"))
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
                    if not table.may_include(src_layer, target):
                        faults.append((rel, number, f"{src_layer} may not include {target} ({table.layer_of(target)})"))
    for folder, layer in sorted(table.folders.items()):
        if folder not in used_folders:
            faults.append((os.path.basename(table_path), 0, f"{layer} declares {folder}, which holds no source file"))
    return faults


# A table and a tree with one fault of each kind, and the report they must give. The tree has the
# cycle the layering exists to prevent (crypto and its backend including each other), the table lets
# the vocabulary include the packet model above it.
FIXTURE_TABLE = """# Layers

| Layer | Folders | Namespace | May include | Owns |
|---|---|---|---|---|
| bindings | bindings/ | pypelvane::bindings | parse, crypto, types, ground | |
| policy | openpgp/policy/ | pypelvane::policy | ground | |
| parse | openpgp/parse/ | pypelvane::parse | armor, packet, types, ground | |
| armor | openpgp/armor/ | pypelvane::armor | openpgp/packet/header.h, buffered_reader, types, ground | |
| packet | openpgp/packet/ | pypelvane::packet | crypto, types, ground, sig | |
| crypto | openpgp/crypto/ | pypelvane::crypto | crypto/backend, types, ground | |
| crypto/backend | openpgp/crypto/backend/ | pypelvane::crypto::backend | types, ground | |
| buffered_reader | buffered_reader/ | pypelvane::br | ground | |
| types | openpgp/types/ | pypelvane::types | ground, packet | |
| ground | openpgp/types/result.h, openpgp/types/error.h | pypelvane | — | |
"""
FIXTURE = {
    "openpgp/types/error.h": '#include "openpgp/types/result.h"\n#include "openpgp/types/identifiers.h"\n'
                             "namespace pypelvane {\n",
    "openpgp/types/result.h": "#include <expected>\n",
    "openpgp/types/identifiers.h": '#include "openpgp/types/error.h"\nnamespace pypelvane::types {\n',
    "buffered_reader/reader.h": '#include "openpgp/types/error.h"\n#include "openpgp/types/identifiers.h"\n',
    "openpgp/packet/header.h": '#include "openpgp/types/identifiers.h"\nnamespace pypelvane::packet::detail {\n',
    "openpgp/packet/packet.h": '#include "header.h"\n#include "openpgp/parse/parser.h"\nnamespace pypelvane {\n',
    "openpgp/packet/key.cpp": '#include "openpgp/packet/packet.h"\n#include <openssl/evp.h>\n',
    "openpgp/crypto/hash.h": '#include "openpgp/crypto/backend/ossl.h"\n',
    "openpgp/crypto/backend/ossl.h": '#include <openssl/evp.h>\n#include <argon2.h>\n#include "openpgp/crypto/hash.h"\n'
                                     "namespace pypelvane::crypto::backend {\n",
    "openpgp/armor/reader.cpp": '#include "openpgp/packet/header.h"\n#include "openpgp/packet/packet.h"\n'
                                '  #  include "buffered_reader/reader.h"\n#include "openpgp/armor/missing.h"\n',
    "openpgp/parse/parser.h": '#include "openpgp/armor/reader.cpp"\n#include <Python.h>\n',
    "bindings/module.cpp": '#include <Python.h>\n#include "openpgp/parse/parser.h"\n#include <gcrypt.h>\n'
                           "namespace pypelvane::bindings {\nnamespace pypelvane::bind {\n",
    "openpgp/crypto/pqc/keccak.cpp": "namespace pypelvane::pqc {\n",
    "tools/gen.cpp": '#include "openpgp/types/error.h"\n',
}
EXPECTED = [
    ("architecture.md", 9, "packet may include sig, which is not a layer"),
    ("architecture.md", 13, "types may include packet, which is not below it (a cycle)"),
    ("openpgp/crypto/backend/ossl.h", 3, "crypto/backend may not include openpgp/crypto/hash.h (crypto)"),
    ("architecture.md", 0, "policy declares openpgp/policy/, which holds no source file"),
    ("bindings/module.cpp", 3, "<gcrypt.h> may be included only by crypto/backend"),
    ("bindings/module.cpp", 5, "bindings code opens namespace pypelvane::bind, not pypelvane::bindings"),
    ("buffered_reader/reader.h", 2, "buffered_reader may not include openpgp/types/identifiers.h (types)"),
    ("openpgp/armor/reader.cpp", 2, "armor may not include openpgp/packet/packet.h (packet)"),
    ("openpgp/armor/reader.cpp", 4, '"openpgp/armor/missing.h" is not a file of the tree'),
    ("openpgp/crypto/pqc/", 0, "the folder belongs to no layer"),
    ("openpgp/packet/key.cpp", 2, "<openssl/evp.h> may be included only by crypto/backend"),
    ("openpgp/packet/packet.h", 2, "packet may not include openpgp/parse/parser.h (parse)"),
    ("openpgp/packet/packet.h", 3, "packet code opens namespace pypelvane, not pypelvane::packet"),
    ("openpgp/parse/parser.h", 2, "the engine may not include the Python header <Python.h>"),
    ("openpgp/types/error.h", 2, "ground may not include openpgp/types/identifiers.h (types)"),
    ("tools/", 0, "the folder belongs to no layer"),
]


def self_test():
    with tempfile.TemporaryDirectory() as tree:
        src = os.path.join(tree, "src")
        for rel, text in FIXTURE.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        table = os.path.join(tree, "architecture.md")
        with open(table, "w", encoding="utf-8") as f:
            f.write(FIXTURE_TABLE)
        got = sorted(check(src, table))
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
    if len(argv) not in (2, 3):
        print(__doc__)
        return 2
    src_dir = argv[1]
    table = argv[2] if len(argv) == 3 else os.path.join(src_dir, os.pardir, "docs", "architecture.md")
    faults = check(src_dir, table)
    for rel, number, message in faults:
        where = rel if rel.endswith(".md") else f"src/{rel}"
        print(f"{where}:{number}: {message}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
