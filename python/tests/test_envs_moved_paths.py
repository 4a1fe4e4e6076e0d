"""The environments moved from vorne.race to vorne.envs; code written against the old module
paths still imports them, as the very same modules (one class, one registry, not copies)."""

import importlib

import pytest

import vorne
from vorne.race import MOVED_TO_ENVS


@pytest.mark.parametrize("name", MOVED_TO_ENVS)
def test_an_old_module_path_is_the_moved_module_itself(name):
    assert importlib.import_module(f"vorne.race.{name}") is importlib.import_module(
        f"vorne.envs.{name}"
    )


def test_public_names_stay_where_users_found_them():
    from vorne.race.settings import RaceSettings as old
    from vorne.envs import RaceSettings

    assert old is RaceSettings is vorne.race.RaceSettings
    assert vorne.PurePursuit is vorne.race.PurePursuit is vorne.control.PurePursuit
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("vorne.race.no_such_module")
