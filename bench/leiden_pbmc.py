"""Leiden on scanpy's pbmc68k_reduced (700 cells), against its published
`louvain` labels (adjusted Rand index):

1. scanpy's sc.tl.leiden at resolution 1.0, seed 0, with flavor "leidenalg"
   and flavor "igraph" (n_iterations 2, directed False, as scanpy requires
   for it), on the stored neighbour graph (obsp["connectivities"]) and on the
   graph of sc.pp.neighbors with its defaults;
2. the recipe of docs/api.md's cograph section, on the 50 stored PCs: k = 15
   exact neighbours (NumPy, float64 distances of the float32 PCs), cograph at
   min_shared_neighbors 1 … 7, each undirected edge once (upper triangle),
   leidenalg.find_partition(RBConfigurationVertexPartition, n_iterations=-1,
   seed=0) at resolutions 0.5, 1.0, 2.0; and python-igraph's
   community_leiden(objective_function="modularity") on the same graph.

    python bench/leiden_pbmc.py [--first-pcs 50]
"""

import argparse

import numpy as np
import scipy.sparse as sp

import smoke
import sorvane


def ari(a, b):
    from sklearn.metrics import adjusted_rand_score

    return adjusted_rand_score(np.asarray(a), np.asarray(b))


def scanpy_part():
    import scanpy as sc

    print("| graph | flavor | clusters | ARI vs louvain |")
    print("|---|---|---|---|")
    for graph in ("stored", "sc.pp.neighbors defaults"):
        adata = sc.datasets.pbmc68k_reduced()
        if graph != "stored":
            sc.pp.neighbors(adata)
        for flavor, extra in (("leidenalg", {}), ("igraph", dict(n_iterations=2, directed=False))):
            sc.tl.leiden(adata, resolution=1.0, random_state=0, flavor=flavor, key_added="leiden", **extra)
            labels = adata.obs["leiden"]
            print(f"| {graph} | {flavor} | {labels.nunique()} | {ari(labels, adata.obs['louvain']):.3f} |",
                  flush=True)
    params = adata.uns["neighbors"]["params"]
    print(f"\nsc.pp.neighbors defaults here: {dict(params)}")


def docs_recipe(first_pcs):
    import igraph as ig
    import leidenalg
    import scanpy as sc

    cograph = sorvane.load("cograph")
    adata = sc.datasets.pbmc68k_reduced()
    pcs = np.ascontiguousarray(adata.obsm["X_pca"][:, :first_pcs], dtype=np.float32)
    louvain = adata.obs["louvain"].to_numpy()
    n, k = len(pcs), 15
    p64 = pcs.astype(np.float64)
    squared = ((p64[:, None, :] - p64[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(squared, np.inf)
    neighbors = np.argsort(squared, axis=1, kind="stable")[:, :k].astype(np.uint32)
    print(f"\n{first_pcs} PCs, k = {k}: the docs' recipe (leidenalg RBConfigurationVertexPartition, n_iterations -1, "
          "seed 0) and igraph community_leiden (modularity, n_iterations 2 and -1, seed via random.seed(0))")
    print("| min_shared_neighbors | edges per cell | leidenalg clusters 0.5 / 1.0 / 2.0 | leidenalg ARI at 1.0 | "
          "igraph clusters at 1.0 (2 it. / -1) | igraph ARI at 1.0 (2 it. / -1) |")
    print("|---|---|---|---|---|---|")
    indptr = np.empty(n + 1, np.int64)
    for m in range(1, smoke.size(8, 3)):
        indices, weights = cograph.cograph(neighbors, None, indptr, m, "neighbors", 4)
        upper = sp.triu(sp.csr_matrix((weights, indices, indptr), shape=(n, n)), k=1).tocoo()
        graph = ig.Graph(n=n, edges=np.column_stack([upper.row, upper.col]).tolist(), directed=False)
        graph.es["weight"] = upper.data.astype(np.float64)
        counts, score = [], None
        for res in (0.5, 1.0, 2.0):
            part = leidenalg.find_partition(graph, leidenalg.RBConfigurationVertexPartition, weights="weight",
                                            resolution_parameter=res, n_iterations=-1, seed=0)
            member = np.asarray(part.membership)
            counts.append(len(set(member)))
            if res == 1.0:
                score = ari(member, louvain)
        ig_counts, ig_scores = [], []
        for iters in (2, -1):
            import random

            random.seed(0)
            comm = graph.community_leiden(objective_function="modularity", weights="weight", resolution=1.0,
                                          n_iterations=iters)
            ig_counts.append(len(set(comm.membership)))
            ig_scores.append(ari(comm.membership, louvain))
        print(f"| {m} | {len(indices) / n:.1f} | {' / '.join(map(str, counts))} | {score:.2f} | "
              f"{' / '.join(map(str, ig_counts))} | {' / '.join(f'{s:.2f}' for s in ig_scores)} |", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--first-pcs", type=int, default=50)
    p.add_argument("--skip-scanpy", action="store_true")
    a = p.parse_args()
    if not a.skip_scanpy:
        scanpy_part()
    docs_recipe(a.first_pcs)


if __name__ == "__main__":
    main()
