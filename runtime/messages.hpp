// Every user-visible message of the binding layer, held once.
// printf-style templates are filled exactly as CPython's PyErr_Format fills them.
#pragma once

namespace sorvane::rt::msg {

// Module set-up.
inline constexpr const char* interpreter_change =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
// RuntimeError from exec when a different module object reaches exec after one succeeded. Its %s
// is the spec's bare name, with no length cap.
inline constexpr const char* reinitialisation =
    "Module '%s' has already been imported. Re-initialisation is not supported.";
// Arguments, in order: the compile-time major and minor, the module's full name (cut at 100
// characters), the does_not_match phrase, then the runtime major and minor. check_version issues
// it as a RuntimeWarning, not an error.
inline constexpr const char* version_mismatch =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
inline constexpr const char* does_not_match = "does not match";
// %U needs a Python str, not a char*, so exec and module_global first build one with
// PyUnicode_FromString.
inline constexpr const char* name_not_defined = "name '%U' is not defined";
// %S inserts str() of the object. import_from passes a str made from the name, so the name appears
// without quotes.
inline constexpr const char* cannot_import_name = "cannot import name %S";
// import_numpy_capi raises this ImportError in place of any ordinary exception from loading the
// table, and keeps the original as its context.
inline constexpr const char* numpy_import_failed = "numpy._core.multiarray failed to import";
// check_type fills this in two ways. It is a ValueError when basic plus item size is below the
// expected size, and a RuntimeWarning when only the basic size is larger. Expected comes first,
// then the actual size, both Py_ssize_t for %zd.
inline constexpr const char* type_size_changed =
    "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject";
// check_type raises this as TypeError when the attribute exists but is not a type. The arguments
// are the module name, then the attribute name.
inline constexpr const char* not_a_type = "%.200s.%.200s is not a type object";

// C-level API tables (capsules).
inline constexpr const char* capi_missing = "%.200s does not export expected C %.8s %.200s";
// %.8s keeps at most 8 characters of the kind word. Each signature is cut at 500 characters.
inline constexpr const char* capi_wrong_signature =
    "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)";

// Dispatch.
inline constexpr const char* expected_at_least = "Expected at least %zd argument%.1s, got %zd";
inline constexpr const char* no_matching_signature = "No matching signature found";
inline constexpr const char* ambiguous_types = "Function call with ambiguous argument types";

// Argument binding.
inline constexpr const char* wrong_arg_count = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
// The keyword placeholder is %U, so the caller must pass the keyword as a str object. The function
// name %s is uncapped.
inline constexpr const char* unexpected_keyword = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char* multiple_values = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char* keywords_must_be_strings = "%s() keywords must be strings";

// Typed views.
inline constexpr const char* wrong_ndim = "Buffer has wrong number of dimensions (expected %d, got %d)";
// The three expected parts are printed back to back, so any of them can be passed as "" to leave
// it out.
inline constexpr const char* dtype_mismatch = "Buffer dtype mismatch, expected %s%s%s but got %s";
// Each %s after a count is its plural suffix, "" or "s", so one byte reads "1 byte".
inline constexpr const char* itemsize_mismatch =
    "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)";
inline constexpr const char* not_c_contiguous = "Buffer not C contiguous.";
inline constexpr const char* big_endian = "Big-endian buffer not supported on little-endian compiler";

// Integer conversions.
inline constexpr const char* negative_to_unsigned = "can't convert negative value to %.200s";
inline constexpr const char* value_too_large = "value too large to convert to %.200s";
inline constexpr const char* integer_required = "an integer is required";
inline constexpr const char* int_returned_non_int = "__int__ returned non-int (type %.200s)";
// Adjacent literals are joined at compile time; the two spaces after the first sentence are part
// of the text.
inline constexpr const char* int_returned_subclass =
    "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict subclass of int "
    "is deprecated, and may be removed in a future version of Python.";
inline constexpr const char* python_int_too_large_long = "Python int too large to convert to C long";

// Errors that guard against bad input (one wording everywhere).
inline constexpr const char* at_least_one = "%s must be at least 1";
// Both counts are size_t for %zu. Passing a narrower type would misread the variadic arguments.
inline constexpr const char* too_short = "%s has %zu entries; at least %zu are needed";
// Mixes %zu and %llu: the entry count, the index and the needed count are size_t, while the needed
// value and the entry's value must be passed as unsigned long long.
inline constexpr const char* too_short_for = "%s has %zu entries; at least %llu are needed for %s[%zu] = %llu";
inline constexpr const char* wrong_length = "%s has %zu entries; exactly %zu are needed";
inline constexpr const char* wrong_length_fix = "%s has %zu entries; exactly %zu are needed for %s = %llu: %s";
inline constexpr const char* needed_for = "%s has %zu entries; %zu are needed for the %s";
// The entry's value comes in already formatted as text (%s), so one template serves every element
// type.
inline constexpr const char* repeated = "%s[%zu] = %s repeats an earlier entry";
inline constexpr const char* repeated_in = "%s[%zu] = %s repeats an earlier entry of %s %zu";
// The bound is exclusive. For example, an index 5 with a length 5 reads "is outside [0, 5)".
inline constexpr const char* index_outside = "%s[%zu] = %s is outside [0, %zu)";
inline constexpr const char* unknown_exception = "Unknown exception";
inline constexpr const char* too_few = "%s has %zu %s; at least %zu are needed";
// Both the entry and the one before it are pre-formatted strings.
inline constexpr const char* decreasing = "%s[%zu] = %s is below the entry before it (%s)";
inline constexpr const char* shares_memory = "%s shares memory with %s";
// Five plain strings: the first name, its quantity word and value, then the second name and its
// value.
inline constexpr const char* differs = "%s has %s %s; %s has %s";
inline constexpr const char* not_contiguous_arg = "%s is not C-contiguous";
inline constexpr const char* unsupported_ndim = "%s has %d dimensions; 1 or 2 are supported";
// %S takes an object, the dtype itself, and prints its str().
inline constexpr const char* holds_objects = "%s has dtype %S, which holds Python objects";

// Plain-object arguments (sequences of arrays).
inline constexpr const char* incorrect_type = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
// require_ndarray fills this with the argument's type name, then ndarray's tp_name, or
// "numpy.ndarray" when NumPy cannot be found.
inline constexpr const char* cannot_convert = "Cannot convert %.200s to %.200s";
inline constexpr const char* null_array = "Cannot create native.array from NULL pointer";
// unpack passes the number of items received and the plural suffix. One item gives "need more than
// 1 value to unpack".
inline constexpr const char* unpack_too_few = "need more than %zd value%.1s to unpack";
// unpack passes the count it asked for when the iterable yields one more item.
inline constexpr const char* unpack_too_many = "too many values to unpack (expected %zd)";

// Bad input, plain values.
inline constexpr const char* value_outside = "%s = %llu is outside [%llu, %llu]";
// Floats: a parameter or an entry beyond what the arithmetic holds, an entry
// that is not finite.
inline constexpr const char* real_outside = "%s = %s is outside [%s, %s]";
// The bounds and the value are pre-formatted strings, so the caller chooses how many digits to
// show.
inline constexpr const char* real_entry_outside = "%s[%zu] = %s is outside [%s, %s]";
inline constexpr const char* entry_not_finite = "%s[%zu] = %s is not finite";
// The trailing pairs name the entry's position in two dimensions, each a label followed by a
// size_t index.
inline constexpr const char* entry_not_finite_at = "%s[%zu] = %s is not finite (%s %zu, %s %zu)";
inline constexpr const char* largest_below = "the largest magnitude of %s is %s; 0 or at least %s is needed";
inline constexpr const char* read_only_arg = "%s is read-only";
inline constexpr const char* not_subscriptable = "'%.200s' object is not subscriptable";

// File reads.
inline constexpr const char* pread_eof = "pread() reached unexpected EOF";
inline constexpr const char* pread_failed = "pread() failed: ";
// The offset is passed as unsigned long long for %llu.
inline constexpr const char* collection_overlap = "global heap collection at file offset %llu overlaps the one before it";
inline constexpr const char* strings_too_long = "the strings of a dataset add up to more than 2^63 - 1 bytes";

// harmonize
inline constexpr const char* at_least = "%s must be at least %llu";
// Only a name is filled in; the bound is fixed at zero in the text.
inline constexpr const char* above_zero = "%s must be greater than 0";
// The second %s is the unit being counted; both counts are size_t.
inline constexpr const char* at_most_supported = "%s has %zu %s; at most %zu are supported";
inline constexpr const char* not_finite = "%s must be finite, not %s";
// Both numbers are passed pre-formatted: sigma first, then the derived 2/sigma.
inline constexpr const char* width_not_finite = "sigma = %s gives 2/sigma = %s, which must be finite";
inline constexpr const char* weight_not_finite =
    "tau = %s gives batch %zu the diversity weight %s, which must be finite";
// Same derived quantity as width_not_finite, with the allowed range added as two more strings.
inline constexpr const char* width_outside = "sigma = %s gives 2/sigma = %s, outside [%s, %s]";
// The batch index is a size_t between the tau value and the weight; the weight and both bounds are
// strings.
inline constexpr const char* weight_outside = "tau = %s gives batch %zu the diversity weight %s, outside [%s, %s]";
inline constexpr const char* row_length_outside = "%s row %zu has length %s, outside [%s, %s]";

// centrofit
inline constexpr const char* differing_extents = "got differing extents in dimension %d (got %zd and %zd)";
// This message takes no arguments.
inline constexpr const char* same_loadings = "all cells have the same principal component loadings";
// Both counts come in as strings. Three variants share this wording; the later two leave out the
// distinct count or give a reason based on float32 distances.
inline constexpr const char* too_many_clusters =
    "num_clusters (%s) is greater than the number of cells with distinct principal component loadings (%s); "
    "decrease num_clusters";
inline constexpr const char* too_many_clusters_seeding =
    "num_clusters (%s) is greater than the number of cells with distinct principal component loadings; "
    "decrease num_clusters";
inline constexpr const char* too_many_clusters_resolved =
    "num_clusters (%s) is greater than the number of cells that float32 distances tell apart; decrease num_clusters";

// genevar
inline constexpr const char* num_cells_differs = "num_cells = %llu, but %s has %zu %s";

// cograph
inline constexpr const char* neighbors_outside =
    "some nearest-neighbor indices in obsm[%R] are >= the total number of cells, %U. This may happen if you "
    "subset this VeveduRuze dataset between neighbors() and shared_neighbors(); if so, make sure to run "
    "neighbors() after, not before, subsetting.";
// A fixed message with no arguments.
inline constexpr const char* none_not_iterable = "'NoneType' is not iterable";
// Four unsigned long long values: two row indices, the shared count, and the 2 * (k + 1) limit.
inline constexpr const char* too_many_shared =
    "neighbors rows %llu and %llu share %llu cells, counting repeated entries; fewer than 2 * (k + 1) = %llu are needed";

// embed
inline constexpr const char* neighbor_index_too_large =
    "some nearest-neighbor indices in obsm[%U] are >= the total number of cells, %s. This may happen if you subset "
    "this VeveduRuze dataset between neighbors() and %s(); if so, make sure to run neighbors() after, not before, "
    "subsetting.";
// The same %U object fills all three places, so the caller passes it three times.
inline constexpr const char* own_neighbor =
    "some nearest-neighbor indices in obsm[%U] indicate that a cell is its own neighbor, i.e. obsm[%U][i, j] == i for "
    "some i and j. This may happen if you created obsm[%U] manually rather than following the recommended approach "
    "of running neighbors().";
inline constexpr const char* wrong_width = "%s has %zu columns; exactly %zu are needed";
// Three size_t counts after the name: the columns given, the number of cells, and the column
// limit.
inline constexpr const char* too_many_pairs = "%s has %zu columns; with %zu cells at most %zu are possible";
inline constexpr const char* too_many_entries = "%s would need %zu entries; at most %zu are possible";

// eigenfold
inline constexpr const char* shape_mismatch = "%s has shape (%zu, %zu); (%zu, %zu) is needed";
// %d is the integer info code returned by the routine named in %s.
inline constexpr const char* lapack_failed = "%s returned info = %d";
// %u is the subspace size and %llu the workspace length as unsigned long long.
inline constexpr const char* workspace_too_large =
    "subspace_size = %u needs a workspace of %llu floats; at most 2147483647 are possible";
inline constexpr const char* spread_too_small =
    "%s varies too little: the largest root sum of squared deviations of a gene from its mean is %s; at least %s "
    "is needed";
inline constexpr const char* different_triples =
    "the matvec and rmatvec triples hold different matrices: a product of their values is not finite";
// Arguments, in order: the name, its entry count, the layout description, the needed count, then
// the triple to repeat.
inline constexpr const char* serial_layout_length =
    "%s has %zu entries; the serial path (num_threads 1, match_parallel False) reads it %s and needs %zu: pass the "
    "%s triple twice, or set match_parallel";
inline constexpr const char* serial_layout_differs =
    "the matvec and rmatvec triples hold different matrices; the serial path (num_threads 1, match_parallel False) "
    "reads both %s: pass the %s triple twice, or set match_parallel";
// A fixed message with no arguments.
inline constexpr const char* parallel_layout_differs =
    "the matvec and rmatvec triples hold different matrices; the parallel path (num_threads above 1, or "
    "match_parallel True) reads the matvec triple cells-major and the rmatvec triple genes-major: pass the CSR "
    "triple, then the CSC triple of one matrix";

// normalize
inline constexpr const char* csr_offsets_fix = "pass the CSR triple of these cells, or the CSC triple to normalize_csc";
// The cell index is size_t and the sum a pre-formatted string.
inline constexpr const char* cell_sum_not_finite =
    "the outputs of passing cell %zu sum to %s; method 2 scales every cell to their mean";

// nearfind
inline constexpr const char* sums_to = "%s sums to %llu; %s has %llu rows";

// labels
inline constexpr const char* shape_needed = "%s has shape %s; %s is needed%s";
// Four %s after two %zu indices: the x and y values, then the pixel coordinates, all
// pre-formatted.
inline constexpr const char* pixel_not_finite =
    "(x[%zu], y[%zu]) = (%s, %s) is at pixel (%s, %s), which must be finite";
// Takes both inputs, the label index, then the two half extents.
inline constexpr const char* extents_not_finite =
    "fontsize = %s and box_padding = %s give label %zu the half extents (%s, %s), which must be finite";
inline constexpr const char* gives_not_finite = "%s = %s gives %s = %s, which must be finite";

}  // namespace sorvane::rt::msg
