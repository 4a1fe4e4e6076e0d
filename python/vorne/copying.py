"""Pickling and copying of the value types, registered with ``copyreg``.

``_vorne`` itself refuses to pickle its values; importing ``vorne`` registers
reducers that carry a value as its plain form (``vorne.to_dict``) and rebuild
it with ``vorne.from_dict``, so ``pickle``, ``copy.copy`` and ``copy.deepcopy``
give an equal, independent value, bit for bit. That is what a process pool or
a cluster scheduler needs to ship parameters, states and agent specs.

An ``AgentSpec`` keeps its policy through a copy. A pickle can carry only what
pickle can: a native policy (``step_steer``) or a wrapped Python function has
no importable name, so pickling such a spec raises rather than losing it.
"""

from __future__ import annotations

import copyreg
from typing import Any, Callable, Dict, Optional, Tuple

import _vorne

from vorne.value_dicts import from_dict, to_dict, value_types


def rebuild(cls: Any, data: Dict[str, Any]) -> Any:
    """A ``cls`` value from its plain form; what a pickle of one calls."""
    return from_dict(cls, data)


class HeldPolicy:
    """An agent's policy on its way through a copy: passed on as it is, never pickled."""

    def __init__(self, policy: Callable[..., Any]) -> None:
        self.policy = policy

    def __deepcopy__(self, memo: Dict[int, Any]) -> "HeldPolicy":
        # A policy is code; the copy calls the same one.
        return self

    def __reduce__(self) -> Tuple[Any, ...]:
        raise TypeError(
            "an AgentSpec with a policy cannot be pickled: the policy is code, not data. "
            "Pickle it with spec.policy = None and set the policy again where it is loaded."
        )


def rebuild_agent_spec(data: Dict[str, Any], policy: Optional[HeldPolicy] = None) -> Any:
    """An ``AgentSpec`` from its plain form and its policy (or None)."""
    spec = from_dict(_vorne.AgentSpec, data)
    if policy is not None:
        spec.policy = policy.policy
    return spec


def _reduce(obj: Any) -> Tuple[Any, ...]:
    return (rebuild, (type(obj), to_dict(obj)))


def _reduce_agent_spec(spec: Any) -> Tuple[Any, ...]:
    policy = spec.policy
    if policy is None:
        return (rebuild_agent_spec, (to_dict(spec),))
    return (rebuild_agent_spec, (to_dict(spec), HeldPolicy(policy)))


def register() -> None:
    """Install the reducers (idempotent; done once on ``import vorne``)."""
    for cls in value_types():
        copyreg.pickle(cls, _reduce_agent_spec if cls is _vorne.AgentSpec else _reduce)
