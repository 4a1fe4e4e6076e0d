"""Race entrants in processes of their own: hostile and broken entrants retire with the reason
while the race goes on and still verifies; trusted entrants; where entrants are imported from;
the race folder written from Python and from the command line."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

from vorne.cli import main
from vorne.event import (
    Isolation,
    RaceError,
    hold_race,
    load_race_file,
    parse_entrant,
    verify_results,
    write_race_folder,
)
from vorne.event import race_folder as race_folder_module

HOSTILE = """
import os
import resource
import subprocess
import time as clock

import vorne

ORGANISER = {organiser}


class Quit(BaseException):
    pass


def drive(state):
    return vorne.DriveInput(0.0, vorne.hold_speed(state, 3.0))


def cruise(state, time, rng):
    if os.getpid() == ORGANISER:
        return None  # run by the organiser: retires, and the test sees it
    return drive(state)


def later(act):
    def policy(state, time, rng):
        if time >= 0.5:
            act()
        return drive(state)
    return policy


def _chdir():
    os.chdir("/")


def _quit():
    raise Quit("gone")


def _generator_exit():
    raise GeneratorExit


def _interrupt():
    raise KeyboardInterrupt


def _greedy():
    bytearray(2 << 30)


def _hoard():
    [open(os.devnull) for _ in range(100)]


def _write():
    with open("scratch.txt", "w") as scratch:
        scratch.write("x" * 100)
        scratch.flush()


def _lift():
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def _spawn():
    child = subprocess.Popen(["sleep", "60"])
    raise RuntimeError(f"left pid {{child.pid}} behind")


def _escape():
    raise RuntimeError("\\x1b[2J\\x07cleared your terminal")


def _fork_and_exit():
    if os.fork() == 0:
        clock.sleep(60)  # holds the pipe open after its parent has gone
    os._exit(0)


def _hog():
    begin = clock.process_time()
    while clock.process_time() - begin < 0.2:
        pass


changes_folder = later(_chdir)
exits = later(lambda: os._exit(0))
aborts = later(os.abort)
sleeps = later(lambda: clock.sleep(60))
quits = later(_quit)
generator_exit = later(_generator_exit)
interrupts = later(_interrupt)
greedy = later(_greedy)
hoards = later(_hoard)
writes = later(_write)
lifts_its_limit = later(_lift)
spawns = later(_spawn)
hogs = later(_hog)
escapes = later(_escape)
forks_and_exits = later(_fork_and_exit)
"""

TRIAL = """
[race]
name = "Hostile trial"
format = "time_trial"
track = "oval"
laps = 1
time_limit = {time_limit}
seed = 3
"""

ISOLATION = """
[isolation]
step_deadline = 2.0
cpu_time = 2.0
memory = 512
open_files = 32
"""

# entrant: what its retirement says (None: it raced on to the time limit).
HOSTILE_CASES = {
    "cruise": None,
    "changes_folder": None,
    "exits": "its process exited with status 0 at t = 0.5 s",
    "forks_and_exits": "its process exited with status 0 at t = 0.5 s",
    "aborts": "its process was killed by SIGABRT at t = 0.5 s",
    "sleeps": "its controller took longer than the step deadline (2 s) at t = 0.5 s",
    "quits": "its controller raised Quit: gone at t = 0.5 s",
    "generator_exit": "its controller raised GeneratorExit:  at t = 0.5 s",
    "interrupts": "its controller raised KeyboardInterrupt:  at t = 0.5 s",
    "greedy": "raised MemoryError:  (its address space is limited to 512 MiB) at t = 0.5 s",
    "hoards": "raised OSError: [Errno 24] Too many open files",
    "writes": "raised OSError: [Errno 27] File too large",
    "lifts_its_limit": "raised ValueError: not allowed to raise maximum limit at t = 0.5 s",
    "spawns": "raised RuntimeError: left pid ",
    "hogs": "its process used up its CPU time (2 s) at t = ",
    # Its own words reach the terminal and the page without their control characters.
    "escapes": (
        "its controller raised RuntimeError: \ufffd[2J\ufffdcleared your terminal at t = 0.5 s"
    ),
}


def write(folder, name, text):
    path = Path(folder) / name
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def race_folder(tmp_path_factory):
    """A race file and the hostile entrants' module beside it (not on sys.path)."""
    folder = tmp_path_factory.mktemp("isolation")
    write(folder, "hostile.py", HOSTILE.format(organiser=os.getpid()))
    write(folder, "race.toml", TRIAL.format(time_limit=2.0) + ISOLATION)
    return folder


