"""The installed type stubs against the module they describe.

mypy's stubtest skips names that begin with an underscore, which is every
function of this module, and sees no signatures in pybind11's functions; so
the names, the parameter counts and kinds, and the array parameter types are
checked here against the module's docstrings and its behaviour."""
import ast
import pathlib
import re

import numpy as np
import pytest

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
