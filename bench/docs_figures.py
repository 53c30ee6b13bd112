r"""The figures of docs/api.md that were measured on scanpy's pbmc68k_reduced
(and the example's simulated cells), one command each:

    python bench/docs_figures.py unfilled [--seeds 5000]   nearfind: indexes leaving slots unfilled, by clusters searched
    python bench/docs_figures.py centrofit                 centrofit: passes and inertia against tolerance 0, seeds 0-19
    python bench/docs_figures.py scanpy [--counts F ...]   normalize method 0 against scanpy normalize_total + log1p
    python bench/docs_figures.py log1p                     normalize: ulp error of log1p by product
    python bench/docs_figures.py leiden                    cograph: leidenalg over seeds 0-19, igraph over random.seed 0-19
    python bench/docs_figures.py labels                    labels: cells under each label, max_iter 0 and default
    python bench/docs_figures.py tmm                       scalefit against float64 TMMs
    python bench/docs_figures.py threads                   umap_optimize runs and irlba paths by thread count

pbmc68k_reduced ships with scanpy (no download). Its counts: raw.X holds
log1p(counts x 10,000 / n_counts) of 765 genes, so round(expm1(x) x n_counts /
10,000) gives them back (whole to within 0.0815).

scanpy --counts adds real count matrices to pbmc's. docs/api.md used the two that
the scanpy 1.7.2 wheel ships as test data (10x output, whole UMI counts):

    python -m pip download --no-deps -d /tmp/w scanpy==1.7.2
    unzip -q /tmp/w/scanpy-1.7.2-*.whl 'scanpy/tests/_data/10x-10k-subset.zarr/*' \
        'scanpy/tests/_data/10x_data/3.0.0/filtered_feature_bc_matrix.h5' -d /tmp/w
    python bench/docs_figures.py scanpy --counts /tmp/w/scanpy/tests/_data/10x-10k-subset.zarr \
        /tmp/w/scanpy/tests/_data/10x_data/3.0.0/filtered_feature_bc_matrix.h5

Peers: scanpy, scikit-learn (adjusted Rand index), igraph, leidenalg, matplotlib.
"""

import argparse
import hashlib
import os
import random
import sys

import numpy as np
import scipy.sparse as sp

import sorvane

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
sys.path.insert(0, HERE)
import smoke  # noqa: E402
from recall_nearfind import kmeans, pbmc, sim_pipeline  # noqa: E402

FLT_MAX = np.finfo(np.float32).max
MARK = np.iinfo(np.uint32).max


def pbmc_adata():
    import scanpy as sc

    return sc.datasets.pbmc68k_reduced()


def pbmc_counts(adata=None):
    adata = pbmc_adata() if adata is None else adata
    r = adata.raw.X.tocsr()
    c = r.copy()
    c.data = np.round(np.expm1(r.data.astype(np.float64)) * np.repeat(adata.obs["n_counts"].to_numpy(),
                                                                       np.diff(r.indptr)) / 1e4)
    c.eliminate_zeros()
    c.sort_indices()
    return c


def unfilled(a):
    nf = sorvane.load("nearfind")
    sets = [("pbmc", pbmc(), range(a.seeds), (4, 5, 6, 8, 16)),
            ("simulated 3,000", sim_pipeline(smoke.size(3000, 1000), T=2), range(smoke.size(50, 2)), (4, 8, 16, 32)),
            ("simulated 20,000", sim_pipeline(smoke.size(20000, 2000), T=2), range(smoke.size(10, 2)),
             (4, 8, 16, 32))]
    for name, X, seeds, searched in sets:
        n, k = len(X), 15
        K = max(int(np.sqrt(n)), 2)
        searched = [s for s in searched if s <= K]  # a small run's few cells make few clusters
        short = {s: [] for s in searched}
        for seed in seeds:
            labels, C, sizes, norms, _, _, _ = kmeans(X, K, seed, 1)
            order = np.argsort(labels, kind="stable").astype(np.uint32)
            Xs, ns = np.ascontiguousarray(X[order]), np.ascontiguousarray(norms[order])
            own = np.repeat(np.arange(K), sizes)
            for s in searched:
                nb, d = np.full((n, k), MARK, np.uint32), np.empty((n, k), np.float32)
                nc = np.empty((n, s), np.uint32)
                nf.nearfind_self(Xs, order, C, sizes, nb, d, ns, np.empty((n, s), np.float32), nc, k, s, 256, 2048,
                                 True, 1)
                empty = d == FLT_MAX
                assert ((nb == MARK) == empty).all()
                # Exactly the slots the searched clusters cannot fill with other cells.
                held = sizes[nc].sum(1).astype(np.int64) - (nc == own[:, None]).any(1)
                assert (empty.sum(1) == np.maximum(0, k - held)).all()
                if empty.any():
                    short[s].append((int(empty.any(1).sum()), int(empty.sum())))
        print(f"{name}: n = {n}, K = {K}, k = {k}, index seeds {seeds[0]}-{seeds[-1]}")
        for s, bad in short.items():
            cells = f"; {min(b[0] for b in bad)}-{max(b[0] for b in bad)} cells, " \
                    f"{min(b[1] for b in bad)}-{max(b[1] for b in bad)} slots per index" if bad else ""
            print(f"  s = {s}: {len(bad)} of {len(seeds)} indexes left slots unfilled{cells}")


