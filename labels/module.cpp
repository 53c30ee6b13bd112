// labels: text labels beside the points of a Matplotlib scatter plot. The
// driver talks to Matplotlib and NumPy through the interpreter; the layout
// itself runs in the two kernels of simulate.hpp and cleanup.hpp, on float32
// arrays in display pixels, in the calling thread with the lock held.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "../runtime/finite.hpp"
#include "../runtime/numpy_capi.hpp"
#include "../runtime/objects.hpp"
#include "../runtime/runtime.hpp"
#include "cleanup.hpp"
#include "simulate.hpp"

namespace sorvane::labels {
namespace {

using rt::Ref;

/// Smallest squared distance in the force terms, as a fraction of the axes
/// area in square pixels.
constexpr float min_sep_factor = 0.0004f;

constexpr double kFloatMax = std::numeric_limits<float>::max();

constexpr const char* module_doc =
    "Non-overlapping text labels with leader lines on Matplotlib scatter plots.\n"
    "\n"
    "The labels are laid out in display pixels in two stages: a force simulation\n"
    "(labels repel one another and are repelled by points, springs pull them back\n"
    "toward their points, labels whose leader lines cross exchange places), then a\n"
    "deterministic clean-up that repairs the crossings, overlaps and covered points\n"
    "that remain, keeping every label inside the axes. The only randomness is a\n"
    "small jitter of the start positions drawn from a fixed seed, so the same axes\n"
    "and seed give the same layout.";

constexpr const char* label_doc =
    "label(ax, x, y, texts, x_scatter=None, y_scatter=None, *, attraction=0.05, repulsion=1e-06,\n"
    "      max_iter=4000, seed=0, padding=4.0, box_padding=4.0, fontsize=10.0, linewidth=0.6,\n"
    "      linecolor='0.45')\n"
    "\n"
    "Places one text label beside each of the points (x[i], y[i]) on the axes `ax`\n"
    "and joins it to its point with a straight leader line, so that the labels\n"
    "overlap neither one another nor the points and the lines do not cross.\n"
    "\n"
    "The figure is drawn once first, so that the axes' limits and pixel size are\n"
    "final; the layout is computed against that state and does not follow later\n"
    "rescaling. Each text is added centred on its final position, and each line\n"
    "runs from the point to the nearest point of its text's box. Returns None.\n"
    "\n"
    "ax: the Matplotlib axes, its scatter already drawn.\n"
    "x, y: data coordinates of the points to label, one per label.\n"
    "texts: the label strings, in the order of x and y.\n"
    "x_scatter, y_scatter: data coordinates of background points to keep the\n"
    "    labels off, or None. A background point equal to a labelled point is\n"
    "    ignored.\n"
    "attraction: strength of the spring that pulls a label with no contact back\n"
    "    toward its point.\n"
    "repulsion: strength of the repulsion between labels and from points; also\n"
    "    the standard deviation, in pixels, of the initial jitter.\n"
    "max_iter: most iterations of the force simulation (0: the clean-up alone).\n"
    "seed: seed of the initial jitter.\n"
    "padding: clearance in pixels kept between a label box and any point; also\n"
    "    the shortest line drawn.\n"
    "box_padding: pixels added on every side of each text box; sets the smallest\n"
    "    gap between two labels.\n"
    "fontsize: font size of the labels, in points.\n"
    "linewidth: width of the leader lines, in points.\n"
    "linecolor: colour of the leader lines, any Matplotlib colour.";

// ---------------------------------------------------------------- Python-level helpers

/// An array local: anything but an ndarray is refused ("Cannot convert …").
Ref array(Ref value) {
    rt::require_ndarray(value.get(), false);
    return value;
}

Ref python_float(double v) { return rt::checked(PyFloat_FromDouble(v)); }
Ref python_size(std::size_t v) { return rt::checked(PyLong_FromSize_t(v)); }

/// a[key]
Ref get(PyObject* a, PyObject* key) { return rt::checked(PyObject_GetItem(a, key)); }

/// a[i, c]
Ref element(PyObject* a, std::size_t i, long c) {
    Ref key(rt::checked(Py_BuildValue("(nl)", static_cast<Py_ssize_t>(i), c)));
    return get(a, key.get());
}

/// a[:, c], or a[:, c:c+1] to keep it a column
Ref column(PyObject* a, long c, bool as_column) {
    Ref all(rt::checked(PySlice_New(nullptr, nullptr, nullptr)));
    Ref which;
    if (as_column) {
        Ref start(rt::checked(PyLong_FromLong(c))), stop(rt::checked(PyLong_FromLong(c + 1)));
        which = rt::checked(PySlice_New(start.get(), stop.get(), nullptr));
    } else {
        which = rt::checked(PyLong_FromLong(c));
    }
    Ref key(rt::checked(PyTuple_Pack(2, all.get(), which.get())));
    return get(a, key.get());
}

/// texts[i]
Ref item(PyObject* sequence, std::size_t i) { return get(sequence, python_size(i).get()); }

/// (rows, 2)
Ref shape2(std::size_t rows) {
    return rt::checked(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(rows), Py_ssize_t{2}));
}

struct NumPy {
    Ref np, float32, c_;

