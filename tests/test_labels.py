"""labels: text labels with leader lines on Matplotlib axes.

The layout stages are checked through a small library built from their
headers (tests/native/labels_kernels.cpp): against the plain scans of every
pair (tests/native/labels_reference.hpp), bit for bit, and, for their building
blocks, against fixtures worked by hand. `label` itself is checked on Agg
figures of a fixed size: what it adds to the axes, the layout it gives against
the reference stages fed by a NumPy replica of its steps, the properties of
layouts with room, its argument binding and its failures."""

import ctypes
import signal
import time

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import sorvane  # noqa: E402
from conftest import BEST, ROOT, compile_cxx, load, run_python, traceback_names  # noqa: E402

lab = load("labels")

FLAGS = ["-O2", "-ffp-contract=off", "-fno-math-errno", f"-I{ROOT / 'tests/native'}"]


# ---------------------------------------------------------------- the stages through ctypes


@pytest.fixture(scope="module")
def kernels(tmp_path_factory):
    library = tmp_path_factory.mktemp("native") / "labels_kernels.so"
    result = compile_cxx([ROOT / "tests/native/labels_kernels.cpp"], ["-shared", "-fPIC", *FLAGS], output=library)
    assert result.returncode == 0, result.stderr
    lib = ctypes.CDLL(str(library))
    for name in ("layout_indexed", "layout_reference"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    for name in ("helper_separate", "helper_crosses", "helper_clips"):
        getattr(lib, name).argtypes = [ctypes.c_void_p] * (3 if name == "helper_separate" else 1)
    lib.helper_clamp.restype = ctypes.c_float
    lib.helper_clamp.argtypes = [ctypes.c_float] * 3
    lib.helper_near_box.argtypes = [ctypes.c_float] * 5
    lib.helper_push_off_point.argtypes = [ctypes.c_void_p] + [ctypes.c_float] * 4
    lib.helper_clear_own_anchor.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_float, ctypes.c_float,
                                            ctypes.c_void_p, ctypes.c_float]
    lib.helper_force.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_float, ctypes.c_float, ctypes.c_void_p]
    return lib


class SceneStruct(ctypes.Structure):
    _fields_ = [("centers", ctypes.c_void_p), ("anchors", ctypes.c_void_p), ("half_width", ctypes.c_void_p),
                ("half_height", ctypes.c_void_p), ("n", ctypes.c_uint32), ("scatter", ctypes.c_void_p),
                ("m", ctypes.c_uint32), ("frame", ctypes.c_void_p), ("width", ctypes.c_void_p),
                ("velocity", ctypes.c_void_p), ("padding", ctypes.c_float), ("attraction", ctypes.c_float),
                ("push", ctypes.c_float), ("min_sep2", ctypes.c_float), ("max_iter", ctypes.c_uint32),
                ("ex", ctypes.c_void_p), ("ey", ctypes.c_void_p)]


def layout(lib, scene, indexed=True, stages=3):
    """Runs the stages on copies of the scene's arrays; returns the centres and
    the (iterations, cycles) run."""
    s = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in scene.items()}
    n, m = len(s["hw"]), len(s["scatter"])
    ex, ey = np.zeros(n + 1, np.float32), np.zeros(n + 1, np.float32)
    address = lambda a: a.ctypes.data  # noqa: E731
    struct = SceneStruct(address(s["centers"]), address(s["anchors"]), address(s["hw"]), address(s["hh"]), n,
                         address(s["scatter"]), m, address(s["frame"]), address(s["width"]),
                         address(s["velocity"]), s["padding"], s["attraction"], s["push"], s["min_sep2"],
                         s["max_iter"], address(ex), address(ey))
    counts = np.zeros(2, np.uint32)
    (lib.layout_indexed if indexed else lib.layout_reference)(ctypes.byref(struct), stages, address(counts))
    return s["centers"], tuple(int(c) for c in counts)


def make_scene(n, m, seed, frame=(80.0, 70.0, 700.0, 690.0), max_iter=60, clusters=8, spread=30.0,
               half_width=(15.0, 35.0), half_height=11.0, padding=4.0, repulsion=1e-6):
    """A scene in display pixels as the driver builds it: anchors in clusters,
    background rows ascending by x, weights from the widths."""
    rng = np.random.default_rng(seed)
    left, bottom, right, top = frame
    centres = rng.uniform([left, bottom], [right, top], (clusters, 2))
    points = (centres[rng.integers(0, clusters, n + m)] + rng.normal(scale=spread, size=(n + m, 2)))
    points = points.astype(np.float32)
    anchors = np.ascontiguousarray(points[:n])
    scatter = points[n:]
    scatter = np.ascontiguousarray(scatter[np.argsort(scatter[:, 0])]).reshape(m, 2)
    hw = rng.uniform(*half_width, n).astype(np.float32)
    hh = np.full(n, half_height, np.float32)
    width = 2 * hw
    span = np.float32(np.ptp(width)) if n else np.float32(0)
    width = ((width - width.min()) / span).astype(np.float32) if span > 0 else np.full(n, 0.5, np.float32)
    area = np.float32((right - left) * (top - bottom))
    return dict(centers=(anchors + rng.normal(0, repulsion, (n, 2)).astype(np.float32)).astype(np.float32),
                anchors=anchors, hw=hw, hh=hh, scatter=scatter, frame=np.array(frame, np.float32), width=width,
                velocity=np.zeros((n, 2), np.float32), padding=np.float32(padding), attraction=np.float32(0.05),
                push=np.float32(float(area * np.sqrt(area)) * repulsion), min_sep2=np.float32(area * np.float32(4e-4)),
                max_iter=max_iter)


