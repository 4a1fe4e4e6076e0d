"""What a raceline controller notices of its own car: stalls and excursions, counted.

A controller that cannot follow its line should say so rather than crawl or
wander off quietly. ``Watch.see`` takes the car's forward speed, its offset
from the line and the line's speed and room there at every call and counts

- a **stall**: the car below ``STALL_SHARE`` of the line's speed (or going
  backwards) for ``STALL_TIME`` seconds on end, once per such spell;
- an **excursion**: the car's footprint past an edge of the track (its
  offset beyond the room the line leaves on that side less the footprint's
  reach across the line at the car's heading), once each time it goes out.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

#: Below this share of the line's speed the car is crawling.
STALL_SHARE = 0.25
#: A crawl that lasts this long [s] is a stall (a start from rest takes less to get going).
STALL_TIME = 1.0


@dataclass
class Watch:
    """The counts (kept over episodes, as the failed solves are) and the present spell."""

    stalls: int = 0  #: spells of crawling or reversing that lasted STALL_TIME
    excursions: int = 0  #: times the car's footprint went past an edge of the track
    _slow_since: Optional[float] = None
    _stalled: bool = False
    _outside: bool = False

    def forget(self) -> None:
        """A new episode: the spell in progress ends, the counts stay."""
        self._slow_since = None
        self._stalled = False
        self._outside = False

    def see(
        self,
        time: float,
        speed: float,
        line_speed: float,
        lateral: float,
        room_left: float,
        room_right: float,
    ) -> None:
        """One look at the car at ``time`` [s]: forward ``speed`` [m/s] where the line runs at
        ``line_speed``, ``lateral`` offset [m] (positive left) where its centre may go
        ``room_left`` to the left and ``room_right`` to the right."""
        slow = not (speed >= STALL_SHARE * line_speed)  # a speed that is not finite counts too
        if not slow:
            self._slow_since, self._stalled = None, False
        elif self._slow_since is None:
            self._slow_since = time
        elif not self._stalled and time - self._slow_since >= STALL_TIME:
            self._stalled = True
            self.stalls += 1
        outside = not (-room_right <= lateral <= room_left) and not math.isnan(lateral)
        if outside and not self._outside:
            self.excursions += 1
        self._outside = outside
