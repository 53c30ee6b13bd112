"""scalefit: TMM factors of pseudobulk count matrices (200 samples x 30k genes
and 2,000 x 60k), int32 and float64 counts, against rnanorm's TMM given the
same reference sample (the one rnanorm's own fit picks). edgeR is not run: R
is not installed here.

The reference column gives the largest relative difference between our
factors and rnanorm's, both scaled to geometric mean 1. rnanorm breaks ties
between equal log ratios or mean log expressions in its own way, which moves
genes across the trim bounds (integer counts have many such ties); on counts
jittered so that nothing ties, the last case, the two agree closely.

Streaming rates: an entry is one matrix element, read once per sample plus
the reference row, which stays in cache."""

import numpy as np

import smoke
from bench import PEER_MISSING, Case

import sorvane

sf = sorvane.load("scalefit")

try:  # the peer lives in the benchmark environment only
    import rnanorm
except ImportError:
    rnanorm = None


def pseudobulk(samples, genes, seed):
    """Negative-binomial counts with log-normal gene means and varied depths;
    genes without any count are left out, as TMM leaves them out anyway."""
    rng = np.random.default_rng(seed)
    means = np.exp(rng.normal(1.5, 2.0, genes))
    X = np.empty((samples, genes), np.int32)
    for start in range(0, samples, 100):  # in slices, to keep the scratch small
        depth = rng.uniform(0.5, 2.0, min(100, samples - start))
        X[start:start + len(depth)] = rng.negative_binomial(5, 5 / (5 + np.outer(depth, means)))
    return np.ascontiguousarray(X[:, X.any(0)])


def geometric_unit(f):
    f = np.asarray(f, np.float64)
    return f / np.exp(np.log(f).mean())


def case(name, X, lib):
    out = np.zeros(len(X), np.float32)
    # rnanorm picks its reference in fit; ours is given the same row.
    if rnanorm is not None:
        Xf = X.astype(np.float64)
        tmm = rnanorm.TMM().fit(Xf)
        ref = int(np.flatnonzero((Xf == tmm.ref_).all(1))[0])
    else:
        ref = 0
    ours = lambda t: sf.calc_scalefit(X, 0.3, 0.05, -1e10, ref, out, lib, t)  # noqa: E731
    ours(8)
    size = X.size
    if rnanorm is None:
        return Case(name, ours, reference_name=f"{PEER_MISSING} (rnanorm)", entries=size, nbytes=X.nbytes)
    theirs = tmm.get_norm_factors(Xf)
    difference = np.max(np.abs(geometric_unit(out / lib.astype(np.float32)) / geometric_unit(theirs) - 1))
    return Case(name, ours, lambda: tmm.get_norm_factors(Xf), f"rnanorm TMM (max rel diff {difference:.1e})",
                entries=size, nbytes=X.nbytes)


SHAPES = smoke.size(((200, 30_000, "200 x 30k"), (2_000, 60_000, "2,000 x 60k")), ((20, 2_000, "20 x 2k"),))


def cases():
    for samples, genes, label in SHAPES:
        X = pseudobulk(samples, genes, samples)
        lib = X.sum(1, dtype=np.int64)
        yield case(f"calc_scalefit {label}, int32", X, lib)
        X = X.astype(np.float64)
        yield case(f"calc_scalefit {label}, float64", X, lib.astype(np.float64))
        del X
    samples, genes, label = SHAPES[0]
    X = pseudobulk(samples, genes, samples).astype(np.float64)
    X[X > 0] += np.random.default_rng(1).uniform(0, 0.5, np.count_nonzero(X))
    yield case(f"calc_scalefit {label}, float64 without ties", X, X.sum(1))
