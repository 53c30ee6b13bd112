"""eigenfold: how often irlba returns True with a wrong result, on families of
small matrices whose singular values repeat or crowd together, against
NumPy's SVD of the dense Z = (X − mean)/σ.

A run is wrong when its sorted component norms differ from Z's leading k
singular values by more than twice max(tolerance, 2^-16) of the largest (the
margin within which irlba takes values for equal; a missing copy of a value at
1e-4 of the largest counts), or when its components miss
a direction of Z's leading subspace: a principal angle above 10° against the
span of Z's left vectors down to its k-th value less max(tolerance, 2^-16) of
the largest, the margin within which irlba takes values for equal (so a copy
of the k-th value may give way to a value that close below it). Wrong runs
are counted by how many of Z's k leading values (copies counted) no
component matches within twice that margin. Families:

    profiles   cells repeating 2-6 Poisson count profiles (rank below the basis)
    blocks     2-4 block-diagonal copies of one small Poisson block (each value repeated)
    indicator  indicator genes of cell groups beside Poisson noise genes
    one-count  3-7 cells x 2-7 genes, one count per gene, often a gene with none
    tight      30 cells x 16 genes, values 8, 8, 8, 7.9963, 7.9931, 7.9915, 7.9754
               (random orthonormal cells times Hadamard gene directions, every gene
               of one spread): a copy of a repeated value beside a tight cluster
    top-dense  150 cells x 128 genes, 8 repeated 2-4 times, then 30 values
               8(1 - delta j) for delta 3e-4 to 1e-2 (one per matrix, log-uniform),
               then 6 down to 0.3 geometrically: a repeated top value above a
               dense cluster
    second-dense  top-dense under one value of 16: the repeated value is not the
               largest (the spectra that can still return True with a copy
               missing)
    small-copies  71 cells x 32 genes, one value, then 13-16 copies of a value
               1e-4 to 6e-4 of it, the rest 0; half the matrices at 1e-20 of
               that size (every gene's spread below irlba's floor of 1e-8)

Each matrix runs at k 1-5 (up to its rank and genes; small-copies at its
rank - 1, rank, rank + 1 and rank + 6, where the copies can go missing),
subspace_size k + 1, 2k, k + 5 and k + 20, on the serial path and the
parallel path (4 threads), with tolerance 1e-5 and max_iterations 100.

Run:  python bench/irlba_right_when_true.py [--families tight profiles ...] [--matrices 15] [--verbose]
"""

import argparse

import numpy as np
import scipy.linalg
import scipy.sparse as sp

import smoke
import sorvane

ef = sorvane.load("eigenfold")
FLOOR = np.float32(1e-8)
MARGIN = max(1e-5, 2.0**-16)  # irlba's margin at tolerance 1e-5, relative to the largest value
TIGHT = np.array([8, 8, 8, 7.9963, 7.9931, 7.9915, 7.9754])


def profiles(seed):
    rng = np.random.default_rng(seed)
    distinct, cells, genes = rng.integers(2, 7), rng.integers(10, 121), rng.integers(4, 31)
    rows = rng.poisson(2.0, (distinct, genes))
    return rows[np.arange(cells) % distinct]


def blocks(seed):
    rng = np.random.default_rng(seed)
    copies, cells, genes = rng.integers(2, 5), rng.integers(3, 13), rng.integers(2, 8)
    return scipy.linalg.block_diag(*[rng.poisson(2.0, (cells, genes))] * copies)


def indicator(seed):
    rng = np.random.default_rng(seed)
    cells, groups, noise = rng.integers(12, 121), rng.integers(2, 6), rng.integers(2, 21)
    group = rng.integers(groups, size=cells)
    marks = (group[:, None] == np.arange(groups)).astype(float) * rng.integers(1, 4, (1, groups))
    return np.hstack([marks, rng.poisson(1.0, (cells, noise))])


def one_count(seed):
    rng = np.random.default_rng(seed)
    cells, genes = rng.integers(3, 8), rng.integers(2, 8)
    dense = np.zeros((cells, genes))
    dense[rng.integers(cells, size=genes), np.arange(genes)] = rng.integers(1, 10, genes)
    if seed % 3:
        dense[:, rng.integers(genes)] = 0
    return dense


def tight(seed, cells=30, genes=16):
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((cells, len(TIGHT)))
    u, _ = np.linalg.qr(g - g.mean(axis=0))
    return (u * TIGHT) @ (scipy.linalg.hadamard(genes)[:, : len(TIGHT)] / np.sqrt(genes)).T


def spread_genes(values, cells, genes, seed, size=1.0):
    """Z = U·diag(values)·Hᵀ: random orthonormal centred cells U times
    Hadamard gene directions H, so that every gene has one spread."""
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((cells, len(values)))
    u, _ = np.linalg.qr(g - g.mean(axis=0))
    h = scipy.linalg.hadamard(genes)[:, : len(values)] / np.sqrt(genes)
    return (u * (np.asarray(values) * size)) @ h.T


def top_dense(seed, cells=150, genes=128):
    rng = np.random.default_rng(seed)
    copies, delta = rng.integers(2, 5), 10.0 ** rng.uniform(np.log10(3e-4), -2)
    values = [8.0] * copies + [8.0 * (1 - delta * j) for j in range(1, 31)]
    values += list(np.geomspace(6.0, 0.3, genes - len(values)))
    return spread_genes(values, cells, genes, seed)


