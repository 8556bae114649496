"""The installed type stubs against the module they describe, and
condensed_utils' _threaded.pyi against its extension.

mypy's stubtest skips names that begin with an underscore, which is every
function of this module, and sees no signatures in pybind11's functions; so
the names, the parameter counts and kinds, and the array parameter types are
checked here against the module's docstrings and its behaviour."""
import ast
import pathlib
import re

import numpy as np
import pytest

import condensed_utils
import utils
from condensed_utils import _threaded

STUB = pathlib.Path(utils.__file__).parent / "utils-stubs" / "__init__.pyi"


def annotation(node):
    """An annotation as the stub spells it (no ast.unparse on Python 3.8)."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        return annotation(node.value) + "." + node.attr
    if isinstance(node, ast.Subscript):
        return annotation(node.value) + "[" + annotation(node.slice) + "]"
    if isinstance(node, ast.Tuple):
        return ", ".join(annotation(e) for e in node.elts)
    if type(node).__name__ == "Index":  # Python 3.8 wraps subscripts
        return annotation(node.value)
    raise AssertionError("unexpected annotation " + ast.dump(node))


@pytest.fixture(scope="module")
def stub():
    assert STUB.is_file(), "the wheel installs the stubs beside the module"
    return ast.parse(STUB.read_text(), str(STUB))


@pytest.fixture(scope="module")
def stub_functions(stub):
    return {node.name: node.args for node in stub.body if isinstance(node, ast.FunctionDef)}


def runtime_signature(name):
    """(parameter types, result type) from pybind11's docstring."""
    doc = getattr(utils, name).__doc__
    match = re.fullmatch(re.escape(name) + r"\((.*)\) -> (.*)\n", doc)
    assert match, doc
    params = re.findall(r"arg\d+: (numpy\.ndarray\[numpy\.\w+\]|int)", match.group(1))
    return params, match.group(2)


# How a docstring type reads in the stub, where the stub has one spelling.
RESULT = {
    "int": "int",
    "tuple[int, int]": "tuple[int, int]",
    "list[int]": "list[int]",
    "numpy.ndarray[numpy.int32]": "NDArray[np.int32]",
    "numpy.ndarray[numpy.float32]": "NDArray[np.float32]",
    "numpy.ndarray[numpy.float64]": "NDArray[np.float64]",
    "tuple[numpy.ndarray[numpy.int32], numpy.ndarray[numpy.float32]]":
        "tuple[NDArray[np.int32], NDArray[np.float32]]",
    # An array of its argument's dtype, which the stub's overloads state;
    # the last overload, checked here, is the general one.
    "numpy.ndarray": "NDArray[np.floating[Any]]",
    "tuple": "tuple[NDArray[np.int32], NDArray[np.floating[Any]]]",
}

# A valid call of every function; array arguments are made fresh for each call.
VALID_CALLS = {
    "_unary_index": lambda: [1, 3, 4],
    "_paired_index": lambda: [4, 4],
    "_unary_vector": lambda: [1, 4],
    "_unary_matrix": lambda: [np.array([2, 0], np.int32), 4],
    "_quadrate": lambda: [np.arange(6, dtype=np.float32), np.array([2, 0], np.int32), 4],
    "_reorder": lambda: [np.array([3, 1, 2], np.int32), np.array([30, 10, 20], np.int32)],
    "_reorder_data": lambda: [
        np.array([3, 1, 2], np.int32),
        np.array([30, 10, 20], np.int32),
        np.array([3, 1, 2], np.float32),
    ],
}


def module_names():
    return sorted(name for name in vars(utils) if not name.startswith("__"))


def test_stub_declares_exactly_the_names_of_the_module(stub):
    declared = set()
    for node in stub.body:
        if isinstance(node, ast.FunctionDef):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
    assert sorted(declared) == module_names()
    assert sorted([*VALID_CALLS, "UNDEFINED_INDEX"]) == module_names()


def test_constant_is_final_with_the_module_value(stub):
    (node,) = [n for n in stub.body if isinstance(n, ast.AnnAssign)]
    assert annotation(node.annotation) in ("Final", "Final[int]")
    if node.value is not None:
        assert ast.literal_eval(node.value) == utils.UNDEFINED_INDEX


@pytest.mark.parametrize("name", sorted(VALID_CALLS))
def test_parameters_are_positional_only_and_as_many_as_the_module_takes(name, stub_functions):
    args = stub_functions[name]
    params, _ = runtime_signature(name)
    assert len(args.posonlyargs) == len(params) == len(VALID_CALLS[name]())
    assert not (args.args or args.kwonlyargs or args.vararg or args.kwarg or args.defaults)


