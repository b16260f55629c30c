#!/usr/bin/env python3
"""Writes the doc strings of the type stubs (python/pypelvane/*.pyi) from the built module, where
the binder keeps the one copy of every doc string: the stubs' declarations (names, parameters,
annotations) are written by hand, their doc strings are not.

    PYTHONPATH=build/dev/python tools/stubdoc.py           # rewrite the stubs in place
    PYTHONPATH=build/dev/python tools/stubdoc.py --check   # fail when a stub is out of date

A declaration whose runtime object has no doc string gets none (a body of ``...``)."""

import argparse
import ast
import importlib
import inspect
import pathlib
import sys

STUB_DIR = pathlib.Path(__file__).resolve().parent.parent / "python" / "pypelvane"
STUBS = {"__init__.pyi": "pypelvane", "packet.pyi": "pypelvane.packet"}


def runtime_doc(obj):
    """The doc string as written in the binder (the text signature the interpreter strips)."""
    doc = obj.__doc__  # its own, not one inherited (inspect.getdoc would take object.__eq__'s)
    if isinstance(obj, type) and doc == type(obj).__doc__:
        return ""  # the metaclass's
    return inspect.cleandoc(doc) if doc else ""


def literal(doc, indent):
    """A doc string literal at `indent`: one line, or the first line and the rest below it."""
    doc = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = doc.split("\n")
    if len(lines) == 1:
        return f'{indent}"""{doc}"""'
    body = "\n".join(f"{indent}{line}" if line else "" for line in lines[1:])
    return f'{indent}"""{lines[0]}\n{body}\n{indent}"""'


def is_docstring(node):
    return isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str)


def member(scope, node):
    """The runtime object a stub declaration stands for; None when there is none."""
    value = scope.__dict__.get(node.name) if isinstance(scope, type) else getattr(scope, node.name, None)
    if isinstance(value, staticmethod):
        value = value.__func__
    if isinstance(node, ast.FunctionDef) and node.name == "__init__" and isinstance(scope, type):
        return None  # the class carries the constructor's doc
    return value


def edits(source, tree, module):
    """(first line, last line, replacement lines) for every declaration's body, 1-based, inclusive."""
    lines = source.split("\n")
    out = []

    def visit(nodes, scope, depth):
        indent = "    " * (depth + 1)
        for node in nodes:
            if not isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                continue
            obj = member(scope, node)
            if obj is None:
                continue
            doc = runtime_doc(obj)
            first = node.body[0]
            if isinstance(node, ast.ClassDef):
                visit(node.body, obj, depth + 1)
                if is_docstring(first):
                    new = [literal(doc, indent)] if doc else []
                    end = first.end_lineno
                    # Drop the blank line after a removed doc string.
                    if not doc and end < len(lines) and not lines[end].strip():
                        end += 1
                    out.append((first.lineno, end, new))
                elif doc:
                    rest = [n for n in node.body if not is_docstring(n)]
                    blank = [""] if rest and not (len(rest) == 1 and isinstance(rest[0], ast.Expr)) else []
                    if len(node.body) == 1 and isinstance(first, ast.Expr) and first.lineno == node.lineno:
                        # `class X: ...`
                        header = lines[node.lineno - 1][: first.col_offset].rstrip()
                        out.append((node.lineno, node.lineno, [header, literal(doc, indent)]))
                    else:
                        at = first.decorator_list[0].lineno if getattr(first, "decorator_list", None) else first.lineno
                        out.append((at, at - 1, [literal(doc, indent)] + blank))
                continue
            # A function: its header up to the body, then the doc string or `...`.
            start_line, start_col = first.lineno, first.col_offset
            header_lines = lines[node.lineno - 1: start_line]
            header_lines[-1] = header_lines[-1][:start_col].rstrip()
            if header_lines[-1] == "" and len(header_lines) > 1:
                header_lines.pop()
            end = node.body[-1].end_lineno
            if doc:
                new = header_lines + [literal(doc, indent)]
            else:
                new = header_lines[:-1] + [header_lines[-1] + " ..."]
            first_line = node.decorator_list[0].lineno if node.decorator_list else node.lineno
            decorators = lines[first_line - 1: node.lineno - 1]
            out.append((first_line, end, decorators + new))

    visit(tree.body, module, 0)
    return out


def generate(path, module):
    source = path.read_text()
    lines = source.split("\n")
    for first, last, new in sorted(edits(source, ast.parse(source), module), key=lambda e: (e[0], e[1] - e[0]), reverse=True):
        lines[first - 1: last] = new
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="fail when a stub differs from what would be written")
    args = parser.parse_args()
    stale = []
    for stub, name in STUBS.items():
        path = STUB_DIR / stub
        text = generate(path, importlib.import_module(name))
        if text != path.read_text():
            stale.append(stub)
            if not args.check:
                path.write_text(text)
    if args.check and stale:
        print("stale doc strings in " + ", ".join(stale) + ": run tools/stubdoc.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
