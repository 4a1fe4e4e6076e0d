"""Property-based tests of manifests: any agent name and schema text renders
as JSON that a standard parser reads back exactly, and write() answers True
exactly when the file at that very path now holds the text."""

import json
import os
import tempfile

from hypothesis import given, settings
from hypothesis import strategies as st

import _vorne as v
from fuzzing import examples

# Texts with the characters an escaper must handle: controls, quotes,
# backslashes, NUL, and characters outside the basic plane.
texts = st.one_of(
    st.text(max_size=24),
    st.text(st.sampled_from('\x00\x01\x1f\x7f"\\/\t\n\r\b\f\u2028é\U0001f697 a'), max_size=24),
)
path_parts = st.one_of(
    st.text(
        st.characters(blacklist_characters="/", blacklist_categories=("Cs",)),
        min_size=1,
        max_size=16,
    ),
    st.sampled_from([".", "..", "\x00", "a\x00b", "x" * 300, "manifest.json", " "]),
)


def manifest_of(names, schema):
    config = v.SimulationConfig()
    config.schema_version = schema
    sim = v.Simulation(config)
    for name in names:
        spec = v.AgentSpec()
        spec.name = name
        sim.add_agent(spec)
    sim.run(3)
    return sim.manifest()


@settings(max_examples=examples(200))
@given(names=st.lists(texts, max_size=3), schema=texts)
def test_any_text_reads_back_from_the_json(names, schema):
    m = manifest_of(names, schema)
    document = json.loads(m.to_json())
    assert document["schema_version"] == schema
    assert [a["name"] for a in document["agents"]] == names
    assert document["configuration_digest"] == m.configuration_digest()
    assert [a["trajectory_hash"] for a in document["agents"]] == list(m.agent_trajectory_hashes)


def can_open_for_writing(path):
    try:
        with open(path, "a"):
            return True
    except (OSError, ValueError):
        return False


@settings(max_examples=examples(200))
@given(parts=st.lists(path_parts, min_size=1, max_size=3))
def test_write_is_true_exactly_when_that_path_holds_the_text(parts):
    m = manifest_of(["car"], "")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, *parts)
        written = m.write(path)  # never raises
        assert written is can_open_for_writing(path)
        if written:
            with open(path, encoding="utf-8", newline="") as f:
                assert f.read() == m.to_json()


def test_a_path_with_an_embedded_nul_is_refused():
    # The operating system would stop reading the path at the NUL and write
    # another file; the write must report that it did not write this one.
    m = manifest_of(["car"], "")
    with tempfile.TemporaryDirectory() as folder:
        target = os.path.join(folder, "manifest.json")
        assert m.write(target + "\x00.tmp") is False
        assert os.listdir(folder) == []
        assert m.write(target) is True