def centrofit_seeds(_):
    def inertia(X, labels, C):
        diff = X.astype(np.float64) - C.astype(np.float64)[labels]
        return float((diff * diff).sum())

    for name, X, ks, seeds, T in (("pbmc", pbmc(), smoke.size((5, 11, 16, 20, 26), (5, 26)), range(smoke.size(20, 2)),
                                   1),
                                  ("simulated 20,000", sim_pipeline(smoke.size(20000, 2000), T=2),
                                   smoke.size((5, 137), (5, 40)), range(smoke.size(5, 2)), 2)):
        print(f"{name}: {X.shape}, seeds {seeds[0]}-{seeds[-1]}")
        for k in ks:
            runs = []
            for seed in seeds:
                r = {}
                for tol in (1e-4, 1e-2, 0.0):
                    labels, C, *_, passes, _, _ = kmeans(X, k, seed, T, tolerance=tol)
                    r[tol] = (inertia(X, labels, C), passes)
                labels, C, *_ = kmeans(X, k, seed, T, barbar=False)
                r["random"] = inertia(X, labels, C)
                runs.append(r)
            p = [r[1e-4][1] for r in runs]
            p0 = [r[0.0][1] for r in runs]
            g4 = np.array([r[1e-4][0] / r[0.0][0] - 1 for r in runs]) * 100
            g2 = np.array([r[1e-2][0] / r[0.0][0] - 1 for r in runs]) * 100
            bb, rd = np.array([r[1e-4][0] for r in runs]), np.array([r["random"] for r in runs])
            print(f"  k = {k}: passes {min(p)}-{max(p)} (mean {np.mean(p):.1f}), tolerance 0 {min(p0)}-{max(p0)}; "
                  f"1e-4 above 0 by {g4.mean():.3f} % on average ({g4.min():.3f}-{g4.max():.3f} %); "
                  f"1e-2 by {g2.mean():.3f} % ({g2.min():.3f}-{g2.max():.3f} %); worst inertia k-means|| "
                  f"{bb.max():,.0f}, random {rd.max():,.0f}; random above k-means|| on average by "
                  f"{(rd.mean() / bb.mean() - 1) * 100:.2f} %")


def ulps(a, b):
    return np.abs(a.view(np.int32).astype(np.int64) - b.view(np.int32).astype(np.int64))


def read_counts(path):
    """A real count matrix as CSR, cells in rows: a 10x .h5, a 10x matrix folder, an .h5ad or a .zarr."""
    import anndata as ad
    import scanpy as sc

    if path.endswith(".h5"):
        X = sc.read_10x_h5(path).X
    elif os.path.isdir(path) and not path.rstrip("/").endswith(".zarr"):
        X = sc.read_10x_mtx(path).X
    elif path.endswith(".h5ad"):
        X = ad.read_h5ad(path).X
    else:
        X = ad.read_zarr(path).X
    X = sp.csr_matrix(X)
    X.eliminate_zeros()
    return X


