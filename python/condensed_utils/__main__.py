"""Prints what a build script needs to compile and link against the
native interface of `utils`; also installed as `condensed-utils-config`."""
import argparse
import sys
from typing import List, Optional

from . import __version__, get_cmake_dir, get_include, get_library


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Paths of the native interface of the utils module.")
    parser.add_argument("--includes", action="store_true",
                        help="the include flag for #include <condensed_utils/utils.hpp>")
    parser.add_argument("--cmakedir", action="store_true",
                        help="the directory of condensed_utilsConfig.cmake (condensed_utils_DIR)")
    parser.add_argument("--library", action="store_true",
                        help="the shared object of the utils module that exports the kernels")
    parser.add_argument("--version", action="version", version=f"condensed-utils {__version__}")
    args = parser.parse_args(argv)
    lines = []
    if args.includes:
        lines.append("-I" + get_include())
    if args.cmakedir:
        lines.append(get_cmake_dir())
    if args.library:
        lines.append(get_library())
    if not lines:
        parser.print_help()
        return 1
    print(" ".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
