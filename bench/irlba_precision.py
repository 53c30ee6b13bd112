"""eigenfold: irlba's singular values against NumPy's float64 SVD of
Z = (X − mean)/σ on matrices whose genes lie far from zero, on every path and,
on the parallel path, at chunk sizes 1 to 1,024; and the spectra of the bench's
negative-binomial expression, which decide the probe's steps.

    offset   Gaussian genes of spread 1 around one offset r (2,000 cells x 50
             genes, k 10, subspace_size 30: the table of docs/api.md), for r
             from 10 to 1e6 and --seeds data seeds; the worst error of the
             calls that returned True, relative to the largest value, per path
             and r, and how many returned False.
    survey   eight components over noise, each gene shifted to a mean --low to
             --high times its spread (log-uniform per gene), spreads 0.03-0.3;
             300-4,000 cells x 16-80 genes, k 2-8 and subspace_size k + 3 to
             3k + 3 drawn per matrix (--matrices of them), with a seed of its
             own; the worst error among True results and the count of True,
             per path and chunk size.
    spectra  sigma_k/sigma_1 of bench_eigenfold.realistic_matrix (20,000
             cells x 2,000 genes, seeds 0 to --spectra-seeds - 1) from the eigenvalues
             of Z^T Z in float64, for k 2, 3, 5, 10, 20 and 50, with the steps
             the probe takes there: ceil(4/sqrt(1 - (sigma_k/sigma_1)^2)),
             20 to 256 (20 where the two lie within 2^-16 of the largest).

Every call takes tolerance 1e-5 and max_iterations 100; the parallel path
runs with num_threads 2 (its bits are those of every thread count).

Run:  python bench/irlba_precision.py [--modes offset survey spectra] [--seeds 5] [--matrices 60]
          [--low 20 --high 100] [--spectra-seeds 8]
"""

import argparse

import numpy as np
import scipy.sparse as sp

import smoke
import sorvane

ef = sorvane.load("eigenfold")
FLOOR = np.float32(1e-8)
CHUNKS = [1, 2, 3, 4, 8, 16, 64, 256, 1024]
PATHS = ["serial-csr", "serial-csc"] + [f"parallel {c}" for c in CHUNKS]


def values(x):
    """Z's singular values, σ as irlba forms it."""
    x = x.astype(np.float64)
    sigma = np.maximum(x.std(axis=0, ddof=1).astype(np.float32), FLOOR).astype(np.float64)
    z = (x - x.mean(axis=0)) / sigma
    return np.sqrt(np.maximum(np.linalg.eigvalsh(z.T @ z)[::-1], 0))


def run(x, k, subspace_size, seed, path):
    """(flag, the k component norms in descending order) along `path`."""
    a = sp.csr_matrix(x)
    c = a.tocsc()
    csr = (a.data, a.indices, a.indptr)
    csc = (c.data, c.indices.astype(a.indices.dtype), c.indptr.astype(a.indptr.dtype))
    pcs = np.zeros((x.shape[0], k), np.float32)
    chunk = 256
    if path == "serial-csr":
        args, threads, is_csr = csr + csr, 1, True
    elif path == "serial-csc":
        args, threads, is_csr = csc + csc, 1, False
    else:
        args, threads, is_csr, chunk = csr + csc, 2, True, int(path.split()[1])
    flag = ef.irlba(*args, x.shape[0], x.shape[1], k, subspace_size, 1e-5, 100, seed, False, is_csr, threads, chunk,
                    pcs)
    return bool(flag), np.sort(np.linalg.norm(pcs.astype(np.float64), axis=0))[::-1]


class Worst:
    """The worst relative error of the True results per path, and the counts."""

    def __init__(self):
        self.error, self.runs, self.true = {}, {}, {}

    def add(self, path, flag, got, s):
        self.runs[path] = self.runs.get(path, 0) + 1
        self.true[path] = self.true.get(path, 0) + flag
        if flag:
            self.error[path] = max(self.error.get(path, 0.0), np.abs(got - s[: len(got)]).max() / s[0])

    def cell(self, path):
        false = self.runs[path] - self.true[path]
        worst = f"{self.error[path]:.1e}" if path in self.error else "-"
        return worst + (f" ({false} False)" if false else "")


def offset_genes(offset, seed, num_cells=2000, num_genes=50):
    rng = np.random.default_rng(seed)
    return (offset + rng.standard_normal((num_cells, num_genes))).astype(np.float32)


