"""Every file the package writes is replaced whole or not at all, through one helper whose
temporary names are unique, so two writers of one file never write into each other's half."""

import pytest

from vorne.replaced_file import replacing


@pytest.mark.parametrize("failure", [RuntimeError("disk full"), KeyboardInterrupt()])
def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path, failure):
    target = tmp_path / "out.csv"
    target.write_text("old")
    with pytest.raises(type(failure)):
        with replacing(target) as partial:
            partial.write_text("half")
            raise failure
    assert target.read_text() == "old" and sorted(p.name for p in tmp_path.iterdir()) == ["out.csv"]


def test_two_writers_of_one_file_get_their_own_temporaries_and_the_last_to_finish_wins(tmp_path):
    target = tmp_path / "car.toml"
    with replacing(target) as first, replacing(target) as second:
        assert first != second and first.parent == second.parent == tmp_path
        assert first.name.startswith(".car.toml.") and first.name.endswith(".partial")
        first.write_text("first")
        second.write_text("second")
    assert target.read_text() == "first"  # the outer block ends last
    assert sorted(p.name for p in tmp_path.iterdir()) == ["car.toml"]
