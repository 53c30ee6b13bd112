"""nearfind: neighbours of 1M cells x 50 float32 principal components clustered
by our centrofit (k = 1,000, cells sorted by cluster), 15 and 30 neighbours,
against pynndescent ``NNDescent`` and faiss ``IndexIVFFlat`` over the same
centroids (nprobe = num_clusters_searched).

- num_clusters_searched is the smallest of a ladder whose recall reaches 0.999
  against the exact neighbours of a sample of 10,000 cells (float32 shortlist,
  float64 re-ranking); notes() prints the recall of every rung up to the first
  of recall 1.0 (with its time at all cores), and each peer's.
- chunk_size_search is 2,048 for the cluster-sorted cells and 16,384 for the
  queries, which come in no particular order: a block then holds enough
  queries of each cluster to batch them into one product.
- nearfind_self: every cell's neighbours among the other cells. pynndescent is
  asked for k + 1 neighbours (it lists each cell first) and times index
  construction, which yields the graph; faiss times adding the cells to the
  inverted lists plus searching every cell for k + 1.
- nearfind_cross: 100,000 new cells of the same distribution against the 1M.
  The peers' indexes are built once, outside the times: pynndescent times
  ``query``, faiss ``search``.
- Ours at "1 thread" runs with is_mac set (the one-thread parallel path);
  the serial path takes about as long (bench/blas_busy.py), as both run BLAS
  on one thread. Peers get 1 thread and all cores: faiss
  through ``omp_set_num_threads``, pynndescent through ``n_jobs`` (numba).
"""

import time

import numpy as np

import smoke
from bench import Case, available_cores

import sorvane

cf = sorvane.load("centrofit")
nf = sorvane.load("nearfind")

CELLS, DIMS, CLUSTERS, QUERIES, SAMPLE = smoke.size(1_000_000, 5_000), 50, smoke.size(1000, 50), \
    *smoke.size((100_000, 10_000), (1_000, 500))
# Sorted cells share their clusters within a block, whatever its size; queries
# in no particular order need large blocks for each cluster to meet several.
CHUNK_CENTROFIT, CHUNK_SELF, CHUNK_CROSS = 1024, 2048, 16384
LADDER = tuple(s for s in (1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64) if s <= CLUSTERS)
NOTES = []


def principal_components(n, seed):
    """400 groups of cells with the decaying spread of principal components
    (the data of the centrofit benchmark)."""
    rng = np.random.default_rng(0)
    scale = (10.0 / np.sqrt(np.arange(1, DIMS + 1))).astype(np.float32)
    centres = rng.standard_normal((400, DIMS), dtype=np.float32) * (3 * scale)
    rng = np.random.default_rng(seed)
    X = centres[rng.integers(0, 400, n)]
    X += rng.standard_normal((n, DIMS), dtype=np.float32) * scale
    return X


def clustered():
    """The cells sorted by their centrofit cluster, with what nearfind takes."""
    X = principal_components(CELLS, 0)
    out = [np.zeros(CELLS, np.uint32), np.zeros((CLUSTERS, DIMS), np.float32), np.zeros((CLUSTERS, DIMS), np.float32),
           np.zeros(CLUSTERS, np.uint32), np.zeros(CELLS, np.float32), np.zeros(CELLS, np.float32)]
    passes = cf.centrofit(X, *out, True, 5, 20, 1e-4, 2.0, CHUNK_CENTROFIT, 7, True, available_cores())
    order = np.argsort(out[0], kind="stable").astype(np.uint32)
    return dict(X=np.ascontiguousarray(X[order]), sorted_order=order,
                centroids=out[2] if passes % 2 else out[1], counts=out[3], norms=out[5][order])


def exact(queries, X, k, own=None):
    """Row numbers of X of the k nearest rows of each query (float32 shortlist
    of 4k, re-ranked in float64); `own` excludes each query's own row."""
    result = np.empty((len(queries), k), np.int64)
    norms = (X.astype(np.float64) ** 2).sum(1).astype(np.float32)
    for start in range(0, len(queries), 200):
        q = queries[start:start + 200]
        D = q @ X.T
        D *= -2
        D += norms
        if own is not None:
            D[np.arange(len(q)), own[start:start + 200]] = np.inf
        short = np.argpartition(D, 4 * k, axis=1)[:, : 4 * k]
        exact64 = ((X[short].astype(np.float64) - q[:, None].astype(np.float64)) ** 2).sum(-1)
        if own is not None:
            exact64[short == own[start:start + 200, None]] = np.inf
        result[start:start + 200] = np.take_along_axis(short, np.argsort(exact64, 1)[:, :k], 1)
    return result


def recall(found, truth):
    return float(np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(found.tolist(), truth.tolist())]))


def run_self(data, k, s, threads, out=None):
    n = len(data["X"])
    out = out or [np.zeros((n, k), np.uint32), np.zeros((n, k), np.float32), np.zeros((n, s), np.float32),
                  np.zeros((n, s), np.uint32)]
    nf.nearfind_self(data["X"], data["sorted_order"], data["centroids"], data["counts"], out[0], out[1],
                     data["norms"], out[2], out[3], k, s, CHUNK_CENTROFIT, CHUNK_SELF, True, threads)
    return out