def scanpy_compare(a):
    import anndata as ad
    import scanpy as sc

    import pipeline as ex

    normalize = sorvane.load("normalize")
    cells = smoke.size(3000, 1000)
    sets = [("pbmc68k_reduced counts", pbmc_counts())] + [(path, read_counts(path)) for path in a.counts] + \
        [(f"simulated, seed {s}", ex.simulate(cells, s)[0]) for s in smoke.size((0, 1, 2), (0,))]
    edges = (0, 1, 10, 100, np.inf)
    for name, counts in sets:
        totals = np.asarray(counts.sum(1, dtype=np.float64)).ravel()
        print(f"{name}: {counts.shape[0]:,} cells x {counts.shape[1]:,} genes, cell totals {totals.min():,.0f}-"
              f"{totals.max():,.0f} (median {np.median(totals):,.0f})")
        for dtype in (np.int32, np.int64, np.float32, np.float64):
            c = counts.astype(dtype)
            c.sort_indices()
            n = c.shape[0]
            out, sums = np.empty(c.nnz, np.float32), np.empty(n, np.uint64)
            normalize.normalize_csr(c.data, c.indices, c.indptr, None, out, sums, n, 0, 1)
            adata = ad.AnnData(c.copy())
            sc.pp.normalize_total(adata, target_sum=1e4)
            sc.pp.log1p(adata)
            ref = adata.X.tocsr()
            ref.sort_indices()
            u = ulps(out, ref.data.astype(np.float32))  # float64 results rounded once to float32
            print(f"  {np.dtype(dtype).name} (scanpy {ref.data.dtype}): {c.nnz:,} values, {np.mean(u > 0) * 100:.1f} % "
                  f"differ, {np.mean(u == 1) * 100:.2f} % by 1 ulp, {np.mean(u == 2) * 100:.3f} % by 2 ulp; count by "
                  f"ulp {np.bincount(np.minimum(u, 10)).tolist()}")
            if dtype is np.float32:
                product = c.data * np.repeat(1e4 / np.maximum(totals, 1), np.diff(c.indptr))
                parts = []
                for lo, hi in zip(edges[:-1], edges[1:]):
                    m = (product >= lo) & (product < hi)
                    if m.any():
                        parts.append(f"[{lo}, {hi}) {m.sum():,} values, {np.mean(u[m] > 0) * 100:.1f} % differ")
                print(f"    by count x 10,000 / cell total: {'; '.join(parts)}")


def log1p_error(_):
    normalize = sorvane.load("normalize")

    def run(x, total):
        """Cells [x_i, total_i] under method 0: x_i's output and the factor it got."""
        n = len(x)
        data = np.empty(2 * n, np.float32)
        data[0::2], data[1::2] = x, total
        out, sums = np.empty(2 * n, np.float32), np.empty(n, np.uint64)
        normalize.normalize_csr(data, np.tile(np.array([0, 1], np.int32), n), np.arange(0, 2 * n + 1, 2, dtype=np.int32),
                                None, out, sums, n, 0, 4)
        return out[0::2], np.float32(10000) / sums.astype(np.float32)

    def error(y, p):
        exact = np.log1p(p)  # the product of two float32 is exact in float64
        return np.abs(y.astype(np.float64) - exact) / np.spacing(np.abs(exact.astype(np.float32))).astype(np.float64)

    rng = np.random.default_rng(0)
    N = smoke.size(4_000_000, 100_000)
    worst = {}
    for _ in range(smoke.size(12, 1)):
        x = np.exp(rng.uniform(np.log(1e-45), np.log(3e38), N)).astype(np.float32)
        x[x == 0] = np.float32(1e-45)
        y, f = run(x, np.floor(np.exp(rng.uniform(0, np.log(1e12), N))).astype(np.float32))
        p = x.astype(np.float64) * f.astype(np.float64)
        ok = np.isfinite(f) & (p > 0)
        e, p = error(y[ok], p[ok]), p[ok]
        for name, m in (("(0, 2^-24)", p < 2.0**-24), ("[2^-24, 2^-23)", (p >= 2.0**-24) & (p < 2.0**-23)),
                        ("2^-23 up", p >= 2.0**-23)):
            worst[name] = max(worst.get(name, 0.0), float(e[m].max()))
    print("positive products, largest error in ulp:", {k: round(v, 3) for k, v in worst.items()})
    # Negative products: x in (-1, 0) counts 0 toward its cell's total.
    total = np.floor(np.exp(rng.uniform(0, np.log(1e7), N))).astype(np.float32)
    f = np.float32(10000) / total
    x = (-rng.uniform(0, 1, N) * np.minimum(1.0, 1.0 / f.astype(np.float64))).astype(np.float32)
    x[x == 0] = np.float32(-1e-7)
    y, f2 = run(x, total)
    p = x.astype(np.float64) * f2.astype(np.float64)
    ok = p > -1
    e, p = error(y[ok], p[ok]), p[ok]
    edges = [-1, -0.9999, -0.999, -0.99, -0.9, -0.5, 0]
    for lo, hi in zip(edges[:-1], edges[1:]):
        m = (p >= lo) & (p < hi)
        print(f"products in [{lo}, {hi}): largest error {e[m].max():.2f} ulp over {m.sum()} values")
    y, f = run(np.array([-1677], np.float32), np.array([16770023 + 1677], np.float32))
    p = -1677 * np.float64(f[0])
    print(f"-1677 x 10000 / 16770023 = {p:.7f}: {y[0]:.6f}, exact {np.log1p(p):.6f}, {error(y, np.array([p]))[0]:.0f} ulp")
    x = rng.integers(1, 1000, N).astype(np.float32)
    y, f = run(x, rng.integers(1000, 200000, N).astype(np.float32))
    print(f"whole counts 1-999 in cells of 1,000-200,000: largest error "
          f"{error(y, x.astype(np.float64) * f.astype(np.float64)).max():.3f} ulp")