def second_dense(seed, cells=150, genes=128):
    """top_dense under one value twice as large: the repeated value is not the
    largest, so the probe keeps its 20 steps."""
    rng = np.random.default_rng(seed)
    copies, delta = rng.integers(2, 5), 10.0 ** rng.uniform(np.log10(3e-4), -2)
    values = [16.0] + [8.0] * copies + [8.0 * (1 - delta * j) for j in range(1, 31)]
    values += list(np.geomspace(6.0, 0.3, genes - len(values)))
    return spread_genes(values, cells, genes, seed)


def small_copies(seed, cells=71, genes=32):
    rng = np.random.default_rng(seed)
    copies, level = rng.integers(13, 17), rng.uniform(1e-4, 6e-4)
    return spread_genes([1.0] + [level] * copies, cells, genes, seed, 1e-20 if seed % 2 else 1.0)


FAMILIES = {"profiles": profiles, "blocks": blocks, "indicator": indicator, "one-count": one_count, "tight": tight,
            "top-dense": top_dense, "second-dense": second_dense, "small-copies": small_copies}


def ranks(name, x, s):
    """The k a matrix runs at."""
    if name == "small-copies":
        rank = int(np.sum(s > 1e-6 * s[0]))
        return [rank - 1, rank, rank + 1, rank + 6]
    return [k for k in range(1, 6) if k <= min(x.shape)]


def reference(x):
    """Z's left singular vectors and values, σ as irlba forms it."""
    x = x.astype(np.float32).astype(np.float64)
    sigma = np.maximum(x.std(axis=0, ddof=1).astype(np.float32), FLOOR).astype(np.float64)
    u, s, _ = np.linalg.svd((x - x.mean(axis=0)) / sigma, full_matrices=False)
    return u, s


def run(x, k, subspace_size, path, seed):
    a = sp.csr_matrix(x.astype(np.float32))
    c = a.tocsc()
    csr = (a.data, a.indices, a.indptr)
    csc = (c.data, c.indices.astype(a.indices.dtype), c.indptr.astype(a.indptr.dtype))
    pcs = np.zeros((x.shape[0], k), np.float32)
    if path == "serial":
        args, match_parallel, threads = csr + csr, False, 1
    else:
        args, match_parallel, threads = csr + csc, False, 4
    flag = ef.irlba(*args, x.shape[0], x.shape[1], k, subspace_size, 1e-5, 100, seed, match_parallel, True, threads,
                    256, pcs)
    return bool(flag), pcs.astype(np.float64)


def wrong(pcs, u, s, k):
    """Whether the k components are not Z's: values, or a missing direction."""
    s = np.concatenate([s, np.zeros(k)])
    norms = np.linalg.norm(pcs, axis=0)
    if np.abs(np.sort(norms)[::-1] - s[:k]).max() > 2 * MARGIN * s[0]:
        return True
    live = norms > 1e-3 * s[0]
    if not live.any():
        return False
    # The span of the values the live components stand for, and of those
    # within the margin below the last of them.
    last = s[live.sum() - 1]
    span = int(np.sum(s[: u.shape[1]] >= last - MARGIN * s[0]))
    q, _ = np.linalg.qr(pcs[:, live])
    cosines = np.linalg.svd(u[:, :span].T @ q, compute_uv=False)
    return np.degrees(np.arccos(np.clip(cosines.min(), -1.0, 1.0))) > 10.0


def missing(pcs, s, k):
    """How many of Z's k leading values (copies counted) no component matches
    within twice the margin, each component matching one value."""
    s = np.concatenate([s, np.zeros(k)])[:k]
    free = list(np.linalg.norm(pcs, axis=0))
    lost = 0
    for value in s:
        near = [i for i, v in enumerate(free) if abs(v - value) <= 2 * MARGIN * s[0]]
        if near:
            free.pop(min(near, key=lambda i: abs(free[i] - value)))
        else:
            lost += 1
    return lost


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--families", nargs="+", default=list(FAMILIES))
    parser.add_argument("--matrices", type=int, default=smoke.size(15, 1))
    parser.add_argument("--seeds", type=int, default=smoke.size(4, 1))
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    grand = np.zeros(4, int)
    for name in args.families:
        counts = np.zeros(4, int)  # runs, True, False, wrong True
        lost = {}  # wrong True runs by the values missing
        for m in range(args.matrices):
            x = FAMILIES[name](m)
            u, s = reference(x)
            for k in ranks(name, x, s):
                for subspace_size in sorted({k + 1, 2 * k, k + 5, k + 20}):
                    for seed in range(args.seeds):
                        for path in ("serial", "parallel"):
                            flag, pcs = run(x, k, subspace_size, path, seed)
                            bad = flag and wrong(pcs, u, s, k)
                            counts += [1, flag, not flag, bad]
                            if bad:
                                n = missing(pcs, s, k)
                                lost[n] = lost.get(n, 0) + 1
                            if bad and args.verbose:
                                print(f"  wrong True: {name} matrix {m} k {k} subspace {subspace_size} seed {seed} "
                                      f"{path}: {np.sort(np.linalg.norm(pcs, axis=0))[::-1]} against {s[:k]}")
        grand += counts
        by_lost = ", ".join(f"{n} missing: {lost[n]}" for n in sorted(lost))
        print(f"{name:12s} runs {counts[0]:6d}  True {counts[1]:6d}  False {counts[2]:5d}  wrong True {counts[3]}"
              + (f" ({by_lost})" if lost else ""), flush=True)
    print(f"{'all':12s} runs {grand[0]:6d}  True {grand[1]:6d}  False {grand[2]:5d}  wrong True {grand[3]}")


if __name__ == "__main__":
    main()
