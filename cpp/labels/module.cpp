// olmar.<level>.labels: places cluster labels with leader lines on a finished matplotlib scatter.
// The layout runs in display pixels (layout.hpp); matplotlib is reached only through the axes the
// caller passes, NumPy through its C interface and, for the jitter, its random generator.
#include "olmar/numpy.hpp"
#include "olmar/olmar.hpp"
#include "olmar/ref.hpp"
#include "olmar/keyword_function.hpp"
#include "olmar/text.hpp"

#include <algorithm>
#include <cstdint>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "layout.hpp"
#include "finish.hpp"

namespace olmar::labels {

namespace {

PyObject* g_np = nullptr;  // numpy, imported once at module initialisation

// The NumPy array an owned reference holds.
inline PyArrayObject* array_of(const Ref& r) { return reinterpret_cast<PyArrayObject*>(r.get()); }

Ref attr(PyObject* o, const char* name) { return Ref::check(PyObject_GetAttrString(o, name)); }

Ref py_float(double v) { return Ref::check(PyFloat_FromDouble(v)); }

// fn(*args, **kwargs) with keyword pairs given as (name, object).
Ref call(PyObject* fn, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kwargs = {}) {
    Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t i = 0;
    for (PyObject* a : args) {
        Py_INCREF(a);
        PyTuple_SET_ITEM(tuple.get(), i++, a);
    }
    Ref kw;
    if (kwargs.size()) {
        kw = Ref::check(PyDict_New());
        for (auto& [k, v] : kwargs)
            if (PyDict_SetItemString(kw.get(), k, v) < 0) throw PythonError();
    }
    return Ref::check(PyObject_Call(fn, tuple.get(), kw.get()));
}

Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args,
                std::initializer_list<std::pair<const char*, PyObject*>> kwargs = {}) {
    Ref fn = attr(o, name);
    return call(fn.get(), args, kwargs);
}

// A float keyword argument: a Python float directly, anything else through the number protocol.
double float_argument(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw PythonError();
    return v;
}

// An int keyword argument: an exact int as it is, another number through int(), else TypeError.
Ref int_argument(PyObject* obj, const char* name) {
    if (PyLong_CheckExact(obj)) {
        Py_INCREF(obj);
        return Ref(obj);
    }
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (nb && (nb->nb_int || nb->nb_index)) return Ref::check(PyNumber_Long(obj));
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)", name, "int",
                 Py_TYPE(obj)->tp_name);
    throw PythonError();
}

// NaN or infinity here would spread to every box of the layout.
void require_finite(double v, const char* name) {
    if (!std::isfinite(v)) raise_value_error("Argument '%s' must be finite, got %g", name, v);
}

// A coordinate argument as a one-dimensional float64 array of finite values (None: empty).
Ref coordinates(PyObject* obj, const char* name) {
    if (obj == Py_None) {
        npy_intp zero_len = 0;
        return Ref::check(PyArray_ZEROS(1, &zero_len, NPY_FLOAT64, 0));
    }
    Ref arr = Ref::check(PyArray_FROM_OTF(obj, NPY_FLOAT64, NPY_ARRAY_IN_ARRAY));
    const int nd = PyArray_NDIM(array_of(arr));
    if (nd == 0) {
        npy_intp one = 1;
        PyArray_Dims dims{&one, 1};
        arr = Ref::check(PyArray_Newshape(array_of(arr), &dims, NPY_CORDER));
    } else if (nd != 1) {
        raise_value_error("Argument '%s' must be one-dimensional, got %d dimensions", name, nd);
    }
    const double* v = static_cast<const double*>(PyArray_DATA(array_of(arr)));
    const npy_intp len = PyArray_DIM(array_of(arr), 0);
    for (npy_intp i = 0; i < len; ++i)
        if (!std::isfinite(v[i]))
            raise_value_error("Argument '%s' holds a non-finite value (%g at position %zd)", name, v[i],
                              static_cast<Py_ssize_t>(i));
    return arr;
}

void require_length(PyArrayObject* arr, const char* name, npy_intp n, const char* other) {
    const npy_intp len = PyArray_DIM(arr, 0);
    if (len != n)
        raise_value_error("Argument '%s' has %zd elements but %s has %zd", name, static_cast<Py_ssize_t>(len), other,
                          static_cast<Py_ssize_t>(n));
}

