"""The README's Python quick start runs as pasted, in a fresh interpreter."""

import os
import subprocess
import sys

from readme_blocks import quick_start_code


def test_quick_start_runs_as_written(tmp_path):
    script = tmp_path / "quick_start.py"
    script.write_text(quick_start_code(), encoding="utf-8")
    env = dict(os.environ, MPLBACKEND="Agg")
    result = subprocess.run(
        [sys.executable, str(script)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "trajectory hash" in result.stdout
    assert (tmp_path / "my_car" / "car.toml").is_file()
    assert "trajectory hash 1bbccc8a6af12ae0" in result.stdout
    assert (tmp_path / "cars.png").read_bytes()[:4] == b"\x89PNG"