def special_scene():
    """NaN and infinite centres, anchors and background rows, a label wider than
    the axes box, negative box padding."""
    s = make_scene(12, 300, 7, max_iter=30)
    s["centers"][1] = np.nan
    s["centers"][2, 0] = np.inf
    s["anchors"][3] = (np.inf, 300.0)
    s["anchors"][4, 1] = np.nan
    s["hw"][5] = 400.0
    s["hw"][6] = -3.0
    s["scatter"][-5:, 0] = np.nan  # NaN x sorts last
    s["scatter"][10, 1] = np.nan
    return s


def no_extent_scene():
    """A NaN extent: every box then meets every other, and the index keeps one cell."""
    s = make_scene(10, 200, 8, max_iter=20)
    s["hw"][0] = np.nan
    return s


def zero_area_scene():
    s = make_scene(8, 100, 9, frame=(300.0, 300.0, 300.0, 300.0), max_iter=20)
    s["min_sep2"] = np.float32(0)
    s["push"] = np.float32(0)
    return s


SCENES = {
    "labels with room": lambda: make_scene(25, 0, 1, max_iter=4000, clusters=25, spread=5.0),
    "clusters among background points": lambda: make_scene(60, 20_000, 2, max_iter=80),
    "overfull, at every cycle and pass limit": lambda: make_scene(40, 500, 3, frame=(0.0, 0.0, 180.0, 180.0),
                                                                   max_iter=20),
    "labels wider than the axes box": lambda: make_scene(6, 50, 4, frame=(0.0, 0.0, 60.0, 400.0),
                                                         half_width=(40.0, 70.0)),
    "special values": special_scene,
    "a NaN extent": no_extent_scene,
    "zero-area axes": zero_area_scene,
    "no labels": lambda: make_scene(0, 40, 5),
    "one label": lambda: make_scene(1, 40, 6),
    "two labels at one point": lambda: {**make_scene(2, 0, 10), "anchors": np.full((2, 2), 300, np.float32),
                                        "centers": np.full((2, 2), 300, np.float32)},
}


@pytest.mark.parametrize("name", SCENES)
def test_indexed_stages_give_the_layout_of_the_scans_of_every_pair(kernels, name):
    scene = SCENES[name]()
    for stages in (1, 2, 3):
        plain, plain_counts = layout(kernels, scene, indexed=False, stages=stages)
        indexed, counts = layout(kernels, scene, stages=stages)
        assert indexed.tobytes() == plain.tobytes(), stages
        assert counts == plain_counts, stages
    if name.startswith("overfull"):
        assert counts[1] == 6 * len(scene["hw"]) + 6


