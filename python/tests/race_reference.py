"""The race layer's former numpy implementations, kept as references for the native kernels.

``test_race_native.py`` compares ``vorne._vorne_race`` with these on random
cases, and ``benchmarks/bench_race_native.py`` times them side by side. They
are the package's code before the kernels moved native, with one deliberate
change marked below.
"""

from __future__ import annotations

import math
from typing import List, Optional, Tuple

import numpy as np

_BLOCK = 1 << 18
_CHUNK = 12
TWO_PI = 2.0 * math.pi


class ReferenceTrack:
    """The derived arrays and queries of the former ``vorne.Track``: its construction
    (``first_crossing`` was its check) and its pruned nearest-segment search."""

    def __init__(self, x, y, w_right, w_left):
        px, py, wr, wl = (np.array(v, dtype=np.float64) for v in (x, y, w_right, w_left))
        self._x, self._y, self._wr, self._wl = px, py, wr, wl
        n = len(px)
        nxt = (np.arange(n) + 1) % n
        self._ax, self._ay = px, py
        self._ex = px[nxt] - px
        self._ey = py[nxt] - py
        self._len2 = self._ex * self._ex + self._ey * self._ey
        self._seg_len = np.sqrt(self._len2)
        self._s0 = np.concatenate(([0.0], np.cumsum(self._seg_len)[:-1]))
        self._length = float(self._s0[-1] + self._seg_len[-1])
        self._nx = -self._ey / self._seg_len
        self._ny = self._ex / self._seg_len
        prev = (np.arange(n) - 1) % n
        vx = self._nx + self._nx[prev]
        vy = self._ny + self._ny[prev]
        vnorm = np.sqrt(vx * vx + vy * vy)
        self._vnx = vx / vnorm
        self._vny = vy / vnorm
        chunks = (n + _CHUNK - 1) // _CHUNK
        self._chunk_x = np.empty(chunks)
        self._chunk_y = np.empty(chunks)
        self._chunk_r = np.empty(chunks)
        for c in range(chunks):
            ends = np.arange(c * _CHUNK, min(n, (c + 1) * _CHUNK) + 1) % n
            cx, cy = px[ends].mean(), py[ends].mean()
            radius = np.sqrt((px[ends] - cx) ** 2 + (py[ends] - cy) ** 2).max()
            self._chunk_x[c], self._chunk_y[c] = cx, cy
            self._chunk_r[c] = radius * (1.0 + 1e-12) + 1e-12
        self._heading = np.array([math.atan2(ey, ex) for ex, ey in zip(self._ex, self._ey)])

    def edges(self):
        left = np.stack([self._x + self._wl * self._vnx, self._y + self._wl * self._vny], axis=1)
        right = np.stack([self._x - self._wr * self._vnx, self._y - self._wr * self._vny], axis=1)
        return left, right

    def project(self, px, py):
        """The nearest segment (the first of equals) of each point: (s, d, segment, fraction)."""
        fx = np.asarray(px, dtype=np.float64).reshape(-1)
        fy = np.asarray(py, dtype=np.float64).reshape(-1)
        m = len(fx)
        out = [np.empty(m), np.empty(m), np.empty(m, dtype=np.intp), np.empty(m)]
        block = max(1, _BLOCK // (4 * _CHUNK + len(self._chunk_x)))
        for lo in range(0, m, block):
            hi = min(m, lo + block)
            for whole, piece in zip(out, self._project_block(fx[lo:hi], fy[lo:hi])):
                whole[lo:hi] = piece
        return tuple(out)

    def _project_block(self, px, py):
        # Only segments of chunks that can hold the nearest one are measured.
        cdx = px[:, None] - self._chunk_x[None, :]
        cdy = py[:, None] - self._chunk_y[None, :]
        dc = np.sqrt(cdx * cdx + cdy * cdy)
        bound = (dc + self._chunk_r).min(axis=1)
        near = dc - self._chunk_r <= bound[:, None] * (1.0 + 1e-9) + 1e-9
        count = near.sum(axis=1)
        order = np.argsort(~near, axis=1, kind="stable")
        s = np.empty(len(px))
        d = np.empty(len(px))
        seg = np.empty(len(px), dtype=np.intp)
        frac = np.empty(len(px))
        for width in np.unique(count).tolist():
            rows = np.flatnonzero(count == width)
            idx = (order[rows, :width, None] * _CHUNK + np.arange(_CHUNK)[None, None, :]).reshape(
                len(rows), -1
            )
            idx = np.minimum(idx, len(self._ax) - 1)
            s[rows], d[rows], seg[rows], frac[rows] = self._nearest(px[rows], py[rows], idx)
        return s, d, seg, frac

    def project_every_segment(self, px, py):
        """The same by measuring every segment."""
        px = np.asarray(px, dtype=np.float64).reshape(-1)
        py = np.asarray(py, dtype=np.float64).reshape(-1)
        return self._nearest(
            px, py, np.broadcast_to(np.arange(len(self._ax)), (len(px), len(self._ax)))
        )

    def _nearest(self, px, py, idx):
        ex, ey = self._ex[idx], self._ey[idx]
        rx = px[:, None] - self._ax[idx]
        ry = py[:, None] - self._ay[idx]
        t = np.clip((rx * ex + ry * ey) / self._len2[idx], 0.0, 1.0)
        qx = rx - t * ex
        qy = ry - t * ey
        dist2 = qx * qx + qy * qy
        col = np.argmin(dist2, axis=1)
        rows = np.arange(len(px))
        k = idx[rows, col]
        tk = t[rows, col]
        ox = qx[rows, col]
        oy = qy[rows, col]
        n = len(self._ax)
        nxt = (k + 1) % n
        nx = np.where(tk <= 0.0, self._vnx[k], np.where(tk >= 1.0, self._vnx[nxt], self._nx[k]))
        ny = np.where(tk <= 0.0, self._vny[k], np.where(tk >= 1.0, self._vny[nxt], self._ny[k]))
        side = np.sign(ox * nx + oy * ny)
        d = side * np.sqrt(ox * ox + oy * oy)
        s = self._s0[k] + tk * self._seg_len[k]
        s = np.where(s >= self._length, s - self._length, s)
        return s, d, k, tk

    def inside_at(self, d, k, t):
        nxt = (k + 1) % len(self._x)
        w_left = self._wl[k] + t * (self._wl[nxt] - self._wl[k])
        w_right = self._wr[k] + t * (self._wr[nxt] - self._wr[k])
        return (d <= w_left) & (d >= -w_right)


def first_crossing(px, py) -> Optional[Tuple[int, int]]:
    """The first pair (i < j) of non-adjacent centreline segments that touch or cross."""
    n = len(px)
    nxt = (np.arange(n) + 1) % n
    ax, ay, bx, by = px, py, px[nxt], py[nxt]
    rows = max(1, _BLOCK // n)
    j = np.arange(n)

    def orient(ox, oy, ux, uy, qx, qy):
        return (ux - ox) * (qy - oy) - (uy - oy) * (qx - ox)

    for lo in range(0, n, rows):
        i = np.arange(lo, min(n, lo + rows))[:, None]
        o1 = orient(ax[i], ay[i], bx[i], by[i], ax[j], ay[j])
        o2 = orient(ax[i], ay[i], bx[i], by[i], bx[j], by[j])
        o3 = orient(ax[j], ay[j], bx[j], by[j], ax[i], ay[i])
        o4 = orient(ax[j], ay[j], bx[j], by[j], bx[i], by[i])
        meet = (o1 * o2 <= 0) & (o3 * o4 <= 0)
        overlap = (
            (np.maximum(ax[i], bx[i]) >= np.minimum(ax[j], bx[j]))
            & (np.maximum(ax[j], bx[j]) >= np.minimum(ax[i], bx[i]))
            & (np.maximum(ay[i], by[i]) >= np.minimum(ay[j], by[j]))
            & (np.maximum(ay[j], by[j]) >= np.minimum(ay[i], by[i]))
        )
        # Changed: the boxes must overlap in every case, not only for exactly
        # collinear segments (rounding could call far-apart ones crossing).
        meet &= overlap
        later = j[None, :] > i + 1
        not_wrap = ~((i == 0) & (j[None, :] == n - 1))
        hits = np.argwhere(meet & later & not_wrap)
        if len(hits):
            r, c = hits[0]
            return int(lo + r), int(c)
    return None


def headings(yaw):
    values = np.asarray(yaw, dtype=np.float64).reshape(-1)
    return (
        np.array([math.cos(v) for v in values.tolist()]),
        np.array([math.sin(v) for v in values.tolist()]),
    )


def corners(x, y, cos, sin, front, rear, half):
    along = np.stack([front, front, -rear, -rear], axis=-1)
    across = np.stack([half, -half, -half, half], axis=-1)
    cx = x[:, None] + along * cos[:, None] - across * sin[:, None]
    cy = y[:, None] + along * sin[:, None] + across * cos[:, None]
    return np.stack([cx, cy], axis=-1)


def wrap_angle(angle):
    return angle - TWO_PI * np.floor((angle + math.pi) / TWO_PI)


def place(track: ReferenceTrack, x, y, yaw, front, rear, half_width):
    """(s, d, segment, cos, sin, corners, off_track, heading_error) per car."""
    n = len(x)
    cos, sin = headings(yaw)
    rect = corners(x, y, cos, sin, front, rear, half_width)
    px = np.concatenate([x, rect[:, :, 0].reshape(-1)])
    py = np.concatenate([y, rect[:, :, 1].reshape(-1)])
    s, d, seg, frac = track.project(px, py)
    inside = track.inside_at(d[n:], seg[n:], frac[n:]).reshape(n, 4)
    off_track = np.logical_not(inside.all(axis=1))
    heading_error = wrap_angle(yaw - track._heading[seg[:n]])
    return s[:n], d[:n], seg[:n], cos, sin, rect, off_track, heading_error


def rectangles_touch(a, b):
    touching = np.ones(a.shape[0], dtype=bool)
    for rect in (a, b):
        for p, q in ((0, 1), (1, 2)):
            ax = rect[:, q, 0] - rect[:, p, 0]
            ay = rect[:, q, 1] - rect[:, p, 1]
            pa = a[:, :, 0] * ax[:, None] + a[:, :, 1] * ay[:, None]
            pb = b[:, :, 0] * ax[:, None] + b[:, :, 1] * ay[:, None]
            apart = (pa.max(axis=1) < pb.min(axis=1)) | (pb.max(axis=1) < pa.min(axis=1))
            touching &= ~apart
    return touching


def contacts(car_corners):
    n = car_corners.shape[0]
    hit = np.zeros(n, dtype=bool)
    if n < 2:
        return hit, []
    i, j = np.triu_indices(n, k=1)
    centre = car_corners.mean(axis=1)
    radius = np.sqrt(((car_corners - centre[:, None, :]) ** 2).sum(axis=2)).max(axis=1)
    gap = centre[i] - centre[j]
    near = (gap**2).sum(axis=1) <= (radius[i] + radius[j]) ** 2 * (1.0 + 1e-9)
    i, j = i[near], j[near]
    pairs: List[Tuple[int, int]] = []
    if len(i):
        touch = rectangles_touch(car_corners[i], car_corners[j])
        i, j = i[touch], j[touch]
        hit[i] = True
        hit[j] = True
        pairs = list(zip(i.tolist(), j.tolist()))
    return hit, pairs


class LapBook:
    def __init__(self, length, count):
        self.length = float(length)
        self.s = np.zeros(count)
        self.position = np.zeros(count)
        self.next_line = np.ones(count, dtype=np.int64)
        self.clock = np.full(count, math.nan)
        self.laps = np.zeros(count, dtype=np.int64)
        self.lap_times: List[List[float]] = [[] for _ in range(count)]

    def update(self, s_new, time_before, dt):
        half = 0.5 * self.length
        ds = s_new - self.s
        ds = np.where(ds > half, ds - self.length, np.where(ds < -half, ds + self.length, ds))
        before = self.position
        after = before + ds
        self.s = np.array(s_new, dtype=np.float64)
        self.position = after
        line = self.next_line * self.length
        crossed = np.flatnonzero(after >= line)
        for k in crossed.tolist():
            t0 = float(time_before[k])
            while after[k] >= self.next_line[k] * self.length:
                at = self.next_line[k] * self.length
                fraction = (at - before[k]) / (after[k] - before[k])
                t_cross = t0 + fraction * dt
                if not math.isnan(self.clock[k]):
                    self.lap_times[k].append(float(t_cross - self.clock[k]))
                    self.laps[k] += 1
                self.clock[k] = t_cross
                self.next_line[k] += 1
        return ds


class Scanner:
    """The former edge scan: every edge segment with every ray, from the centre of gravity."""

    def __init__(self, track: ReferenceTrack, rays: int, scan_range: float, fov: float):
        self.scan_range = scan_range
        if rays == 1:
            angles = [0.0]
        else:
            closed = fov >= TWO_PI
            step = fov / (rays if closed else rays - 1)
            angles = [-0.5 * fov + k * step for k in range(rays)]
        self._ray_cos = np.array([math.cos(a) for a in angles])
        self._ray_sin = np.array([math.sin(a) for a in angles])
        left, right = track.edges()
        a = np.concatenate([left, right])
        b = np.concatenate([np.roll(left, -1, axis=0), np.roll(right, -1, axis=0)])
        self._ax, self._ay = a[:, 0], a[:, 1]
        self._ex, self._ey = b[:, 0] - a[:, 0], b[:, 1] - a[:, 1]

    def scan(self, x, y, cos, sin):
        ux = cos[:, None] * self._ray_cos[None, :] - sin[:, None] * self._ray_sin[None, :]
        uy = sin[:, None] * self._ray_cos[None, :] + cos[:, None] * self._ray_sin[None, :]
        n, rays = ux.shape
        result = np.empty((n, rays))
        per_block = max(1, (1 << 18) // (rays * len(self._ax)))
        for lo in range(0, n, per_block):
            hi = min(n, lo + per_block)
            bx = ux[lo:hi, :, None]
            by = uy[lo:hi, :, None]
            ox = self._ax[None, None, :] - x[lo:hi, None, None]
            oy = self._ay[None, None, :] - y[lo:hi, None, None]
            denom = bx * self._ey - by * self._ex
            with np.errstate(divide="ignore", invalid="ignore"):
                t = (ox * self._ey - oy * self._ex) / denom
                w = (ox * by - oy * bx) / denom
            hit = (denom != 0.0) & (t >= 0.0) & (w >= 0.0) & (w <= 1.0)
            result[lo:hi] = np.where(hit, t, self.scan_range).min(axis=2)
        return np.minimum(result, self.scan_range)
