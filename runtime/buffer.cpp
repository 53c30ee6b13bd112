/*
 * Checks that a Python object's buffer matches what a typed view asks for, and on any mismatch
 * releases it and sets a ValueError. acquire_buffer requests the buffer with its format, strips a
 * byte-order prefix and a complex marker, maps the one remaining character through describe, and
 * compares its kind and size with the ElementSpec before checking itemsize and contiguity.
 */
#include "buffer.hpp"

#include "messages.hpp"

namespace sorvane::rt {

namespace {

// What one format character means: its kind letter, its size in bytes, and the quoted text that
// mismatch messages print.
struct FormatInfo {
    char kind;  // 'i' signed, 'u' unsigned, 'f' floating, 'c' char, 0 other
    std::size_t size;
    const char* description;
};

FormatInfo describe(char c, bool complex) {
    switch (c) {
        case 'c': return {'c', 1, "'char'"};
        case 'b': return {'i', 1, "'signed char'"};
        case 'B': return {'u', 1, "'unsigned char'"};
        case '?': return {'u', 1, "'bool'"};
        case 'h': return {'i', 2, "'short'"};
        case 'H': return {'u', 2, "'unsigned short'"};
        case 'i': return {'i', 4, "'int'"};
        case 'I': return {'u', 4, "'unsigned int'"};
        case 'l': return {'i', sizeof(long), "'long'"};
        case 'L': return {'u', sizeof(long), "'unsigned long'"};
        case 'q': return {'i', 8, "'long long'"};
        case 'Q': return {'u', 8, "'unsigned long long'"};
        case 'n': return {'i', sizeof(Py_ssize_t), "'Py_ssize_t'"};
        case 'N': return {'u', sizeof(std::size_t), "'size_t'"};
        // A complex format gets kind 0, so 'Zf' fails the kind check against a spec of kind 'i',
        // 'u', 'f' or 'c', and the message names 'complex float'.
        case 'f': return {complex ? char(0) : 'f', 4, complex ? "'complex float'" : "'float'"};
        case 'd': return {complex ? char(0) : 'f', 8, complex ? "'complex double'" : "'double'"};
        case 'g': return {complex ? char(0) : 'f', sizeof(long double), complex ? "'complex long double'" : "'long double'"};
        case 'T': return {0, 0, "a struct"};
        case 'O': return {0, 0, "Python object"};
        case 'P': return {0, 0, "a pointer"};
        case 's':
        case 'p': return {0, 0, "a string"};
        case 0: return {0, 0, "end"};
        default: return {0, 0, "unparsable format string"};
    }
}

}  // namespace

bool acquire_buffer(PyObject* o, const ElementSpec& spec, Py_buffer* buffer) {
    int flags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS;
    if (!spec.readonly) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(o, buffer, flags) < 0) return false;

    // Releases the buffer before setting the error, so a false return never leaves the buffer
    // held.
    auto refuse = [&](PyObject* type, const char* format, auto... args) {
        PyBuffer_Release(buffer);
        PyErr_Format(type, format, args...);
        return false;
    };
    if (buffer->ndim != spec.ndim) return refuse(PyExc_ValueError, msg::wrong_ndim, spec.ndim, buffer->ndim);

    // A null format means plain unsigned bytes, as the buffer protocol defines it.
    const char* fmt = buffer->format ? buffer->format : "B";
    if (*fmt == '>' || *fmt == '!') return refuse(PyExc_ValueError, "%s", msg::big_endian);
    if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
    bool complex = false;
    if (*fmt == 'Z') {
        complex = true;
        ++fmt;
    }
    FormatInfo found = describe(*fmt, complex);
    // A known first character followed by more characters, such as "ii", is a multi-field format,
    // so it is reported as a struct.
    if (found.kind != 0 && fmt[1] != 0) found = describe('T', false);  // more than one field
    // chars accept either signedness; otherwise signedness class and size must agree
    const bool kind_ok = found.kind == spec.kind || ((spec.kind == 'c' || found.kind == 'c') &&
                                                     (found.kind == 'i' || found.kind == 'u' || found.kind == 'c'));
    // Example: a char spec (kind 'c', size 1) takes 'b', 'B' or '?'; an int spec (kind 'i', size
    // 4) refuses 'I' by kind and 'q' by size.
    if (!kind_ok || found.size != spec.size)
        return refuse(PyExc_ValueError, msg::dtype_mismatch, "'", spec.name, "'", found.description);
    if (static_cast<std::size_t>(buffer->itemsize) != spec.size) {
        // Read-only spec names start with the six letters "const " that ViewSpec prefixes, so the
        // message names the bare type.
        const char* type_name = spec.readonly ? spec.name + 6 : spec.name;
        return refuse(PyExc_ValueError, msg::itemsize_mismatch, static_cast<std::size_t>(buffer->itemsize),
                      buffer->itemsize == 1 ? "" : "s", type_name, spec.size, spec.size == 1 ? "" : "s");
    }
    if (!PyBuffer_IsContiguous(buffer, 'C')) return refuse(PyExc_ValueError, "%s", msg::not_c_contiguous);
    return true;
}

}  // namespace sorvane::rt