def test_stages_stay_in_bounds_and_agree_on_arbitrary_floats(tmp_path):
    # Arbitrary NaN, infinite, huge and tiny values everywhere, under the
    # address and undefined-behaviour sanitizers where the compiler has them.
    program = tmp_path / "labels_fuzz"
    sanitize = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]
    result = compile_cxx([ROOT / "tests/native/labels_fuzz.cpp"], ["-O1", "-g", *sanitize, *FLAGS], output=program)
    if result.returncode != 0:
        result = compile_cxx([ROOT / "tests/native/labels_fuzz.cpp"], ["-O1", *FLAGS], output=program)
    assert result.returncode == 0, result.stderr
    import subprocess

    run = subprocess.run([str(program), "300", "20261213"], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "0 of 300 scenes differ" in run.stdout


# ---------------------------------------------------------------- building blocks, by hand

F = np.float32


def test_force_terms(kernels):
    out = np.zeros(3, np.float32)
    cases = [
        # dx, dy, strength, min_sep2: q = s / (d² √d²); the closer axis doubled
        ((3.0, 4.0), 1000.0, 0.0, (F(1000) / F(125) * F(3) * F(2), F(1000) / F(125) * F(4))),
        ((4.0, 3.0), 1000.0, 0.0, (F(1000) / F(125) * F(4), F(1000) / F(125) * F(3) * F(2))),
        ((2.0, -2.0), 64.0, 0.0, (F(64) / (F(8) * np.sqrt(F(8))) * F(2) * F(2), F(64) / (F(8) * np.sqrt(F(8))) * F(-2))),
        ((0.5, 0.0), 100.0, 4.0, (F(100) / F(8) * F(0.5), F(0))),  # d² raised to min_sep2
        ((0.0, 0.0), 100.0, 4.0, (F(0), F(0))),  # same place: no force, still a contact
    ]
    for (dx, dy), strength, floor, (fx, fy) in cases:
        kernels.helper_force(np.array([dx, dy], np.float32).ctypes.data, 1, strength, floor, out.ctypes.data)
        assert (out[0], out[1], out[2]) == (fx, fy, 1), (dx, dy)


def test_near_box_has_rounded_corners(kernels):
    # hw 10, hh 5, padding 4: reach 14 × 9, corners of radius 4.
    for dx, dy, near in [(14, 0, 1), (14.01, 0, 0), (0, 9, 1), (12, 7, 1), (13, 8, 0), (-12.8, -7.8, 1),
                         (float("nan"), 0, 0)]:
        assert kernels.helper_near_box(dx, dy, 10, 5, 4) == near, (dx, dy)


def test_clamp_tests_the_lower_bound_first(kernels):
    assert kernels.helper_clamp(5, 10, 20) == 10
    assert kernels.helper_clamp(25, 10, 20) == 20
    assert kernels.helper_clamp(15, 10, 20) == 15
    # A box wider than the axes box: below the lower bound to it, else to the upper.
    assert kernels.helper_clamp(25, 30, 20) == 30
    assert kernels.helper_clamp(35, 30, 20) == 20
    assert kernels.helper_clamp(float("nan"), 10, 20) == 20


@pytest.mark.parametrize("segments, crossing", [
    ((0, 0, 10, 10, 0, 10, 10, 0), True),
    ((0, 0, 10, 10, 10, 10, 20, 0), False),  # touching at an end
    ((0, 0, 10, 0, 5, 0, 20, 0), False),  # collinear, overlapping
    ((0, 0, 10, 10, 6, 0, 20, 0), False),  # apart
    ((0, 0, 10, 10, 0, float("nan"), 10, 0), False),
    # Collinear and apart: rounded in float32, the four side products have
    # strictly opposite signs; the boxes, which do not meet, decide.
    ((141.4413, 197.60904, 411.38458, 379.3534, 424.37576, 388.09995, 635.33606, 530.1329), False),
])
def test_segments_cross_only_strictly(kernels, segments, crossing):
    assert kernels.helper_crosses(np.array(segments, np.float32).ctypes.data) == crossing


@pytest.mark.parametrize("segment, box, through", [
    ((0, 5, 20, 0), (5, 10, 0, 10), True),  # horizontal through
    ((0, 15, 20, 0), (5, 10, 0, 10), False),  # parallel, outside
    ((0, 0, 5, 5), (5, 10, 5, 10), False),  # ends on the corner: t0 = t1
    ((7, 7, 1, 1), (5, 10, 5, 10), True),  # starts inside
    ((0, 0, 4, 4), (5, 10, 5, 10), False),  # stops short
])
def test_liang_barsky_clip(kernels, segment, box, through):
    assert kernels.helper_clips(np.array(segment + box, np.float32).ctypes.data) == through


def test_separation_moves_both_by_half_the_smaller_overlap(kernels):
    hw, hh = np.array([20, 20], np.float32), np.array([10, 10], np.float32)
    # Same centre, wider than tall: apart along y, the lower index upward.
    c = np.array([100, 100, 100, 100], np.float32)
    assert kernels.helper_separate(c.ctypes.data, hw.ctypes.data, hh.ctypes.data)
    assert c.tolist() == [100, 110, 100, 90]
    # Square boxes tie: along x.
    c = np.array([100, 100, 100, 100], np.float32)
    assert kernels.helper_separate(c.ctypes.data, hh.ctypes.data, hh.ctypes.data)
    assert c.tolist() == [110, 100, 90, 100]
    # Overlaps 10 along x, 16 along y: apart along x, i (to the left) further left.
    c = np.array([100, 100, 130, 104], np.float32)
    assert kernels.helper_separate(c.ctypes.data, hw.ctypes.data, hh.ctypes.data)
    assert c.tolist() == [95, 100, 135, 104]
    # Overlaps 30 and 6: along y, i (below) further down.
    c = np.array([100, 100, 110, 114], np.float32)
    assert kernels.helper_separate(c.ctypes.data, hw.ctypes.data, hh.ctypes.data)
    assert c.tolist() == [100, 97, 110, 117]
    # Touching boxes do not overlap; an overlap below the rounding of the
    # centres moves nothing and is no overlap.
    c = np.array([100, 100, 140, 100], np.float32)
    assert not kernels.helper_separate(c.ctypes.data, hw.ctypes.data, hh.ctypes.data)
    c = np.array([1100, 100, 1140, 100], np.float32)
    before = c.copy()
    slightly = np.array([20, 20.00001], np.float32)
    assert not kernels.helper_separate(c.ctypes.data, slightly.ctypes.data, hh.ctypes.data)
    assert c.tobytes() == before.tobytes()


@pytest.mark.parametrize("point, moved, centre", [
    ((83, 101), True, (103, 100)),  # near the left edge: right by the depth
    ((117, 100), True, (97, 100)),  # near the right edge: left
    ((101, 108), True, (100, 98)),  # near the top: down
    ((90, 105), True, (100, 95)),  # depths 10 and 5: along y
    ((95, 95), True, (100, 105)),  # depths 15 and 5
    ((80, 105), False, (100, 100)),  # on the left edge: a move of zero is no change
])
def test_point_clearance(kernels, point, moved, centre):
    c = np.array([100, 100, 0, 0], np.float32)
    assert kernels.helper_push_off_point(c.ctypes.data, 20, 10, *point) == moved
    assert tuple(c[:2]) == centre


@pytest.mark.parametrize("centre, size, frame, moved, result", [
    # The candidates put the box edge `padding` (4) from the anchor (100, 100);
    # distances along the axis each one changes.
    ((101, 100), (20, 10), (0, 0, 400, 400), True, (101, 114)),  # above (14) beats right (23)
    ((100, 99), (20, 10), (0, 0, 400, 400), True, (100, 86)),  # below (13) beats above (15)
    ((100, 100), (20, 10), (0, 0, 400, 400), True, (100, 114)),  # above and below tie: the earlier
    ((101, 100), (5, 20), (0, 0, 400, 400), True, (109, 100)),  # right (8) beats left (10)
    ((99, 100), (5, 20), (0, 0, 400, 400), True, (91, 100)),  # left (8)
    ((100, 100), (5, 20), (0, 0, 400, 400), True, (109, 100)),  # right and left tie: the earlier
    ((101, 100), (5, 20), (0, 0, 112, 400), True, (91, 100)),  # right leaves the frame
    ((100, 100), (20, 10), (80, 80, 120, 120), False, (100, 100)),  # no side fits: stays
    ((100, 115), (20, 10), (0, 0, 400, 400), False, (100, 115)),  # anchor outside the padded box
])
def test_own_anchor_relocation(kernels, centre, size, frame, moved, result):
    c = np.array([*centre, 0, 0], np.float32)
    anchor = np.array([100, 100], np.float32)
    got = kernels.helper_clear_own_anchor(c.ctypes.data, anchor.ctypes.data, *size,
                                          np.array(frame, np.float32).ctypes.data, 4)
    assert got == moved
    assert tuple(c[:2]) == result


def cleanup_scene(centers, anchors, hw, hh, scatter=np.empty((0, 2), np.float32)):
    n = len(hw)
    return dict(centers=np.array(centers, np.float32), anchors=np.array(anchors, np.float32),
                hw=np.array(hw, np.float32), hh=np.array(hh, np.float32),
                scatter=np.ascontiguousarray(np.array(scatter, np.float32).reshape(-1, 2)),
                frame=np.array([0, 0, 2000, 1000], np.float32), width=np.full(n, 0.5, np.float32),
                velocity=np.zeros((n, 2), np.float32), padding=np.float32(4), attraction=np.float32(0.05),
                push=np.float32(1), min_sep2=np.float32(1), max_iter=0)


@pytest.mark.parametrize("scene", [
    # A background point on the left edge of a box, inside it vertically: a
    # move of zero, which as a change would repeat in every cycle.
    cleanup_scene([(300, 300)], [(300, 200)], [20], [10], [(280, 305)]),
    # Two boxes that overlap by less than the rounding of their centres.
    cleanup_scene([(1100, 300), (1140, 300)], [(1100, 200), (1140, 200)], [20, 20.00001], [10, 10]),
], ids=["background point on a box edge", "overlap below rounding"])
def test_cleanup_ends_when_nothing_can_change(kernels, scene):
    for indexed in (True, False):
        centres, (_, cycles) = layout(kernels, scene, indexed=indexed, stages=2)
        assert cycles == 1
        assert centres.tobytes() == scene["centers"].tobytes()


# ---------------------------------------------------------------- label on Matplotlib axes


def figure(points=None, limits=(0, 10)):
    fig = plt.figure(figsize=(6, 6), dpi=100)
    ax = fig.add_axes((0.1, 0.1, 0.8, 0.8))
    ax.set_xlim(*limits)
    ax.set_ylim(*limits)
    if points is not None:
        ax.scatter(points[:, 0], points[:, 1], s=2)
    return fig, ax


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def roomy(n=12, m=150, seed=3):
    # (With room for every label the clean-up ends in a few cycles; more
    # background points leave some labels no place beside their point, and the
    # clean-up then runs to its cycle limit.)
    """Labelled points spread over the axes, a sparse background."""
    rng = np.random.default_rng(seed)
    grid = np.array([(x, y) for x in np.linspace(1.5, 8.5, 4) for y in np.linspace(1.5, 8.5, 4)])
    anchors = grid[rng.choice(len(grid), n, replace=False)] + rng.uniform(-0.3, 0.3, (n, 2))
    background = rng.uniform(0.2, 9.8, (m, 2))
    return anchors[:, 0], anchors[:, 1], [f"label {i}" for i in range(n)], background


def extents(ax, texts):
    renderer = ax.figure.canvas.get_renderer()
    return [t.get_window_extent(renderer) for t in texts]


def replica(ax, x, y, texts, x_scatter=None, y_scatter=None, repulsion=1e-6, seed=0, padding=4.0,
            box_padding=4.0, fontsize=10.0, attraction=0.05, max_iter=4000):
    """The driver's steps 1-16 in NumPy, on a copy of the figure's state: the
    arrays the stages receive."""
    canvas = ax.figure.canvas
    canvas.draw()
    renderer = canvas.get_renderer()
    to_pixels = ax.transData.transform
    n = len(texts)
    xy = np.c_[x, y]
    xy_px = to_pixels(xy).astype(np.float32)
    sizes = np.empty((n, 2), np.float32)
    probe = ax.text(0, 0, "", fontsize=fontsize)
    for i in range(n):
        probe.set_text(texts[i])
        sizes[i] = probe.get_window_extent(renderer).size
    probe.remove()
    hw = sizes[:, 0] * 0.5 + box_padding
    hh = sizes[:, 1] * 0.5 + box_padding
    bx0, by0, bw, bh = (np.float32(v) for v in ax.bbox.bounds)
    if x_scatter is None:
        scatter_px = np.empty((0, 2), np.float32)
    else:
        scatter = np.c_[x_scatter, y_scatter]
        labeled = (scatter[:, 0:1] == x) & (scatter[:, 1:2] == y)
        scatter = scatter[~labeled.any(axis=1)]
        scatter_px = to_pixels(scatter).astype(np.float32) if len(scatter) else np.empty((0, 2), np.float32)
        scatter_px = scatter_px[np.argsort(scatter_px[:, 0])]
    width = 2 * hw
    span = np.float32(np.ptp(width))
    if span > 0:
        width -= width.min()
        width /= float(span)
    else:
        width[...] = 0.5
    centers = xy_px + np.random.default_rng(seed).normal(0, repulsion, (n, 2)).astype(np.float32)
    area = np.float32(bw * bh)
    return dict(centers=centers, anchors=xy_px, hw=hw, hh=hh, scatter=np.ascontiguousarray(scatter_px),
                frame=np.array([bx0, by0, bx0 + bw, by0 + bh], np.float32), width=width,
                velocity=np.zeros((n, 2), np.float32), padding=np.float32(padding), attraction=np.float32(attraction),
                push=np.float32(float(area * np.sqrt(area)) * repulsion), min_sep2=np.float32(area * np.float32(4e-4)),
                max_iter=max_iter), xy


@pytest.mark.parametrize("background", [False, True])
def test_label_places_what_the_stages_give(kernels, background):
    # The same figure twice: one for label, one for the replica of its steps
    # feeding the reference stages. Texts and lines must match bit for bit.
    x, y, texts, points = roomy()
    x[0], y[0] = points[5]  # a background point on an anchor is ignored
    kwargs = dict(seed=4, repulsion=0.5, box_padding=3.0, padding=5.0)
    fig, ax = figure(points)
    before_texts, before_lines = len(ax.texts), len(ax.lines)
    if background:
        lab.label(ax, x, y, texts, points[:, 0], points[:, 1], **kwargs)
    else:
        lab.label(ax, x, y, texts, **kwargs)
    fig2, ax2 = figure(points)
    scene, xy = replica(ax2, x, y, texts, *((points[:, 0], points[:, 1]) if background else ()), **kwargs)
    centres, _ = layout(kernels, scene, indexed=False)
    centres_data = ax2.transData.inverted().transform(centres)
    mx, my = scene["hw"] - F(3.0), scene["hh"] - F(3.0)
    cx, cy = centres[:, 0], centres[:, 1]
    px, py = scene["anchors"][:, 0], scene["anchors"][:, 1]
    ex = np.where(cx - mx > px, cx - mx, np.where(cx + mx < px, cx + mx, px))
    ey = np.where(cy - my > py, cy - my, np.where(cy + my < py, cy + my, py))
    ends_data = ax2.transData.inverted().transform(np.c_[ex, ey])

    new_texts, new_lines = ax.texts[before_texts:], ax.lines[before_lines:]
    assert len(ax.texts) == before_texts + len(texts) and len(ax.lines) == before_lines + len(texts)
    for i, (text, line) in enumerate(zip(new_texts, new_lines)):
        assert text.get_text() == texts[i]
        assert text.get_position() == tuple(centres_data[i])
        assert (text.get_ha(), text.get_va(), text.get_fontsize()) == ("center", "center", 10.0)
        assert list(line.get_xdata()) == [xy[i, 0], ends_data[i, 0]]
        assert list(line.get_ydata()) == [xy[i, 1], ends_data[i, 1]]
        assert line.get_linewidth() == 0.6 and line.get_color() == "0.45"


def segments_cross(p, q, u, v):
    side = lambda a, b, c: (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])  # noqa: E731
    return side(u, v, p) * side(u, v, q) < 0 and side(p, q, u) * side(p, q, v) < 0


