"""The shipped stubs and the runtime agree: every public callable has a text signature, and its
parameters (names, kinds, which have defaults) are the ones the stubs declare."""

import ast
import datetime
import importlib
import inspect
import os
import pathlib
import sys
import types
import typing

import pytest

import pypelvane
from pypelvane import packet

STUB_DIR = pathlib.Path(pypelvane.__file__).parent
MODULES = {"__init__.pyi": pypelvane, "packet.pyi": packet}


def stub_callables():
    """(module, class name or None, function node) for every function the stubs declare."""
    for stub, module in MODULES.items():
        tree = ast.parse((STUB_DIR / stub).read_text())
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                yield module, None, node
            elif isinstance(node, ast.ClassDef):
                for item in node.body:
                    if isinstance(item, ast.FunctionDef) and not any(
                            isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                        yield module, node.name, item


def is_static(node):
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in node.decorator_list)


def stub_parameters(node, drop_self):
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [(a.arg, "POSITIONAL_OR_KEYWORD", d is not None) for a, d in zip(positional, defaults)]
    out += [(a.arg, "KEYWORD_ONLY", d is not None) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return out[1:] if drop_self else out


def runtime_parameters(obj, drop_self):
    params = list(inspect.signature(obj).parameters.values())
    if drop_self:
        params = params[1:]
    return [(p.name, p.kind.name, p.default is not inspect.Parameter.empty) for p in params]


CASES = list(stub_callables())


@pytest.mark.parametrize("module,cls,node", CASES,
                         ids=[f"{m.__name__}.{c + '.' if c else ''}{n.name}" for m, c, n in CASES])
def test_stub_matches_runtime(module, cls, node):
    if cls is None:
        obj, drop_self = getattr(module, node.name), False
    elif node.name == "__init__":
        obj, drop_self = getattr(module, cls), False  # the class's own signature, without self
    else:
        obj, drop_self = getattr(getattr(module, cls), node.name), not is_static(node)
    expected = stub_parameters(node, drop_self=cls is not None and not is_static(node))
    got = runtime_parameters(obj, drop_self)
    # Slot wrappers of the interpreter take their operands positionally only.
    got = [(n, "POSITIONAL_OR_KEYWORD" if k == "POSITIONAL_ONLY" else k, d) for n, k, d in got]
    assert got == expected


def public_callables():
    """Module functions, public methods and static methods, and constructors of every class."""
    for module in MODULES.values():
        for name, value in vars(module).items():
            if name.startswith("_") or isinstance(value, type(pypelvane)):
                continue
            if not isinstance(value, type):
                if callable(value):
                    yield module, name
                continue
            if issubclass(value, BaseException):
                continue
            if value.__text_signature__ is not None:
                yield module, f"{name}.__init__"
            for attr, member in vars(value).items():
                if not attr.startswith("_") and type(member).__name__ in ("method_descriptor", "staticmethod"):
                    yield module, f"{name}.{attr}"


@pytest.mark.parametrize("module,qualname", list(public_callables()), ids=lambda x: getattr(x, "__name__", x))
def test_every_public_callable_is_in_the_stubs(module, qualname):
    declared = {f"{c}.{n.name}" if c else n.name for m, c, n in CASES if m is module}
    assert qualname in declared


def test_stubs_name_the_module_attributes():
    for stub, module in MODULES.items():
        tree = ast.parse((STUB_DIR / stub).read_text())
        declared = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
        runtime = {n for n in vars(module) if not n.startswith("_") and n != "packet"}
        assert runtime == declared, stub


def test_text_signatures_of_bound_members():
    # Every method the binder made introspects, dunders included.
    for module in MODULES.values():
        for value in vars(module).values():
            if isinstance(value, type) and not issubclass(value, BaseException):
                for attr, member in vars(value).items():
                    if type(member).__name__ in ("method_descriptor", "staticmethod"):
                        inspect.signature(getattr(value, attr))
    assert pypelvane.Notation.__text_signature__ == "(key, value)"
    assert pypelvane.Notation.__doc__ == "A notation: a key and a value, both text."


# ---- doc strings, __all__ and annotations ---------------------------------------------------------

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent.parent / "tools"))
import stubdoc  # noqa: E402