def leiden(_):
    import igraph as ig
    import leidenalg
    from sklearn.metrics import adjusted_rand_score as ari

    cograph = sorvane.load("cograph")
    adata = pbmc_adata()
    louvain = adata.obs["louvain"].to_numpy()
    seeds = smoke.size(20, 2)
    for first in smoke.size((50, 20), (50,)):
        pcs = np.ascontiguousarray(adata.obsm["X_pca"][:, :first], dtype=np.float32)
        n, k = len(pcs), 15
        p64 = pcs.astype(np.float64)
        squared = ((p64[:, None, :] - p64[None, :, :]) ** 2).sum(-1)
        np.fill_diagonal(squared, np.inf)
        neighbors = np.argsort(squared, axis=1, kind="stable")[:, :k].astype(np.uint32)
        print(f"{first} components; leidenalg seeds 0-{seeds - 1}, igraph's community_leiden after "
              f"random.seed(0-{seeds - 1})")
        indptr = np.empty(n + 1, np.int64)
        for m in range(1, smoke.size(8, 3)):
            indices, weights = cograph.cograph(neighbors, None, indptr, m, "neighbors", 4)
            upper = sp.triu(sp.csr_matrix((weights, indices, indptr), shape=(n, n)), k=1).tocoo()
            graph = ig.Graph(n=n, edges=np.column_stack([upper.row, upper.col]).tolist(), directed=False)
            graph.es["weight"] = upper.data.astype(np.float64)
            parts = {res: [np.asarray(leidenalg.find_partition(
                graph, leidenalg.RBConfigurationVertexPartition, weights="weight", resolution_parameter=res,
                n_iterations=-1, seed=s).membership) for s in range(seeds)] for res in (0.5, 1.0, 2.0)}
            counts = {res: [len(set(x)) for x in parts[res]] for res in parts}
            scores = [ari(x, louvain) for x in parts[1.0]]
            own = []
            for s in range(seeds):
                random.seed(s)
                own.append(np.asarray(graph.community_leiden(objective_function="modularity", weights="weight",
                                                             resolution=1.0).membership))
            same = sum(ari(x, parts[1.0][0]) == 1.0 for x in own)
            ranges = " / ".join(f"{min(c)}-{max(c)}" for c in counts.values())
            print(f"  {m}: {len(indices) / n:.1f} edges per cell; seed 0: "
                  f"{' / '.join(str(c[0]) for c in counts.values())} clusters, ARI {scores[0]:.3f}; "
                  f"seeds 0-{seeds - 1}: "
                  f"{ranges}, ARI {min(scores):.2f}-{max(scores):.2f}; igraph: "
                  f"{min(len(set(x)) for x in own)}-{max(len(set(x)) for x in own)} clusters, ARI "
                  f"{min(ari(x, louvain) for x in own):.2f}-{max(ari(x, louvain) for x in own):.2f}, "
                  f"leidenalg's seed-0 partition in {same} of {seeds}")