def offset_table(seeds):
    offsets = [10, 100, 1e3, 1e4, 1e5, 3e5, 5e5, 7e5, 1e6]
    table = {r: Worst() for r in offsets}
    for r in offsets:
        for seed in range(seeds):
            x = offset_genes(r, seed)
            s = values(x)
            for path in PATHS:
                flag, got = run(x, 10, 30, 3, path)
                table[r].add(path, flag, got, s)
        print(f"  offset {r:g} done", flush=True)
    print(f"\n| path | " + " | ".join(f"{r:g}" for r in offsets) + " |")
    print("|---" * (len(offsets) + 1) + "|")
    for path in PATHS:
        print(f"| {path} | " + " | ".join(table[r].cell(path) for r in offsets) + " |")


def far_from_zero(seed, num_cells, num_genes, low, high):
    rng = np.random.default_rng(seed)
    scores = rng.standard_normal((num_cells, 8)) * np.geomspace(6, 1, 8)
    z = scores @ rng.standard_normal((8, num_genes)) + rng.standard_normal((num_cells, num_genes))
    z /= z.std(axis=0)
    spread = np.exp(rng.uniform(np.log(0.03), np.log(0.3), num_genes))
    ratio = np.exp(rng.uniform(np.log(low), np.log(high), num_genes))
    return ((z + ratio) * spread).astype(np.float32)


def survey(matrices, low, high):
    worst = Worst()
    for m in range(matrices):
        rng = np.random.default_rng([int(low), int(high), m])
        cells, genes = int(rng.integers(300, 4001)), int(rng.integers(16, 81))
        k = int(rng.integers(2, 9))
        subspace_size = int(min(genes, k + rng.integers(3, 2 * k + 4)))
        seed = int(rng.integers(1 << 30))
        x = far_from_zero(m, cells, genes, low, high)
        s = values(x)
        for path in PATHS:
            flag, got = run(x, k, subspace_size, seed, path)
            worst.add(path, flag, got, s)
    print(f"\nmeans {low:g} to {high:g} times the spread, {matrices} matrices")
    print("| path | worst error of a True | True |\n|---|---|---|")
    for path in PATHS:
        print(f"| {path} | {worst.error.get(path, float('nan')):.1e} | {worst.true[path]} of {worst.runs[path]} |")


def spectra(seeds):
    import bench_eigenfold as be

    ks = [2, 3, 5, 10, 20, 50]
    print("\n| seed | " + " | ".join(f"k {k}: σ_k/σ_1 (steps)" for k in ks) + " |")
    print("|---" * (len(ks) + 1) + "|")
    for seed in range(seeds):
        X = be.realistic_matrix(cells=smoke.size(20_000, 2_000), genes=2000, seed=seed).astype(np.float64)
        n = X.shape[0]
        mean = np.asarray(X.mean(axis=0)).ravel()
        variance = (np.asarray(X.multiply(X).sum(axis=0)).ravel() - n * mean * mean) / (n - 1)
        sigma = np.maximum(np.sqrt(np.maximum(variance, 0)).astype(np.float32), FLOOR).astype(np.float64)
        sigma[variance <= 0] = np.inf  # no variance: left out
        gram = ((X.T @ X).toarray() - n * np.outer(mean, mean)) / np.outer(sigma, sigma)
        s = np.sqrt(np.maximum(np.linalg.eigvalsh(gram)[::-1], 0))
        cells = []
        for k in ks:
            ratio = s[k - 1] / s[0]
            steps = 20 if ratio >= 1 - 2.0**-16 else int(np.clip(np.ceil(4 / np.sqrt(1 - ratio**2)), 20, 256))
            cells.append(f"{ratio:.4f} ({steps})")
        print(f"| {seed} | " + " | ".join(cells) + " |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--modes", nargs="+", default=["offset", "survey", "spectra"])
    parser.add_argument("--seeds", type=int, default=smoke.size(5, 1))
    parser.add_argument("--matrices", type=int, default=smoke.size(60, 2))
    parser.add_argument("--low", type=float, default=20)
    parser.add_argument("--high", type=float, default=100)
    parser.add_argument("--spectra-seeds", type=int, default=smoke.size(8, 1))
    args = parser.parse_args()
    if "offset" in args.modes:
        offset_table(args.seeds)
    if "survey" in args.modes:
        survey(args.matrices, args.low, args.high)
    if "spectra" in args.modes:
        spectra(args.spectra_seeds)


if __name__ == "__main__":
    main()
