"""Recall of nearfind_self against exact neighbours, by clusters built and
clusters searched, on scanpy's pbmc68k_reduced (its 50 stored principal
components, 700 cells), on the simulated cells of examples/pipeline.py (steps
1 to 4 of the example: QC, normalize, variable genes, 20 PCs) and on the
Gaussian cell types of bench/pipeline_data.py.

The index is built as examples/pipeline.py builds it: centrofit with k-means||
seeding, num_init_iterations 5, at most 100 Lloyd passes, tolerance 1e-4,
oversampling_factor 2.0, chunk_size 256, is_mac True; the cells sorted by
cluster (stable), the final centroids and the sorted cell norms passed on;
nearfind_self with chunk sizes 256 and 2048, k = 15.

Recall: the exact k nearest other cells come from float64 distances of the same
float32 rows. A returned neighbour counts when its exact distance is at most the
k-th smallest exact distance (so any cell tied at the k-th distance counts); a
slot left at FLT_MAX (fewer than k candidates in the searched clusters) is a
miss. "recall (tol)" also counts a neighbour within float32 rounding of the
k-th distance (2^-21 of the two squared norms), where nearfind's float32
distances cannot tell the order.

    python bench/recall_nearfind.py [--sets pbmc,sim20k,gauss100k] [--seeds 10] [--threads 1] [--index-params]

--index-params gives, instead, the recall at K = sqrt(n) and 4 or 8 clusters
searched for the example's centrofit call with one parameter changed.

Peers: scanpy for pbmc68k_reduced (the set ships with it; no download).
"""

import argparse
import os
import sys
import time

import numpy as np

import sorvane

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
sys.path.insert(0, HERE)

import smoke  # noqa: E402

cf = sorvane.load("centrofit")
nf = sorvane.load("nearfind")
K_NEIGHBOURS = 15
FLT_MAX = np.float32(3.4028235e38)


def pbmc():
    import scanpy as sc

    adata = sc.datasets.pbmc68k_reduced()
    # The stored X_pca is a strided field view of a structured array: copy it.
    return np.ascontiguousarray(adata.obsm["X_pca"], dtype=np.float32)


def sim_pipeline(cells, seed=0, T=8):
    """Steps 1 to 4 of examples/pipeline.py: 20 PCs of its simulated cells."""
    import scipy.sparse as sp
    import pipeline as ex

    cellcheck, normalize, genevar, eigenfold = (sorvane.load(m) for m in ("cellcheck", "normalize", "genevar",
                                                                         "eigenfold"))
    counts, cell_type, _ = ex.simulate(cells, seed)
    n, G = counts.shape[0], ex.GENES
    mt = np.zeros(G, np.uint8)
    mt[:ex.MITO_GENES] = 1
    nc, ng, mf = np.empty(n, np.uint32), np.empty(n, np.uint32), np.empty(n, np.float32)
    cellcheck.cellcheck_metrics_csr(counts.data, counts.indices, counts.indptr, mt, nc, ng, mf, T)
    ok = np.empty(n, np.uint8)
    cellcheck.mito_mask_csr(counts.data, counts.indices, counts.indptr, mt, 0.2, ok, T)
    keep = ok.astype(bool) & (ng >= 200)
    counts = counts[keep]
    n = counts.shape[0]
    log_data, totals = np.empty(counts.nnz, np.float32), np.empty(n, np.uint64)
    normalize.normalize_csr(counts.data, counts.indices, counts.indptr, None, log_data, totals, n, 0, T)
    log_counts = sp.csr_matrix((log_data, counts.indices, counts.indptr), shape=counts.shape)
    mean, var, det = np.empty(G, np.float32), np.empty(G, np.float32), np.empty(G, np.uint32)
    genevar.gene_mean_and_variance_csr(counts.data, counts.indices, counts.indptr, None, n, G, mean, var, det, T)
    seen = (mean > 0) & (var > 0)
    trend = np.polyval(np.polyfit(np.log10(mean[seen]), np.log10(var[seen]), 2), np.log10(np.maximum(mean, 1e-12)))
    sd = np.sqrt(10.0 ** trend).astype(np.float32)
    clip = (mean + np.sqrt(n) * sd).astype(np.float32)
    cs, cq = np.empty(G, np.float32), np.empty(G, np.float32)
    genevar.clipped_sum_csr(counts.data, counts.indices, counts.indptr, n, G, None, clip, cs, cq, T)
    m, s = mean.astype(np.float64), cs.astype(np.float64)
    rv = (n * m * m + cq - 2 * m * s) / ((n - 1) * sd.astype(np.float64) ** 2)
    rv[~seen] = 0
    hvg = np.sort(np.argsort(-rv, kind="stable")[:500])
    X = log_counts[:, hvg].tocsr()
    Xc = X.tocsc()
    pcs = np.empty((n, 20), np.float32)
    eigenfold.irlba(X.data, X.indices, X.indptr, Xc.data, Xc.indices, Xc.indptr, n, len(hvg), 20, 40, 1e-5, 100, 0,
                    True, True, T, 256, pcs)
    return pcs


