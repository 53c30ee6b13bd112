"""labels: 100, 1,000 and 3,000 labels over a 50,000-point scatter (twelve
Gaussian clusters) on one Agg figure of 16 x 12 inches at 100 dpi, against
adjustText 1.4's ``adjust_text`` and textalloc 1.2's ``allocate``.

- The labelled points are a seeded subset of the scatter, their texts "g"
  and the point's row ("g123"), all at font size 8 with leader lines of width
  0.6 in grey. Each tool gets a fresh figure with the scatter drawn once, and
  the whole call is timed once: ours ``label(ax, x, y, texts, x_scatter,
  y_scatter)``; adjustText the creation of the texts at their points plus
  ``adjust_text(texts, objects=<the scatter's PathCollection>, target_x,
  target_y, arrowprops=...)``; textalloc ``allocate(ax, x, y, texts,
  x_scatter, y_scatter)``. Otherwise every tool runs with its defaults.
  adjustText asks for an array of pairs far beyond memory when given the
  50,000 points (as objects, or as x and y), so it also runs as it is mostly
  used, avoiding only the labelled points (x, y); its labels may then cover
  the scatter. Ours also runs at 1,000 labels without the background points,
  for the cost of the scatter.
- Each call runs in a child process with 8 GiB of address space (MEMORY)
  and a limit of 300 s (LIMIT; a call
  past it is ended and shown as such); a tool whose 1,000 labels took
  over 120 s (SKIP_AFTER), or was ended, is not run at 3,000.
- One quality check of the final figure (after ``fig.canvas.draw()``) for
  all three: the labels are the axes' non-empty texts, boxed by their window
  extents; leader lines are the axes' Line2D of two points (ours, textalloc)
  and the arrows of annotations (adjustText), as segments in display pixels.
  Counted: pairs of labels whose boxes overlap, labels whose box holds a
  scatter point other than their own, and pairs of leader lines that cross
  (strictly, as tests/test_labels.py counts them).
- Run alone: ``python bench/bench.py --only labels`` (``cases()`` is empty:
  ``label`` runs in the calling thread, so there are no thread counts).
"""

import json
import os
import subprocess
import sys
import time

import numpy as np

import smoke

POINTS, CLUSTERS, SEED = smoke.size(50_000, 2_000), 12, 0
SIZES = smoke.size((100, 1000, 3000), (10, 20))
FIGSIZE, DPI, FONTSIZE, LINEWIDTH, LINECOLOR = (16, 12), 100, 8.0, 0.6, "0.45"
LIMIT, SKIP_AFTER = 300, 120
MEMORY = 8 << 30  # bytes of address space for each call
# (tool, given the scatter points to avoid)
TOOLS = (("sorvane label", True), ("adjustText 1.4", True), ("adjustText 1.4", False), ("textalloc 1.2", True))
NAMES = {("adjustText 1.4", False): "adjustText 1.4, avoiding the labelled points only",
         ("sorvane label", False): "sorvane label, no background points"}


def cases():
    return iter(())


def scatter():
    """The background points and the order in which they are picked for labels."""
    rng = np.random.default_rng(SEED)
    centres = rng.uniform(10, 90, (CLUSTERS, 2))
    points = centres[rng.integers(0, CLUSTERS, POINTS)] + rng.normal(scale=4.0, size=(POINTS, 2))
    return points, rng.permutation(POINTS)


def figure(points):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=FIGSIZE, dpi=DPI)
    ax = fig.add_subplot()
    collection = ax.scatter(points[:, 0], points[:, 1], s=1, c="0.6", linewidths=0)
    ax.set_xlim(-5, 105)
    ax.set_ylim(-5, 105)
    fig.canvas.draw()
    return fig, ax, collection


def run_tool(tool, n, background=True):
    """Lays out n labels with one tool; returns the seconds of the call and the
    quality counts."""
    points, order = scatter()
    chosen = np.sort(order[:n])
    x, y = points[chosen, 0], points[chosen, 1]
    texts = [f"g{i}" for i in chosen]
    fig, ax, collection = figure(points)
    if tool == "sorvane label":
        import sorvane

        label = sorvane.load("labels").label
        scatter_xy = (points[:, 0], points[:, 1]) if background else ()
        start = time.perf_counter()
        label(ax, x, y, texts, *scatter_xy, fontsize=FONTSIZE, linewidth=LINEWIDTH, linecolor=LINECOLOR)
        seconds = time.perf_counter() - start
    elif tool.startswith("adjustText"):
        from adjustText import adjust_text

        avoid = dict(objects=collection) if background else dict(x=x, y=y)
        start = time.perf_counter()
        artists = [ax.text(a, b, t, fontsize=FONTSIZE) for a, b, t in zip(x, y, texts)]
        adjust_text(artists, target_x=x, target_y=y, ax=ax, arrowprops=dict(arrowstyle="-", color=LINECOLOR,
                                                                            lw=LINEWIDTH), **avoid)
        seconds = time.perf_counter() - start
    else:
        import textalloc

        start = time.perf_counter()
        textalloc.allocate(ax, x, y, texts, x_scatter=points[:, 0], y_scatter=points[:, 1], textsize=FONTSIZE,
                           linecolor=LINECOLOR, linewidth=LINEWIDTH)
        seconds = time.perf_counter() - start
    fig.canvas.draw()
    anchors = dict(zip(texts, chosen))
    return dict(seconds=seconds, **quality(ax, ax.transData.transform(points), anchors))


