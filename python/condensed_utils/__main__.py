"""Prints what a build script needs to compile and link against the
native interface of `utils`; also installed as `condensed-utils-config`."""
import argparse
import os
import shlex
import sys
from typing import List, Optional

from . import __version__, get_cmake_dir, get_include, get_library, show_runtime


def main(argv: Optional[List[str]] = None) -> int:
    # Run as `python -m condensed_utils`, argparse would name __main__.py.
    prog = "python -m condensed_utils" if os.path.basename(sys.argv[0]) == "__main__.py" else None
    parser = argparse.ArgumentParser(prog=prog,
                                     description="Paths of the native interface of the utils module.")
    parser.add_argument("--includes", action="store_true",
                        help="the include flag for #include <condensed_utils/utils.hpp>")
    parser.add_argument("--cmakedir", action="store_true",
                        help="the directory of condensed_utilsConfig.cmake (condensed_utils_DIR)")
    parser.add_argument("--library", action="store_true",
                        help="the shared object of the utils module that exports the kernels")
    parser.add_argument("--version", action="version", version=f"condensed-utils {__version__}")
    parser.add_argument("--info", action="store_true",
                        help="the vector level the kernels run at, the CPU features and caps "
                             "behind it, and the default thread count")
    args = parser.parse_args(argv)
    if args.info:
        show_runtime()
        return 0
    # --includes and --library are words of a compiler's command line, which
    # a shell reads again (eval, make's $(shell ...)): quoted where a path
    # needs it, so that a site-packages path with a space stays one word.
    # --cmakedir is one value, for "$(... --cmakedir)", and stays bare.
    lines = []
    if args.includes:
        lines.append(shlex.quote("-I" + get_include()))
    if args.cmakedir:
        lines.append(get_cmake_dir())
    if args.library:
        lines.append(shlex.quote(get_library()))
    if not lines:
        # As argparse does for a missing argument: the usage, on stderr, and 2.
        parser.print_usage(sys.stderr)
        print(f"{parser.prog}: error: one of --includes, --cmakedir, --library, --info or "
              "--version is needed", file=sys.stderr)
        return 2
    print(" ".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
