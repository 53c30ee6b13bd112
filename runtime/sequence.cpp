// Plain-object arguments: lists of arrays or matrices.
#include "python.hpp"

namespace sorvane::rt {

// Accepts None or an exact list only, so list subclasses are rejected too; anything else raises
// TypeError with the argument's name and the object's type name.
void require_list(PyObject* o, const char* name) {
    if (o == Py_None || PyList_CheckExact(o)) return;
    raise(PyExc_TypeError, msg::incorrect_type, name, "list", Py_TYPE(o)->tp_name);
}

// Expects a list: its size and items are read without checks.
std::vector<Ref> list_items(PyObject* list) {
    std::vector<Ref> items;
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) items.push_back(Ref::borrow(PyList_GET_ITEM(list, i)));
    return items;
}

void add_note(const std::string& text) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes `value` an exception object that add_note can be called on; if that call
    // fails, its error is cleared so the fetched exception is restored as it was.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        if (tb) PyException_SetTraceback(value, tb);
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", text.c_str());
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace sorvane::rt
