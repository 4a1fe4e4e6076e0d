"""docs/layout.md names every folder of the package and every native library and module, so
the page cannot fall behind the tree: a new folder fails here until the page says what it is."""

import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def package_folders() -> list[str]:
    """Every folder of the package holding a source or data file, as `python/vorne/a/b/`."""
    found = []
    for here, dirs, files in os.walk(ROOT / "python" / "vorne"):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__" and not d.startswith("."))
        if Path(here) != ROOT / "python" / "vorne" and any(not f.endswith(".pyc") for f in files):
            found.append(Path(here).relative_to(ROOT).as_posix() + "/")
    return found


def native_folders() -> list[str]:
    """The libraries and modules: one level under orchestration/ and bindings/."""
    return [
        f"{top}/{entry.name}/"
        for top in ("orchestration", "bindings")
        for entry in sorted((ROOT / top).iterdir())
        if entry.is_dir()
    ]


def named_on_page(folder: str, page: str) -> bool:
    # A nested package folder may be named by its tail under its parent's entry
    # (`race/tracks/` beside `python/vorne/race/`).
    parts = folder.rstrip("/").split("/")
    tails = ["/".join(parts[i:]) + "/" for i in range(len(parts) - 1)]
    return any(f"`{tail}`" in page for tail in tails)


def test_every_folder_is_named_on_the_layout_page():
    page = (ROOT / "docs" / "layout.md").read_text(encoding="utf-8")
    folders = package_folders() + native_folders()
    assert "python/vorne/race/" in folders and "bindings/common/" in folders
    missing = [folder for folder in folders if not named_on_page(folder, page)]
    assert not missing, f"docs/layout.md does not name {missing}"
