"""Occupancy-grid maps drawn for the tests: walls painted into small images with Pillow, written
with
their map-server YAML. Nothing here is bundled data; every map is made on demand."""

from __future__ import annotations

from pathlib import Path
from typing import Iterable, Optional, Sequence, Tuple

from PIL import Image, ImageDraw

Point = Tuple[float, float]

#: Cell size of the drawn maps [m].
RESOLUTION = 0.05


def write_map(
    folder: Path,
    image: Image.Image,
    *,
    name: str = "map",
    image_name: Optional[str] = None,
    resolution: float = RESOLUTION,
    origin: Sequence[float] = (0.0, 0.0, 0.0),
    extra: str = "",
    skip: Iterable[str] = (),
) -> Path:
    """Save ``image`` (PNG unless ``image_name`` says .pgm) and its YAML; ``skip`` leaves keys
    out."""
    image_name = image_name or f"{name}.png"
    image.save(folder / image_name)
    lines = {
        "image": image_name,
        "resolution": repr(resolution),
        "origin": f"[{origin[0]!r}, {origin[1]!r}, {origin[2]!r}]",
        "negate": "0",
        "occupied_thresh": "0.65",
        "free_thresh": "0.196",
    }
    text = "".join(f"{k}: {v}\n" for k, v in lines.items() if k not in set(skip)) + extra
    path = folder / f"{name}.yaml"
    path.write_text(text, encoding="utf-8")
    return path


def _px(point: Point, height: int) -> Tuple[float, float]:
    """Map metres (origin at the image's bottom-left corner) to pixel coordinates."""
    return point[0] / RESOLUTION, height - point[1] / RESOLUTION


def loop_image(
    *,
    size: Point = (12.0, 8.0),
    outer: Sequence[Point] = (),
    infield: Sequence[Point] = (),
    pillars: Sequence[Tuple[Point, float]] = (),
    extra_infields: Sequence[Sequence[Point]] = (),
) -> Image.Image:
    """Occupied everywhere but the ``outer`` polygon; the ``infield`` polygon(s) and round
    ``pillars``
    ((centre, radius)) occupied inside it."""
    width, height = int(round(size[0] / RESOLUTION)), int(round(size[1] / RESOLUTION))
    image = Image.new("L", (width, height), 0)
    draw = ImageDraw.Draw(image)
    draw.polygon([_px(p, height) for p in outer], fill=254)
    for field in (infield, *extra_infields):
        if field:
            draw.polygon([_px(p, height) for p in field], fill=0)
    for (cx, cy), r in pillars:
        x0, y0 = _px((cx - r, cy + r), height)
        x1, y1 = _px((cx + r, cy - r), height)
        draw.ellipse([x0, y0, x1, y1], fill=0)
    return image


#: A lap of about 28 m round a rectangle with a notch: the corridor is 1.6 m wide (half-width
#: 0.8 m), the notch's corners are tighter than that, the notch makes a chicane, and a pillar stands
#: in the bottom straight off the middle.
OUTER = ((0.5, 0.5), (11.5, 0.5), (11.5, 7.5), (0.5, 7.5))
INFIELD = ((2.1, 2.1), (9.9, 2.1), (9.9, 5.9), (7.0, 5.9), (6.2, 4.6), (5.4, 5.9), (2.1, 5.9))
PILLAR = ((6.0, 1.05), 0.2)


def circuit_map(
    folder: Path, *, pillar: bool = True, name: str = "circuit", **options: object
) -> Path:
    """The test circuit (``OUTER``, ``INFIELD``, ``PILLAR``) as a map in ``folder``."""
    image = loop_image(outer=OUTER, infield=INFIELD, pillars=[PILLAR] if pillar else [])
    return write_map(folder, image, name=name, **options)  # type: ignore[arg-type]