@pytest.mark.parametrize("name", sorted(VALID_CALLS))
def test_stub_docstrings_explain_each_parameter_for_editors(name, stub):
    """The module's own docstrings are its bare signatures, with arg0, arg1:
    the stub's docstring is what an editor shows, so it names every
    parameter of the function and says what it refuses."""
    node = next(n for n in stub.body if isinstance(n, ast.FunctionDef) and n.name == name)
    doc = ast.get_docstring(node)
    assert doc, f"{name} has no docstring in the stub"
    words = set(re.findall(r"\w+", doc))
    missing = [a.arg for a in node.args.posonlyargs if a.arg not in words]
    assert not missing, f"{name}'s docstring does not name {missing}"
    assert re.search(r"\b(TypeError|ValueError|IndexError|OverflowError)\b", doc) or \
        "As _reorder" in doc, f"{name}'s docstring names no error"


@pytest.mark.parametrize("name", sorted(VALID_CALLS))
def test_result_type_is_the_module_result_type(name, stub):
    (node,) = [n for n in stub.body if isinstance(n, ast.FunctionDef) and n.name == name]
    _, result = runtime_signature(name)
    assert annotation(node.returns) == RESULT[result]


@pytest.mark.parametrize("name", sorted(VALID_CALLS))
def test_parameter_types_follow_what_the_module_accepts(name, stub_functions):
    """An int parameter is SupportsIndex: a NumPy integer goes, a float does
    not. An array parameter is ArrayLike when the module converts a list
    there, and the exact NDArray when it refuses one."""
    stub_types = [annotation(a.annotation) for a in stub_functions[name].posonlyargs]
    params, _ = runtime_signature(name)
    call = getattr(utils, name)
    call(*VALID_CALLS[name]())
    for position, (runtime_type, stub_type) in enumerate(zip(params, stub_types)):
        args = VALID_CALLS[name]()
        if runtime_type == "int":
            assert stub_type == "SupportsIndex"
            args[position] = np.int64(args[position])
            call(*args)
            args[position] = float(args[position])
            with pytest.raises(TypeError):
                call(*args)
            continue
        args[position] = args[position].tolist()
        try:
            call(*args)
        except TypeError:
            assert stub_type == RESULT[runtime_type], (name, position)
        else:
            assert stub_type == "ArrayLike", (name, position)


# ---- condensed_utils._threaded ---------------------------------------------------------
# Its functions have named parameters, a keyword-only `threads` and
# defaults, all of which pybind11's docstring states and stubtest cannot
# read; so they are compared here with _threaded.pyi.

THREADED_STUB = pathlib.Path(_threaded.__file__).parent / "_threaded.pyi"

# A valid call of each function, by the parameter names; arrays fresh each time.
THREADED_CALLS = {
    "reorder": lambda: {
        "keys": np.array([3, 1, 2], np.int32),
        "values": np.array([30, 10, 20], np.int32),
        "data": np.array([3, 1, 2], np.float32),
        "stable": True,
    },
    "quadrate": lambda: {
        "cond": np.arange(6, dtype=np.float32),
        "rows": np.array([2, 0], np.int32),
        "n": 4,
        "diagonal": 0.0,
    },
    "nearest": lambda: {
        "cond": np.arange(6, dtype=np.float32),
        "n": 4,
        "k": 2,
        "rows": np.array([2, 0], np.int32),
        "largest": True,
    },
}


def stub_annotation(node):
    """annotation(), with the None of a result."""
    if isinstance(node, ast.Constant) and node.value is None:
        return "None"
    return annotation(node)


@pytest.fixture(scope="module")
def threaded_stub_functions():
    assert THREADED_STUB.is_file(), "the wheel installs _threaded.pyi beside the extension"
    assert (THREADED_STUB.parent / "py.typed").is_file()
    tree = ast.parse(THREADED_STUB.read_text(), str(THREADED_STUB))
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def compiled_parameters(name):
    """[(name, kind, default text or None, docstring type)] and the result
    type, from the first line of pybind11's docstring."""
    first = getattr(_threaded, name).__doc__.splitlines()[0]
    match = re.fullmatch(re.escape(name) + r"\((.*)\) -> (.*)", first)
    assert match, first
    params, kind = [], "positional"
    for part in match.group(1).split(", "):
        if part == "*":
            kind = "keyword-only"
            continue
        param, rest = part.split(": ", 1)
        type_, _, default = rest.partition(" = ")
        params.append((param, kind, default or None, type_))
    return params, match.group(2)