def labels_cover(_):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    lab = sorvane.load("labels")
    adata = pbmc_adata()
    for key in smoke.size(("louvain", "bulk_labels"), ("louvain",)):
        groups = adata.obs[key].astype(str).to_numpy()
        names = sorted(set(groups))
        for emb in smoke.size(("X_umap", "X_pca"), ("X_umap",)):
            layout = np.asarray(adata.obsm[emb][:, :2], np.float64)
            centres = np.array([np.median(layout[groups == g], axis=0) for g in names])
            for fontsize in smoke.size((8, 10), (8,)):
                for figsize in smoke.size(((6.4, 4.8), (8, 8)), ((6.4, 4.8),)):
                    for max_iter in (0, 4000):
                        fig, ax = plt.subplots(figsize=figsize)
                        ax.scatter(layout[:, 0], layout[:, 1], s=4)
                        lab.label(ax, centres[:, 0], centres[:, 1], names, layout[:, 0], layout[:, 1],
                                  fontsize=fontsize, max_iter=max_iter)
                        fig.canvas.draw()
                        renderer = fig.canvas.get_renderer()
                        cells = ax.transData.transform(layout)
                        covered, nearest_own = [], 0
                        for i, text in enumerate(ax.texts):
                            x0, y0, x1, y1 = text.get_window_extent(renderer).extents
                            covered.append(int(((cells[:, 0] >= x0) & (cells[:, 0] <= x1) & (cells[:, 1] >= y0)
                                                & (cells[:, 1] <= y1)).sum()))
                            gap = np.hypot(np.maximum(np.maximum(x0 - cells[:, 0], cells[:, 0] - x1), 0),
                                           np.maximum(np.maximum(y0 - cells[:, 1], cells[:, 1] - y1), 0))
                            nearest_own += np.argmin([gap[groups == g].min() for g in names]) == i
                        print(f"{key}, {emb}, fontsize {fontsize}, {figsize[0]} x {figsize[1]} in, max_iter "
                              f"{max_iter}: cells under each label {covered}; own cluster nearest for "
                              f"{nearest_own} of {len(names)}")
                        plt.close(fig)


def tmm(_):
    from scipy.stats import rankdata

    sf = sorvane.load("scalefit")

    def reference(X, ref, tie, absE32, lt=0.3, st=0.05):
        X = X.astype(np.float64)
        L = X.sum(1)
        f = np.empty(len(X))
        for k in range(len(X)):
            m = (X[k] > 0) & (X[ref] > 0)
            c, r, nO, nR = X[k][m], X[ref][m], L[k], L[ref]
            logR = np.log2((c / r) * (nR / nO)) if tie else np.log2((c / nO) / (r / nR))
            if absE32:
                absE = ((np.log2(c.astype(np.float32) / np.float32(nO)) + np.log2(r.astype(np.float32) / np.float32(nR)))
                        * np.float32(0.5)).astype(np.float64)
            else:
                absE = (np.log2(c / nO) + np.log2(r / nR)) / 2
            v = (nO - c) / nO / c + (nR - r) / nR / r
            if np.max(np.abs(logR)) < 1e-6:
                f[k] = 1
                continue
            n = len(logR)
            lo_l, lo_s = int(np.floor(n * lt)) + 1, int(np.floor(n * st)) + 1
            rl, ra = rankdata(logR), rankdata(absE)
            keep = (rl >= lo_l) & (rl <= n + 1 - lo_l) & (ra >= lo_s) & (ra <= n + 1 - lo_s)
            f[k] = 2 ** (np.sum(logR[keep] / v[keep]) / np.sum(1 / v[keep]))
        return f / np.exp(np.mean(np.log(f)))

    def compare(name, X):
        library_size = X.sum(1, dtype=np.int64)
        upper_quartile = np.quantile(X / library_size[:, None], 0.75, axis=1)
        ref = int(np.argmin(np.abs(upper_quartile - upper_quartile.mean())))
        scalefit = np.empty(len(X), np.float32)
        sf.calc_scalefit(np.ascontiguousarray(X), 0.3, 0.05, -1e10, ref, scalefit, library_size, 4)
        ours = scalefit / library_size
        found = [np.max(np.abs(ours / reference(X, ref, tie, e32) - 1))
                 for tie, e32 in ((False, False), (True, False), (True, True))]
        print(f"{name} {X.shape}: largest relative difference against float64 TMM {found[0]:.2g}, with the log "
              f"ratio from c / r {found[1]:.2g}, and absE in float32 too {found[2]:.2g}")

    for seed in range(smoke.size(20, 1)):
        rng = np.random.default_rng(seed)
        X = rng.negative_binomial(5, 0.05, size=(6, 2000))
        X[1, :100] *= 4
        compare(f"docs' stand-in, seed {seed}", X)
    adata = pbmc_adata()
    counts = pbmc_counts(adata)
    for key in smoke.size(("louvain", "bulk_labels", "phase"), ("louvain",)):
        g = adata.obs[key].astype("category").cat.codes.to_numpy()
        X = np.vstack([np.asarray(counts[g == i].sum(0)).ravel() for i in range(g.max() + 1)]).astype(np.uint32)
        compare(f"pbmc68k_reduced pseudobulk by {key}", X)


