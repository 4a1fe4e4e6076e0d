"""Output folders (vorne.event.output_dir): written whole or not at all."""

import pytest


def test_output_folders_are_written_whole_or_not_at_all(tmp_path):
    from vorne.event.output_dir import OutputDir

    target = tmp_path / "out"
    with pytest.raises(RuntimeError):
        with OutputDir(target, {"a.txt"}) as out:
            (out.path / "a.txt").write_text("half")
            raise RuntimeError("failed midway")
    assert list(tmp_path.iterdir()) == []
    with OutputDir(target, {"a.txt"}) as out:
        (out.path / "a.txt").write_text("whole")
        out.commit()
    assert (target / "a.txt").read_text() == "whole" and len(list(tmp_path.iterdir())) == 1
