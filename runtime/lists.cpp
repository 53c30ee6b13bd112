/*
 * Tests a list argument's type after conversion, then holds each item by a strong reference; items
 * are fetched, named for messages and checked as arrays on demand.
 */
#include "lists.hpp"

#include "messages.hpp"

namespace sorvane::rt {

void ListArg::check() {
    if (object_ != Py_None && !PyList_CheckExact(object_))
        raise(PyExc_TypeError, msg::incorrect_type, name_, "list", Py_TYPE(object_)->tp_name);
    // Emptied first, so None leaves size() at zero and a repeated check holds no stale items.
    items_.clear();
    if (object_ == Py_None) return;
    items_.reserve(static_cast<std::size_t>(PyList_GET_SIZE(object_)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object_); ++i) items_.push_back(Ref::borrow(PyList_GET_ITEM(object_, i)));
}

std::string ListArg::item_name(std::size_t i) const { return std::string(name_) + "[" + std::to_string(i) + "]"; }

PyObject* ListArg::array(std::size_t i) const {
    // Passes false where field_view passes true, so None is refused here.
    require_ndarray(item(i), false);
    return item(i);
}

}  // namespace sorvane::rt
