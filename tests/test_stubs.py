"""The installed type stubs against the module they describe, and
condensed_utils' _functions.pyi against its functions.

mypy's stubtest skips names that begin with an underscore, which is every
function of this module, and sees no signatures in pybind11's functions; so
the names, the parameter counts and kinds, and the array parameter types are
checked here against the module's docstrings and its behaviour."""
import ast
import inspect
import pathlib
import re

import numpy as np
import pytest

import condensed_utils
import utils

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


# ---- condensed_utils --------------------------------------------------------------
# Its functions are Python wrappers (condensed_utils/_functions.py) whose
# types, by overload, are in _functions.pyi. The stub's names, kinds and
# defaults are compared with each wrapper's signature, and its types with
# what a call accepts and returns.

FUNCTIONS_STUB = pathlib.Path(condensed_utils.__file__).parent / "_functions.pyi"


def vector(dtype=np.float32):
    return np.arange(6, dtype=dtype)


# A valid call of each function, by the parameter names, with every
# parameter given; arrays fresh each time. `dtype` is the dtype of the
# values that the result's dtype follows.
CALLS = {
    "reorder": lambda dtype=np.float32: {
        "keys": np.array([3, 1, 2], np.int32), "values": np.array([30, 10, 20], np.int32),
        "data": np.array([3, 1, 2], dtype), "stable": True, "threads": 2},
    "quadrate": lambda dtype=np.float32: {
        "cond": vector(dtype), "rows": np.array([2, 0], np.int32), "n": 4, "diagonal": 0.0,
        "threads": 2},
    "nearest": lambda dtype=np.float32: {
        "cond": vector(dtype), "n": 4, "k": 2, "rows": np.array([2, 0], np.int32),
        "largest": True, "threads": 2},
    "take": lambda dtype=np.float32: {
        "cond": vector(dtype), "n": 4, "items": np.array([2, 0, 3]), "threads": 2},
    "permuted_dots": lambda dtype=np.float32: {
        "x": vector(dtype), "y": vector(dtype), "n": 4,
        "permutations": np.array([[3, 2, 1, 0], [0, 1, 2, 3]]), "threads": 2},
    "rank_rows": lambda dtype=np.float32: {
        "matrix": np.array([[3, 1, 2], [0, 5, 4]], dtype), "columns": np.array([2, 0]),
        "method": "average", "threads": 2},
}


def stub_annotation(node):
    """annotation(), with the None of a result."""
    if isinstance(node, ast.Constant) and node.value is None:
        return "None"
    return annotation(node)


@pytest.fixture(scope="module")
def overloads():
    """{name: [FunctionDef, ...]} of _functions.pyi, the overloads in order."""
    assert FUNCTIONS_STUB.is_file(), "the wheel installs _functions.pyi beside _functions.py"
    assert (FUNCTIONS_STUB.parent / "py.typed").is_file()
    tree = ast.parse(FUNCTIONS_STUB.read_text(), str(FUNCTIONS_STUB))
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, []).append(node)
    return found