    explicit NumPy(PyObject* module)
        : np(rt::module_global(module, "np")),
          float32(rt::attribute(np.get(), "float32")),
          c_(rt::attribute(np.get(), "c_")) {}

    /// np.empty(shape, dtype=np.float32), np.zeros(…)
    Ref make(const char* how, PyObject* shape) const {
        return array(rt::call_method(np.get(), how, {shape}, {{"dtype", float32.get()}}));
    }
    Ref make(const char* how, std::size_t rows, std::size_t cols) const {
        Ref shape(rt::checked(cols ? Py_BuildValue("(nn)", static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(cols))
                                   : PyLong_FromSize_t(rows)));
        return make(how, shape.get());
    }
    /// np.c_[a, b]
    Ref columns(PyObject* a, PyObject* b) const {
        Ref pair(rt::checked(PyTuple_Pack(2, a, b)));
        return get(c_.get(), pair.get());
    }
    /// a.astype(np.float32)
    Ref as_float32(PyObject* a) const { return array(rt::call_method(a, "astype", {float32.get()})); }
};

// ---------------------------------------------------------------- shapes

std::string shape_text(PyObject* o) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    std::string text = "(";
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        if (d) text += ", ";
        text += std::to_string(PyArray_DIM(a, d));
    }
    return text + (PyArray_NDIM(a) == 1 ? ",)" : ")");
}

/// The row count of an ndarray of shape (rows, 2); `rows` of 0 accepts any
/// count. Otherwise ValueError "np.c_[x, y] has shape (1, 2); (5, 2) is needed
/// for 5 texts". The kernels read two floats per row, so this is what keeps
/// them inside the arrays.
std::size_t rows_of_two(PyObject* o, const char* name, std::size_t rows, bool any_rows, const char* why = "") {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const int nd = PyArray_NDIM(a);
    const std::size_t have = nd >= 1 ? static_cast<std::size_t>(PyArray_DIM(a, 0)) : 0;
    if (nd == 2 && PyArray_DIM(a, 1) == 2 && (any_rows || have == rows)) return have;
    const std::string needed = "(" + std::to_string(any_rows ? have : rows) + ", 2)";
    rt::raise(PyExc_ValueError, rt::msg::shape_needed, name, shape_text(o).c_str(), needed.c_str(), why);
}

/// A float32 array held as a view for the call, with at least `rows` rows.
template <class T, int ND>
struct Held {
    rt::Buffer<T, ND> buffer;
    Held(PyObject* o, const char* name, std::size_t rows) {
        buffer.load(o);
        if constexpr (ND == 2)
            rows_of_two(o, name, rows, rows == 0);
        else
            rt::require_length(name, buffer.value().size(), rows);
    }
    T* data() const { return buffer.value().data; }
    std::size_t rows() const { return buffer.value().rows(); }
};

// ---------------------------------------------------------------- numbers the layout cannot use

/// str(o), for messages.
std::string text_of(PyObject* o) {
    Ref text(rt::checked(PyObject_Str(o)));
    const char* utf8 = PyUnicode_AsUTF8(text.get());
    if (utf8 == nullptr) rt::fail();
    return utf8;
}

