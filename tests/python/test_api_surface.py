"""The module's public surface: type stubs in step with the module, and a docstring on every
public class, method and property."""
import ast
import inspect
import pathlib

import pytest

import vantrel_video as vv

STUB = (pathlib.Path(__file__).resolve().parents[2] / "stubs" / "vantrel_video-stubs"
        / "__init__.pyi")
# Special methods whose presence and signature the stubs state; others are the host's.
CHECKED_DUNDERS = {"__init__", "__enter__", "__exit__", "__aenter__", "__aexit__", "__int__",
                   "__eq__", "__ne__"}


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_signature(func):
    """(kind, name, default) of each parameter of a stub function, defaults as values."""
    a = func.args
    params = [("POSITIONAL_ONLY", p.arg) for p in a.posonlyargs] + [
        ("POSITIONAL_OR_KEYWORD", p.arg) for p in a.args]
    defaults = [None] * (len(params) - len(a.defaults)) + [
        ast.literal_eval(d) for d in a.defaults]
    out = [(k, n, d) for (k, n), d in zip(params, defaults)]
    out += [("KEYWORD_ONLY", p.arg, None if d is None else ast.literal_eval(d))
            for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return out


def runtime_signature(obj):
    return [(p.kind.name, p.name, None if p.default is p.empty else p.default)
            for p in inspect.signature(obj).parameters.values()]


def without_self(params):
    """A method's parameters after self (the host shows "$self" methods without it)."""
    return params[1:] if params[:1] == [("POSITIONAL_OR_KEYWORD", "self", None)] else params


def decorators(func):
    return {d.id if isinstance(d, ast.Name) else d.attr for d in func.decorator_list}


def class_members(node):
    """name -> ("method"|"staticmethod"|"readonly"|"attribute"|"classvar", node)."""
    members = {}
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
            kinds = decorators(item)
            if "property" in kinds:
                members[item.name] = ("readonly", item)
            elif "setter" in kinds:
                members[item.name] = ("attribute", item)
            else:
                members[item.name] = ("staticmethod" if "staticmethod" in kinds else "method",
                                      item)
        elif isinstance(item, ast.AnnAssign):
            classvar = "ClassVar" in ast.unparse(item.annotation)
            members[item.target.id] = ("classvar" if classvar else "attribute", item)
    return members


def runtime_kind(cls, name):
    raw = inspect.getattr_static(cls, name)
    if isinstance(raw, staticmethod):
        return "staticmethod"
    if isinstance(raw, property):
        # Enumeration members are static properties: class attributes read afresh.
        if type(raw).__name__ == "pybind11_static_property":
            return "classvar"
        return "readonly" if raw.fset is None else "attribute"
    if raw is None:
        return "classvar"
    return "method"


def test_stubs_match_the_module():
    tree = stub_tree()
    top = {n.name: n for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    stub_all = next(ast.literal_eval(n.value) for n in tree.body
                    if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert stub_all == vv.__all__
    assert set(top) == {n for n in dir(vv) if not n.startswith("_")} == set(vv.__all__)

    for name, node in top.items():
        obj = getattr(vv, name)
        if isinstance(node, ast.FunctionDef):
            assert runtime_signature(obj) == stub_signature(node), name
            continue
        if issubclass(obj, BaseException):
            # The error classes: their bases as stated, their members Python's own.
            assert [ast.unparse(b) for b in node.bases] == [
                b.__name__ for b in obj.__bases__], name
            continue
        stub = class_members(node)
        public = {n for n in stub if not n.startswith("_")}
        assert public == {n for n in dir(obj) if not n.startswith("_")}, name
        for member in set(stub) & CHECKED_DUNDERS | public:
            kind, item = stub[member]
            where = f"{name}.{member}"
            assert runtime_kind(obj, member) == kind, where
            if kind in ("method", "staticmethod"):
                assert without_self(runtime_signature(getattr(obj, member))) == \
                    without_self(stub_signature(item)), where
        # Special methods the module defines are stated too, except refused constructors.
        for member in set(vars(obj)) & CHECKED_DUNDERS - set(stub):
            assert member == "__init__", f"{name}.{member}"
            with pytest.raises(TypeError, match="No constructor defined"):
                obj()


def documented(obj):
    return obj.__func__.__doc__ if isinstance(obj, staticmethod) else inspect.getdoc(obj)


def public_docs():
    """(dotted name, docstring) of the module, every class and function in it, and every
    member the stubs state (the test above keeps those in step with the module)."""
    yield "vantrel_video", vv.__doc__
    for node in stub_tree().body:
        if not isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            continue
        obj = getattr(vv, node.name)
        yield node.name, documented(obj)
        if not isinstance(node, ast.ClassDef):
            continue
        for member, (kind, _) in class_members(node).items():
            if member.startswith("__") and member not in CHECKED_DUNDERS:
                continue  # the host's protocol methods (__buffer__, __hash__)
            if kind == "classvar":
                # Enumeration members are class attributes: the class docstring has a line each.
                lines = inspect.getdoc(obj).splitlines()
                yield f"{node.name}.{member}", "\n".join(
                    line for line in lines if line.strip().startswith(f"{member} ("))
            else:
                yield f"{node.name}.{member}", documented(inspect.getattr_static(obj, member))


@pytest.mark.parametrize("name, doc", list(public_docs()),
                         ids=lambda v: v if v and "\n" not in v and " " not in v else "")
def test_every_public_name_has_a_docstring(name, doc):
    assert doc and doc.strip() and "\n--\n" not in doc, name