def stub_parameters(func):
    """[(name, kind, default or None, annotation)] of a stub function."""
    args = func.args
    assert not (args.posonlyargs or args.vararg or args.kwarg), ast.dump(args)
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    params = [(a.arg, "POSITIONAL_OR_KEYWORD", d, a.annotation) for a, d in zip(args.args, defaults)]
    params += [(a.arg, "KEYWORD_ONLY", d, a.annotation)
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return [(n, k, None if d is None else repr(ast.literal_eval(d)), stub_annotation(a))
            for n, k, d, a in params]


def runtime_parameters(name):
    """[(name, kind, default or None)] of the function condensed_utils offers."""
    params = inspect.signature(getattr(condensed_utils, name)).parameters.values()
    return [(p.name, p.kind.name, None if p.default is p.empty else repr(p.default))
            for p in params]


def test_the_stub_declares_exactly_the_functions_of_the_package(overloads):
    offered = sorted(name for name in condensed_utils.__all__
                     if getattr(getattr(condensed_utils, name), "__module__", "") ==
                     "condensed_utils._functions")
    assert sorted(overloads) == offered == sorted(CALLS)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_each_overload_has_the_names_kinds_and_defaults_of_the_function(name, overloads):
    for func in overloads[name]:
        assert [p[:3] for p in stub_parameters(func)] == runtime_parameters(name), func.lineno
    assert sorted(CALLS[name]()) == sorted(p[0] for p in runtime_parameters(name))


def accepts(call, args, param, value):
    try:
        call(**{**args, param: value})
    except TypeError as e:
        return str(e)
    return None


# The checks of a parameter's stub type: values of that type a call must
# take, and values outside it that it must refuse with a TypeError. A
# parameter's own valid value is v.
def int_values(v):
    return [np.int64(v)], [float(v)]


def float_values(v):
    return [int(v), np.float64(v)], [str(v)]


def bool_values(v):
    return [np.bool_(v)], [int(v)]


def array_like_values(v):
    return [v.tolist()], []


def exact_array_values(v):
    return [], [v.tolist()]


def integer_items_values(v):
    return [v.tolist(), v.astype(np.int32)], [v.astype(np.float64)]


TYPE_CHECKS = {
    "SupportsIndex": int_values,
    "float": float_values,
    "bool": bool_values,
    "ArrayLike": array_like_values,
}


def type_checks(stub_type, value):
    if stub_type in TYPE_CHECKS:
        return TYPE_CHECKS[stub_type](value)
    if stub_type.startswith("Union[NDArray[np.integer], Sequence["):
        return integer_items_values(value)
    if stub_type.startswith("NDArray[") or re.fullmatch(r"Union\[NDArray\[np\.(float|int)\w+\].*", stub_type):
        return exact_array_values(value)
    if stub_type == "_Method":
        return [value], [1]
    raise AssertionError("no check for the stub type " + stub_type)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_the_stub_types_follow_what_each_function_accepts(name, overloads):
    """An int is SupportsIndex (NumPy's ints too, not a float), a flag bool
    (NumPy's bool, not an int), a float takes ints and NumPy floats (not a
    string); an array converted from a list is ArrayLike, one refused as a
    list the exact NDArray; items take lists and integer arrays, not
    floats; Optional where None is taken."""
    call = getattr(condensed_utils, name)
    stubbed = {p[0]: p[3] for p in stub_parameters(overloads[name][-1])}
    for param, value in CALLS[name]().items():
        stub_type = stubbed[param]
        if stub_type.startswith("Optional["):
            stub_type = stub_type[len("Optional["):-1]
            assert accepts(call, CALLS[name](), param, None) is None, (param, None)
        taken, refused = type_checks(stub_type, value)
        for v in taken:
            assert accepts(call, CALLS[name](), param, v) is None, (param, stub_type, v)
        for v in refused:
            assert accepts(call, CALLS[name](), param, v) is not None, (param, stub_type, v)


# The stub type of the values: the dtype to call with, and the result's type.
RESULT_OF = {
    "NDArray[np.float32]": (np.float32, "NDArray[np.float32]"),
    "NDArray[np.float64]": (np.float64, "NDArray[np.float64]"),
    "NDArray[_SingleValues]": (np.float32, "NDArray[np.float32]"),
    "NDArray[_DoubleValues]": (np.float64, "NDArray[np.float64]"),
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_the_result_types_follow_the_dtype_of_the_values(name, overloads):
    """Each overload that names the dtype of the values (the first
    parameter, or data for reorder) gives that dtype, and the general last
    one a union or floating of both."""
    for func in overloads[name]:
        params = stub_parameters(func)
        first = params[2 if name == "reorder" else 0][3]
        result = stub_annotation(func.returns)
        if first not in RESULT_OF:
            assert func is overloads[name][-1], (name, first)
            continue
        dtype, expected = RESULT_OF[first]
        got = getattr(condensed_utils, name)(**CALLS[name](dtype))
        if name == "nearest":
            result, got = result[len("tuple[NDArray[np.int32], "):-1], got[1]
        if name == "permuted_dots":
            assert result == "NDArray[np.float64]" and got.dtype == np.float64
            continue
        assert result == expected and got.dtype == RESULT_OF[expected][0], (name, result, got.dtype)


# Every dtype an in-place array could have, for the check that reorder's
# stub names exactly those it rearranges.
REORDER_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint32, np.uint64, np.float16,
                  np.float32, np.float64, np.bool_, np.complex64]


def test_reorder_stub_names_the_dtypes_that_it_rearranges_in_place(overloads):
    (func,) = overloads["reorder"]
    stubbed = {p[0]: p[3] for p in stub_parameters(func)}
    for param in ("keys", "values", "data"):
        stub_type = stubbed[param]
        if param == "data":
            stub_type = stub_type[len("Optional["):-1]
        declared = set(re.findall(r"NDArray\[np\.(\w+)\]", stub_type))
        accepted = set()
        for dtype in REORDER_DTYPES:
            args = CALLS["reorder"]()
            args[param] = args[param].astype(dtype)
            try:
                condensed_utils.reorder(**args)
            except TypeError:
                continue
            accepted.add(np.dtype(dtype).name)
        assert declared == accepted, param
