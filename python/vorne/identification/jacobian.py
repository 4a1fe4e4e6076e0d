"""The Jacobian of the multiple-shooting residuals, kept by blocks so it grows linearly with the
log.

The unknowns are the ``n`` parameters, then ``free`` start offsets per window
(window-major). Every residual depends on every parameter, but a window's
offsets move that window's residuals alone. So the Jacobian, (residuals) x
(n + windows * free), is a dense column block of parameters beside a
block-diagonal band of offsets, and is kept as exactly those two arrays:

- ``params``: (samples, windows, columns, n), every residual against every parameter;
- ``offsets``: (windows, samples, columns, free), each window's residuals against
  its own offsets (every other entry of those columns is zero), window-major so
  that each window's block is one small matrix.

Memory is (n + free) doubles per residual, where the dense matrix took
(n + windows * free): linear in the log's length instead of quadratic.
``operator()`` hands the solver a ``LinearOperator`` over the blocks (SciPy's
trust-region solver takes one with ``tr_solver="lsmr"``), and the parameters'
uncertainty eliminates each window's offsets on its own (``parameter_sigma``).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Tuple, cast

import numpy as np

from vorne.arrays import FloatArray

#: Singular values below this share of the largest are a flat direction.
FLAT = 1e-12
#: Windows whose offsets are eliminated at a time.
REDUCE_WINDOWS = 256


@dataclass
class BlockJacobian:
    params: FloatArray  # (samples, windows, columns, n)
    offsets: FloatArray  # (windows, samples, columns, free)

    @property
    def grid(self) -> Tuple[int, int, int]:
        """(samples, windows, columns) of the residual grid."""
        samples, windows, columns, _ = self.params.shape
        return samples, windows, columns

    @property
    def n(self) -> int:
        return int(self.params.shape[3])

    @property
    def free(self) -> int:
        return int(self.offsets.shape[3])

    @property
    def shape(self) -> Tuple[int, int]:
        samples, windows, columns = self.grid
        return samples * windows * columns, self.n + windows * self.free

    @classmethod
    def from_dense(cls, jac: FloatArray, grid: Tuple[int, int, int]) -> "BlockJacobian":
        """A Jacobian of parameters alone (no offset columns), given as one matrix."""
        samples, windows, columns = grid
        params = np.ascontiguousarray(jac).reshape(*grid, jac.shape[1])
        return cls(params, np.zeros((windows, samples, columns, 0)))

    def matvec(self, v: FloatArray) -> FloatArray:
        v = np.ravel(v)  # the operator may hand over a column
        n = self.n
        out: FloatArray = self.params.reshape(-1, n) @ v[:n]
        if self.free:
            samples, windows, columns = self.grid
            blocks = self.offsets.reshape(windows, samples * columns, self.free)
            moved = blocks @ v[n:].reshape(windows, self.free, 1)  # (windows, rows of each, 1)
            out += moved.reshape(windows, samples, columns).transpose(1, 0, 2).reshape(-1)
        return out

    def rmatvec(self, u: FloatArray) -> FloatArray:
        u = np.ravel(u)
        n = self.n
        head = self.params.reshape(-1, n).T @ u
        if not self.free:
            return head
        samples, windows, columns = self.grid
        by_window = u.reshape(self.grid).transpose(1, 0, 2).reshape(windows, 1, samples * columns)
        blocks = self.offsets.reshape(windows, samples * columns, self.free)
        tail = (by_window @ blocks).reshape(-1)  # (windows, 1, free) flattened window-major
        return np.concatenate([head, tail])

    def operator(self) -> Any:
        """The Jacobian as a SciPy ``LinearOperator``."""
        from scipy.sparse.linalg import LinearOperator

        return LinearOperator(
            self.shape, matvec=self.matvec, rmatvec=self.rmatvec, dtype=np.float64
        )

    def toarray(self) -> FloatArray:
        """The full matrix (for checks on small problems: it is the quadratic form)."""
        samples, windows, columns = self.grid
        n, free = self.n, self.free
        dense = np.zeros((samples, windows, columns, n + windows * free))
        dense[..., :n] = self.params
        for w in range(windows):
            dense[:, w, :, n + w * free : n + (w + 1) * free] = self.offsets[w]
        return dense.reshape(self.shape)

    def window_effects(self) -> FloatArray:
        """RMS of each parameter's column within each window: ``(windows, n)``."""
        effects: FloatArray = np.sqrt(np.mean(self.params**2, axis=(0, 2)))
        return effects

    def reduced_parameters(self, windows: slice) -> FloatArray:
        """The parameter block of ``windows`` with each window's offset directions projected out.

        ``(their residuals, n)``. Stacked over all windows, its Gram matrix is
        the Schur complement of the offsets in J^T J, so its singular values
        and vectors give the parameters' covariance with the offsets
        eliminated, as the whole matrix's would.
        """
        samples, _, columns = self.grid
        n, free = self.n, self.free
        params = self.params[:, windows]
        by_window = params.transpose(1, 0, 2, 3).reshape(-1, samples * columns, n)
        if not free:
            return by_window.reshape(-1, n)
        offsets = self.offsets[windows].reshape(-1, samples * columns, free)
        basis, singular, _ = np.linalg.svd(offsets, full_matrices=False)
        # A direction an offset does not move (a window without samples) is no direction.
        basis = basis * (singular > singular.max(initial=0.0) * FLAT)[:, None, :]
        projected = by_window - basis @ (basis.transpose(0, 2, 1) @ by_window)
        reduced: FloatArray = projected.reshape(-1, n)
        return reduced

    def reduced_triangle(self) -> FloatArray:
        """R of a QR of all windows' ``reduced_parameters`` (n x n), taken a run of windows at a
        time: the same singular values and vectors, in memory of one run."""
        _, windows, _ = self.grid
        triangle = np.zeros((0, self.n))
        for begin in range(0, windows, REDUCE_WINDOWS):
            rows = self.reduced_parameters(slice(begin, begin + REDUCE_WINDOWS))
            triangle = cast(FloatArray, np.linalg.qr(np.vstack([triangle, rows]), mode="r"))
        # Fewer rows than parameters: the missing ones are directions nothing determines.
        return np.vstack([triangle, np.zeros((self.n - triangle.shape[0], self.n))])


def parameter_sigma(jac: BlockJacobian, scale2: float) -> FloatArray:
    """sqrt(diag((J^T J)^-1) * s^2) of the parameters; one in a flat direction gets infinity.

    The offsets are eliminated window by window (``reduced_parameters``), so
    this costs an SVD of an n x n triangle, not of the whole Jacobian.
    """
    _, singular, vt = np.linalg.svd(jac.reduced_triangle(), full_matrices=False)
    keep = singular > singular.max(initial=0.0) * FLAT
    variance = ((vt[keep] / singular[keep, None]) ** 2).sum(axis=0) * scale2
    for direction in vt[~keep]:
        variance[np.abs(direction) > 1e-6] = np.inf
    sigma: FloatArray = np.sqrt(variance)
    return sigma