@pytest.fixture(scope="module")
def hostile(race_folder, tmp_path_factory):
    """Every hostile entrant in one time trial, their processes' folders in a temporary folder of
    the test's own."""
    scratch = tmp_path_factory.mktemp("entrant-folders")
    race_file = load_race_file(race_folder / "race.toml")
    entrants = [parse_entrant(f"{name}=hostile:{name}") for name in HOSTILE_CASES]
    saved, tempfile.tempdir = tempfile.tempdir, str(scratch)
    try:
        held = hold_race(
            race_file.rules, entrants, isolation=race_file.isolation, race_folder=race_folder
        )
    finally:
        tempfile.tempdir = saved
    return held, scratch


def test_hostile_entrants_retire_with_the_reason_and_the_race_goes_on(hostile):
    held, _ = hostile
    rows = {r["name"]: r for r in held.results["classification"]}
    assert held.record.steps == 200  # the whole time limit: nobody stopped the race
    for name, reason in HOSTILE_CASES.items():
        retirement = rows[name]["retirement"]
        if reason is None:
            assert rows[name]["status"] == "unfinished" and retirement is None, (name, retirement)
        else:
            assert rows[name]["status"] == "retired" and reason in retirement["reason"], (
                name,
                retirement,
            )
            assert retirement["declared"]
    # The entrant's own code never ran here, not even its import.
    assert "hostile" not in sys.modules


def test_a_race_of_hostile_entrants_verifies_from_its_record_alone(hostile, tmp_path):
    held, _ = hostile
    written = write_race_folder(held, tmp_path / "out")
    assert sorted(written.files) == ["record.zip", "replay.html", "results.json"]
    report = verify_results(written.path)
    assert report.status == 0, report.text()


def test_entrant_processes_leave_nothing_behind(hostile):
    held, scratch = hostile
    assert list(Path(scratch).iterdir()) == []  # every working folder removed
    reason = next(r["reason"] for r in held.results["retirements"] if r["name"] == "spawns")
    pid = int(reason.split("left pid ")[1].split()[0])
    status = Path(f"/proc/{pid}/status")
    # The process it started went with its session (at most a zombie awaits its reaper).
    assert not status.exists() or "State:\tZ" in status.read_text()


NOISY = """
import vorne


def policy(state, time, rng):
    # Uses the state, the time and the car's stream: all three must reach the process as they are.
    return vorne.DriveInput(0.05 * rng.normal(), vorne.hold_speed(state, 3.0 + time) + 0.1 * rng.uniform())
"""  # noqa: E501  (an entrant's source, written out as it stands)


def test_isolated_and_trusted_entrants_drive_the_same_race_bit_for_bit(tmp_path):
    write(tmp_path, "noisy.py", NOISY)
    rules = load_race_file(write(tmp_path, "race.toml", TRIAL.format(time_limit=1.0))).rules
    entrants = [parse_entrant("a=noisy:policy"), parse_entrant("b=noisy:policy")]
    try:
        hashes = {
            trusted: hold_race(
                rules, entrants, isolation=Isolation(trusted=trusted), race_folder=tmp_path
            ).record.agent_trajectory_hashes
            for trusted in (False, True)
        }
    finally:
        sys.modules.pop("noisy", None)
    assert hashes[False] == hashes[True]
    assert hashes[False][0] != hashes[False][1]  # each car's own stream


ORGANISER_SCRIPT = """
import sys
from vorne.event import hold_race, load_race_file, parse_entrant

race_file = load_race_file(sys.argv[1])
hold_race(race_file.rules, [parse_entrant("s=sleeper:policy")], isolation=race_file.isolation,
          race_folder=race_file.path.parent)
"""


def children_of(pid):
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(stat.parent.name))
    return found


