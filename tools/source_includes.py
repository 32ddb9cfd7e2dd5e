"""What the include checks share: every #include line of the sources under src/, and the run.

    for rel, number, match in includes(src, PATTERN): ...
    main(problems)   # problems(folder) -> list of lines; exits 1 when there is one
"""

import pathlib
import sys


def sources(src):
    """Yields the path of each .h and .cpp file under src, relative to src, in order."""
    for path in sorted(src.rglob("*")):
        if path.suffix in (".h", ".cpp") and path.is_file():
            yield path.relative_to(src)


def includes(src, pattern):
    """Yields (path relative to src, line number, match) for each line of a .h or .cpp file
    under src that pattern matches."""
    for rel in sources(src):
        for number, line in enumerate((src / rel).read_text(errors="replace").splitlines(), 1):
            match = pattern.match(line)
            if match:
                yield rel, number, match


def main(problems, default="src"):
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else default)
    found = problems(folder)
    for problem in found:
        print(problem)
    sys.exit(1 if found else 0)
