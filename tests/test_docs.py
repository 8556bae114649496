"""Every fenced block of README.md and docs/*.md, checked by its kind, so
that what the docs show is what the installed package does. A failure
names the file and line of the block; the expected output always comes
from the docs themselves.

- python: a block in doctest form (`>>> ` lines followed by what they
  print) runs under doctest, and must print what it shows. The doctest
  blocks and the text blocks of one file share one namespace, in the order
  of the file, as at one prompt: a later block may use the names of an
  earlier one. A block without `>>> ` is a whole script: it runs alone in a
  fresh interpreter, in a temporary directory, with its doc's directory on
  the path (docs/ holds the modules its scripts import), and each line
  `print(...)  # text` must print that text. A block that imports SciPy,
  scikit-learn, scikit-bio or Dask (itself or through a module of docs/)
  skips where that is missing, naming it, and so do the later blocks of
  its namespace.
- text: a prompt session without the tracebacks: each `>>> ` line (with
  its `... ` lines) runs in the file's namespace and is followed by what
  it prints, or by `Type: message` of the exception it raises.
- sh: each command is checked by COMMANDS, by its first word. `python -c`,
  `python -m condensed_utils` and `condensed-utils-config` run here, and
  when the text right after the block says it "prints `...`", that is what
  the block's command must print. Installs, builds and the test run do not
  run: the tools, paths and extras they name must exist, and the flags
  they pass (or name in a comment) must be in the tool's --help. A variable
  set alone must be one that the project reads; a command behind a
  variable is checked but not run. A command of no known kind fails.
- cmake, c++: comments and layout aside, the block is a piece of a file
  that the test suite builds (tests/extension and tests/consumer, built by
  test_extension_route.py and test_native_package.py, and the header,
  which every build compiles).
- any other kind fails, so that a new kind of block gets a check.
"""
import ast
import contextlib
import dataclasses
import doctest
import functools
import importlib.util
import io
import itertools
import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
# Modules that the test run does not install everywhere.
OPTIONAL = {"scipy", "sklearn", "skbio", "dask", "distributed"}
BUILT = ["tests/extension/CMakeLists.txt", "tests/extension/myext.cpp",
         "tests/consumer/CMakeLists.txt", "tests/consumer/consumer.cpp", "core/utils.hpp"]
# Where the project reads its environment variables.
SOURCES = ["core", "bindings", "python", "tools", "CMakeLists.txt", "cmake"]
FENCE = re.compile(r"^( *)```(.*)$")


@dataclasses.dataclass
class Block:
    path: pathlib.Path
    line: int      # of the opening fence, from 1
    kind: str
    body: str
    after: str     # the text that follows the closing fence

    @property
    def where(self):
        return f"{self.path.relative_to(ROOT)}:{self.line}"


def blocks(path):
    lines = path.read_text().splitlines()
    found, i = [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent = len(opening.group(1))
        end = next(j for j in range(i + 1, len(lines)) if lines[j].strip() == "```")
        body = "".join(line[indent:] + "\n" for line in lines[i + 1:end])
        after = "\n".join(lines[end + 1:end + 4]).strip()
        found.append(Block(path, i + 1, opening.group(2).strip(), body, after))
        i = end + 1
    return found


BLOCKS = [block for path in DOCS for block in blocks(path)]


# ---- python and text: the examples -----------------------------------------------------------

def is_session(block):
    return block.kind == "text" or (block.kind == "python" and block.body.startswith(">>> "))


def imported(source):
    """The top-level modules that source imports, and those that the
    modules of docs/ it imports import in turn."""
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            names.add(node.module.split(".")[0])
    for name in list(names):
        local = ROOT / "docs" / (name + ".py")
        if local.is_file():
            names |= imported(local.read_text())
    return names


def skip_unless_installed(block, source):
    for name in sorted(imported(source) & OPTIONAL):
        if importlib.util.find_spec(name) is None:
            pytest.skip(f"{block.where} needs {name}, which is not installed")


def session_source(block):
    """The Python code of a session block, for its imports."""
    lines = [line[4:] for line in block.body.splitlines() if line.startswith((">>> ", "... "))]
    return "\n".join(lines)


def run_doctest(block, names):
    skip_unless_installed(block, session_source(block))
    test = doctest.DocTestParser().get_doctest(block.body, names, block.where,
                                               str(block.path), block.line)
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=report.append, clear_globs=False)
    names.update(test.globs)
    if runner.failures:
        pytest.fail(f"{block.where}: the block does not print what it shows\n" + "".join(report),
                    pytrace=False)