/// The strengths and the padding enter every force and move of the layout,
/// in float32: a NaN or an infinity there (also a value beyond float32's
/// range, which rounds to one) would make them NaN.
void require_finite_parameters(double attraction, double repulsion, double padding) {
    const std::pair<const char*, double> parameters[] = {
        {"attraction", attraction}, {"repulsion", repulsion}, {"padding", padding}};
    for (const auto& [name, value] : parameters)
        if (!std::isfinite(rt::to_float(value))) throw rt::not_finite(name, rt::to_float(value));
}

/// Every anchor must lie at a finite pixel: a NaN or infinite one has no
/// place to put a label beside. Names the coordinate when it is the data that
/// is not finite, else the point and the pixel its transform gives.
void require_finite_anchors(PyObject* xy, PyObject* xy_px, std::size_t n) {
    const Held<const float, 2> px(xy_px, "xy_px", n);
    const std::size_t i = rt::first_non_finite(px.data(), 2 * n) / 2;
    if (i >= n) return;
    std::string shown[2];
    for (long c = 0; c < 2; ++c) {
        Ref value = element(xy, i, c);
        const double v = PyFloat_AsDouble(value.get());
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // no number (a date, say): shown as str() gives it
            shown[c] = text_of(value.get());
            continue;
        }
        if (!std::isfinite(v)) throw rt::entry_not_finite(c == 0 ? "x" : "y", i, v);
        shown[c] = rt::real(v);
    }
    throw rt::invalid(rt::msg::pixel_not_finite, i, i, shown[0].c_str(), shown[1].c_str(),
                      rt::real(px.data()[2 * i]).c_str(), rt::real(px.data()[2 * i + 1]).c_str());
}

/// Every padded half extent must be finite: the boxes of a NaN or infinite
/// one would be placed at NaN.
void require_finite_extents(double fontsize, double box_padding, PyObject* half_width, PyObject* half_height,
                            std::size_t n) {
    const Held<const float, 1> hw(half_width, "half_width", n), hh(half_height, "half_height", n);
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::isfinite(hw.data()[i]) && std::isfinite(hh.data()[i])))
            throw rt::invalid(rt::msg::extents_not_finite, rt::real(fontsize).c_str(), rt::real(box_padding).c_str(),
                              i, rt::real(hw.data()[i]).c_str(), rt::real(hh.data()[i]).c_str());
}

// ---------------------------------------------------------------- the driver

/// The axes box in pixels from the four items of ax.bbox.bounds; also its
/// width and height.
Frame axes_box(PyObject* ax, float* width, float* height) {
    Ref bbox = rt::attribute(ax, "bbox");
    Ref bounds = rt::attribute(bbox.get(), "bounds");
    Ref items[4];
    rt::unpack(bounds.get(), items, 4);
    double given[4];
    float values[4];
    for (int k = 0; k < 4; ++k) values[k] = rt::to_float(given[k] = rt::to_double(items[k].get()));
    // A box with a NaN or infinite edge would clamp every label to NaN.
    for (int k = 0; k < 4; ++k)
        if (!std::isfinite(values[k]))
            throw std::isfinite(given[k]) ? rt::entry_outside("ax.bbox.bounds", k, given[k], -kFloatMax, kFloatMax)
                                          : rt::entry_not_finite("ax.bbox.bounds", k, given[k]);
    *width = values[2];
    *height = values[3];
    return Frame{values[0], values[1], values[0] + values[2], values[1] + values[3]};
}

struct Arguments {
    PyObject *ax, *x, *y, *texts, *x_scatter, *y_scatter;
    double attraction, repulsion;
    rt::PyInt max_iter, seed;
    double padding, box_padding, fontsize, linewidth;
    PyObject* linecolor;
};

