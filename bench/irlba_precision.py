"""eigenfold: irlba's singular values against NumPy's float64 SVD of
Z = (X − mean)/σ on matrices whose genes lie far from zero and on flat
spectra, on every path and, on the parallel path, at chunk sizes 1 to 1,024;
and the spectra of the bench's negative-binomial expression, which decide the
probe's steps.

    offset   Gaussian genes of spread 1 around one offset r (k 10,
             subspace_size 30: the table of docs/api.md), for r from 10 to
             1e6, at each of --sizes (cells x genes), --data-seeds data seeds
             and the irlba seeds --seeds; the worst error of the calls that
             returned True, relative to the largest value, per path and r,
             and how many returned False, by size.
    survey   eight components over noise, each gene shifted to a mean --low to
             --high times its spread (log-uniform per gene), spreads 0.03-0.3;
             300-4,000 cells x 16-80 genes, k 2-8 and subspace_size k + 3 to
             3k + 3 drawn per matrix (--matrices of them), with a seed of its
             own; the worst error among True results and the count of True,
             per path and chunk size.
    flat     flat spectra: Z = Q.diag(s).H^T with Q random orthonormal
             centred cells, H a random rotation of the genes and every value
             s within 0.1-5 % below sqrt(cells - 1) (one spread per matrix,
             log-uniform); 300-1,200 cells x 30-80 genes, --flat-matrices of
             them, k 10, 20, 30 and 45 % of the genes, subspace_size k + 5
             and 2k, each irlba seed of --seeds; the worst error of a True
             result and the count of True per path.
    spectra  sigma_k/sigma_1 of bench_eigenfold.realistic_matrix (20,000
             cells x 2,000 genes, seeds 0 to --spectra-seeds - 1) from the eigenvalues
             of Z^T Z in float64, for k 2, 3, 5, 10, 20 and 50, with the steps
             the probe takes there: ceil(4/sqrt(1 - (sigma_k/sigma_1)^2)),
             20 to 256 (20 where the two lie within 2^-16 of the largest).

Every call takes tolerance 1e-5 and max_iterations 100; the parallel path
runs with num_threads 2 (its bits are those of every thread count).

Run:  python bench/irlba_precision.py [--modes offset survey flat spectra] [--sizes 200x50 2000x50 ...]
          [--data-seeds 5] [--seeds 0 1 2 3 4] [--matrices 60] [--low 20 --high 100] [--flat-matrices 100]
          [--spectra-seeds 8]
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


def run(x, k, subspace_size, seed, path, keep=False):
    """(flag, the k component norms in descending order) along `path`, and
    PCs with `keep`."""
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
    norms = np.sort(np.linalg.norm(pcs.astype(np.float64), axis=0))[::-1]
    return (bool(flag), norms, pcs) if keep else (bool(flag), norms)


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


OFFSETS = [10, 100, 1e3, 1e4, 1e5, 3e5, 5e5, 7e5, 1e6]
GROUPS = {"serial paths (CSR, CSC)": ["serial-csr", "serial-csc"], "parallel path": [f"parallel {c}" for c in CHUNKS]}


def offset_table(sizes, data_seeds, seeds):
    """Per size, r and path a Worst over the data seeds and irlba seeds; then
    per group of paths (the serial paths; the parallel path at every chunk
    size) a table of sizes, with how many calls returned False and the worst
    over the sizes."""
    table = {}
    for size in sizes:
        cells, genes = (int(v) for v in size.split("x"))
        for r in OFFSETS:
            for path in PATHS:
                table[size, r, path] = Worst()
            for data_seed in range(data_seeds):
                x = offset_genes(r, data_seed, cells, genes)
                s = values(x)
                for seed in seeds:
                    for path in PATHS:
                        flag, got = run(x, 10, 30, seed, path)
                        table[size, r, path].add(path, flag, got, s)
            print(f"  {size}: offset {r:g} done", flush=True)
    header = "| path | " + " | ".join(f"{r:g}" for r in OFFSETS) + " |\n" + "|---" * (len(OFFSETS) + 1) + "|"
    for size in sizes:
        print(f"\n{size}, data seeds 0-{data_seeds - 1}, irlba seeds {seeds}\n" + header)
        for path in PATHS:
            print(f"| {path} | " + " | ".join(table[size, r, path].cell(path) for r in OFFSETS) + " |")

    def cell(size, r, paths):
        """The worst error of a True over `paths`, and how many returned False."""
        runs = sum(table[size, r, p].runs[p] for p in paths)
        false = runs - sum(table[size, r, p].true[p] for p in paths)
        worst = [table[size, r, p].error[p] for p in paths if p in table[size, r, p].error]
        if not worst:
            return "False", []
        return f"{max(worst):.1e}" + (f" ({false} of {runs} False)" if false else ""), worst

    for name, paths in GROUPS.items():
        runs = table[sizes[0], OFFSETS[0], paths[0]].runs[paths[0]] * len(paths)
        print(f"\n{name}: the worst error of a True, {runs} calls per cell; False: all returned False\n"
              + header.replace("| path |", "| cells x genes |"))
        worst = {r: [] for r in OFFSETS}
        for size in sizes:
            row = []
            for r in OFFSETS:
                text, errors = cell(size, r, paths)
                row.append(text)
                worst[r] += errors
            print(f"| {size} | " + " | ".join(row) + " |")
        print("| worst | " + " | ".join(f"{max(worst[r]):.1e}" if worst[r] else "False" for r in OFFSETS) + " |")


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


def flat_matrix(seed):
    """Every value of Z within 0.1-5 % below sqrt(cells - 1)."""
    rng = np.random.default_rng(seed)
    cells, genes = int(rng.integers(300, 1201)), int(rng.integers(30, 81))
    spread = 10 ** rng.uniform(-3, np.log10(0.05))
    g = rng.standard_normal((cells, genes))
    q, _ = np.linalg.qr(g - g.mean(axis=0))
    s = np.sqrt(cells - 1) * (1 - spread * rng.random(genes))
    h, _ = np.linalg.qr(rng.standard_normal((genes, genes)))
    return ((q * s) @ h.T).astype(np.float32)


def off_achieved(x, pcs, largest):
    """How far the values of PCs (column norms) lie from what their directions
    achieve, ‖Zᵀ·p‖/‖p‖, over the bound of irlba's check: max(1e-5, 2^-16)
    of the largest plus 2^-24·‖X·D⁻¹‖_F (above 1: the check returns False)."""
    x = x.astype(np.float64)
    spread = x.std(axis=0, ddof=1)
    sigma = np.maximum(spread.astype(np.float32), FLOOR).astype(np.float64)
    sigma[spread == 0] = np.inf
    p = pcs.astype(np.float64)
    p = p[:, np.linalg.norm(p, axis=0) > 0]
    norms = np.linalg.norm(p, axis=0)
    achieved = np.linalg.norm(((x - x.mean(axis=0)) / sigma).T @ p, axis=0) / norms
    bound = max(1e-5, 2.0**-16) * largest + 2.0**-24 * np.linalg.norm(x / sigma)
    return np.abs(norms - achieved).max() / bound


def flat(matrices, seeds):
    paths = ["serial-csr", "serial-csc", "parallel 64", "parallel 256"]
    worst = Worst()
    off, off_error = {p: 0 for p in paths}, 0.0  # False results whose values their directions do not achieve
    for m in range(matrices):
        x = flat_matrix(m)
        s = values(x)
        genes = x.shape[1]
        for k in sorted({max(1, int(genes * f)) for f in (0.1, 0.2, 0.3, 0.45)}):
            for subspace_size in (k + 5, 2 * k):
                for seed in seeds:
                    for path in paths:
                        flag, got, pcs = run(x, k, subspace_size, seed, path, keep=True)
                        worst.add(path, flag, got, s)
                        if not flag and off_achieved(x, pcs, max(s[0], got[0])) > 1:
                            off[path] += 1
                            off_error = max(off_error, np.abs(got - s[:k]).max() / s[0])
    print(f"\nflat spectra, {matrices} matrices, irlba seeds {seeds}")
    print("| path | worst error of a True | True | False with values their directions do not achieve |")
    print("|---|---|---|---|")
    for path in paths:
        print(f"| {path} | {worst.error.get(path, float('nan')):.1e} | {worst.true[path]} of {worst.runs[path]} | "
              f"{off[path]} |")
    print(f"(the values of those False results: up to {off_error:.1e} of the largest off)")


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
    parser.add_argument("--modes", nargs="+", default=["offset", "survey", "flat", "spectra"])
    parser.add_argument("--sizes", nargs="+", default=smoke.size(["200x50", "2000x50", "2000x200", "20000x50"],
                                                                 ["200x50"]))
    parser.add_argument("--data-seeds", type=int, default=smoke.size(5, 1))
    parser.add_argument("--seeds", type=int, nargs="+", default=smoke.size([0, 1, 2, 3, 4], [3]),
                        help="irlba seeds (offset and flat)")
    parser.add_argument("--matrices", type=int, default=smoke.size(60, 2))
    parser.add_argument("--flat-matrices", type=int, default=smoke.size(100, 2))
    parser.add_argument("--low", type=float, default=20)
    parser.add_argument("--high", type=float, default=100)
    parser.add_argument("--spectra-seeds", type=int, default=smoke.size(8, 1))
    args = parser.parse_args()
    if "offset" in args.modes:
        offset_table(args.sizes, args.data_seeds, args.seeds)
    if "survey" in args.modes:
        survey(args.matrices, args.low, args.high)
    if "flat" in args.modes:
        flat(args.flat_matrices, args.seeds)
    if "spectra" in args.modes:
        spectra(args.spectra_seeds)


if __name__ == "__main__":
    main()