def run_cross(data, Y, k, s, threads, out=None):
    n = len(Y)
    out = out or [np.zeros((n, k), np.uint32), np.zeros((n, k), np.float32), np.zeros((n, s), np.float32),
                  np.zeros((n, s), np.uint32), np.zeros(n, np.float32)]
    nf.nearfind_cross(Y, data["X"], data["centroids"], data["counts"], data["norms"], *out, k, s, CHUNK_CENTROFIT,
                      CHUNK_CROSS, True, threads)
    return out


def smallest_searched(found_for, truth, label):
    """The first rung whose recall reaches 0.999; the ladder goes on to the
    first rung of recall 1.0000 to four places, whose time at all cores the
    note gives (float32 distances part near-ties at the k-th place from the
    float64 reference, so an exact 1 may not come)."""
    rungs, chosen = [], None
    for s in LADDER:
        start = time.perf_counter()
        found = found_for(s)
        seconds = time.perf_counter() - start
        r = recall(found, truth)
        rungs.append(f"{s}: {r:.6f}")
        if r >= 0.999 and chosen is None:
            chosen = s, r
        if r >= 0.99995:
            rungs[-1] += f" ({seconds:.3g} s at {available_cores()} threads)"
            break
    NOTES.append(f"{label}: recall by num_clusters_searched: {', '.join(rungs)}")
    return chosen or (LADDER[-1], r)


def ivf(data, s):
    import faiss

    quantizer = faiss.IndexFlatL2(DIMS)
    quantizer.add(data["centroids"])
    index = faiss.IndexIVFFlat(quantizer, DIMS, CLUSTERS)
    index.is_trained = True
    index.nprobe = s
    return index


def cases():
    import faiss
    from pynndescent import NNDescent

    cores = available_cores()
    data = clustered()
    X, order = data["X"], data["sorted_order"]
    rng = np.random.default_rng(1)
    sample = np.sort(rng.choice(CELLS, SAMPLE, replace=False))  # positions in sorted X
    Y = principal_components(QUERIES, 2)
    query_sample = np.sort(rng.choice(QUERIES, SAMPLE, replace=False))
    # The first compilation of pynndescent's query kernels takes a minute or
    # more: a small run leaves its query out.
    query_peer = not smoke.SMOKE
    if not query_peer:
        smoke.note("pynndescent's query is left out")

    for k in (15, 30):
        truth = order[exact(X[sample], X, k, own=sample)]
        s, r = smallest_searched(lambda s: run_self(data, k, s, cores)[0][sample], truth, f"self, k={k}")
        out = run_self(data, k, s, cores)
        name = f"nearfind_self 1M x 50, k={k}, {s} of 1,000 clusters (recall {r:.4f})"

        def pynndescent(t, k=k):
            return NNDescent(X, n_neighbors=k + 1, n_jobs=t, random_state=0, verbose=False).neighbor_graph

        graph = pynndescent(cores)[0]
        NOTES.append(f"self, k={k}: pynndescent recall {recall(order[graph[sample, 1:]], truth):.4f}")

        def faiss_self(t, s=s, k=k):
            faiss.omp_set_num_threads(t)
            index = ivf(data, s)
            index.add(X)
            return index.search(X, k + 1)[1]

        found = faiss_self(cores)[sample]
        found = np.array([[j for j in row if j != p][:k] for row, p in zip(found.tolist(), sample.tolist())])
        NOTES.append(f"self, k={k}: faiss IndexIVFFlat recall at nprobe {s}: {recall(order[found], truth):.4f}")
        yield Case(name, lambda t, k=k, s=s, out=out: run_self(data, k, s, t, out), pynndescent,
                   "pynndescent NNDescent", threaded_reference=True)
        yield Case(name, lambda t, k=k, s=s, out=out: run_self(data, k, s, t, out), faiss_self,
                   "faiss IndexIVFFlat add + search", threaded_reference=True)

        truth = exact(Y[query_sample], X, k)
        s, r = smallest_searched(lambda s: run_cross(data, Y, k, s, cores)[0][query_sample], truth,
                                 f"cross, k={k}")
        out = run_cross(data, Y, k, s, cores)
        name = f"nearfind_cross 100k queries in 1M x 50, k={k}, {s} of 1,000 clusters (recall {r:.4f})"
        if query_peer:
            index_nn = NNDescent(X, n_neighbors=k, n_jobs=cores, random_state=0, verbose=False)
            index_nn.prepare()

            def pynndescent_query(t, k=k, index_nn=index_nn):
                from numba import set_num_threads

                set_num_threads(t)
                return index_nn.query(Y, k=k)[0]

            NOTES.append(f"cross, k={k}: pynndescent recall "
                         f"{recall(pynndescent_query(cores)[query_sample], truth):.4f}")
        faiss.omp_set_num_threads(cores)
        index = ivf(data, s)
        index.add(X)

        def faiss_cross(t, k=k, index=index):
            faiss.omp_set_num_threads(t)
            return index.search(Y, k)[1]

        NOTES.append(f"cross, k={k}: faiss IndexIVFFlat recall at nprobe {s}: "
                     f"{recall(faiss_cross(cores)[query_sample], truth):.4f}")
        if query_peer:
            yield Case(name, lambda t, k=k, s=s, out=out: run_cross(data, Y, k, s, t, out), pynndescent_query,
                       "pynndescent query", threaded_reference=True)
        yield Case(name, lambda t, k=k, s=s, out=out: run_cross(data, Y, k, s, t, out), faiss_cross,
                   "faiss IndexIVFFlat search", threaded_reference=True)


def notes():
    return NOTES