/// Background points in pixels, ascending by x: the rows of np.c_[x_scatter,
/// y_scatter] that equal no anchor exactly, in data coordinates.
Ref background(const NumPy& numpy, const Arguments& a, PyObject* to_pixels) {
    if (a.x_scatter == Py_None) return numpy.make("empty", 0, 2);
    Ref scatter = array(numpy.columns(a.x_scatter, a.y_scatter));
    rows_of_two(scatter.get(), "np.c_[x_scatter, y_scatter]", 0, true);
    Ref same_x(rt::checked(PyObject_RichCompare(column(scatter.get(), 0, true).get(), a.x, Py_EQ)));
    Ref same_y(rt::checked(PyObject_RichCompare(column(scatter.get(), 1, true).get(), a.y, Py_EQ)));
    Ref labeled = array(rt::checked(PyNumber_And(same_x.get(), same_y.get())));
    Ref axis(rt::checked(PyLong_FromLong(1)));
    Ref on_anchor = rt::call_method(labeled.get(), "any", {}, {{"axis", axis.get()}});
    Ref keep(rt::checked(PyNumber_Invert(on_anchor.get())));
    scatter = array(get(scatter.get(), keep.get()));
    if (PyArray_DIM(reinterpret_cast<PyArrayObject*>(scatter.get()), 0) == 0) return numpy.make("empty", 0, 2);
    Ref pixels = numpy.as_float32(rt::call(to_pixels, {scatter.get()}).get());
    Ref order = rt::call_method(numpy.np.get(), "argsort", {column(pixels.get(), 0, false).get()});
    return array(get(pixels.get(), order.get()));
}

/// Per-label weights in [0, 1] by padded width: 2 × half_width, less its
/// minimum, over its range; 0.5 for all when the range is 0 or NaN.
Ref weights(const NumPy& numpy, PyObject* half_width) {
    Ref two(rt::checked(PyLong_FromLong(2)));
    Ref width = array(rt::checked(PyNumber_Multiply(two.get(), half_width)));
    Ref range_object = rt::call_method(numpy.np.get(), "ptp", {width.get()});
    const float range = rt::to_float(rt::to_double(range_object.get()));
    if (range > 0.0f) {
        Ref low = rt::call_method(width.get(), "min");
        width = array(rt::checked(PyNumber_InPlaceSubtract(width.get(), low.get())));
        width = array(rt::checked(PyNumber_InPlaceTrueDivide(width.get(), python_float(range).get())));
    } else {
        if (PyObject_SetItem(width.get(), Py_Ellipsis, python_float(0.5).get()) < 0) rt::fail();
    }
    return width;
}

