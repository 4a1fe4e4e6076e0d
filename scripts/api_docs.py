"""Writes the API reference: HTML pages made by Sphinx's autodoc from the package's
docstrings, its attributes' `#:` comments and the compiled modules' signatures.

    .venv/bin/python scripts/api_docs.py [--strict] [OUT]   (default build/api; open OUT/index.html)

Run it with the interpreter vorne is installed in (or with PYTHONPATH on a build's site).
The Sphinx sources are made here from the module list below, so the reference has no
sources of its own to fall behind the code.
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

# The public modules, one page each: what `__all__` of each lists, with every class's
# members. The bare module comes last: the package re-exports all of it.
MODULES = (
    ("vorne", "The package: cars, simulation, batches, records and run records"),
    ("vorne.race", "Tracks, races and the environments"),
    ("vorne.control", "Controllers, the raceline and linearisation"),
    ("vorne.event", "Race events: race files, results, verification, the leaderboard"),
    ("vorne.sweep", "Sweeps"),
    ("vorne.identification", "Parameter identification from driving logs"),
    ("vorne.ros", "ROS 2 bags, MCAP and live streams"),
    ("_vorne", "The bare extension module"),
)

CONF = """\
project = "vorne"
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
autodoc_default_options = {"members": True, "imported-members": True, "undoc-members": True,
                           "show-inheritance": True}
autodoc_member_order = "bysource"
autodoc_typehints = "description"
html_theme = "alabaster"
html_theme_options = {"page_width": "1200px", "sidebar_width": "260px"}
"""


def page_of(home: str) -> str:
    """The page that describes what `home` (an object's __module__) defines: the listed
    module it lies in, the longest such."""
    names = [name for name, _ in MODULES if home == name or home.startswith(name + ".")]
    return max(names, key=len) if names else ""


def borrowed(module: str) -> list[str]:
    """What `module` re-exports from another page's modules: described there, once."""
    import importlib

    loaded = importlib.import_module(module)
    names = getattr(loaded, "__all__", [])
    return sorted(
        name
        for name in names
        if page_of(getattr(getattr(loaded, name, None), "__module__", None) or module)
        not in ("", module)
    )


def sources(folder: Path) -> None:
    """conf.py, an index and one page a module."""
    (folder / "conf.py").write_text(CONF, encoding="utf-8")
    index = [
        "vorne API reference",
        "===================",
        "",
        ".. toctree::",
        "   :maxdepth: 1",
        "",
    ]
    for module, title in MODULES:
        index.append(f"   {module}")
        heading = f"``{module}``: {title}"
        page = [heading, "=" * len(heading), "", f".. automodule:: {module}"]
        elsewhere = borrowed(module)
        if elsewhere:
            page.append(f"   :exclude-members: {', '.join(elsewhere)}")
            links = ", ".join(
                f":py:obj:`{name} <{page_of_name(module, name)}>`" for name in elsewhere
            )
            page += ["", f"Also here, described on their own pages: {links}."]
        page.append("")
        (folder / f"{module}.rst").write_text("\n".join(page), encoding="utf-8")
    (folder / "index.rst").write_text("\n".join(index) + "\n", encoding="utf-8")


def page_of_name(module: str, name: str) -> str:
    """The full name `name`, re-exported by `module`, is described under."""
    import importlib

    home = getattr(getattr(importlib.import_module(module), name), "__module__", "")
    return f"{page_of(home)}.{name}"


def write(out: Path, *, quiet: bool = True, strict: bool = False) -> int:
    """Builds the reference into `out`; Sphinx's exit status. `strict`: a warning (a
    docstring Sphinx cannot read, a reference to nothing) fails the build."""
    from sphinx.cmd.build import build_main

    with tempfile.TemporaryDirectory(prefix="vorne-api-") as scratch:
        source = Path(scratch) / "source"
        source.mkdir()
        sources(source)
        args = ["-b", "html", "-E", "-d", str(Path(scratch) / "doctrees"), str(source), str(out)]
        flags = (["-q"] if quiet else []) + (["-W", "--keep-going"] if strict else [])
        return build_main(flags + args)


def main(argv: list[str]) -> int:
    strict = "--strict" in argv[1:]
    rest = [arg for arg in argv[1:] if arg != "--strict"]
    if len(rest) > 1 or any(arg.startswith("-") for arg in rest):
        print("usage: api_docs.py [--strict] [OUT]", file=sys.stderr)
        return 2
    out = Path(rest[0] if rest else "build/api")
    status = write(out, strict=strict)
    if status == 0:
        print(f"api: the reference is in {out / 'index.html'}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