def leader_segments(ax):
    """The leader lines in display pixels, one row (x0, y0, x1, y1) each."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import FancyArrowPatch
    from matplotlib.text import Annotation

    segments = []
    for child in ax.get_children():
        if isinstance(child, Line2D):
            xy = child.get_xydata()
            if len(xy) == 2:
                segments.append(child.get_transform().transform(xy).ravel())
        else:
            arrow = child.arrow_patch if isinstance(child, Annotation) else child
            if isinstance(arrow, FancyArrowPatch):
                vertices = arrow.get_path().vertices[[0, -1]]
                segments.append(arrow.get_transform().transform(vertices).ravel())
    return np.array(segments, float).reshape(-1, 4)


def label_boxes(ax, anchors):
    """The labels' window extents (x0, y0, x1, y1) and their anchors' rows."""
    renderer = ax.figure.canvas.get_renderer()
    labels = [t for t in ax.texts if t.get_text() in anchors]
    boxes = np.array([t.get_window_extent(renderer).extents for t in labels], float).reshape(-1, 4)
    return boxes, np.array([anchors[t.get_text()] for t in labels], np.int64)


def quality(ax, points_px, anchors, chunk=256):
    boxes, own = label_boxes(ax, anchors)
    x0, y0, x1, y1 = boxes.T
    overlaps = 0
    for s in range(0, len(boxes), chunk):
        e = min(s + chunk, len(boxes))
        meet = ((x0[s:e, None] < x1[None]) & (x1[s:e, None] > x0[None]) &
                (y0[s:e, None] < y1[None]) & (y1[s:e, None] > y0[None]))
        meet &= np.arange(s, e)[:, None] < np.arange(len(boxes))[None]  # each pair once
        overlaps += int(meet.sum())
    # Points sorted by x: each box tests only the points of its x-range.
    order = np.argsort(points_px[:, 0])
    px, py = points_px[order, 0], points_px[order, 1]
    first, last = np.searchsorted(px, x0, "right"), np.searchsorted(px, x1, "left")
    covering = 0
    for s in range(0, len(boxes), chunk):
        e = min(s + chunk, len(boxes))
        lo, hi = first[s:e], last[s:e]
        width = int(max((hi - lo).max(initial=0), 0))
        rows = lo[:, None] + np.arange(width)[None]
        valid = rows < hi[:, None]
        rows = np.minimum(rows, len(px) - 1)
        inside = valid & (py[rows] > y0[s:e, None]) & (py[rows] < y1[s:e, None]) & (order[rows] != own[s:e, None])
        covering += int(inside.any(axis=1).sum())
    segments = leader_segments(ax)
    return dict(labels=len(boxes), overlaps=overlaps, covering=covering, crossings=crossings(segments),
                lines=len(segments))


def crossings(seg, chunk=256):
    """Pairs of segments that cross strictly: each pair's ends on opposite sides
    of the other's line."""
    p, q = seg[:, :2], seg[:, 2:]
    count = 0
    for s in range(0, len(seg), chunk):
        e = min(s + chunk, len(seg))

        def side(a, b, c):
            return (b[..., 0] - a[..., 0]) * (c[..., 1] - a[..., 1]) - (b[..., 1] - a[..., 1]) * (c[..., 0] - a[..., 0])

        a, b = p[s:e, None], q[s:e, None]
        u, v = p[None], q[None]
        cross = (side(u, v, a) * side(u, v, b) < 0) & (side(a, b, u) * side(a, b, v) < 0)
        cross &= np.arange(s, e)[:, None] < np.arange(len(seg))[None]
        count += int(cross.sum())
    return count


def measure(tool, n, background=True):
    """run_tool in a child process, ended after LIMIT seconds (None then)."""
    command = [sys.executable, os.path.abspath(__file__), tool, str(n), "1" if background else "0"]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        return dict(error=done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"exit {done.returncode}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def row(n, tool, result, note=""):
    if result is None:
        return f"| {n:,} | {tool} | > {LIMIT} s (ended) | - | - | - | - |{note}"
    if "error" in result:
        return f"| {n:,} | {tool} | failed: {result['error']} | - | - | - | - |{note}"
    return (f"| {n:,} | {tool} | {result['seconds']:.3g} s | {result['overlaps']} | {result['covering']} "
            f"| {result['crossings']} | {result['lines']} |{note}")


def notes():
    lines = ["", f"labels: {POINTS:,} scatter points, figure {FIGSIZE[0]} x {FIGSIZE[1]} in at {DPI} dpi, "
                 f"font size {FONTSIZE:g}, one run each, limit {LIMIT} s per call", "",
             "| labels | tool | wall time | overlapping label pairs | labels covering points | crossing leader lines "
             "| leader lines |", "|---|---|---|---|---|---|---|"]
    slow = set()
    for n in SIZES:
        for tool, background in TOOLS + ((("sorvane label", False),) if n == SIZES[1] else ()):
            name = NAMES.get((tool, background), tool)
            if n > SIZES[1] and (tool, background) in slow:
                lines.append(f"| {n:,} | {name} | skipped: 1,000 labels took over {SKIP_AFTER} s | - | - | - | - |")
                continue
            result = measure(tool, n, background)
            if result is None or result.get("seconds", 0) > SKIP_AFTER:
                slow.add((tool, background))
            lines.append(row(n, name, result))
            print(lines[-1], file=sys.stderr, flush=True)
    return lines


if __name__ == "__main__":
    # A child of measure(): one call, its result as JSON on the last line.
    import resource

    # A cap on memory, so that a tool asking for far too much fails rather
    # than pushing the machine into swap.
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))
    tool, n, background = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
    print(json.dumps(run_tool(tool, n, background)))