def gauss(cells):
    from pipeline_data import pipeline_pcs

    return pipeline_pcs(cells=cells)[0]


def kmeans(X, k, seed, T, barbar=True, init_iterations=5, iterations=100, tolerance=1e-4, oversampling=2.0,
           chunk_size=256):
    """centrofit as examples/pipeline.py calls it; (labels, final centroids,
    sizes, cell_norms, passes, seconds, objective)."""
    n, d = X.shape
    labels, c0, c1 = np.empty(n, np.uint32), np.empty((k, d), np.float32), np.empty((k, d), np.float32)
    sizes, mind, norms = np.empty(k, np.uint32), np.empty(n, np.float32), np.empty(n, np.float32)
    t = time.perf_counter()
    passes = cf.centrofit(X, labels, c0, c1, sizes, mind, norms, barbar, init_iterations, iterations, tolerance,
                          oversampling, chunk_size, seed, True, T)
    seconds = time.perf_counter() - t
    objective = float(norms.astype(np.float64).sum() + mind.astype(np.float64).sum())
    return labels, (c1 if passes % 2 else c0), sizes, norms, passes, seconds, objective


def exact(X, k, block=512):
    """(k-th smallest exact squared distance to another cell, the rows' float64
    squared norms, X in float64). Candidates come from the float64 expansion
    ||x||^2 + ||y||^2 - 2 x.y; the k + 8 nearest are measured again as sums of
    squared differences, as recall() measures the returned ones, so that both
    sides round alike."""
    X64 = X.astype(np.float64)
    sq = (X64 * X64).sum(1)
    n = len(X)
    m = min(k + 8, n - 1)
    kth = np.empty(n)
    for a in range(0, n, block):
        b = min(a + block, n)
        D = sq[a:b, None] + sq[None, :] - 2.0 * (X64[a:b] @ X64.T)
        D[np.arange(b - a), np.arange(a, b)] = np.inf
        cand = np.argpartition(D, m - 1, axis=1)[:, :m]
        diff = X64[cand] - X64[a:b, None, :]
        kth[a:b] = np.sort((diff * diff).sum(-1), axis=1)[:, k - 1]
    return kth, sq, X64


def recall(X64, sq, kth, neighbors, distances):
    n, k = neighbors.shape
    valid = distances < FLT_MAX
    nb = np.where(valid, neighbors, 0).astype(np.int64)
    diff = X64[nb] - X64[:, None, :]
    true_d = (diff * diff).sum(-1)
    self_hit = nb == np.arange(n)[:, None]
    ok = valid & ~self_hit
    strict = ok & (true_d <= kth[:, None])
    tol = ok & (true_d <= kth[:, None] + 2.0 ** -21 * (sq[:, None] + sq[nb]))
    return strict.sum() / (n * k), tol.sum() / (n * k), int((~valid).sum())