@pytest.mark.parametrize("m, seed", [(0, 3), (40, 0), (80, 6)])
def test_layouts_with_room(m, seed):
    x, y, texts, points = roomy(m=m, seed=seed)
    fig, ax = figure(points)
    lab.label(ax, x, y, texts, points[:, 0], points[:, 1], linecolor="red", linewidth=1.5, fontsize=9.0)
    boxes = extents(ax, ax.texts)
    frame = ax.bbox
    to_pixels = ax.transData.transform
    anchors, background = to_pixels(np.c_[x, y]), to_pixels(points)
    lines = [to_pixels(np.c_[line.get_xdata(), line.get_ydata()]) for line in ax.lines]
    for i, box in enumerate(boxes):
        assert frame.x0 <= box.x0 and box.x1 <= frame.x1 and frame.y0 <= box.y0 and box.y1 <= frame.y1
        for other in boxes[i + 1:]:
            assert not box.overlaps(other)
        inside = lambda p: box.x0 < p[0] < box.x1 and box.y0 < p[1] < box.y1  # noqa: E731
        assert not any(inside(p) for p in anchors) and not any(inside(p) for p in background)
        # The line ends on the text box, at its point nearest the anchor.
        end = lines[i][1]
        nearest = np.clip(anchors[i], [box.x0, box.y0], [box.x1, box.y1])
        assert np.allclose(end, nearest, atol=0.05)
        assert (ax.lines[i].get_linewidth(), ax.lines[i].get_color()) == (1.5, "red")
    for i in range(len(lines)):
        for j in range(i + 1, len(lines)):
            assert not segments_cross(*lines[i], *lines[j])


