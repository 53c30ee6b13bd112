"""The data of the pipeline benchmarks: principal components of cells from a
few cell types measured in a few batches, as a whole-atlas analysis hands them
to k-means, Harmony and UMAP. Seeded, so every run and every peer sees the same
cells.
"""

import numpy as np

import smoke

CELLS, DIMS, CELL_TYPES, BATCHES = smoke.size(200_000, 3_000), 50, 10, 4


def pipeline_pcs(cells=CELLS, dims=DIMS, cell_types=CELL_TYPES, batches=BATCHES, seed=0):
    """(PCs, cell_type, batch): float32 cells × dims with the decaying spread of
    principal components, Gaussian cell types, and a shift per batch that is
    a third of the spread between types; int32 labels."""
    rng = np.random.default_rng(seed)
    scale = (10.0 / np.sqrt(np.arange(1, dims + 1))).astype(np.float32)
    centres = rng.standard_normal((cell_types, dims), dtype=np.float32) * (3 * scale)
    shifts = rng.standard_normal((batches, dims), dtype=np.float32) * scale
    cell_type = rng.integers(0, cell_types, cells).astype(np.int32)
    batch = rng.integers(0, batches, cells).astype(np.int32)
    X = centres[cell_type] + shifts[batch]
    X += rng.standard_normal((cells, dims), dtype=np.float32) * scale
    return np.ascontiguousarray(X, np.float32), cell_type, batch