def sample_recall(pcs, neighbors, k, m=1000, seed=0):
    """Share of the true k nearest other cells found in `neighbors` (cells x k,
    cell numbers), over m sampled cells: the check a user can run on their own
    data (the float64 expansion for both sides, 1e-6 for its rounding)."""
    X = pcs.astype(np.float64)
    sq = (X * X).sum(1)
    q = np.random.default_rng(seed).choice(len(X), min(m, len(X)), replace=False)
    hits = 0
    for a in range(0, len(q), 100):
        rows = q[a:a + 100]
        d = sq[rows, None] + sq[None, :] - 2 * X[rows] @ X.T
        d[np.arange(len(rows)), rows] = np.inf
        kth = np.partition(d, k - 1, axis=1)[:, k - 1]
        hits += (np.take_along_axis(d, neighbors[rows].astype(np.int64), 1) <= kth[:, None] * (1 + 1e-6)).sum()
    return hits / (len(q) * k)


def search(X, labels, centroids, sizes, norms, s, T, chunk_search=2048, reps=3):
    n, k = len(X), K_NEIGHBOURS
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    Xs, ns = np.ascontiguousarray(X[order]), np.ascontiguousarray(norms[order])
    nbr, dist = np.empty((n, k), np.uint32), np.empty((n, k), np.float32)
    cd, nc = np.empty((n, s), np.float32), np.empty((n, s), np.uint32)
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        nf.nearfind_self(Xs, order, centroids, sizes, nbr, dist, ns, cd, nc, k, s, 256, chunk_search, T > 1, T)
        times.append(time.perf_counter() - t)
    neighbors, distances = np.empty_like(nbr), np.empty_like(dist)
    neighbors[order], distances[order] = nbr, dist
    return neighbors, distances, float(np.median(times))