def test_a_label_on_its_point_gets_a_line_of_zero_length():
    # A frame too small for any side: the label stays on its point.
    fig = plt.figure(figsize=(0.5, 0.5), dpi=100)
    ax = fig.add_axes((0.1, 0.1, 0.8, 0.8))
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    lab.label(ax, [0.5], [0.5], ["a long label"], repulsion=0.0)
    line = ax.lines[0]
    assert line.get_xdata()[0] == line.get_xdata()[1] == 0.5
    assert line.get_ydata()[0] == line.get_ydata()[1] == 0.5


def test_max_iter_zero_still_separates_the_labels():
    x, y = np.full(6, 5.0) + np.arange(6) * 0.01, np.full(6, 5.0)
    fig, ax = figure()
    lab.label(ax, x, y, [f"L{i}" for i in range(6)], max_iter=0)
    boxes = extents(ax, ax.texts)
    assert not any(a.overlaps(b) for i, a in enumerate(boxes) for b in boxes[i + 1:])


def positions(ax):
    return [t.get_position() for t in ax.texts]


def test_same_seed_same_layout_and_other_seeds_differ():
    x, y, texts, points = roomy(seed=5)
    runs = []
    for seed in (1, 1, 2):
        fig, ax = figure(points)
        lab.label(ax, x, y, texts, points[:, 0], points[:, 1], seed=seed, repulsion=2.0)
        runs.append(positions(ax))
    assert runs[0] == runs[1]
    assert runs[0] != runs[2]


