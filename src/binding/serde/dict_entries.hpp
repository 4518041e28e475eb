// DictEntries: a dict's entries in insertion order, for walks that may run
// Python code between two entries (which can change the dict). A change
// is reported, never followed: the size differs from the size at the
// start, or more entries come than there were.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

class DictEntries {
public:
    enum class Step { Entry, End, SizeChanged, KeysChanged };

    explicit DictEntries(PyObject* dict) noexcept : dict_(dict), length_(PyDict_GET_SIZE(dict)) {}

    Py_ssize_t length() const noexcept { return length_; }

    // Borrowed references, valid until Python code next runs.
    Step next(PyObject*& key, PyObject*& value) noexcept {
        if (PyDict_GET_SIZE(dict_) != length_) return Step::SizeChanged;
        if (!PyDict_Next(dict_, &pos_, &key, &value)) return Step::End;
        if (++seen_ > length_) return Step::KeysChanged;
        return Step::Entry;
    }

    // The internal fault's message for a change.
    static const char* fault_message(Step step) noexcept {
        return step == Step::SizeChanged ? "dictionary changed size during iteration"
                                         : "dictionary keys changed during iteration";
    }

private:
    PyObject* dict_;
    Py_ssize_t length_;
    Py_ssize_t pos_ = 0;
    Py_ssize_t seen_ = 0;
};

}  // namespace quelm_binding
