"""A sweep started from a script: under the main guard it runs; without it, where every
worker process imports the script again, it ends in one line that says so instead of
hundreds of lines from broken worker pools."""

import subprocess
import sys

import pytest

SCRIPT = """
import vorne
{indent}result = vorne.run_sweep(vorne.Sweep(tiers=["L0_Kinematic", "L1_Bicycle"], durations=[0.1]),
{indent}                         backend="{backend}", workers=2)
{indent}print("rows", len(result.rows))
"""


def run_script(tmp_path, backend, guarded):
    body = SCRIPT.format(indent="    " if guarded else "", backend=backend)
    if guarded:
        body = body.replace("import vorne\n", "import vorne\n\nif __name__ == '__main__':\n")
    (tmp_path / "sweep_script.py").write_text(body)
    return subprocess.run(
        [sys.executable, "sweep_script.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.mark.parametrize("backend", ["processes", pytest.param("dask", marks=pytest.mark.slow)])
def test_a_script_without_the_guard_is_told_in_one_line(tmp_path, backend):
    done = run_script(tmp_path, backend, guarded=False)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert 'under `if __name__ == "__main__":`' in last
    assert len(done.stderr.splitlines()) < 20, done.stderr


def test_a_script_with_the_guard_runs(tmp_path):
    done = run_script(tmp_path, "processes", guarded=True)
    assert (done.returncode, done.stdout) == (0, "rows 2\n"), done.stderr
