"""Writes the comments of `struct VehicleParams` (vorne/params.hpp) from the fields'
descriptions in the native field lists (vorne/fields.hpp), so a description is written once.

    .venv/bin/python scripts/field_comments.py           rewrite params.hpp
    .venv/bin/python scripts/field_comments.py --check   exit 1 if it is not as written here

Run with the interpreter vorne is built for (it reads vorne._vorne_values.field_table). Only
the comments change: each field's line (type, name, default) is kept as it is.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Dict, List

HEADER = Path(__file__).resolve().parents[1] / "core/vorne_core/include/vorne/params.hpp"
WIDTH = 100
INDENT = "  "
# A group heading before the field that starts each group.
HEADINGS = {
    "mass": "Mass and inertia.",
    "lf": "Geometry.",
    "c_alpha_f": "Tyres.",
    "accel_max": "Command bounds and drivetrain.",
    "pack_nominal_v": "Battery pack.",
    "steer_max": "Steering servo.",
    "drag_coeff": "Resistances.",
    "provenance": "Bookkeeping and numerics.",
}
FIELD = re.compile(r"^\s*([A-Za-z_][\w:]*)\s+(\w+)\s*(=\s*[^;]+|\{\})?;")
OPEN = "struct VehicleParams {"
CLOSE = "  double wheelbase() const"


def descriptions() -> Dict[str, str]:
    from vorne._value_fields import field_docs

    return field_docs("VehicleParams")


def rewritten(text: str, described: Dict[str, str]) -> str:
    start = text.index(OPEN) + len(OPEN) + 1
    end = text.index(CLOSE)
    declarations = [line for line in text[start:end].splitlines() if FIELD.match(line)]
    body: List[str] = []
    for line in declarations:
        declaration = line.split("//", 1)[0].rstrip()
        name = FIELD.match(declaration).group(2)  # type: ignore[union-attr]
        if name in HEADINGS:
            body.append(f"{INDENT}// {HEADINGS[name]}")
        about = described[name]
        if len(f"{declaration}  // {about}") <= WIDTH:
            body.append(f"{declaration}  // {about}")
        else:
            sentence = about[0].upper() + about[1:]
            body += [
                f"{INDENT}// {part}"
                for part in textwrap.wrap(sentence, WIDTH - len(INDENT) - 3, break_on_hyphens=False)
            ]
            body.append(declaration)
    missing = set(described) - {FIELD.match(line).group(2) for line in declarations}  # type: ignore[union-attr]
    if missing:
        raise SystemExit(f"field_comments: {HEADER.name} declares no {sorted(missing)}")
    return text[:start] + "\n".join(body) + "\n\n" + text[end:]


def aligned(text: str) -> str:
    """The text with trailing comments' alignment ignored: clang-format aligns them, and
    the check holds the words, not the columns."""
    return re.sub(r"(\S) {2,}//", r"\1  //", text)


def main(argv: List[str]) -> int:
    check = argv[1:] == ["--check"]
    if argv[1:] and not check:
        print("usage: field_comments.py [--check]", file=sys.stderr)
        return 2
    text = HEADER.read_text(encoding="utf-8")
    new = rewritten(text, descriptions())
    if check:
        if aligned(new) != aligned(text):
            print(
                f"field_comments: {HEADER} differs from the field descriptions; run "
                "scripts/field_comments.py",
                file=sys.stderr,
            )
            return 1
        return 0
    HEADER.write_text(new, encoding="utf-8")
    if shutil.which("clang-format"):
        subprocess.run(["clang-format", "-i", str(HEADER)], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