// A new C-contiguous k x 2 array of the given type, copied from `pts`.
template <class T>
Ref pairs_array(const T* data, npy_intp k, int typenum) {
    npy_intp dims[2] = {k, 2};
    Ref arr = Ref::check(PyArray_SimpleNew(2, dims, typenum));
    if (k) std::memcpy(PyArray_DATA(array_of(arr)), data, static_cast<size_t>(k) * 2 * sizeof(T));
    return arr;
}

// `obj` (a transform's result) as a C-contiguous k x 2 array of `typenum`, converted as astype does.
Ref as_pairs(PyObject* obj, npy_intp k, int typenum) {
    Ref arr = Ref::check(PyArray_FromAny(obj, PyArray_DescrFromType(typenum), 2, 2,
                                         NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
    if (PyArray_DIM(array_of(arr), 0) != k || PyArray_DIM(array_of(arr), 1) != 2)
        raise_value_error("a transform of %zd points returned an array of shape (%zd, %zd)",
                          static_cast<Py_ssize_t>(k), static_cast<Py_ssize_t>(PyArray_DIM(array_of(arr), 0)),
                          static_cast<Py_ssize_t>(PyArray_DIM(array_of(arr), 1)));
    return arr;
}

// The four items of `ax.bbox.bounds`, unpacked as a tuple assignment does.
void unpack_bounds(PyObject* bounds, float out[4]) {
    Ref it = Ref::check(PyObject_GetIter(bounds));
    Py_ssize_t count = 0;
    for (;;) {
        PyObject* item = PyIter_Next(it.get());
        if (!item) {
            if (PyErr_Occurred()) throw PythonError();
            break;
        }
        Ref owned(item);
        if (count == 4) raise_value_error("too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(4));
        out[count++] = static_cast<float>(float_argument(item));
    }
    if (count < 4) raise_value_error("need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
}

// The measuring artist leaves the axes also when measuring fails.
struct RemoveOnExit {
    PyObject* artist;
    ~RemoveOnExit() {
        if (!artist) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethod(artist, "remove", nullptr);
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
};

// Background points in pixels, sorted by x, without those whose data coordinates equal a
// labelled point's. The background goes through the transform in fixed-size chunks, so the extra
// memory stays bounded whatever its size; points without a finite display position (a log axis
// and a value at or below zero) are not drawn and are dropped.
std::vector<Point> background_pixels(PyObject* to_pixels, const double* xs, const double* ys, npy_intp m,
                                     const double* lx, const double* ly, npy_intp n) {
    std::vector<std::pair<double, double>> labelled(static_cast<size_t>(n));
    for (npy_intp i = 0; i < n; ++i) labelled[i] = {lx[i], ly[i]};
    std::sort(labelled.begin(), labelled.end());  // finite values: a strict weak order
    std::vector<Point> out;
    out.reserve(static_cast<size_t>(m));
    constexpr npy_intp chunk = 1 << 16;
    std::vector<double> kept;
    kept.reserve(2 * static_cast<size_t>(std::min(m, chunk)));
    for (npy_intp start = 0; start < m; start += chunk) {
        const npy_intp stop = std::min(m, start + chunk);
        kept.clear();
        for (npy_intp b = start; b < stop; ++b) {
            if (std::binary_search(labelled.begin(), labelled.end(), std::make_pair(xs[b], ys[b]))) continue;
            kept.push_back(xs[b]);
            kept.push_back(ys[b]);
        }
        const npy_intp k = static_cast<npy_intp>(kept.size() / 2);
        if (k == 0) continue;
        Ref data = pairs_array(kept.data(), k, NPY_FLOAT64);
        Ref px = call(to_pixels, {data.get()});
        Ref px32 = as_pairs(px.get(), k, NPY_FLOAT32);
        const auto* p = static_cast<const Point*>(PyArray_DATA(array_of(px32)));
        for (npy_intp i = 0; i < k; ++i)
            if (std::isfinite(p[i].x) && std::isfinite(p[i].y)) out.push_back(p[i]);
    }
    std::sort(out.begin(), out.end(), [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    return out;
}

PyObject* label(PyObject* const* args) {
    PyObject* ax = args[0];
    PyObject* texts = args[3];
    PyObject* x_scatter = args[4];
    PyObject* y_scatter = args[5];
    // Keyword-only arguments, converted in signature order before any work.
    const double attraction = float_argument(args[6]);
    const double repulsion = float_argument(args[7]);
    Ref max_iter_obj = int_argument(args[8], "max_iter");
    Ref seed = int_argument(args[9], "seed");
    const double padding = float_argument(args[10]);
    const double box_padding = float_argument(args[11]);
    const double fontsize = float_argument(args[12]);
    const double linewidth = float_argument(args[13]);
    PyObject* linecolor = args[14];
    require_finite(attraction, "attraction");
    require_finite(repulsion, "repulsion");
    require_finite(padding, "padding");
    require_finite(box_padding, "box_padding");

    const Py_ssize_t n_size = PyObject_Size(texts);
    if (n_size < 0) throw PythonError();
    if (static_cast<uint64_t>(n_size) > UINT32_MAX) raise_overflow_error("value too large to convert to unsigned int");
    const npy_intp n = n_size;

    // Every per-label array is indexed by label, so the coordinates must match the texts.
    Ref x = coordinates(args[1], "x");
    Ref y = coordinates(args[2], "y");
    require_length(array_of(x), "x", n, "texts");
    require_length(array_of(y), "y", n, "texts");
    Ref xsc, ysc;
    const bool has_background = x_scatter != Py_None;
    if (has_background) {
        xsc = coordinates(x_scatter, "x_scatter");
        ysc = coordinates(y_scatter, "y_scatter");
        require_length(array_of(ysc), "y_scatter", PyArray_DIM(array_of(xsc), 0), "x_scatter");
    }
    const auto* xd = static_cast<const double*>(PyArray_DATA(array_of(x)));
    const auto* yd = static_cast<const double*>(PyArray_DATA(array_of(y)));

    // The figure once, so that text extents and the axes' box are final.
    Ref figure = attr(ax, "figure");
    Ref canvas = attr(figure.get(), "canvas");
    call_method(canvas.get(), "draw", {});
    Ref renderer = call_method(canvas.get(), "get_renderer", {});
    float frame[4];
    {
        Ref bbox = attr(ax, "bbox");
        Ref bounds = attr(bbox.get(), "bounds");
        unpack_bounds(bounds.get(), frame);
    }
    const float bx0 = frame[0], by0 = frame[1], bw = frame[2], bh = frame[3];
    // Read before the transforms: a frame without area has no inverse transform either, and its
    // area sets the length scale of the forces; without it they are not defined.
    if (!(std::isfinite(bx0) && std::isfinite(by0) && std::isfinite(bw) && std::isfinite(bh) && bw > 0.0f &&
          bh > 0.0f))
        raise_value_error("Argument 'ax' has a frame of %g x %g pixels; labels need a frame of positive area", bw, bh);

    Ref trans = attr(ax, "transData");
    Ref to_pixels = attr(trans.get(), "transform");
    Ref inverted = call_method(trans.get(), "inverted", {});
    Ref to_data = attr(inverted.get(), "transform");

    std::vector<double> xy(2 * static_cast<size_t>(n));
    for (npy_intp i = 0; i < n; ++i) {
        xy[2 * i] = xd[i];
        xy[2 * i + 1] = yd[i];
    }
    Ref xy_arr = pairs_array(xy.data(), n, NPY_FLOAT64);
    Ref xy_px_arr = as_pairs(call(to_pixels.get(), {xy_arr.get()}).get(), n, NPY_FLOAT32);
    const auto* xy_px = static_cast<const Point*>(PyArray_DATA(array_of(xy_px_arr)));
    for (npy_intp i = 0; i < n; ++i)
        if (!std::isfinite(xy_px[i].x) || !std::isfinite(xy_px[i].y))
            raise_value_error("Arguments 'x' and 'y': point %zd (%g, %g) has no finite position on the axes",
                              static_cast<Py_ssize_t>(i), xd[i], yd[i]);

    // Measuring: one artist, one renderer, every text.
    std::vector<float> sizes(2 * static_cast<size_t>(n));
    Ref font = py_float(fontsize);
    Ref zero = Ref::check(PyLong_FromLong(0));
    Ref empty = Ref::check(PyUnicode_FromString(""));
    {
        Ref artist = call_method(ax, "text", {zero.get(), zero.get(), empty.get()}, {{"fontsize", font.get()}});
        RemoveOnExit guard{artist.get()};
        for (npy_intp i = 0; i < n; ++i) {
            Ref s = Ref::check(PySequence_GetItem(texts, i));
            call_method(artist.get(), "set_text", {s.get()});
            Ref extent = call_method(artist.get(), "get_window_extent", {renderer.get()});
            Ref size = attr(extent.get(), "size");
            for (Py_ssize_t d = 0; d < 2; ++d) {
                Ref v = Ref::check(PySequence_GetItem(size.get(), d));
                sizes[2 * i + d] = static_cast<float>(float_argument(v.get()));
            }
        }
        guard.artist = nullptr;
        call_method(artist.get(), "remove", {});
    }
    const float bp = static_cast<float>(box_padding);
    std::vector<float> half_width(n), half_height(n);
    for (npy_intp i = 0; i < n; ++i) {
        half_width[i] = sizes[2 * i] * 0.5f + bp;
        half_height[i] = sizes[2 * i + 1] * 0.5f + bp;
    }

    std::vector<Point> scatter;
    if (has_background)
        scatter = background_pixels(to_pixels.get(), static_cast<const double*>(PyArray_DATA(array_of(xsc))),
                                    static_cast<const double*>(PyArray_DATA(array_of(ysc))),
                                    PyArray_DIM(array_of(xsc), 0), xd, yd, n);

    // Size weights: wider boxes keep more of their momentum.
    if (n == 0) {
        npy_intp zero_len = 0;
        Ref e = Ref::check(PyArray_SimpleNew(1, &zero_len, NPY_FLOAT32));
        call_method(g_np, "ptp", {e.get()});  // NumPy's own error for an empty reduction
    }
    std::vector<float> width(n);
    for (npy_intp i = 0; i < n; ++i) width[i] = 2.0f * half_width[i];
    if (n > 0) {
        const auto [lo, hi] = std::minmax_element(width.begin(), width.end());
        const float wmin = *lo, ptp = *hi - *lo;
        if (ptp > 0.0f) {
            for (float& w : width) w = (w - wmin) / ptp;
        } else {
            std::fill(width.begin(), width.end(), 0.5f);
        }
    }

    // Jitter from a generator made afresh from `seed`: equal inputs give equal layouts.
    std::vector<Point> centers(n), velocity(n, Point{0.0f, 0.0f});
    {
        Ref random = attr(g_np, "random");
        Ref rng = call_method(random.get(), "default_rng", {seed.get()});
        Ref zero_f = py_float(0.0);
        Ref scale = py_float(repulsion);
        Ref shape = Ref::check(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(2)));
        Ref noise = as_pairs(call_method(rng.get(), "normal", {zero_f.get(), scale.get(), shape.get()}).get(), n,
                             NPY_FLOAT64);
        const auto* z = static_cast<const double*>(PyArray_DATA(array_of(noise)));
        for (npy_intp i = 0; i < n; ++i) {
            centers[i].x = static_cast<float>(static_cast<double>(xy_px[i].x) + z[2 * i]);
            centers[i].y = static_cast<float>(static_cast<double>(xy_px[i].y) + z[2 * i + 1]);
        }
    }

    const float S = std::sqrt(bw * bh);
    const float min_sep2 = (S * S) * 0.0004f;
    const float mx = bx0 + bw, my = by0 + bh;
    const float strength = static_cast<float>(static_cast<double>((S * S) * S) * repulsion);
    const float pad = static_cast<float>(padding);
    const float attract = static_cast<float>(attraction);
    const uint32_t max_iter = to_uint32(max_iter_obj.get());

    Layout L{centers.data(), velocity.data(), xy_px, half_width.data(), half_height.data(), width.data(),
             static_cast<int64_t>(n), scatter.data(), static_cast<int64_t>(scatter.size()), bx0, by0, mx, my};
    // Ctrl-C is honoured within the simulation and the clean-up, not only between them.
    auto poll = [] { check_signals(); };
    force_layout(L, pad, attract, strength, min_sep2, max_iter, poll);
    poll();
    std::vector<Point> ends(n);
    const Settled left = finish_layout(L, pad, bp, ends.data(), poll).settled;
    if (left.without_place > 0 &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "label: %zd of %zd labels found no place clear of the other labels, their points and their "
                         "lines; the axes are too crowded for these texts at this size",
                         static_cast<Py_ssize_t>(left.without_place), static_cast<Py_ssize_t>(n)) < 0)
        throw PythonError();
    if (left.closer > 0 &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "label: %zd of %zd labels keep less than box_padding = %s px from another text, a labelled "
                         "point or the axes' edge; the axes are too crowded for these texts at this size, and a "
                         "figure saved at another dpi may show them touching",
                         static_cast<Py_ssize_t>(left.closer), static_cast<Py_ssize_t>(n),
                         float_repr(box_padding).c_str()) < 0)
        throw PythonError();
    // Line ends on the text box proper, the anchor itself when it lies inside.
    for (npy_intp i = 0; i < n; ++i) {
        const float tw = half_width[i] - bp, th = half_height[i] - bp;
        ends[i] = Point{clamp_to_box(xy_px[i].x, centers[i].x, tw), clamp_to_box(xy_px[i].y, centers[i].y, th)};
    }

    Ref centers_px = pairs_array(reinterpret_cast<const float*>(centers.data()), n, NPY_FLOAT32);
    Ref ends_px = pairs_array(reinterpret_cast<const float*>(ends.data()), n, NPY_FLOAT32);
    Ref centers_data = as_pairs(call(to_data.get(), {centers_px.get()}).get(), n, NPY_FLOAT64);
    Ref ends_data = as_pairs(call(to_data.get(), {ends_px.get()}).get(), n, NPY_FLOAT64);
    const auto* cd = static_cast<const double*>(PyArray_DATA(array_of(centers_data)));
    const auto* ed = static_cast<const double*>(PyArray_DATA(array_of(ends_data)));

    Ref center = Ref::check(PyUnicode_FromString("center"));
    Ref lw = py_float(linewidth);
    for (npy_intp i = 0; i < n; ++i) {
        Ref s = Ref::check(PySequence_GetItem(texts, i));
        Ref tx = py_float(cd[2 * i]), ty = py_float(cd[2 * i + 1]);
        call_method(ax, "text", {tx.get(), ty.get(), s.get()},
                    {{"fontsize", font.get()}, {"ha", center.get()}, {"va", center.get()}});
        Ref xs = Ref::check(Py_BuildValue("[dd]", xd[i], ed[2 * i]));
        Ref ys = Ref::check(Py_BuildValue("[dd]", yd[i], ed[2 * i + 1]));
        // Without autoscaling: the layout was measured against the current limits, and a redraw
        // that rescaled to the lines would move every label off its place.
        call_method(ax, "plot", {xs.get(), ys.get()},
                    {{"lw", lw.get()}, {"color", linecolor}, {"scalex", Py_False}, {"scaley", Py_False}});
    }
    Py_RETURN_NONE;
}

PyObject* number(double v) { return PyFloat_FromDouble(v); }

void exec_labels(PyObject* m) {
    import_numpy();
    g_np = PyImport_ImportModule("numpy");  // kept for the life of the process
    if (!g_np) throw PythonError();
    add_keyword_function(m, "label",
                         {
                             {"ax"},
                             {"x"},
                             {"y"},
                             {"texts"},
                             {"x_scatter", Param::positional, Py_NewRef(Py_None)},
                             {"y_scatter", Param::positional, Py_NewRef(Py_None)},
                             {"attraction", Param::keyword_only, number(0.05), "float"},
                             {"repulsion", Param::keyword_only, number(1e-6), "float"},
                             {"max_iter", Param::keyword_only, PyLong_FromLong(4000), "int"},
                             {"seed", Param::keyword_only, PyLong_FromLong(0), "int"},
                             {"padding", Param::keyword_only, number(4.0), "float"},
                             {"box_padding", Param::keyword_only, number(4.0), "float"},
                             {"fontsize", Param::keyword_only, number(10.0), "float"},
                             {"linewidth", Param::keyword_only, number(0.6), "float"},
                             {"linecolor", Param::keyword_only, PyUnicode_FromString("0.45")},
                         },
                         "None", &label,
                         "label(ax, x, y, texts, x_scatter=None, y_scatter=None, *, attraction=0.05, "
                         "repulsion=1e-6, max_iter=4000, seed=0, padding=4.0, box_padding=4.0, fontsize=10.0, "
                         "linewidth=0.6, linecolor='0.45')\n\n"
                         "Places one text label per point (x[i], y[i]) on the drawn axes `ax`, each joined to its "
                         "point by a leader line, off one another, off the labelled points and off the background "
                         "scatter (x_scatter, y_scatter). The axes' limits and size must be final. Returns None.");
}

}  // namespace

}  // namespace olmar::labels

OLMAR_MODULE(labels, olmar::labels::exec_labels)
