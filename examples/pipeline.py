"""A single-cell analysis from counts to a labelled UMAP layout, with every
heavy step done by sorvane's modules, in the order an analysis calls them:

 1. cellcheck   QC metrics per cell and the cells that pass
 2. normalize   counts per 10,000, log1p
 3. genevar     means, variances and clipped sums: the variable genes
 4. eigenfold   principal components (irlba)
 5. centrofit   k-means: cell clusters, and the index of the neighbour search
 6. nearfind    the 15 nearest neighbours of every cell
 7. cograph     the shared-nearest-neighbour graph
 8. embed       UMAP membership weights and the two-dimensional layout
 9. groupagg    detection per cluster, fold changes and Pareto-front markers
10. labels      cluster names placed on the layout

The data: a seeded matrix of negative-binomial counts, a few thousand cells
of a few cell types, each type with its own marker genes and some cells of
poor quality (a high mitochondrial fraction). Each step says what it passes
on. Run:

    python examples/pipeline.py layout.png [--cells 3000] [--threads N]

It prints what each step found and saves the layout, coloured by cluster,
to the given path.
"""

import argparse
import os

import numpy as np
import scipy.sparse as sp
from scipy.optimize import curve_fit

import sorvane

GENES, CELL_TYPES, MARKERS_PER_TYPE, MITO_GENES = 2000, 5, 40, 13


def simulate(cells, seed):
    """(CSR counts as int32, cell type of each cell, marker genes of each
    type). Counts are negative-binomial (a Poisson of a gamma) around a
    log-normal gene mean times the cell's depth; each type raises its own 40
    genes sixfold; 5 % of the cells are damaged, with most of their counts
    in the 13 mitochondrial genes (the first ones)."""
    rng = np.random.default_rng(seed)
    cell_type = rng.integers(0, CELL_TYPES, cells)
    gene_mean = np.exp(rng.normal(-2.0, 1.5, GENES))
    gene_mean[:MITO_GENES] = 2.0
    markers = rng.choice(np.arange(MITO_GENES, GENES), (CELL_TYPES, MARKERS_PER_TYPE), replace=False)
    type_mean = np.tile(gene_mean, (CELL_TYPES, 1))
    for t in range(CELL_TYPES):
        type_mean[t, markers[t]] *= 6.0
    depth = np.exp(rng.normal(0.0, 0.3, cells))
    mean = type_mean[cell_type] * depth[:, None]
    damaged = rng.random(cells) < 0.05
    mean[damaged, :MITO_GENES] *= 40.0
    dispersion = 0.2
    counts = rng.poisson(rng.gamma(1.0 / dispersion, mean * dispersion)).astype(np.int32)
    return sp.csr_matrix(counts), cell_type, markers


