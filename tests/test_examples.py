"""The worked example runs end to end on its small simulated matrix and finds
what was simulated, and every Python block of docs/api.md runs as pasted into
a fresh interpreter, so that neither can drift from the modules' interfaces."""

import ast
import importlib.util
import re
import runpy

import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg

from conftest import ROOT, run_python


def test_pipeline_recovers_the_simulated_cell_types(tmp_path, capsys):
    figure = tmp_path / "layout.png"
    main = runpy.run_path(str(ROOT / "examples" / "pipeline.py"))["main"]
    result = main([str(figure), "--threads", "2"])

    cell_type, cluster = result["cell_type"], result["cluster"]
    types = len(result["true_markers"])
    # Each cluster holds one cell type and each type one cluster.
    table = np.zeros((types, types), int)
    np.add.at(table, (cluster, cell_type), 1)
    majority = table.argmax(axis=1)
    assert sorted(majority) == list(range(types))
    assert table.max(axis=1).sum() >= 0.98 * len(cluster)
    # Neighbours and the graph stay within a cell's type; the layout keeps the
    # types apart.
    assert (cell_type[result["neighbors"]] == cell_type[:, None]).mean() > 0.98
    snn = result["snn"].tocoo()
    assert snn.data[cell_type[snn.row] == cell_type[snn.col]].sum() > 0.98 * snn.data.sum()
    layout = result["layout"]
    centres = np.array([layout[cell_type == t].mean(0) for t in range(types)])
    spread = max(np.linalg.norm(layout[cell_type == t] - centres[t], axis=1).mean() for t in range(types))
    gaps = np.linalg.norm(centres[:, None] - centres[None], axis=-1)[np.triu_indices(types, 1)]
    assert gaps.min() > 2 * spread
    # Every cluster's first three markers are markers simulated for its type.
    for c in range(types):
        assert np.isin(result["markers"][c][:3], result["true_markers"][majority[c]]).all()
    assert result["converged"]
    assert figure.read_bytes().startswith(b"\x89PNG")
    assert f"figure saved to {figure}" in capsys.readouterr().out


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_pipeline_names_each_cluster_beside_its_own_cells(tmp_path, seed):
    # Measured as the figure shows it: in pixels, from each name's text box to
    # the nearest cell of every cluster.
    main = runpy.run_path(str(ROOT / "examples" / "pipeline.py"))["main"]
    result = main([str(tmp_path / "layout.png"), "--threads", "2", "--seed", str(seed)])
    ax, cluster = result["axes"], result["cluster"]
    cells = ax.transData.transform(result["layout"])
    # Closing the figure took its canvas; a new one measures the same texts.
    renderer = FigureCanvasAgg(ax.figure).get_renderer()
    assert len(ax.texts) == cluster.max() + 1
    for c, text in enumerate(ax.texts):
        x0, y0, x1, y1 = text.get_window_extent(renderer).extents
        gap = np.hypot(np.maximum(np.maximum(x0 - cells[:, 0], cells[:, 0] - x1), 0),
                       np.maximum(np.maximum(y0 - cells[:, 1], cells[:, 1] - y1), 0))
        nearest = np.array([gap[cluster == k].min() for k in range(len(ax.texts))])
        assert nearest.argmin() == c and nearest[c] <= 10, (text.get_text(), nearest.round(1))


def docs_blocks():
    """The Python blocks of docs/api.md, each named after the heading above it."""
    blocks, heading = [], ""
    for match in re.finditer(r"^(#{2,3} [^\n]*)$|^```python\n(.*?)^```$", (ROOT / "docs" / "api.md").read_text(),
                             re.M | re.S):
        if match[1]:
            heading = match[1].lstrip("# ").split("(")[0].strip("` ")
        else:
            blocks.append(pytest.param(match[2], id=f"{heading} {sum(heading in b.id for b in blocks) + 1}"))
    return blocks


@pytest.mark.parametrize("code", docs_blocks())
def test_every_snippet_of_the_docs_runs_as_pasted(code):
    # The test extra installs every package the blocks import (the recipes
    # extra: scikit-misc, igraph, leidenalg); where one is missing anyway the
    # block cannot run, and says which.
    imported = {alias.name.split(".")[0] for node in ast.walk(ast.parse(code))
                if isinstance(node, (ast.Import, ast.ImportFrom)) for alias in
                (node.names if isinstance(node, ast.Import) else [ast.alias(node.module or "")])}
    missing = sorted(name for name in imported if importlib.util.find_spec(name) is None)
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)}")
    result = run_python(code, timeout=600)
    assert result.returncode == 0, result.stderr


def github_anchors(text):
    """Each heading's anchor as GitHub makes it (lower case, punctuation but
    "-" and "_" dropped, spaces as "-", a repeat numbered), code blocks skipped."""
    anchors, seen, fenced = set(), {}, False
    for line in text.split("\n"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and (heading := re.match(r"#{1,6} (.*)$", line)):
            base = re.sub(r"[^\w\- ]", "", heading[1].strip().lower()).replace(" ", "-")
            anchors.add(base if base not in seen else f"{base}-{seen[base]}")
            seen[base] = seen.get(base, 0) + 1
    return anchors


def test_the_contents_link_every_function_and_every_link_lands():
    import sorvane

    text = (ROOT / "docs" / "api.md").read_text()
    anchors = github_anchors(text)
    broken = sorted({a for a in re.findall(r"\]\(#([^)]*)\)", text) if a not in anchors})
    assert not broken, broken
    contents = text.split("## Contents\n", 1)[1].split("\n## ", 1)[0]
    linked = set(re.findall(r"\[`([A-Za-z_0-9]+)`\]\(#", contents))
    # Module attributes that are no functions of the reference: NumPy, and the
    # two that the interruptible copies look up at each call.
    helpers = {"np", "set_wakeup_fd", "socketpair"}
    modules = ["coreops", "bulkread", "cellcheck", "normalize", "genevar", "eigenfold", "centrofit", "nearfind",
               "cograph", "harmonize", "embed", "groupagg", "scalefit", "labels"]
    functions = {name for m in modules for name, f in vars(sorvane.load(m)).items()
                 if callable(f) and not name.startswith("_") and not isinstance(f, type) and name not in helpers}
    assert functions - linked == set()