def text_examples(block):
    """(source, what it prints, line) of each `>>> ` of a text block."""
    examples = []
    for number, line in enumerate(block.body.splitlines(), block.line + 1):
        if line.startswith(">>> "):
            examples.append([line[4:], [], number])
        elif line.startswith("... ") and examples and not examples[-1][1]:
            examples[-1][0] += "\n" + line[4:]
        elif examples:
            examples[-1][1].append(line)
        else:
            pytest.fail(f"{block.where}: a text block shows `>>> ` calls and what they print "
                        f"or raise, not {line!r}", pytrace=False)
    return [(source, "\n".join(want).strip("\n"), number) for source, want, number in examples]


def run_text(block, names):
    skip_unless_installed(block, session_source(block))
    for source, want, number in text_examples(block):
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            try:
                exec(compile(source + "\n", f"{block.path.name}:{number}", "single"), names)
                got = printed.getvalue()
            except Exception as error:  # what the text shows is the exception itself
                got = printed.getvalue() + f"{type(error).__name__}: {error}"
        assert got.strip("\n") == want, f"{block.path.name}:{number}: {source}"


# The namespace of each file's session blocks: the names, how many of its
# blocks have run, and why the rest cannot (an earlier block failed or
# skipped).
SESSIONS = {}


def check_session(block, tmp_path):
    session = [b for b in BLOCKS if b.path == block.path and is_session(b)]
    state = SESSIONS.setdefault(block.path, {"names": {"__name__": "__docs__"}, "ran": 0,
                                             "stopped": None})
    for earlier in session[state["ran"]:session.index(block) + 1]:
        if state["stopped"]:
            pytest.skip(f"{block.where} builds on {state['stopped']}")
        state["ran"] += 1
        try:
            (run_text if earlier.kind == "text" else run_doctest)(earlier, state["names"])
        except (Exception, pytest.skip.Exception, pytest.fail.Exception) as stop:
            state["stopped"] = f"{earlier.where}, which did not run ({type(stop).__name__})"
            if earlier is block:
                raise
            pytest.skip(f"{block.where} builds on {state['stopped']}")