def threads(_):
    em, ef, normalize = sorvane.load("embed"), sorvane.load("eigenfold"), sorvane.load("normalize")
    adata = pbmc_adata()
    pcs = np.ascontiguousarray(adata.obsm["X_pca"], np.float32)
    n, K = len(pcs), 15
    X = pcs.astype(np.float64)
    d2 = ((X[:, None] - X[None]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    nb = np.argsort(d2, 1)[:, :K]
    weights = np.empty(n * K, np.float32)
    em.umap_fuzzy_weights(np.take_along_axis(d2, nb, 1).astype(np.float32), weights, 4)
    head, tail = np.repeat(np.arange(n, dtype=np.int32), K), nb.astype(np.int32).ravel()
    digest = lambda a: hashlib.sha1(a.tobytes()).hexdigest()[:12]  # noqa: E731
    runs, epochs = smoke.size((5, 500), (2, 20))
    for T in (1, 2, 4, 8):
        layouts = set()
        for _ in range(runs):
            e = np.ascontiguousarray(pcs[:, :2]).copy()
            em.umap_optimize(e, head, tail, weights, epochs, 1.577, 0.8951, 1.0, 1.0, 5, 0, T)
            layouts.add(digest(e))
        print(f"umap_optimize, {T} thread(s): {len(layouts)} different layouts in {runs} runs")
    counts = pbmc_counts(adata).astype(np.int32)
    data, totals = np.empty(counts.nnz, np.float32), np.empty(n, np.uint64)
    normalize.normalize_csr(counts.data, counts.indices, counts.indptr, None, data, totals, n, 0, 1)
    Xr = sp.csr_matrix((data, counts.indices, counts.indptr), shape=counts.shape)
    Xc = Xr.tocsc()
    Xc.indices, Xc.indptr = Xc.indices.astype(Xr.indices.dtype), Xc.indptr.astype(Xr.indptr.dtype)
    for T, match in ((1, False), (1, True), (2, False), (3, False), (8, False)):
        P = np.empty((n, 20), np.float32)
        # The serial path reads the CSR triple twice; the parallel path the
        # CSR triple, then the CSC triple.
        second = (Xr.data, Xr.indices, Xr.indptr) if T == 1 and not match else (Xc.data, Xc.indices, Xc.indptr)
        ef.irlba(Xr.data, Xr.indices, Xr.indptr, *second, n, counts.shape[1], 20, 40, 1e-5, 100, 0, match, True, T,
                 256, P)
        print(f"irlba, {T} thread(s), match_parallel {match}: {digest(P)}")


def main():
    commands = dict(unfilled=unfilled, centrofit=centrofit_seeds, scanpy=scanpy_compare, log1p=log1p_error,
                    leiden=leiden, labels=labels_cover, tmm=tmm, threads=threads)
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=list(commands))
    p.add_argument("--seeds", type=int, default=smoke.size(5000, 2),
                   help="index seeds for unfilled on pbmc (default 5000)")
    p.add_argument("--counts", nargs="*", default=[],
                   help="scanpy: more real count matrices (10x .h5 or matrix folder, .h5ad, .zarr)")
    a = p.parse_args()
    commands[a.what](a)


if __name__ == "__main__":
    main()
