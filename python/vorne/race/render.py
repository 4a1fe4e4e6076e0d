"""Headless pictures of a race with Pillow: the track, the cars and their recent paths.

``Renderer.draw`` returns an RGB ``uint8`` array (height, width, 3) and needs
no display. ``HumanWindow`` shows frames in a matplotlib window and refuses to
open where there is no display.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from vorne.race.track import Track

if TYPE_CHECKING:
    from PIL import Image as PILImage

UInt8Array = npt.NDArray[np.uint8]

GRASS = (58, 110, 62)
ASPHALT = (92, 92, 96)
KERB = (235, 235, 235)
CAR_COLOURS = [
    (230, 57, 70),
    (69, 123, 157),
    (244, 162, 97),
    (131, 56, 236),
    (42, 157, 143),
    (255, 209, 102),
    (239, 71, 111),
    (17, 138, 178),
]


def car_colour(index: int) -> Tuple[int, int, int]:
    return CAR_COLOURS[index % len(CAR_COLOURS)]


class Renderer:
    """Draws one track at a fixed scale into ``size`` = (width, height) pixels."""

    def __init__(
        self, track: Track, size: Tuple[int, int] = (640, 480), margin: float = 0.05
    ) -> None:
        from PIL import Image, ImageDraw  # the race extra

        self._Image, self._ImageDraw = Image, ImageDraw
        self.track = track
        self.size = (int(size[0]), int(size[1]))
        left, right = track.edges()
        everything = np.vstack([left, right, *track.walls])
        lo, hi = everything.min(axis=0), everything.max(axis=0)
        span = np.maximum(hi - lo, 1e-9)
        usable = np.array(self.size, dtype=float) * (1.0 - 2.0 * margin)
        self.scale = float(min(usable[0] / span[0], usable[1] / span[1]))
        self.offset = (np.array(self.size, dtype=float) - span * self.scale) / 2.0 - lo * self.scale
        self._background = self._draw_track(left, right)

    def to_pixels(self, xy: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """World points (..., 2) as pixel coordinates, y up on the screen."""
        p: npt.NDArray[np.float64] = np.asarray(xy, dtype=np.float64) * self.scale + self.offset
        p[..., 1] = self.size[1] - p[..., 1]
        return p

    def _polygon(self, points: npt.NDArray[np.float64]) -> List[Tuple[float, float]]:
        return [(float(x), float(y)) for x, y in self.to_pixels(points).tolist()]

    def _draw_track(
        self, left: npt.NDArray[np.float64], right: npt.NDArray[np.float64]
    ) -> PILImage.Image:
        image = self._Image.new("RGB", self.size, GRASS)
        draw = self._ImageDraw.Draw(image)

        def area(poly: npt.NDArray[np.float64]) -> float:
            x, y = poly[:, 0], poly[:, 1]
            return float(abs(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1))) / 2.0)

        if self.track.has_walls:
            # A map's free space: inside the largest wall, outside every other (infield, pillars).
            walls = sorted(self.track.walls, key=area, reverse=True)
            draw.polygon(self._polygon(walls[0]), fill=ASPHALT, outline=KERB)
            for wall in walls[1:]:
                draw.polygon(self._polygon(wall), fill=GRASS, outline=KERB)
        else:
            outer, inner = (left, right) if area(left) > area(right) else (right, left)
            draw.polygon(self._polygon(outer), fill=ASPHALT, outline=KERB)
            draw.polygon(self._polygon(inner), fill=GRASS, outline=KERB)
        # The start line, across the track at the first point.
        draw.line(
            self._polygon(np.array([left[0], right[0]])),
            fill=KERB,
            width=max(2, int(self.scale * 0.15)),
        )
        return image

    def draw(
        self,
        car_corners: npt.ArrayLike,
        trails: Optional[Sequence[Sequence[Tuple[float, float]]]] = None,
        colours: Optional[Sequence[Tuple[int, int, int]]] = None,
        caption: Optional[str] = None,
    ) -> UInt8Array:
        """A frame: every car (corners (n, 4, 2), front edge first) over its trail."""
        image = self._background.copy()
        draw = self._ImageDraw.Draw(image)
        rects = np.asarray(car_corners, dtype=float).reshape(-1, 4, 2)
        colours = (
            list(colours) if colours is not None else [car_colour(k) for k in range(len(rects))]
        )
        for k, trail in enumerate(trails or []):
            if len(trail) > 1:
                draw.line(self._polygon(np.asarray(trail, dtype=float)), fill=colours[k], width=2)
        for k, rect in enumerate(rects):
            draw.polygon(self._polygon(rect), fill=colours[k], outline=(0, 0, 0))
            # A bar across the nose shows which way the car points.
            draw.line(self._polygon(rect[:2]), fill=(255, 255, 255), width=2)
        if caption:
            draw.text((6, 6), caption, fill=(255, 255, 255))
        frame: UInt8Array = np.asarray(image, dtype=np.uint8).copy()
        return frame


def display_available() -> bool:
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


class HumanWindow:
    """A matplotlib window that shows frames as they come; only where a display exists."""

    def __init__(self, title: str = "vorne race") -> None:
        if not display_available():
            raise RuntimeError(
                'render_mode="human" needs a display (DISPLAY or WAYLAND_DISPLAY); '
                'use render_mode="rgb_array" to draw headless'
            )
        import matplotlib.pyplot as plt

        self._plt = plt
        self._figure = plt.figure(title)
        self._image: Any = None

    def show(self, frame: UInt8Array, fps: float) -> None:
        if self._image is None:
            self._image = self._figure.gca().imshow(frame)
            self._figure.gca().set_axis_off()
        else:
            self._image.set_data(frame)
        self._plt.pause(1.0 / fps)

    def close(self) -> None:
        self._plt.close(self._figure)