def stub_parameters(func):
    """[(name, kind, default text or None, annotation)] of a stub function."""
    args = func.args
    assert not (args.posonlyargs or args.vararg or args.kwarg), ast.dump(args)
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    params = [(a.arg, "positional", d, a.annotation) for a, d in zip(args.args, defaults)]
    params += [(a.arg, "keyword-only", d, a.annotation)
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return [(n, k, None if d is None else repr(ast.literal_eval(d)), stub_annotation(a))
            for n, k, d, a in params]


def test_threaded_stub_declares_exactly_the_functions_of_the_extension(threaded_stub_functions):
    compiled = sorted(name for name in vars(_threaded) if not name.startswith("__"))
    assert sorted(threaded_stub_functions) == compiled
    # _runtime, behind show_runtime(), takes nothing and is checked by its test.
    assert [name for name in compiled if not name.startswith("_")] == \
        sorted([*THREADED_CALLS, *ITEM_CALLS])
    assert condensed_utils.reorder is _threaded.reorder
    assert condensed_utils.quadrate is _threaded.quadrate
    assert condensed_utils.nearest is _threaded.nearest
    assert condensed_utils.take is _threaded.take
    assert condensed_utils.permuted_dots is _threaded.permuted_dots


@pytest.mark.parametrize("name", sorted(THREADED_CALLS))
def test_threaded_stub_has_the_compiled_names_kinds_defaults_and_result(
        name, threaded_stub_functions):
    func = threaded_stub_functions[name]
    compiled, result = compiled_parameters(name)
    stubbed = stub_parameters(func)
    assert [p[:3] for p in stubbed] == [p[:3] for p in compiled]
    assert stub_annotation(func.returns) == {"None": "None", **RESULT}[result]


@pytest.mark.parametrize("name", sorted(set(THREADED_CALLS) - {"reorder"}))
def test_threaded_stub_types_follow_what_the_extension_accepts(name, threaded_stub_functions):
    """As for the module: an int is SupportsIndex, an array that the
    function converts from a list is ArrayLike and one it refuses as a list
    the exact NDArray; Optional where None is the default. A float takes
    an int and a NumPy float, not a string; a bool takes NumPy's bool, not
    an int."""
    call = getattr(_threaded, name)
    stubbed = {p[0]: p[3] for p in stub_parameters(threaded_stub_functions[name])}
    compiled = {p[0]: p[3] for p in compiled_parameters(name)[0]}
    assert stubbed["threads"] == "Optional[SupportsIndex]" and compiled["threads"] == "object"
    call(**THREADED_CALLS[name](), threads=np.int64(2))
    with pytest.raises(TypeError):
        call(**THREADED_CALLS[name](), threads=2.0)
    defaults = {p[0]: p[2] for p in compiled_parameters(name)[0]}
    for param in THREADED_CALLS[name]():
        # An object parameter whose default is None takes None too.
        optional = compiled[param].startswith("Optional[") or defaults[param] == "None"
        runtime_type = (compiled[param][len("Optional["):-1]
                        if compiled[param].startswith("Optional[") else compiled[param])
        stub_type = stubbed[param]
        if optional:
            assert stub_type.startswith("Optional[") and stub_type.endswith("]"), (param, stub_type)
            stub_type = stub_type[len("Optional["):-1]
            call(**{**THREADED_CALLS[name](), param: None})
        args = THREADED_CALLS[name]()
        if runtime_type == "float":
            assert stub_type == "float", param
            call(**{**args, param: 1})
            call(**{**args, param: np.float64(args[param])})
            with pytest.raises(TypeError):
                call(**{**args, param: str(args[param])})
            continue
        if runtime_type == "bool":
            assert stub_type == "bool", param
            call(**{**args, param: np.bool_(args[param])})
            with pytest.raises(TypeError):
                call(**{**args, param: int(args[param])})
            continue
        if runtime_type == "int":
            assert stub_type == "SupportsIndex", param
            call(**{**args, param: np.int64(args[param])})
            with pytest.raises(TypeError):
                call(**{**args, param: float(args[param])})
            continue
        try:
            call(**{**args, param: args[param].tolist()})
        except TypeError:
            assert stub_type == RESULT[runtime_type], (name, param)
        else:
            assert stub_type == "ArrayLike", (name, param)


# reorder takes its arguments as objects and checks them itself
# (pybind11's docstring says "object"), so each array parameter's dtypes in
# the stub are checked against those that it sorts in place: exactly those.
REORDER_DTYPES = (np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint32, np.uint64,
                  np.float16, np.float32, np.float64, np.complex64)


def test_reorder_stub_names_the_dtypes_that_it_rearranges_in_place(threaded_stub_functions):
    compiled, _ = compiled_parameters("reorder")
    assert {p[3] for p in compiled} == {"object"}
    stubbed = {p[0]: p[3] for p in stub_parameters(threaded_stub_functions["reorder"])}
    assert stubbed["stable"] == "bool" and stubbed["threads"] == "Optional[SupportsIndex]"
    call = _threaded.reorder
    call(**THREADED_CALLS["reorder"](), threads=np.int64(2))
    call(**{**THREADED_CALLS["reorder"](), "stable": np.bool_(True)})
    with pytest.raises(TypeError):
        call(**{**THREADED_CALLS["reorder"](), "stable": 1})
    for param in ("keys", "values", "data"):
        stub_type = stubbed[param]
        if param == "data":
            assert stub_type.startswith("Optional[") and stub_type.endswith("]"), stub_type
            stub_type = stub_type[len("Optional["):-1]
            call(**{**THREADED_CALLS["reorder"](), "data": None})
        one = r"NDArray\[np\.\w+\]"
        assert re.fullmatch(rf"{one}|Union\[{one}(, {one})+\]", stub_type), stub_type
        declared = set(re.findall(r"NDArray\[np\.(\w+)\]", stub_type))
        accepted = set()
        for dtype in REORDER_DTYPES:
            args = THREADED_CALLS["reorder"]()
            args[param] = args[param].astype(dtype)
            try:
                call(**args)
            except TypeError:
                continue
            accepted.add(np.dtype(dtype).name)
        assert declared == accepted, param
        args = THREADED_CALLS["reorder"]()
        with pytest.raises(TypeError):
            call(**{**args, param: args[param].tolist()})


# take and permuted_dots take every argument as an object and check it
# themselves (pybind11's docstring says "object"), so the stub's types are
# checked against what each call accepts: float32 or float64 arrays, not
# lists, for the vectors (take's result of the same dtype, by overload),
# integer arrays and sequences for the items.
ITEM_CALLS = {
    "take": lambda dtype=np.float64: {"cond": np.arange(6, dtype=dtype), "n": 4, "items": [2, 0, 3]},
    "permuted_dots": lambda dtype=np.float64: {
        "x": np.arange(6, dtype=dtype), "y": np.arange(6, dtype=dtype), "n": 4,
        "permutations": [[3, 2, 1, 0], [0, 1, 2, 3]]},
}
VECTOR = {"NDArray[np.float32]": np.float32, "NDArray[np.float64]": np.float64}
VECTORS = "Union[NDArray[np.float32], NDArray[np.float64]]"


def stub_definitions(name):
    tree = ast.parse(THREADED_STUB.read_text(), str(THREADED_STUB))
    return [node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == name]


@pytest.mark.parametrize("name", sorted(ITEM_CALLS))
def test_stubs_of_the_item_functions_follow_what_they_accept(name):
    compiled, result = compiled_parameters(name)
    call = getattr(_threaded, name)
    definitions = stub_definitions(name)
    assert len(definitions) == (2 if name == "take" else 1)
    for func in definitions:
        stubbed = stub_parameters(func)
        assert [p[:3] for p in stubbed] == [p[:3] for p in compiled]
        assert {p[3] for p in compiled} == {"object"}
        types = {p[0]: p[3] for p in stubbed}
        returns = stub_annotation(func.returns)
        assert types["threads"] == "Optional[SupportsIndex]" and types["n"] == "SupportsIndex"
        vectors = [p for p in types if types[p] in VECTOR or types[p] == VECTORS]
        assert vectors == (["cond"] if name == "take" else ["x", "y"])
        for dtype in (np.float32, np.float64):
            args = ITEM_CALLS[name](dtype)
            got = call(**args, threads=np.int64(2))
            if name == "take":
                if VECTOR[types["cond"]] is dtype:
                    assert returns == types["cond"] and got.dtype == dtype
            else:
                assert types["x"] == types["y"] == VECTORS
                assert returns == RESULT[result] == "NDArray[np.float64]" and got.dtype == np.float64
            for param in vectors:
                with pytest.raises(TypeError):
                    call(**{**args, param: args[param].tolist()})
            items = "items" if name == "take" else "permutations"
            assert types[items].startswith("Union[NDArray[np.integer], Sequence[")
            call(**{**args, items: np.array(args[items])})
            call(**{**args, "n": np.int64(4)})
            with pytest.raises(TypeError):
                call(**{**args, "n": 4.0})
            with pytest.raises(TypeError):
                call(**args, threads=2.0)