void place(const Arguments& a) {
    require_finite_parameters(a.attraction, a.repulsion, a.padding);
    const NumPy numpy(rt::state().module);

    const Py_ssize_t length = PyObject_Length(a.texts);
    if (length < 0) rt::fail();
    // n is a 32-bit count; a longer sequence would wrap to fewer labels.
    if (static_cast<std::uint64_t>(length) > UINT32_MAX)
        rt::raise(PyExc_OverflowError, rt::msg::value_too_large, "unsigned int");
    const std::uint32_t n = static_cast<std::uint32_t>(length);

    Ref ex_px_buffer = numpy.make("empty", n, 0);
    Ref ey_px_buffer = numpy.make("empty", n, 0);
    Held<float, 1> ex_px(ex_px_buffer.get(), "ex_px_buffer", n), ey_px(ey_px_buffer.get(), "ey_px_buffer", n);

    Ref figure = rt::attribute(a.ax, "figure");
    Ref canvas = rt::attribute(figure.get(), "canvas");
    rt::call_method(canvas.get(), "draw");
    Ref renderer = rt::call_method(canvas.get(), "get_renderer");
    Ref trans_data = rt::attribute(a.ax, "transData");
    Ref to_pixels = rt::attribute(trans_data.get(), "transform");
    Ref inverse = rt::call_method(trans_data.get(), "inverted");
    Ref to_data = rt::attribute(inverse.get(), "transform");

    // Anchors: one row per text. NumPy broadcasts a single point against
    // several texts, which would leave the kernels short of anchor rows.
    Ref xy = array(numpy.columns(a.x, a.y));
    const std::string for_texts = " for " + std::to_string(n) + " texts";
    rows_of_two(xy.get(), "np.c_[x, y]", n, false, for_texts.c_str());
    Ref xy_px = numpy.as_float32(rt::call(to_pixels.get(), {xy.get()}).get());
    require_finite_anchors(xy.get(), xy_px.get(), n);

    // Text extents, measured with one probe artist.
    Ref sizes = numpy.make("empty", n, 2);
    {
        Ref zero(rt::checked(PyLong_FromLong(0))), nothing(rt::checked(PyUnicode_FromString("")));
        Ref probe = rt::call_method(a.ax, "text", {zero.get(), zero.get(), nothing.get()},
                                    {{"fontsize", python_float(a.fontsize).get()}});
        for (std::uint32_t i = 0; i < n; ++i) {
            rt::call_method(probe.get(), "set_text", {item(a.texts, i).get()});
            Ref extent = rt::call_method(probe.get(), "get_window_extent", {renderer.get()});
            Ref size = rt::attribute(extent.get(), "size");
            if (PyObject_SetItem(sizes.get(), python_size(i).get(), size.get()) < 0) rt::fail();
        }
        rt::call_method(probe.get(), "remove");
    }
    Ref half = python_float(0.5), box_padding = python_float(a.box_padding);
    Ref half_width = array(rt::checked(PyNumber_Add(
        Ref(rt::checked(PyNumber_Multiply(column(sizes.get(), 0, false).get(), half.get()))).get(), box_padding.get())));
    Ref half_height = array(rt::checked(PyNumber_Add(
        Ref(rt::checked(PyNumber_Multiply(column(sizes.get(), 1, false).get(), half.get()))).get(), box_padding.get())));
    require_finite_extents(a.fontsize, a.box_padding, half_width.get(), half_height.get(), n);

    float bw = 0.0f, bh = 0.0f;
    const Frame frame = axes_box(a.ax, &bw, &bh);

    Ref scatter_px = background(numpy, a, to_pixels.get());
    Ref width = weights(numpy, half_width.get());

    // Start positions: each anchor plus a seeded jitter of standard deviation
    // `repulsion` pixels.
    Ref default_rng = rt::attribute(Ref(rt::attribute(numpy.np.get(), "random")).get(), "default_rng");
    Ref generator = rt::call(default_rng.get(), {a.seed.object});
    Ref jitter = rt::call_method(generator.get(), "normal",
                                 {python_float(0.0).get(), python_float(a.repulsion).get(), shape2(n).get()});
    Ref centers_px = array(rt::checked(PyNumber_Add(xy_px.get(), numpy.as_float32(jitter.get()).get())));
    Ref velocity = numpy.make("zeros", n, 2);

    Held<float, 2> centers(centers_px.get(), "centers_px", 0);
    const std::size_t rows = centers.rows();
    Held<const float, 1> hw(half_width.get(), "half_width", rows), hh(half_height.get(), "half_height", rows);
    Held<const float, 2> anchors(xy_px.get(), "xy_px", rows), scatter(scatter_px.get(), "scatter_px", 0);
    Held<const float, 1> weight(width.get(), "width", rows);
    Held<float, 2> speed(velocity.get(), "velocity", rows);
    rt::require_length("ex_px_buffer", n, rows);

    const unsigned int max_iter = rt::to_integer<unsigned int>(a.max_iter.object);
    const float area = bw * bh;
    const float min_sep2 = area * min_sep_factor;
    // The initial push, area^1.5 × repulsion, scales every repulsion term: it
    // must be a number.
    const float area_power = area * std::sqrt(area);
    if (!std::isfinite(area_power)) {
        const std::string box = "(" + rt::real(frame.left) + ", " + rt::real(frame.bottom) + ", " + rt::real(bw) +
                                ", " + rt::real(bh) + ")";
        throw rt::invalid(rt::msg::gives_not_finite, "ax.bbox.bounds", box.c_str(), "area^1.5",
                          rt::real(area_power).c_str());
    }
    const float push = rt::to_float(static_cast<double>(area_power) * a.repulsion);
    if (!std::isfinite(push))
        throw rt::invalid(rt::msg::gives_not_finite, "repulsion", rt::real(a.repulsion).c_str(),
                          "the initial push area^1.5 * repulsion", rt::real(push).c_str());
    const float padding = rt::to_float(a.padding);

    const Labels labels{centers.data(), anchors.data(), hw.data(), hh.data(), static_cast<std::uint32_t>(rows)};
    const Points points(scatter.data(), static_cast<std::uint32_t>(scatter.rows()));
    Index index(labels, points, frame, padding);
    // Both stages ask for pending signals as they go: a crowded layout can take
    // minutes, and a handler that raises (Ctrl-C) ends the call at once.
    bool raised = false;
    const auto interrupted = [&raised] { return raised = PyErr_CheckSignals() < 0; };
    simulate_labels(labels, frame, points, weight.data(), speed.data(),
                    SimulateParams{padding, rt::to_float(a.attraction), push, min_sep2, max_iter}, index, interrupted);
    if (raised) rt::fail();
    rt::check_signals();
    cleanup_labels(labels, frame, padding, points, ex_px.data(), ey_px.data(), index, interrupted);
    if (raised) rt::fail();
    rt::check_signals();

    // Leader lines end on the unpadded text box, at its point nearest the
    // anchor (the anchor itself when the box holds it).
    const float box_pad = rt::to_float(a.box_padding);
    for (std::uint32_t i = 0; i < n; ++i) {
        const float px = labels.ax(i), py = labels.ay(i), cx = labels.cx(i), cy = labels.cy(i);
        const float mx = hw.data()[i] - box_pad, my = hh.data()[i] - box_pad;
        ex_px.data()[i] = cx - mx > px ? cx - mx : (cx + mx < px ? cx + mx : px);
        ey_px.data()[i] = cy - my > py ? cy - my : (cy + my < py ? cy + my : py);
    }

    Ref centers_data = array(rt::call(to_data.get(), {centers_px.get()}));
    Ref ends_data = array(rt::call(to_data.get(), {numpy.columns(ex_px_buffer.get(), ey_px_buffer.get()).get()}));
    Ref fontsize = python_float(a.fontsize), linewidth = python_float(a.linewidth);
    Ref center(rt::checked(PyUnicode_FromString("center")));
    for (std::uint32_t i = 0; i < n; ++i) {
        rt::call_method(a.ax, "text",
                        {element(centers_data.get(), i, 0).get(), element(centers_data.get(), i, 1).get(),
                         item(a.texts, i).get()},
                        {{"fontsize", fontsize.get()}, {"ha", center.get()}, {"va", center.get()}});
        Ref xs(rt::checked(PyList_New(2))), ys(rt::checked(PyList_New(2)));
        PyList_SET_ITEM(xs.get(), 0, element(xy.get(), i, 0).release());
        PyList_SET_ITEM(xs.get(), 1, element(ends_data.get(), i, 0).release());
        PyList_SET_ITEM(ys.get(), 0, element(xy.get(), i, 1).release());
        PyList_SET_ITEM(ys.get(), 1, element(ends_data.get(), i, 1).release());
        rt::call_method(a.ax, "plot", {xs.get(), ys.get()}, {{"lw", linewidth.get()}, {"color", a.linecolor}});
    }
}