def fit_umap_curve(min_dist=0.1, spread=1.0):
    """a, b of the layout's similarity 1 / (1 + a d^(2b)), fitted to 1 within
    min_dist and exp(-(d - min_dist) / spread) beyond it."""
    d = np.linspace(0, 3 * spread, 300)
    target = np.where(d < min_dist, 1.0, np.exp(-(d - min_dist) / spread))
    (a, b), _ = curve_fit(lambda x, a, b: 1.0 / (1.0 + a * x ** (2 * b)), d, target)
    return float(a), float(b)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("figure", help="path of the figure to save (PNG, PDF, SVG: by its extension)")
    parser.add_argument("--cells", type=int, default=3000, help="cells to simulate (default: 3000)")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="num_threads of every call (default: the CPUs this process may use)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the simulated counts (default: 0)")
    args = parser.parse_args(argv)
    T = args.threads

    # Every module at the best level this CPU runs.
    cellcheck, normalize, genevar, eigenfold, centrofit, nearfind, cograph, embed, groupagg, labels = (
        sorvane.load(name) for name in ("cellcheck", "normalize", "genevar", "eigenfold", "centrofit", "nearfind",
                                        "cograph", "embed", "groupagg", "labels"))
    counts, cell_type, true_markers = simulate(args.cells, args.seed)
    print(f"{counts.shape[0]:,} cells x {counts.shape[1]:,} genes, {counts.nnz:,} stored counts "
          f"(sorvane {sorvane.best_level()}, {T} threads)")

    # 1. QC. The functions take the CSR arrays as they are (data, indices,
    # indptr) and fill caller-allocated outputs: one entry per cell.
    n = counts.shape[0]
    mt_genes = np.zeros(GENES, np.uint8)
    mt_genes[:MITO_GENES] = 1
    num_counts, num_genes, mito_fraction = np.empty(n, np.uint32), np.empty(n, np.uint32), np.empty(n, np.float32)
    cellcheck.cellcheck_metrics_csr(counts.data, counts.indices, counts.indptr, mt_genes, num_counts, num_genes,
                                    mito_fraction, T)
    mito_ok = np.empty(n, np.uint8)
    cellcheck.mito_mask_csr(counts.data, counts.indices, counts.indptr, mt_genes, 0.2, mito_ok, T)
    keep = mito_ok.astype(bool) & (num_genes >= 200)
    counts, cell_type = counts[keep], cell_type[keep]  # scipy keeps the CSR form: int32 data, indices, indptr
    n = counts.shape[0]
    print(f"1. cellcheck: median {np.median(num_counts):.0f} counts and {np.median(num_genes):.0f} genes per cell; "
          f"{np.count_nonzero(~keep)} cells fail (mitochondrial fraction above 0.2 or under 200 genes), {n:,} kept")

    # 2. Normalisation: one float32 output per stored count (the CSR's data
    # array of the normalised matrix) and each cell's total. Method 0 scales
    # every cell to 10,000 counts and takes log1p.
    log_data, totals = np.empty(counts.nnz, np.float32), np.empty(n, np.uint64)
    normalize.normalize_csr(counts.data, counts.indices, counts.indptr, None, log_data, totals, n, 0, T)
    log_counts = sp.csr_matrix((log_data, counts.indices, counts.indptr), shape=counts.shape)
    print(f"2. normalize: log1p(counts per 10,000); totals from {totals.min():,} to {totals.max():,}")

    # 3. Variable genes from the counts: per-gene mean and variance, a trend of
    # log variance over log mean (a quadratic here), each count clipped at
    # mean + sqrt(n) x the trend's standard deviation, and the variance of the
    # standardised, clipped counts from the clipped sums.
    mean, var, detected = np.empty(GENES, np.float32), np.empty(GENES, np.float32), np.empty(GENES, np.uint32)
    genevar.gene_mean_and_variance_csr(counts.data, counts.indices, counts.indptr, None, n, GENES, mean, var,
                                       detected, T)
    seen = (mean > 0) & (var > 0)
    trend = np.polyval(np.polyfit(np.log10(mean[seen]), np.log10(var[seen]), 2), np.log10(np.maximum(mean, 1e-12)))
    expected_sd = np.sqrt(10.0 ** trend).astype(np.float32)
    clip_val = (mean + np.sqrt(n) * expected_sd).astype(np.float32)
    clipped_sum, clipped_squares = np.empty(GENES, np.float32), np.empty(GENES, np.float32)
    genevar.clipped_sum_csr(counts.data, counts.indices, counts.indptr, n, GENES, None, clip_val, clipped_sum,
                            clipped_squares, T)
    m, s = mean.astype(np.float64), clipped_sum.astype(np.float64)
    residual_var = (n * m * m + clipped_squares - 2 * m * s) / ((n - 1) * expected_sd.astype(np.float64) ** 2)
    residual_var[~seen] = 0
    hvg = np.sort(np.argsort(-residual_var, kind="stable")[:500])
    print(f"3. genevar: 500 variable genes; {np.isin(true_markers, hvg).mean():.0%} of the simulated markers "
          f"among them")

    # 4. PCA of the log values of the variable genes. irlba centres and scales
    # each gene itself. The parallel path reads the matrix row-major for X v
    # and column-major for X^T u, so it gets both forms; match_parallel keeps
    # the result the same for every thread count.
    X = log_counts[:, hvg].tocsr()
    Xc = X.tocsc()
    num_pcs = 20
    pcs = np.empty((n, num_pcs), np.float32)
    converged = eigenfold.irlba(X.data, X.indices, X.indptr, Xc.data, Xc.indices, Xc.indptr, n, len(hvg), num_pcs,
                                2 * num_pcs, 1e-5, 100, 0, True, True, T, 256, pcs)
    print(f"4. eigenfold: {num_pcs} principal components, converged: {converged}; "
          f"spread of the first three {np.round(pcs[:, :3].std(0), 2)}")

    # 5. k-means on the principal components. Twice: k = 5 gives the clusters
    # of this analysis, k = sqrt(n) the clustering the neighbour search scans.
    # The final centroids are in centroids_new after an odd number of passes,
    # in centroids after an even one.
    def kmeans(k, seed):
        fit = dict(labels=np.empty(n, np.uint32), centroids=np.empty((k, num_pcs), np.float32),
                   centroids_new=np.empty((k, num_pcs), np.float32), sizes=np.empty(k, np.uint32),
                   min_distances=np.empty(n, np.float32), cell_norms=np.empty(n, np.float32))
        passes = centrofit.centrofit(pcs, fit["labels"], fit["centroids"], fit["centroids_new"], fit["sizes"],
                                     fit["min_distances"], fit["cell_norms"], True, 5, 100, 1e-4, 2.0, 256, seed,
                                     True, T)
        fit["final"] = fit["centroids_new"] if passes % 2 else fit["centroids"]
        return fit

    clusters = kmeans(CELL_TYPES, 1)
    cluster = clusters["labels"]
    agreement = sum(np.bincount(cell_type[cluster == c]).max() for c in range(CELL_TYPES) if (cluster == c).any())
    print(f"5. centrofit: clusters of {sorted(clusters['sizes'].tolist())} cells; "
          f"{agreement / n:.1%} of the cells share their cluster's most common cell type")

    # 6. Neighbours. nearfind wants the cells grouped by index cluster: X and
    # the norms reordered, sorted_order saying which cell each row is. The
    # neighbour lists come back per row of the sorted X and name cells by
    # their sorted_order number, so scattering the rows back by sorted_order
    # gives every cell its neighbours in the cells' own order. Each cell
    # scans the cells of its 16 nearest index clusters: here nearly all of
    # its true neighbours (recall in docs/api.md, nearfind).
    k, index = 15, kmeans(max(int(np.sqrt(n)), 2), 2)
    order = np.argsort(index["labels"], kind="stable").astype(np.uint32)
    searched = min(16, len(index["sizes"]))
    rows = dict(neighbors=np.empty((n, k), np.uint32), distances=np.empty((n, k), np.float32),
                centroid_distances=np.empty((n, searched), np.float32),
                nearest_clusters=np.empty((n, searched), np.uint32))
    nearfind.nearfind_self(np.ascontiguousarray(pcs[order]), order, index["final"], index["sizes"],
                           rows["neighbors"], rows["distances"], np.ascontiguousarray(index["cell_norms"][order]),
                           rows["centroid_distances"], rows["nearest_clusters"], k, searched, 256, 2048, True, T)
    neighbors, distances = np.empty_like(rows["neighbors"]), np.empty_like(rows["distances"])
    neighbors[order], distances[order] = rows["neighbors"], rows["distances"]
    same = (cluster[neighbors] == cluster[:, None]).mean()
    print(f"6. nearfind: {k} neighbours per cell, {searched} of {len(index['sizes'])} index clusters searched; "
          f"{same:.1%} of the neighbours in the cell's own cluster")

    # 7. The shared-nearest-neighbour graph, as CSR: indptr filled in place,
    # indices and weights returned. A community detection (Leiden) would
    # cluster the cells on it; here it shows how well the clusters separate.
    # A pair is an edge when the two share k // 3 of their k + 1 cells, fewer
    # where that would leave under 2k edges per cell (docs/api.md, cograph).
    snn_indptr = np.empty(n + 1, np.int64)
    for min_shared in range(k // 3, 0, -1):
        snn_indices, snn_weights = cograph.cograph(neighbors, None, snn_indptr, min_shared, "neighbors", T)
        if len(snn_indices) >= 2 * k * n:
            break
    snn = sp.csr_matrix((snn_weights, snn_indices, snn_indptr), shape=(n, n))
    rows_of_edges = np.repeat(np.arange(n), np.diff(snn_indptr))
    inside = snn_weights[cluster[rows_of_edges] == cluster[snn_indices]].sum() / snn_weights.sum()
    print(f"7. cograph: {snn.nnz:,} weighted edges (pairs sharing at least {min_shared} cells), "
          f"{inside:.1%} of the weight inside clusters")

    # 8. UMAP. umap_fuzzy_weights takes the squared neighbour distances as
    # nearfind gives them (rows ascending, the cell itself not listed) and
    # writes one membership per entry, laid out like them: entry i * k + j
    # weighs the edge from cell i to neighbors[i, j]. That directed list is
    # the edge list umap_optimize takes as it stands: head = each cell k
    # times, tail = its neighbours, weights = the memberships (the chance of
    # using an edge in an epoch). The start layout is the first two principal
    # components. One thread keeps the layout reproducible (parallel threads
    # move shared cells without locks).
    memberships = np.empty(n * k, np.float32)
    embed.umap_fuzzy_weights(distances, memberships, T)
    head = np.repeat(np.arange(n, dtype=np.int32), k)
    tail = neighbors.astype(np.int32).ravel()
    epochs = 500  # 200 suffice from about 10,000 cells on
    a, b = fit_umap_curve()
    layout = np.ascontiguousarray(pcs[:, :2])
    embed.umap_optimize(layout, head, tail, memberships, epochs, a, b, 1.0, 1.0, 5, 0, 1)
    print(f"8. embed: {len(head):,} directed edges over {epochs} epochs (a = {a:.3f}, b = {b:.3f})")

    # 9. Markers. Cells grouped by cluster (group_indices: the cells of
    # cluster 0, then of cluster 1, ...; group_ends: where each group ends);
    # per cluster and gene the number of cells detecting it, then detection
    # rates, fold changes against the other cells, and the genes on each
    # cluster's Pareto front of the two.
    group_indices = np.argsort(cluster, kind="stable").astype(np.uint32)
    group_sizes = np.bincount(cluster, minlength=CELL_TYPES).astype(np.uint32)
    group_ends = np.cumsum(group_sizes).astype(np.uint32)
    detection = np.empty((CELL_TYPES, GENES), np.uint32)
    groupagg.groupby_getnnz_csr(counts.indices, counts.indptr, group_indices, group_ends, detection, T)
    rate, fold = np.empty((CELL_TYPES, GENES), np.float32), np.empty((CELL_TYPES, GENES), np.float32)
    is_pareto = np.empty((CELL_TYPES, GENES), np.uint8)
    groupagg.get_detection_rate_and_fold_change_and_pareto_candidates(
        detection, detection.sum(0, dtype=np.uint32), group_sizes, n, 0.2, 1.5, rate, fold, is_pareto, T)
    groupagg.pareto_front(rate, fold, is_pareto, T)
    markers = {}
    for c in range(CELL_TYPES):
        front = np.flatnonzero(is_pareto[c])
        markers[c] = front[np.argsort(-rate[c, front], kind="stable")]
    names = {}
    for c in range(CELL_TYPES):
        top = markers[c][:3]
        names[c] = f"cluster {c}: " + ", ".join(f"g{g}" for g in top)
        print(f"9. groupagg: {names[c]} ({len(markers[c])} on the front; detection "
              f"{', '.join(f'{rate[c, g]:.2f}' for g in top)})")

    # 10. The figure: the layout coloured by cluster, each cluster named at
    # its median position, the names kept off the cells by labels.label. A
    # name starts at its median, amid hundreds of its own cells, and the force
    # simulation would push it with every one of them: hard enough to throw a
    # name this long up to its leash (twice its half width, about 180 pixels)
    # in one step, often beside another cluster, where contacts keep the
    # spring from pulling it back. max_iter=0 leaves the layout to the
    # clean-up, which moves each name off the cells it covers to just off the
    # edge of its own cluster (docs/api.md, label).
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 6), dpi=100)
    ax.scatter(layout[:, 0], layout[:, 1], c=cluster, cmap="tab10", vmin=0, vmax=9, s=3, linewidths=0)
    centres = np.array([np.median(layout[cluster == c], axis=0) for c in range(CELL_TYPES)])
    labels.label(ax, centres[:, 0], centres[:, 1], [names[c] for c in range(CELL_TYPES)], layout[:, 0],
                 layout[:, 1], fontsize=8, max_iter=0)
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_title(f"UMAP of {n:,} simulated cells, k-means clusters and their top markers")
    fig.savefig(args.figure)
    plt.close(fig)
    print(f"10. labels: figure saved to {args.figure}")
    return dict(cell_type=cell_type, cluster=cluster, markers=markers, true_markers=true_markers, layout=layout,
                neighbors=neighbors, snn=snn, converged=converged, axes=ax)


if __name__ == "__main__":
    main()
