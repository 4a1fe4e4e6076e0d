"""The locks of the Python packages the project's scripts install.

Each purpose's requirement file (requirements/NAME.in: ranges, as a library
states them) is resolved by uv into one lock per supported Python version
(requirements/pyX.Y/NAME.txt: exact versions with every file's hash), and
scripts/setup.sh installs the requirement file with its lock as constraints.
A lock records digests of the requirement files it was made from, so an edit
to one that was not followed by a new lock is found before anything installs.

    python scripts/locks.py check              every lock is current (setup.sh runs it)
    python scripts/locks.py refresh UV         new locks, keeping every pin still allowed
    python scripts/locks.py refresh UV --upgrade   new locks at the newest versions

scripts/lock.sh wraps `refresh` with the project's own uv.
"""

from __future__ import annotations

import argparse
import hashlib
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple

try:
    from packaging.markers import Marker
    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name
    from packaging.version import Version
except ImportError:  # a new virtual environment has pip's copy alone
    from pip._vendor.packaging.markers import Marker  # type: ignore[no-redef]
    from pip._vendor.packaging.requirements import Requirement  # type: ignore[no-redef]
    from pip._vendor.packaging.utils import canonicalize_name  # type: ignore[no-redef]
    from pip._vendor.packaging.version import Version  # type: ignore[no-redef]

ROOT = Path(__file__).resolve().parents[1]
#: The Python versions the README names; each has a folder of locks.
PYTHONS = ("3.10", "3.11", "3.12", "3.13")
#: The test purpose first: the others are resolved within its pins, so that a package
#: has one version whichever purpose installed it.
PURPOSES = ("test", "main", "wheel")
#: Locks are made for one platform wherever they are refreshed (uv would otherwise take
#: the maintainer's); each pin still lists the hashes of every file of its version.
PLATFORM = "x86_64-manylinux_2_28"
REFRESH = "bash scripts/lock.sh"
INPUTS_PREFIX = "# inputs: "


class LockError(Exception):
    """A lock that does not match its requirement files, in one line."""


@dataclass(frozen=True)
class Pin:
    """One package of a lock: its exact version and the hashes of its files."""

    version: str
    hashes: int


def lock_path(root: Path, python: str, purpose: str) -> Path:
    return root / "requirements" / f"py{python}" / f"{purpose}.txt"


def tool_lock_path(root: Path) -> Path:
    return root / "requirements" / "uv.txt"


def input_path(root: Path, purpose: str) -> Path:
    return root / "requirements" / f"{purpose}.in"


def included(path: Path) -> List[Path]:
    """The requirement file and those it includes with -r, each once, in reading order."""
    seen: List[Path] = []

    def visit(file: Path) -> None:
        if file in seen:
            return
        seen.append(file)
        for line in file.read_text(encoding="utf-8").splitlines():
            match = re.match(r"^\s*(?:-r|--requirement)\s+(\S+)", line)
            if match:
                visit((file.parent / match.group(1)).resolve())

    visit(path.resolve())
    return seen


def requirements(path: Path) -> Iterator[Tuple[Path, Requirement]]:
    """Every package line of a requirement file and of those it includes."""
    for file in included(path):
        for line in file.read_text(encoding="utf-8").splitlines():
            line = line.split("#", 1)[0].strip()
            if line and not line.startswith("-"):
                yield file, Requirement(line)


def digest(file: Path) -> str:
    return hashlib.sha256(file.read_bytes()).hexdigest()[:16]


def inputs_line(root: Path, source: Path) -> str:
    parts = [f"{f.relative_to(root).as_posix()}={digest(f)}" for f in included(source)]
    return INPUTS_PREFIX + " ".join(parts)


def read_lock(path: Path) -> Tuple[Dict[str, str], Dict[str, Pin]]:
    """The recorded input digests and the pins of a lock file."""
    recorded: Dict[str, str] = {}
    pins: Dict[str, Pin] = {}
    current: Optional[str] = None
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith(INPUTS_PREFIX):
            for part in line[len(INPUTS_PREFIX) :].split():
                name, _, value = part.partition("=")
                recorded[name] = value
            continue
        pin = re.match(r"^([A-Za-z0-9][A-Za-z0-9._-]*)(?:\[[^\]]*\])?==(\S+)", line)
        if pin:
            current = canonicalize_name(pin.group(1))
            pins[current] = Pin(pin.group(2), 0)
        elif current is not None and "--hash=" in line:
            pins[current] = Pin(pins[current].version, pins[current].hashes + line.count("--hash="))
        elif not line.startswith(" "):
            current = None
    return recorded, pins


def environment(python: str) -> Dict[str, str]:
    """The markers of a Linux x86-64 CPython of this version, as the locks were made for."""
    return {
        "python_version": python,
        "python_full_version": python + ".0",
        "implementation_name": "cpython",
        "platform_python_implementation": "CPython",
        "sys_platform": "linux",
        "platform_system": "Linux",
        "os_name": "posix",
        "platform_machine": "x86_64",
        "extra": "",
    }