// ---------------------------------------------------------------- the Python surface

struct Label {
    static constexpr const char* name = "label";
    static constexpr const char* args[] = {"ax",        "x",          "y",         "texts",    "x_scatter",
                                           "y_scatter", "attraction", "repulsion", "max_iter", "seed",
                                           "padding",   "box_padding", "fontsize", "linewidth", "linecolor"};
    static constexpr rt::Default defaults[] = {rt::none, rt::none, 0.05, 1e-06, 4000, 0,
                                               4.0,      4.0,      10.0, 0.6,   "0.45"};
    static constexpr std::size_t keyword_only = 9;
    static constexpr rt::Annotation annotations[] = {
        {"attraction", "float"}, {"repulsion", "float"},   {"max_iter", "int"}, {"seed", "int"},
        {"padding", "float"},    {"box_padding", "float"}, {"fontsize", "float"}, {"linewidth", "float"},
        {"return", "None"},
    };
    static constexpr const char* doc = label_doc;

    static void run(PyObject* ax, PyObject* x, PyObject* y, PyObject* texts, PyObject* x_scatter,
                    PyObject* y_scatter, double attraction, double repulsion, rt::PyInt max_iter, rt::PyInt seed,
                    double padding, double box_padding, double fontsize, double linewidth, PyObject* linecolor) {
        place(Arguments{ax, x, y, texts, x_scatter, y_scatter, attraction, repulsion, max_iter, seed, padding,
                        box_padding, fontsize, linewidth, linecolor});
    }
};

// ---------------------------------------------------------------- set-up

void setup(PyObject* module) {
    rt::import_numpy_capi();
    rt::check_numpy_types();
    rt::import_into(module, "numpy", "np");
    rt::add_functions(module, {&rt::declare<Label>()});
}

const rt::ModuleSpec spec = {"labels", {}, setup, module_doc};

}  // namespace
}  // namespace sorvane::labels

SORVANE_MODULE(labels, sorvane::labels::spec)