def run(name, X, cluster_counts, seeds, T, ladder=(1, 2, 4, 8, 16, 32, 64), all_up_to=10**9):
    n = len(X)
    t = time.perf_counter()
    kth, sq, X64 = exact(X, K_NEIGHBOURS)
    print(f"\n## {name}: {n:,} cells x {X.shape[1]} PCs, k = {K_NEIGHBOURS}, {T} thread(s), seeds {list(seeds)} "
          f"(exact neighbours in {time.perf_counter() - t:.1f} s)")
    print("| clusters built | centrofit time (median) | clusters searched | recall mean | recall min-max over seeds"
          " | recall 5th-95th percentile | recall (tol) mean | empty slots (mean/cell) | nearfind_self time (median) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for label, K in cluster_counts:
        fits = [kmeans(X, K, seed, T) for seed in seeds]
        ct = np.median([f[5] for f in fits])
        steps = sorted({s for s in ladder if s < K} | ({K} if K <= all_up_to else set()))
        for s in steps:
            res = []
            for f in fits:
                nb, dist, st = search(X, f[0], f[1], f[2], f[3], s, T, reps=3 if n <= 30000 else 1)
                r, rt, empty = recall(X64, sq, kth, nb, dist)
                res.append((r, rt, empty, st))
            r = np.array([x[0] for x in res])
            rt = np.array([x[1] for x in res])
            empty = np.mean([x[2] for x in res]) / n
            st = np.median([x[3] for x in res])
            tag = "all" if s == K else str(s)
            print(f"| {label} = {K} | {ct * 1e3:.1f} ms | {tag} | {r.mean():.5f} | {r.min():.5f}-{r.max():.5f} | "
                  f"{np.percentile(r, 5):.5f}-{np.percentile(r, 95):.5f} | {rt.mean():.5f} | {empty:.3f} | {st * 1e3:.2f} ms |", flush=True)


def index_params(name, X, seeds, T, searched=(4, 8)):
    """Recall at K = sqrt(n) clusters against the parameters of the index's
    k-means (the example's call with one parameter changed)."""
    n = len(X)
    K = max(int(np.sqrt(n)), 2)
    kth, sq, X64 = exact(X, K_NEIGHBOURS)
    variants = [("example: k-means||, 5 init, <=100 passes, tol 1e-4, oversampling 2", {}),
                ("random seeding", dict(barbar=False)),
                ("1 Lloyd pass", dict(iterations=1)),
                ("5 Lloyd passes", dict(iterations=5)),
                ("20 Lloyd passes", dict(iterations=20)),
                ("tolerance 1e-2", dict(tolerance=1e-2)),
                ("tolerance 0", dict(tolerance=0.0)),
                ("num_init_iterations 2", dict(init_iterations=2)),
                ("oversampling_factor 0.5", dict(oversampling=0.5)),
                ("chunk_size 1024", dict(chunk_size=1024))]
    head = " | ".join(f"recall, {s} of {K} searched" for s in searched)
    print(f"\n## {name}: index parameters, {n:,} cells, K = {K}, seeds {list(seeds)}, {T} thread(s)")
    print(f"| centrofit call | passes (mean) | centrofit time (median) | {head} |")
    print("|---|---|---|" + "---|" * len(searched))
    for label, kw in variants:
        fits = [kmeans(X, K, seed, T, **kw) for seed in seeds]
        cells = []
        for s in searched:
            r = [recall(X64, sq, kth, *search(X, f[0], f[1], f[2], f[3], s, T, reps=1)[:2])[0] for f in fits]
            cells.append(f"{np.mean(r):.5f} ({np.min(r):.5f}-{np.max(r):.5f})")
        print(f"| {label} | {np.mean([f[4] for f in fits]):.1f} | {np.median([f[5] for f in fits]) * 1e3:.1f} ms | "
              + " | ".join(cells) + " |", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sets", default=smoke.size("pbmc,sim20k,gauss100k", "pbmc,sim1k,gauss2k"))
    p.add_argument("--seeds", type=int, default=smoke.size(10, 1))
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--first-seed", type=int, default=2, help="the example seeds its index k-means with 2")
    p.add_argument("--clusters", default="", help="clusters to build, comma-separated (default: sqrt(n)/2, "
                   "sqrt(n), 2 sqrt(n), 4 sqrt(n))")
    p.add_argument("--index-params", action="store_true", help="the table of index parameters instead")
    p.add_argument("--sample-check", action="store_true",
                   help="sample_recall() with every cell sampled against recall(), example index, 4 / 8 / all")
    a = p.parse_args()
    if a.sample_check:
        X = pbmc()
        kth, sq, X64 = exact(X, K_NEIGHBOURS)
        f = kmeans(X, 26, 2, 1)
        for s in (4, 8, 26):
            nb, dist, _ = search(X, f[0], f[1], f[2], f[3], s, 1, reps=1)
            print(f"pbmc, {s} of 26: recall() {recall(X64, sq, kth, nb, dist)[0]:.5f}, "
                  f"sample_recall(all cells) {sample_recall(X, nb, K_NEIGHBOURS, m=len(X)):.5f}, "
                  f"sample_recall(300 cells) {sample_recall(X, nb, K_NEIGHBOURS, m=300):.5f}")
        return
    seeds = range(a.first_seed, a.first_seed + a.seeds)
    for name in a.sets.split(","):
        if name == "pbmc":
            X = pbmc()
        elif name.startswith("sim"):
            X = sim_pipeline(int(name[3:].replace("k", "000")))
        elif name.startswith("gauss"):
            X = gauss(int(name[5:].replace("k", "000")))
        n = len(X)
        if a.index_params:
            index_params(name, X, seeds if n <= 30000 else seeds[:3], a.threads)
            continue
        r = int(np.sqrt(n))
        counts = [("sqrt(n)/2", max(r // 2, 2)), ("sqrt(n) (example)", max(r, 2)), ("2 sqrt(n)", 2 * r),
                  ("4 sqrt(n)", 4 * r)]
        if a.clusters:
            counts = [("K", int(c)) for c in a.clusters.split(",")]
        # Searching every cluster is exact by construction; on large sets it is
        # timed once, for the smallest index only.
        run(name, X, counts, seeds if n <= 30000 else seeds[:3], a.threads,
            all_up_to=10**9 if n <= 30000 else min(c for _, c in counts))


if __name__ == "__main__":
    main()
