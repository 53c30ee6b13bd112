/*
 * Wrappers that perform Python-level operations from C++. Each failure goes through checked(),
 * check(), fail() or raise(), so the interpreter's exception is left set.
 */
#include "objects.hpp"

#include <vector>

#include "messages.hpp"

namespace sorvane::rt {

Ref attribute(PyObject* o, const char* name) { return checked(PyObject_GetAttrString(o, name)); }

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Keyword> keywords) {
    // Positional arguments come first, then each keyword's value in order, matching the names
    // tuple as vectorcall expects.
    std::vector<PyObject*> stack(args);
    Ref names;
    if (keywords.size() > 0) {
        names = checked(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        Py_ssize_t k = 0;
        for (const Keyword& keyword : keywords) {
            PyTuple_SET_ITEM(names.get(), k++, check(PyUnicode_InternFromString(keyword.name)));
            stack.push_back(keyword.value);
        }
    }
    // nargs counts only the positional arguments. names stays null when there are no keywords.
    return checked(PyObject_Vectorcall(callable, stack.data(), args.size(), names.get()));
}

Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args,
                std::initializer_list<Keyword> keywords) {
    Ref method = attribute(o, name);
    return call(method.get(), args, keywords);
}

void unpack(PyObject* iterable, Ref* items, std::size_t count) {
    Ref iterator(checked(PyObject_GetIter(iterable)));
    for (std::size_t i = 0; i < count; ++i) {
        items[i] = Ref(PyIter_Next(iterator.get()));
        if (!items[i]) {
            if (PyErr_Occurred()) fail();
            // i items were received. For example, count 3 with a one-item iterable gives "need
            // more than 1 value to unpack".
            raise(PyExc_ValueError, msg::unpack_too_few, static_cast<Py_ssize_t>(i), i == 1 ? "" : "s");
        }
    }
    // One extra pull detects leftovers; the rest of the iterator is not consumed.
    Ref extra(PyIter_Next(iterator.get()));
    if (extra) raise(PyExc_ValueError, msg::unpack_too_many, static_cast<Py_ssize_t>(count));
    if (PyErr_Occurred()) fail();
}

}  // namespace sorvane::rt