@pytest.mark.parametrize("stub", list(stubdoc.STUBS))
def test_stub_doc_strings_are_the_binders(stub):
    # The binder keeps the one copy of every doc string; tools/stubdoc.py writes them into the stubs.
    module = importlib.import_module(stubdoc.STUBS[stub])
    assert stubdoc.generate(STUB_DIR / stub, module) == (STUB_DIR / stub).read_text(), \
        f"stale doc strings in {stub}: run tools/stubdoc.py"


def test_all_names_every_public_attribute():
    tree = ast.parse((STUB_DIR / "__init__.pyi").read_text())
    declared = next(ast.literal_eval(n.value) for n in tree.body
                    if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert sorted(declared) == sorted(n for n in vars(pypelvane) if not n.startswith("_"))
    assert len(set(declared)) == len(declared)


def stub_namespace(module):
    """What the names in a stub's annotations refer to at runtime."""
    ns = {"datetime": datetime, "os": os, "packet": packet, "Notation": pypelvane.Notation}
    ns.update({n: getattr(typing, n) for n in ("Callable", "ClassVar", "Iterator", "Sequence")})
    ns.update({n: v for n, v in vars(module).items() if not n.startswith("_")})
    return ns


def accepts(annotation, value):
    """Whether `value` is of the (evaluated) annotation, element types of containers not checked."""
    if annotation is None:
        return value is None
    if isinstance(annotation, types.UnionType) or typing.get_origin(annotation) is typing.Union:
        return any(accepts(a, value) for a in typing.get_args(annotation))
    return isinstance(value, typing.get_origin(annotation) or annotation)


def annotated_parameters(node):
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    return list(zip(positional, defaults)) + list(zip(args.kwonlyargs, args.kw_defaults))


@pytest.mark.parametrize("module,cls,node", CASES,
                         ids=[f"{m.__name__}.{c + '.' if c else ''}{n.name}" for m, c, n in CASES])
def test_annotations_name_runtime_types_and_defaults(module, cls, node):
    ns = stub_namespace(module)
    if node.returns is not None:
        eval(ast.unparse(node.returns), ns)
    obj = getattr(module, node.name) if cls is None else getattr(getattr(module, cls), node.name, None)
    runtime = {} if obj is None or node.name == "__init__" else inspect.signature(obj).parameters
    for arg, default in annotated_parameters(node):
        if arg.annotation is None:
            continue
        annotation = eval(ast.unparse(arg.annotation), ns)
        if default is not None:
            value = ast.literal_eval(default)
            assert accepts(annotation, value), (arg.arg, value)
            assert runtime[arg.arg].default == value, arg.arg


def test_annotations_of_properties_and_variants():
    for stub, module in MODULES.items():
        ns = stub_namespace(module)
        for node in ast.parse((STUB_DIR / stub).read_text()).body:
            if not isinstance(node, ast.ClassDef):
                continue
            cls = getattr(module, node.name)
            for item in node.body:
                if isinstance(item, ast.AnnAssign):  # enumeration variants and Error.kind
                    annotation = eval(ast.unparse(item.annotation), ns)
                    if typing.get_origin(annotation) is typing.ClassVar:
                        assert type(getattr(cls, item.target.id)) is typing.get_args(annotation)[0]
                elif isinstance(item, ast.FunctionDef) and any(
                        isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                    assert isinstance(vars(cls)[item.name], property), f"{node.name}.{item.name}"
                    eval(ast.unparse(item.returns), ns)
            if any(isinstance(i, ast.AnnAssign) and "ClassVar" in ast.unparse(i.annotation) for i in node.body):
                declared = [i.target.id for i in node.body if isinstance(i, ast.AnnAssign)]
                assert declared == [n for n, v in vars(cls).items() if type(v) is cls], node.name