def check_script(block, tmp_path):
    skip_unless_installed(block, block.body)
    (tmp_path / "example.py").write_text(block.body)
    path = os.pathsep.join(filter(None, [str(block.path.parent), os.environ.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=path), timeout=600)
    assert done.returncode == 0, f"{block.where}: the script fails\n{done.stderr}"
    shown = re.findall(r"^\s*print\(.*\)\s+# (.*)$", block.body, re.M)
    if shown:
        assert done.stdout.splitlines() == shown, f"{block.where}: it prints other lines"


def check_python(block, tmp_path):
    (check_session if is_session(block) else check_script)(block, tmp_path)


# ---- sh: the commands ------------------------------------------------------------------------

@dataclasses.dataclass
class Shell:
    where: str
    tmp: pathlib.Path
    printed: list  # what the commands run here printed, but substitutions


@functools.lru_cache(maxsize=None)
def help_of(*command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=60, cwd=ROOT)
    assert done.returncode == 0, (command, done.stderr)
    return done.stdout


def flags(words):
    return set(re.findall(r"(?<![\w-])--[A-Za-z][\w-]*", " ".join(words)))


def python_command(shell, words, comment, run, substituted):
    if words[:1] == ["-c"] or words[:2] == ["-m", "condensed_utils"]:
        if words[0] == "-m":
            usage = help_of(sys.executable, "-m", "condensed_utils", "--help")
            unknown = flags(words[2:] + comment) - flags([usage])
            assert not unknown, f"{shell.where}: python -m condensed_utils has no {unknown}"
        if run:
            # Away from the tree, so that the installed package is found.
            done = subprocess.run([sys.executable, *words], capture_output=True, text=True,
                                  timeout=120, cwd=shell.tmp)
            assert done.returncode == 0, f"{shell.where}: python {shlex.join(words)}\n{done.stderr}"
            if not substituted:
                shell.printed.append(done.stdout.strip())
    elif words[:2] == ["-m", "venv"]:
        pass  # the standard library's
    elif words[:2] == ["-m", "pytest"]:
        pytest_command(shell, words[2:], comment, run, substituted)
    else:
        pytest.fail(f"{shell.where}: no check for python {shlex.join(words)}", pytrace=False)


def config_command(shell, words, comment, run, substituted):
    # The console script of condensed_utils.__main__ (pyproject.toml).
    assert 'condensed-utils-config = "condensed_utils.__main__:main"' in (
        ROOT / "pyproject.toml").read_text()
    python_command(shell, ["-m", "condensed_utils", *words], comment, run, substituted)


def pip_command(shell, words, comment, run, substituted):
    assert words[:1] == ["install"], f"{shell.where}: pip {shlex.join(words)}"
    pyproject = (ROOT / "pyproject.toml").read_text()
    extras = set(re.findall(r"^(\w+) = \[", pyproject.split("[project.optional-dependencies]")[1],
                            re.M))
    for target in (w for w in words[1:] if w.startswith(".")):
        wanted = set(re.findall(r"\w+", target.partition("[")[2]))
        assert target.partition("[")[0] == "." and wanted <= extras, (
            f"{shell.where}: pip install {target}: the extras are {sorted(extras)}")


def pytest_command(shell, words, comment, run, substituted):
    for word in words + [w for w in comment if not w.startswith("-")]:
        if "/" in word or word.endswith(".py"):
            assert (ROOT / word).exists(), f"{shell.where}: no {word}"


def tool_command(shell, words, comment, run, substituted, name):
    tool = ROOT / name
    assert tool.is_file() and os.access(tool, os.X_OK), f"{shell.where}: no tool {name}"
    unknown = flags(words + comment) - flags([help_of(str(tool), "--help")])
    assert not unknown, f"{shell.where}: {name} --help names no {sorted(unknown)}"


def cmake_command(shell, words, comment, run, substituted):
    if "-S" in words:
        source = words[words.index("-S") + 1]
        assert source == "." or (ROOT / source / "CMakeLists.txt").is_file(), (
            f"{shell.where}: no CMakeLists.txt in {source}")


def nothing_to_check(shell, words, comment, run, substituted):
    """A compiler, activating a venv, `command -v`: nothing of the project's
    but the substitutions in their words, which check_line checks."""


def eval_command(shell, words, comment, run, substituted):
    check_line(shell, " ".join(words), run=run)


COMMANDS = {
    "python": python_command, "python3.11": python_command,
    "condensed-utils-config": config_command,
    "pip": pip_command, "pytest": pytest_command, "cmake": cmake_command,
    "eval": eval_command, "g++": nothing_to_check, ".": nothing_to_check,
    "command": nothing_to_check,
}
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
SUBSTITUTION = re.compile(r"\$\(([^()]*)\)")


def read_by_project(variable):
    for name in SOURCES:
        root = ROOT / name
        for path in ([root] if root.is_file() else root.rglob("*")):
            if path.is_file() and variable in path.read_text(errors="replace"):
                return True
    return False


def check_command(shell, words, comment, run, substituted):
    assignments = [w.split("=", 1)[0] for w in itertools.takewhile(ASSIGNMENT.match, words)]
    words = words[len(assignments):]
    if not words:
        for variable in assignments:
            assert read_by_project(variable), f"{shell.where}: the project reads no {variable}"
        return
    name = words[0]
    check = COMMANDS.get(name)
    if name.startswith("tools/"):
        check = functools.partial(tool_command, name=name)
    if check is None:
        pytest.fail(f"{shell.where}: no check for the command {name!r}; add one to COMMANDS",
                    pytrace=False)
    # A command behind a variable depends on what the block set up before.
    check(shell, words[1:], comment, run and not assignments, substituted)


def check_line(shell, line, run, substituted=False):
    code, _, comment = line.partition(" #")
    # A substitution runs wherever it stands, quoted or not; the command
    # sees a word in its place.
    for inner in SUBSTITUTION.findall(code):
        check_line(shell, inner, run=True, substituted=True)
    code = SUBSTITUTION.sub("SUBSTITUTED", code)
    lexer = shlex.shlex(code, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    command = []
    for word in list(lexer) + [";"]:
        if word in ("&&", "||", ";", "|"):
            if command:
                check_command(shell, command, comment.split(), run, substituted)
            command = []
        else:
            command.append(word)


def check_sh(block, tmp_path):
    shell = Shell(block.where, tmp_path, [])
    for line in block.body.replace("\\\n", " ").splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            check_line(shell, line, run=True)
    said = re.match(r"prints `([^`]*)`", block.after)
    if said:
        assert len(shell.printed) == 1, f"{block.where}: which command prints `{said.group(1)}`?"
        assert shell.printed[0] == said.group(1), f"{block.where}: the text after it"


# ---- cmake and c++: pieces of the built files ------------------------------------------------

def without_comments(text, kind):
    text = re.sub(r"#.*" if kind == "cmake" else r"//.*", "", text)
    return " ".join(text.split())


def check_built_piece(block, tmp_path):
    piece = without_comments(block.body, block.kind)
    suffixes = (".txt",) if block.kind == "cmake" else (".cpp", ".hpp")
    files = [name for name in BUILT if name.endswith(suffixes)]
    assert piece and any(piece in without_comments((ROOT / name).read_text(), block.kind)
                         for name in files), (
        f"{block.where}: the {block.kind} block is no piece of {', '.join(files)}")


CHECKS = {"python": check_python, "text": check_session, "sh": check_sh,
          "cmake": check_built_piece, "c++": check_built_piece}


@pytest.mark.parametrize("block", BLOCKS, ids=[block.where for block in BLOCKS])
def test_block_shows_what_the_package_does(block, tmp_path):
    check = CHECKS.get(block.kind)
    if check is None:
        pytest.fail(f"{block.where}: a ```{block.kind} block, a kind that no check takes; "
                    "add one to CHECKS", pytrace=False)
    check(block, tmp_path)