def test_same_layout_on_every_level():
    code = """
        import sys
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import numpy as np
        import sorvane
        rng = np.random.default_rng(2)
        points = rng.uniform(0, 10, (400, 2))
        x, y = points[:25, 0], points[:25, 1]
        out = []
        for level in sorvane.supported_levels():
            try:
                lab = __import__(f"sorvane.{level}.labels", fromlist=["label"])
            except ImportError:
                continue
            fig = plt.figure(figsize=(6, 6), dpi=100)
            ax = fig.add_axes((0.1, 0.1, 0.8, 0.8))
            ax.set_xlim(0, 10)
            ax.set_ylim(0, 10)
            ax.scatter(points[:, 0], points[:, 1], s=2)
            lab.label(ax, x, y, [f"g{i}" for i in range(25)], points[:, 0], points[:, 1], seed=3, max_iter=400)
            out.append((level, [t.get_position() for t in ax.texts]))
        print(len(out), all(p == out[0][1] for _, p in out))
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    count, same = result.stdout.split()
    assert same == "True" and int(count) >= 1


def test_max_iter_as_a_float_binds_as_its_int():
    x, y, texts, points = roomy(seed=6)
    runs = []
    for max_iter in (100, 100.0, np.int64(100)):
        fig, ax = figure(points)
        lab.label(ax, x, y, texts, max_iter=max_iter, repulsion=1.0)
        runs.append(positions(ax))
    assert runs[0] == runs[1] == runs[2]


def test_a_point_on_an_anchor_is_no_background_point():
    x, y, texts, points = roomy(seed=7)
    with_anchors = np.r_[points, np.c_[x, y]]
    runs = []
    for background in (points, with_anchors):
        fig, ax = figure(points)
        lab.label(ax, x, y, texts, background[:, 0], background[:, 1])
        runs.append(positions(ax))
    assert runs[0] == runs[1]


def test_x_scatter_none_ignores_y_scatter():
    x, y, texts, points = roomy(seed=8)
    runs = []
    for y_scatter in (None, "anything"):
        fig, ax = figure(points)
        lab.label(ax, x, y, texts, None, y_scatter)
        runs.append(positions(ax))
    assert runs[0] == runs[1]


def test_a_single_label_with_scalar_coordinates():
    fig, ax = figure()
    lab.label(ax, 5.0, 5.0, ["only"])
    assert len(ax.texts) == 1 and len(ax.lines) == 1
    assert ax.lines[0].get_xdata()[0] == 5.0


# ---------------------------------------------------------------- the Python surface


def test_module_and_function_surface():
    assert "force simulation" in lab.__doc__ and "seed" in lab.__doc__
    assert lab.np is np
    f = lab.label
    assert f.__defaults__ == (None, None)
    assert f.__kwdefaults__ == {"attraction": 0.05, "repulsion": 1e-06, "max_iter": 4000, "seed": 0, "padding": 4.0,
                                "box_padding": 4.0, "fontsize": 10.0, "linewidth": 0.6, "linecolor": "0.45"}
    assert f.__annotations__ == {"attraction": "float", "repulsion": "float", "max_iter": "int", "seed": "int",
                                 "padding": "float", "box_padding": "float", "fontsize": "float",
                                 "linewidth": "float", "return": "None"}
    for name in ("ax", "texts", "x_scatter", "attraction", "repulsion", "max_iter", "seed", "padding",
                 "box_padding", "fontsize", "linewidth", "linecolor"):
        assert name in f.__doc__
    assert f.__name__ == "label" and f.__module__ == f"sorvane.{BEST}.labels"


def binding_cases():
    ax = object()  # binding fails before the axes are used
    return [
        ((ax, 1, 2, ["a"], None, None, 0.05), {}, "label() takes at most 6 positional arguments (7 given)"),
        ((ax, 1, 2), {}, "label() takes at least 4 positional arguments (3 given)"),
        ((ax,), {"y": 2, "texts": ["a"]}, "label() takes at least 4 positional arguments (1 given)"),
        ((ax, 1, 2, ["a"]), {"colour": "red"}, "label() got an unexpected keyword argument 'colour'"),
        ((ax, 1, 2, ["a"]), {"x": 1}, "label() got multiple values for keyword argument 'x'"),
        ((ax, 1, 2, ["a"]), {"seed": "a"}, "Argument 'seed' has incorrect type (expected int, got str)"),
        ((ax, 1, 2, ["a"]), {"max_iter": None},
         "Argument 'max_iter' has incorrect type (expected int, got NoneType)"),
        ((ax, 1, 2, ["a"]), {"attraction": "a"}, "must be real number, not str"),
    ]


@pytest.mark.parametrize("args, kwargs, message", binding_cases())
def test_binding_failures(args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        lab.label(*args, **kwargs)
    assert str(excinfo.value) == message
    assert f"sorvane.{BEST}.labels.label" in traceback_names(excinfo)


def test_the_first_failing_conversion_wins():
    with pytest.raises(TypeError, match="'seed'"):
        lab.label(None, 1, 2, ["a"], seed="a", padding="b", fontsize=None)
    with pytest.raises(TypeError, match="real number"):
        lab.label(None, 1, 2, ["a"], repulsion="b", seed="a")


def added(ax):
    return len(ax.texts), len(ax.lines)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"max_iter": -1}, OverflowError, "can't convert negative value to unsigned int"),
    ({"max_iter": 2 ** 32}, OverflowError, "value too large to convert to unsigned int"),
    ({"seed": -1}, ValueError, None),
])
def test_failures_after_the_draw_add_nothing(kwargs, error, message):
    x, y, texts, points = roomy(seed=9)
    fig, ax = figure(points)
    before = added(ax)
    with pytest.raises(error) as excinfo:
        lab.label(ax, x, y, texts, **kwargs)
    if message:
        assert str(excinfo.value) == message
    assert added(ax) == before


def test_no_texts_fails_in_numpy_and_adds_nothing():
    fig, ax = figure()
    with pytest.raises(ValueError, match="zero-size array"):
        lab.label(ax, [], [], [])
    assert added(ax) == (0, 0)
    with pytest.raises(TypeError, match="has no len"):
        lab.label(ax, 1, 2, 5)


@pytest.mark.parametrize("x, y, texts, xs, ys, message", [
    ([1.0], [2.0], ["a", "b", "c"], None, None, "np.c_[x, y] has shape (1, 2); (3, 2) is needed for 3 texts"),
    ([1.0, 2, 3], [2.0, 3, 4], ["a", "b"], None, None, "np.c_[x, y] has shape (3, 2); (2, 2) is needed for 2 texts"),
    (np.ones((2, 2)), [2.0, 3], ["a", "b"], None, None,
     "np.c_[x, y] has shape (2, 3); (2, 2) is needed for 2 texts"),
    ([1.0, 2], [2.0, 3], ["a", "b"], np.ones((4, 2)), np.ones(4),
     "np.c_[x_scatter, y_scatter] has shape (4, 3); (4, 2) is needed"),
])
def test_mismatched_lengths_are_refused_before_anything_is_added(x, y, texts, xs, ys, message):
    fig, ax = figure()
    with pytest.raises(ValueError) as excinfo:
        lab.label(ax, x, y, texts, xs, ys)
    assert str(excinfo.value) == message
    assert added(ax) == (0, 0)


class BoundsProxy:
    """The axes, with another `bbox.bounds`."""

    def __init__(self, ax, bounds):
        self._ax = ax
        self.bbox = type("Bbox", (), {"bounds": bounds})()

    def __getattr__(self, name):
        return getattr(self._ax, name)


@pytest.mark.parametrize("bounds, error, message", [
    ((1.0, 2.0, 3.0), ValueError, "need more than 3 values to unpack"),
    ((1.0,), ValueError, "need more than 1 value to unpack"),
    ((1.0, 2.0, 3.0, 4.0, 5.0), ValueError, "too many values to unpack (expected 4)"),
    ((1.0, 2.0, "w", 4.0), TypeError, "must be real number, not str"),
])
def test_axes_bounds_are_unpacked_as_four_numbers(bounds, error, message):
    fig, ax = figure()
    with pytest.raises(error) as excinfo:
        lab.label(BoundsProxy(ax, bounds), [1.0], [1.0], ["a"])
    assert str(excinfo.value) == message


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")  # NumPy's, casting 1e301 px
@pytest.mark.parametrize("change, message", [
    # Before, each gave a layout as success: a NaN point's label in the axes'
    # corner, labels at NaN, or forces that were NaN throughout.
    ({"x": [1.0, np.nan]}, "x[1] = nan is not finite"),
    ({"y": [np.inf, 3.0]}, "y[0] = inf is not finite"),
    ({"x": [1.0, 1e300]}, "(x[1], y[1]) = (1e+300, 3) is at pixel (inf, 204), which must be finite"),
    ({"attraction": np.nan}, "attraction must be finite, not nan"),
    ({"repulsion": np.inf}, "repulsion must be finite, not inf"),
    ({"padding": 1e300}, "padding must be finite, not inf"),  # inf in float32
    ({"repulsion": 1e35}, "repulsion = 1e+35 gives the initial push area^1.5 * repulsion = inf, which must be finite"),
    ({"box_padding": np.nan},
     "fontsize = 10 and box_padding = nan give label 0 the half extents (nan, nan), which must be finite"),
    ({"bounds": (80.0, 70.0, np.nan, 480.0)}, "ax.bbox.bounds[2] = nan is not finite"),
])
def test_numbers_the_layout_cannot_use_are_refused(change, message):
    fig, ax = figure()
    call = {"x": [1.0, 2.0], "y": [2.0, 3.0], **change}
    bounds = call.pop("bounds", None)
    with pytest.raises(ValueError) as excinfo:
        lab.label(ax if bounds is None else BoundsProxy(ax, bounds), texts=["a", "b"], **call)
    assert str(excinfo.value) == message
    assert added(ax) == (0, 0)


@pytest.mark.teams
def test_a_signal_during_the_clean_up_ends_it(monkeypatch):
    # Crowded labels that the clean-up runs to its cycle limit (no simulation),
    # timed whole on the spot. A Ctrl-C an eighth of that time after the
    # measuring lands in the clean-up, and must end the call then, not when
    # the clean-up is done. The time is this process's CPU time, which other
    # programs on the machine do not stretch, and so is the alarm's.
    rng = np.random.default_rng(10)
    points = rng.normal(5, 1.5, (20_000, 2))
    x, y, texts = points[:100, 0], points[:100, 1], [f"g{i}" for i in range(100)]
    fig, ax = figure(points)
    start = time.process_time()
    lab.label(ax, x, y, texts, points[:, 0], points[:, 1], max_iter=0)
    whole = time.process_time() - start
    armed = []

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    remove = matplotlib.text.Text.remove

    def remove_then_arm(self):
        remove(self)
        armed.append(time.process_time())
        signal.setitimer(signal.ITIMER_PROF, whole / 8)

    monkeypatch.setattr(matplotlib.text.Text, "remove", remove_then_arm)
    previous = signal.signal(signal.SIGPROF, interrupt)
    fig, ax = figure(points)
    try:
        with pytest.raises(KeyboardInterrupt):
            lab.label(ax, x, y, texts, points[:, 0], points[:, 1], max_iter=0)
        ended = time.process_time()
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert len(armed) == 1 and ended - armed[0] < whole / 2
    assert added(ax) == (0, 0)


def test_array_locals_must_be_ndarrays(monkeypatch):
    class FakeNumPy:
        def __getattr__(self, name):
            return getattr(np, name)

        @staticmethod
        def empty(shape, dtype=None):
            return [0.0] * shape

    monkeypatch.setattr(lab, "np", FakeNumPy())
    fig, ax = figure()
    with pytest.raises(TypeError) as excinfo:
        lab.label(ax, [1.0], [1.0], ["a"])
    assert str(excinfo.value) == "Cannot convert list to numpy.ndarray"


@pytest.mark.teams
def test_a_signal_during_the_simulation_ends_the_call(monkeypatch):
    # A long simulation: many labels crowded among background points.
    rng = np.random.default_rng(10)
    points = rng.normal(5, 1.5, (20_000, 2))
    fig, ax = figure(points)
    x, y = points[:300, 0], points[:300, 1]
    removed = []

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    # The alarm is set when the probe text goes, so it fires after measuring
    # however slow the machine is.
    remove = matplotlib.text.Text.remove

    def remove_then_arm(self):
        remove(self)
        removed.append(self)
        signal.setitimer(signal.ITIMER_REAL, 0.05)

    monkeypatch.setattr(matplotlib.text.Text, "remove", remove_then_arm)
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            lab.label(ax, x, y, [f"g{i}" for i in range(300)], points[:, 0], points[:, 1])
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(removed) == 1
    assert added(ax) == (0, 0)


def test_zero_area_axes_do_not_crash():
    fig = plt.figure(figsize=(4, 4), dpi=100)
    ax = fig.add_axes((0.5, 0.5, 0.0, 0.0))
    try:
        lab.label(ax, [1.0, 1.1], [1.0, 1.0], ["a", "b"], [1.0, 2.0], [2.0, 1.0])
    except (ValueError, np.linalg.LinAlgError):
        pass  # Matplotlib's own refusal of a singular transform passes through
