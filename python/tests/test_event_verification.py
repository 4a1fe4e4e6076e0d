"""Verifying results (vorne.event.verification and ``vorne results verify``): a race judged
again from its record agrees bit for bit, and forged, damaged or re-recorded results are found."""

import json

import numpy as np

import vorne
from event_samples import RACE, copy_dir, rules_of, run_cli
from vorne.event import verify_results
from vorne.event.results import SECTION, results_text


def test_judging_the_record_again_gives_the_results_bit_for_bit(held, tmp_path):
    held.record.save(tmp_path / "record.zip")
    (tmp_path / "results.json").write_text(results_text(held.results), encoding="utf-8")
    report = verify_results(tmp_path)
    assert report.status == 0, report.text()
    assert "AGREE" in report.text()


def test_results_verify_exit_status_and_what_it_says(race_dir, tmp_path, capsys):
    status, out, _ = run_cli(capsys, "results", "verify", race_dir)
    assert status == 0 and "AGREE" in out
    # A number changed in results.json: 1, naming it.
    forged = copy_dir(race_dir, tmp_path / "forged")
    results = json.loads((forged / "results.json").read_text())
    results["classification"][0]["lap_times"][0] -= 0.5
    results["penalties"].append(
        {
            "name": "x",
            "step": 1,
            "time": 0.01,
            "seconds": 1.0,
            "kind": "contact",
            "reason": "made up",
        }
    )
    (forged / "results.json").write_text(json.dumps(results))
    status, out, _ = run_cli(capsys, "results", "verify", forged)
    assert status == 1
    assert "classification[0].lap_times[0]: results.json says" in out
    assert "penalties: results.json lists 1, the replay gives 0" in out
    # Damaged: a truncated results.json, a truncated record, a missing folder.
    damaged = copy_dir(race_dir, tmp_path / "damaged")
    text = (damaged / "results.json").read_text()
    (damaged / "results.json").write_text(text[: len(text) // 2])
    status, _, err = run_cli(capsys, "results", "verify", damaged)
    assert status == 2 and "not JSON text, or truncated" in err
    truncated = copy_dir(race_dir, tmp_path / "truncated")
    raw = (truncated / "record.zip").read_bytes()
    (truncated / "record.zip").write_bytes(raw[: len(raw) // 3])
    status, _, err = run_cli(capsys, "results", "verify", truncated)
    assert status == 2 and "truncated" in err
    status, _, err = run_cli(capsys, "results", "verify", tmp_path / "nowhere")
    assert status == 2 and "no such folder or file" in err
    assert "Traceback" not in err


def rerecord(source_dir, target_dir, edit_inputs):
    """A record made again from edited inputs: every hash and CRC consistent with them, the race
    section copied over. What someone who hid a car's later driving would have to produce."""
    record = vorne.load_record(source_dir / "record.zip")
    inputs = edit_inputs(np.array(record.inputs))
    sim = vorne.Simulation(record.config)
    for k, agent in enumerate(record.agents):
        spec = agent.spec()
        column = inputs[:, k]
        spec.policy = lambda state, time, rng, column=column: vorne.DriveInput(
            *column[int(round(time / record.config.dt))]
        )
        sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.run(record.steps)
    again = vorne.run_record.record_run(sim)
    again.extra = record.extra
    target_dir.mkdir()
    again.save(target_dir / "record.zip")
    (target_dir / "results.json").write_bytes((source_dir / "results.json").read_bytes())
    return again


def test_a_retired_car_that_kept_driving_in_the_record_is_found(race_dir, tmp_path):
    record = vorne.load_record(race_dir / "record.zip")
    k = [a.name for a in record.agents].index("raises")

    def keep_going(inputs):
        inputs[400:, k] = (0.0, 1.0)
        return inputs

    rerecord(race_dir, tmp_path / "kept", keep_going)
    report = verify_results(tmp_path / "kept")
    assert report.status == 1
    assert any(
        "car 'raises' was parked (finished or retired) but its input at step 400" in p
        for p in report.problems
    ), report.text()


def test_rules_changed_in_the_record_or_against_the_race_file_differ(race_dir, tmp_path):
    changed = copy_dir(race_dir, tmp_path / "changed")
    record = vorne.load_record(changed / "record.zip")
    record.extra[SECTION]["rules"]["stewarding"]["contacts"]["penalty"] = 0.0
    record.save(changed / "record.zip")
    report = verify_results(changed)
    assert report.status == 1
    assert any(
        p.startswith("race.definition_digest: results.json says") for p in report.problems
    ), report.text()
    announced = rules_of(tmp_path, RACE.replace("laps = 1", "laps = 2"))
    report = verify_results(race_dir, rules=announced)
    assert report.status == 1
    assert "rules: race.laps: the record has 1, the race file has 2" in report.problems