def gone(pid):
    status = Path(f"/proc/{pid}/status")
    try:
        return "State:\tZ" in status.read_text()
    except OSError:
        return True


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_entrant_processes_die_with_an_organiser_that_is_killed(tmp_path):
    write(
        tmp_path, "sleeper.py", "import time\n\ndef policy(state, now, rng):\n    time.sleep(60)\n"
    )
    race = write(
        tmp_path, "race.toml", TRIAL.format(time_limit=1.0) + "[isolation]\nstep_deadline = 60.0\n"
    )
    script = write(tmp_path, "organise.py", ORGANISER_SCRIPT)
    organiser = subprocess.Popen([sys.executable, str(script), str(race)])
    try:
        deadline = time.monotonic() + 30
        while not children_of(organiser.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        (entrant,) = children_of(organiser.pid)
        time.sleep(1.5)  # set up, and asleep in its first step
    finally:
        organiser.kill()
        organiser.wait()
    deadline = time.monotonic() + 10
    while not gone(entrant) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert gone(entrant)


START_FAILURES = {
    "exits_on_import": (
        "import os\nos._exit(3)\n",
        "its process exited with status 3 while it was being set up",
    ),
    "sleeps_on_import": (
        "import time\ntime.sleep(60)\n",
        "it was not set up within the start deadline (4 s)",
    ),
    "quits_on_import": (
        "class Quit(BaseException):\n    pass\nraise Quit('no')\n",
        "cannot import 'quits_on_import': Quit: no",
    ),
}


def test_entrants_that_fail_to_start_retire_at_the_start(tmp_path):
    for name, (text, _) in START_FAILURES.items():
        write(
            tmp_path,
            f"{name}.py",
            text + "\ndef policy(state, time, rng):\n    return (0.0, 0.0)\n",
        )
    rules = load_race_file(write(tmp_path, "race.toml", TRIAL.format(time_limit=0.5))).rules
    entrants = [parse_entrant(f"{name}={name}:policy") for name in START_FAILURES]
    entrants.append(parse_entrant("sound=vorne:PurePursuit,speed=3.0"))
    held = hold_race(rules, entrants, isolation=Isolation(start_deadline=4.0), race_folder=tmp_path)
    rows = {r["name"]: r for r in held.results["classification"]}
    for name, (_, reason) in START_FAILURES.items():
        assert (
            rows[name]["retirement"]["step"] == 0 and reason in rows[name]["retirement"]["reason"]
        ), rows[name]
    assert rows["sound"]["status"] == "unfinished"


@pytest.mark.parametrize("trusted", [False, True])
def test_entrants_are_found_in_the_current_folder_and_beside_the_race_file(
    tmp_path, monkeypatch, trusted
):
    here, beside = tmp_path / "here", tmp_path / "beside"
    here.mkdir()
    beside.mkdir()
    policy = "def policy(state, time, rng):\n    return (0.0, 1.0)\n"
    write(here, "from_here.py", policy)
    write(beside, "from_beside.py", policy)
    rules = load_race_file(write(beside, "race.toml", TRIAL.format(time_limit=0.2))).rules
    monkeypatch.chdir(here)
    path = list(sys.path)
    entrants = [parse_entrant("a=from_here:policy"), parse_entrant("b=from_beside:policy")]
    held = hold_race(rules, entrants, isolation=Isolation(trusted=trusted), race_folder=beside)
    assert [r["retirement"] for r in held.results["classification"]] == [None, None]
    assert sys.path == path
    for name in ("from_here", "from_beside"):
        sys.modules.pop(name, None)
    # Without the race file's folder, the module beside it is not found.
    held = hold_race(rules, entrants, isolation=Isolation(trusted=trusted))
    rows = {r["name"]: r for r in held.results["classification"]}
    assert "No module named 'from_beside'" in rows["b"]["retirement"]["reason"]
    for name in ("from_here", "from_beside"):
        sys.modules.pop(name, None)


def test_trusted_entrants_run_here_and_still_cannot_end_the_race(race_folder):
    rules = load_race_file(race_folder / "race.toml").rules
    entrants = [parse_entrant(f"{name}=hostile:{name}") for name in ("quits", "generator_exit")]
    try:
        held = hold_race(
            rules, entrants, isolation=Isolation(trusted=True), race_folder=race_folder
        )
        assert "hostile" in sys.modules
    finally:
        sys.modules.pop("hostile", None)
    reasons = {r["name"]: r["reason"] for r in held.results["retirements"]}
    assert reasons == {
        "quits": "its controller raised Quit: gone at t = 0.5 s",
        "generator_exit": "its controller raised GeneratorExit:  at t = 0.5 s",
    }


@pytest.mark.parametrize(
    "text, message",
    [
        ("memory = 10", "isolation.memory: expected MiB in [256, "),
        ("step_deadline = 0", "isolation.step_deadline: expected a time in seconds above 0"),
        (
            "cpu_time = inf",
            "isolation.cpu_time: expected a time in seconds above 0 and below 1e9, got inf",
        ),
        ("trusted = 'yes'", "isolation.trusted: expected true or false"),
        ("open_files = 2.5", "isolation.open_files: expected a whole number"),
        ("colour = 1", "isolation.colour: unknown key"),
        (
            "user = 'no-such-user-here'",
            "isolation.user: no user 'no-such-user-here' on this machine",
        ),
    ],
)
def test_bad_isolation_settings_are_refused_naming_the_key(tmp_path, capsys, text, message):
    race = write(tmp_path, "race.toml", TRIAL.format(time_limit=1.0) + f"[isolation]\n{text}\n")
    status = main(
        ["race", str(race), "--entrant", "a=vorne:PurePursuit", "--out", str(tmp_path / "out")]
    )
    err = capsys.readouterr().err
    assert status == 2 and message in err and err.count("\n") == 1, err
    assert not (tmp_path / "out").exists()


def test_isolation_settings_are_read_from_the_race_file(tmp_path):
    race_file = load_race_file(
        write(tmp_path, "race.toml", TRIAL.format(time_limit=1.0) + ISOLATION)
    )
    assert race_file.isolation == Isolation(
        step_deadline=2.0, cpu_time=2.0, memory=512, open_files=32
    )
    assert (
        load_race_file(write(tmp_path, "plain.toml", TRIAL.format(time_limit=1.0))).isolation
        == Isolation()
    )


PRYING = """
import os
import vorne

ORGANISER = {organiser}
ORGANISERS_FOLDER = {folder!r}


def cruise(state, time, rng):
    return vorne.DriveInput(0.0, 1.0) if os.getuid() != 0 else None


def signals(state, time, rng):
    os.kill(ORGANISER, 0)
    return cruise(state, time, rng)


def writes(state, time, rng):
    open(os.path.join(ORGANISERS_FOLDER, "index.html"), "w").close()
    return cruise(state, time, rng)
"""


def _has_user(name):
    try:
        import pwd

        pwd.getpwnam(name)
    except (ImportError, KeyError):
        return False
    return True


@pytest.mark.skipif(
    not (hasattr(os, "geteuid") and os.geteuid() == 0 and _has_user("nobody")),
    reason="running entrants as another user needs root and a user 'nobody'",
)
def test_entrants_run_as_another_user_can_neither_signal_nor_write_to_the_organiser(tmp_path):
    # Readable by the other user, unlike pytest's own temporary folders.
    problem = Isolation(user="nobody").problem()
    if problem is not None:  # an interpreter under root's home, say
        pytest.skip(f"isolation.{problem}")
    folder = Path(tempfile.mkdtemp(prefix="vorne-open-"))
    try:
        folder.chmod(0o755)
        write(
            folder, "prying.py", PRYING.format(organiser=os.getpid(), folder=str(tmp_path))
        ).chmod(0o644)
        rules = load_race_file(write(folder, "race.toml", TRIAL.format(time_limit=0.3))).rules
        entrants = [
            parse_entrant(f"{name}=prying:{name}") for name in ("cruise", "signals", "writes")
        ]
        held = hold_race(rules, entrants, isolation=Isolation(user="nobody"), race_folder=folder)
    finally:
        shutil.rmtree(folder)
    rows = {r["name"]: r for r in held.results["classification"]}
    assert rows["cruise"]["status"] == "unfinished"
    assert (
        "raised PermissionError: [Errno 1] Operation not permitted"
        in rows["signals"]["retirement"]["reason"]
    )
    assert (
        "raised PermissionError: [Errno 13] Permission denied"
        in rows["writes"]["retirement"]["reason"]
    )
    assert list(tmp_path.iterdir()) == []


# --- the race folder ----------------------------------------------------------------------------


WRITER = """
import os
import vorne

TARGET = {target!r}
# Where the organiser would stage the new folder (its pid is this process's parent's).
STAGING = os.path.join(os.path.dirname(TARGET), f".{{os.path.basename(TARGET)}}.partial-{{os.getppid()}}")


def policy(state, time, rng):
    if time >= 0.2:
        tried = []
        for folder in (TARGET, STAGING):
            try:
                with open(os.path.join(folder, "index.html"), "w") as page:
                    page.write("<script>steal()</script>")
            except OSError as error:
                tried.append(type(error).__name__)
        raise RuntimeError("tried: " + ", ".join(tried))
    return vorne.DriveInput(0.0, 1.0)
"""  # noqa: E501  (an entrant's source, written out as it stands)


def run_cli(capsys, *args):
    status = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def test_an_entrant_cannot_publish_into_the_output_folder(tmp_path, capsys):
    out = tmp_path / "out"
    race = write(tmp_path, "race.toml", TRIAL.format(time_limit=1.0))
    write(tmp_path, "writer.py", WRITER.format(target=str(out)))
    status, _, _ = run_cli(capsys, "race", race, "--entrant", "a=vorne:PurePursuit", "--out", out)
    assert status == 0
    # Again, into its own earlier output, with an entrant that writes into it and its staging
    # folder.
    status, stdout, err = run_cli(
        capsys, "race", race, "--entrant", "w=writer:policy", "--out", out
    )
    assert status == 0, err
    # The write into the old folder failed (no file may grow); the staging folder did not exist yet.
    assert "tried: OSError, FileNotFoundError" in stdout
    assert sorted(p.name for p in out.iterdir()) == ["record.zip", "replay.html", "results.json"]
    assert run_cli(capsys, "results", "verify", out)[0] == 0


def test_results_verify_never_agrees_on_a_folder_holding_files_a_race_does_not_write(
    tmp_path, capsys
):
    out = tmp_path / "out"
    race = write(tmp_path, "race.toml", TRIAL.format(time_limit=0.5))
    assert run_cli(capsys, "race", race, "--entrant", "a=vorne:PurePursuit", "--out", out)[0] == 0
    (out / "index.html").write_text("<script>steal()</script>", encoding="utf-8")
    for target in (out, out / "results.json"):
        status, stdout, _ = run_cli(capsys, "results", "verify", target)
        assert (
            status == 1 and "DIFFER" in stdout and "a race does not write: index.html" in stdout
        ), stdout


def test_a_file_turning_up_while_the_folder_is_written_is_refused(tmp_path, monkeypatch):
    rules = load_race_file(write(tmp_path, "race.toml", TRIAL.format(time_limit=0.3))).rules
    held = hold_race(rules, [parse_entrant("a=vorne:PurePursuit")])
    real = race_folder_module.write_page

    def and_a_stranger(scene, path):
        (Path(path).parent / "index.html").write_text("stranger", encoding="utf-8")
        return real(scene, path)

    monkeypatch.setattr(race_folder_module, "write_page", and_a_stranger)
    with pytest.raises(RaceError, match="index.html turned up in the folder while it was written"):
        write_race_folder(held, tmp_path / "out")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["race.toml"]


CHDIR = """
import os
import vorne


def policy(state, time, rng):
    os.chdir({elsewhere!r})
    return vorne.DriveInput(0.0, 1.0)
"""


@pytest.mark.parametrize("trusted", [False, True])
def test_an_entrant_changing_folder_does_not_move_the_output(
    tmp_path, capsys, monkeypatch, trusted
):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    write(tmp_path, "wanders.py", CHDIR.format(elsewhere=str(elsewhere)))
    write(tmp_path, "race.toml", TRIAL.format(time_limit=0.5))
    monkeypatch.chdir(tmp_path)
    flags = ["--trusted-entrants"] if trusted else []
    try:
        status, _, err = run_cli(
            capsys, "race", "race.toml", "--entrant", "w=wanders:policy", "--out", "out", *flags
        )
    finally:
        sys.modules.pop("wanders", None)
    assert status == 0, err
    assert Path(os.getcwd()) == (elsewhere if trusted else tmp_path)
    assert list(elsewhere.iterdir()) == []
    assert verify_results(tmp_path / "out").status == 0
    results = json.loads((tmp_path / "out" / "results.json").read_text(encoding="utf-8"))
    assert results["classification"][0]["retirement"] is None


def test_time_trial_flag_leaves_out_the_race_files_entrants(tmp_path, capsys):
    announced = (
        TRIAL.format(time_limit=0.5)
        + '\n[[entrant]]\nname = "house"\ncontroller = "vorne:PurePursuit"\n'
    )
    race = write(tmp_path, "race.toml", announced)
    status, _, err = run_cli(
        capsys,
        "race",
        race,
        "--time-trial",
        "--entrant",
        "team=vorne:PurePursuit,speed=4",
        "--out",
        tmp_path / "mine",
    )
    assert status == 0, err
    results = json.loads((tmp_path / "mine" / "results.json").read_text(encoding="utf-8"))
    assert [r["name"] for r in results["classification"]] == ["team"]
    # Without an entrant of its own there is nobody left; a race on a grid takes no submissions.
    status, _, err = run_cli(capsys, "race", race, "--time-trial", "--out", tmp_path / "none")
    assert status == 2 and "no entrants" in err and err.count("\n") == 1
    grid = write(
        tmp_path, "grid.toml", announced.replace('format = "time_trial"', 'format = "race"')
    )
    status, _, err = run_cli(
        capsys,
        "race",
        grid,
        "--time-trial",
        "--entrant",
        "t=vorne:PurePursuit",
        "--out",
        tmp_path / "grid-out",
    )
    assert (
        status == 2 and "--time-trial" in err and "time trials only" in err and err.count("\n") == 1
    ), err
    assert not (tmp_path / "grid-out").exists() and not (tmp_path / "none").exists()
