// List arguments: the lists of arrays or sparse matrices that the stacking
// functions and the file reader take.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "buffer.hpp"
#include "numpy.hpp"

namespace sorvane::rt {

/// A list argument: exactly a list, or None. The type is tested after every
/// argument is converted, as the interpreter's own argument type tests are.
/// From then on the items are held by strong references, so code that runs
/// later (attribute look-ups, signal handlers, other threads) cannot free
/// them. Every error about an item names it ("arrays[1]", "arrays[1].indices").
class ListArg {
public:
    void bind(PyObject* o, const char* name) {
        object_ = o;
        name_ = name;
    }
    /// TypeError "Argument 'arrays' has incorrect type (expected list, got tuple)"
    /// unless the object is exactly a list or None.
    void check();

    PyObject* object() const { return object_; }
    bool is_none() const { return object_ == Py_None; }
    std::size_t size() const { return items_.size(); }
    PyObject* item(std::size_t i) const { return items_[i].get(); }
    /// "arrays[1]"
    std::string item_name(std::size_t i) const;

    /// Item i, which must be a NumPy array: TypeError "Cannot convert bytearray
    /// to numpy.ndarray" otherwise.
    PyObject* array(std::size_t i) const;

    /// Item i's array as a typed view held by `buffer`.
    template <class T>
    void view(std::size_t i, Buffer<T, 1>& buffer) const {
        PyObject* a = array(i);
        named(item_name(i), [&] { buffer.load(a); });
    }

    /// Attribute `field` of item i (a sparse matrix's `data`, `indices` or
    /// `indptr`) as a typed view held by `buffer`; None stands for an empty
    /// array, anything else must be a NumPy array.
    template <class T>
    void field_view(std::size_t i, const char* field, Buffer<T, 1>& buffer) const {
        const std::string where = item_name(i) + "." + field;
        Ref value(checked(PyObject_GetAttrString(item(i), field)));
        require_ndarray(value.get(), true);
        named(where, [&] { buffer.load(value.get()); });
    }

private:
    /// Runs f; a Python error it raises gets the note "in <where>".
    template <class F>
    static void named(const std::string& where, F&& f) {
        try {
            f();
        } catch (const ErrorAlreadySet&) {
            add_note("in " + where);
            throw;
        }
    }

    PyObject* object_ = nullptr;
    const char* name_ = "";
    std::vector<Ref> items_;
};

}  // namespace sorvane::rt