def check_lock(root: Path, python: str, purpose: str) -> None:
    """Raises LockError naming what is out of step and how to mend it."""
    check_lock_file(root, input_path(root, purpose), lock_path(root, python, purpose), python)


def check_lock_file(root: Path, source: Path, lock: Path, python: str) -> None:
    """``check_lock`` for the lock ``lock`` of the requirement file ``source``."""
    lock_name = lock.relative_to(root).as_posix()
    if not lock.is_file():
        raise LockError(f"{lock_name} is missing; make it with: {REFRESH}")
    recorded, pins = read_lock(lock)
    if not recorded:
        raise LockError(
            f"{lock_name} does not say what it was made from; regenerate the locks with: {REFRESH}"
        )
    for file in included(source):
        name = file.relative_to(root).as_posix()
        if recorded.get(name) != digest(file):
            raise LockError(
                f"{name} changed since {lock_name} was made; regenerate the locks with: {REFRESH}"
            )
    markers = environment(python)
    for file, requirement in requirements(source):
        if requirement.marker is not None and not Marker(str(requirement.marker)).evaluate(markers):
            continue
        pin = pins.get(canonicalize_name(requirement.name))
        where = f"{lock_name}: {requirement.name}"
        if pin is None:
            raise LockError(
                f"{where} is not pinned but {file.relative_to(root).as_posix()} asks "
                f"for it; regenerate the locks with: {REFRESH}"
            )
        if not requirement.specifier.contains(Version(pin.version), prereleases=True):
            raise LockError(
                f"{where}=={pin.version} is outside {requirement.specifier} that "
                f"{file.relative_to(root).as_posix()} asks for; regenerate the locks "
                f"with: {REFRESH}"
            )
    for name, pin in pins.items():
        if pin.hashes == 0:
            raise LockError(
                f"{lock_name}: {name}=={pin.version} has no hash; regenerate the "
                f"locks with: {REFRESH}"
            )


def check(root: Path) -> List[str]:
    """One line for each lock that is out of step; none when every lock is current."""
    problems = []
    for python in PYTHONS:
        for purpose in PURPOSES:
            try:
                check_lock(root, python, purpose)
            except LockError as error:
                problems.append(str(error))
    try:
        check_lock_file(root, root / "requirements" / "uv.in", tool_lock_path(root), PYTHONS[0])
    except LockError as error:
        problems.append(str(error))
    return problems


def compile_lock(
    uv: str,
    root: Path,
    source: Path,
    out: Path,
    python: str,
    upgrade: bool,
    constraints: Optional[Path],
) -> None:
    out.parent.mkdir(parents=True, exist_ok=True)
    command = [
        uv,
        "pip",
        "compile",
        "--quiet",
        "--generate-hashes",
        "--python-version",
        python,
        "--python-platform",
        PLATFORM,
        "--custom-compile-command",
        REFRESH,
        str(source.relative_to(root)),
        "-o",
        str(out.relative_to(root)),
    ]
    if constraints is not None:
        command += ["-c", str(constraints.relative_to(root))]
    if upgrade:
        command.append("--upgrade")
    if out.exists():
        # uv keeps the hashes of a version it already lists; a stale list must not survive
        # the refresh, so only the versions are kept as preferences.
        text = out.read_text(encoding="utf-8")
        out.write_text(re.sub(r"(?m)^\s+--hash=\S+(?: \\)?\n", "", text), encoding="utf-8")
    subprocess.run(command, cwd=root, check=True)
    text = out.read_text(encoding="utf-8")
    lines = [line for line in text.splitlines() if not line.startswith(INPUTS_PREFIX)]
    header = 0
    while header < len(lines) and lines[header].startswith("#"):
        header += 1
    lines.insert(header, inputs_line(root, source))
    out.write_text("\n".join(lines) + "\n", encoding="utf-8")


def refresh(uv: str, root: Path, upgrade: bool) -> None:
    total = len(PYTHONS) * len(PURPOSES) + 1
    done = 0
    for python in PYTHONS:
        for purpose in PURPOSES:
            done += 1
            out = lock_path(root, python, purpose)
            print(f"lock: [{done}/{total}] {out.relative_to(root).as_posix()}", flush=True)
            base = None if purpose == PURPOSES[0] else lock_path(root, python, PURPOSES[0])
            compile_lock(uv, root, input_path(root, purpose), out, python, upgrade, base)
    out = tool_lock_path(root)
    print(f"lock: [{total}/{total}] {out.relative_to(root).as_posix()}", flush=True)
    compile_lock(uv, root, root / "requirements" / "uv.in", out, PYTHONS[0], upgrade, None)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("check", help="say which lock is out of step with its requirement files")
    make = commands.add_parser("refresh", help="regenerate every lock with uv")
    make.add_argument("uv", help="the uv executable")
    make.add_argument("--upgrade", action="store_true", help="move every pin to its newest version")
    parser.add_argument("--root", type=Path, default=ROOT, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.command == "refresh":
        refresh(args.uv, args.root, args.upgrade)
    problems = check(args.root)
    if problems:
        more = f" ({len(problems) - 1} more lock(s) out of step)" if len(problems) > 1 else ""
        print(f"locks: {problems[0]}{more}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
