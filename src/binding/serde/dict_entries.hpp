// DictEntries: a dict's entries in insertion order, for walks that may run
// Python code between two entries (which can change the dict). A change
// is reported, never followed: the size differs from the size at the
// start, or more entries come than there were.
//
// On CPython 3.13 with the GIL, a combined table (every dict but an
// instance's split one) is read in place, as PyDict_Next reads it, without
// the call per entry; its layout is mirrored below and checked by the
// dict tests of the serializer (any other layout reads wrong entries).
// Elsewhere, and for split tables, PyDict_Next.
#pragma once

#include <cstdint>

#include "binding/toolkit/py.hpp"

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define QUELM_DICT_ENTRIES_IN_PLACE 1
#endif

namespace quelm_binding {

namespace dict_layout {
#if QUELM_DICT_ENTRIES_IN_PLACE
// CPython 3.13's struct _dictkeysobject, up to its index table.
struct Keys {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
    char indices[];
};
// dk_kind of a table whose keys may be of any type (with their hashes).
inline constexpr std::uint8_t general_kind = 0;
struct UnicodeEntry {
    PyObject* key;
    PyObject* value;
};
struct GeneralEntry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};
static_assert(sizeof(Keys) == 32, "CPython 3.13's dict keys header");
#endif
}  // namespace dict_layout

class DictEntries {
public:
    enum class Step { Entry, End, SizeChanged, KeysChanged };

    explicit DictEntries(PyObject* dict) noexcept : dict_(dict), length_(PyDict_GET_SIZE(dict)) {}

    Py_ssize_t length() const noexcept { return length_; }

    // Borrowed references, valid until Python code next runs.
    Step next(PyObject*& key, PyObject*& value) noexcept {
        if (PyDict_GET_SIZE(dict_) != length_) return Step::SizeChanged;
        if (!advance(key, value)) return Step::End;
        if (++seen_ > length_) return Step::KeysChanged;
        return Step::Entry;
    }

    // True when the last entry's key is known to be an exact str without
    // looking at it: a table of str keys holds nothing else.
    bool key_is_exact_str() const noexcept { return exact_str_keys_; }

    // The internal fault's message for a change.
    static const char* fault_message(Step step) noexcept {
        return step == Step::SizeChanged ? "dictionary changed size during iteration"
                                         : "dictionary keys changed during iteration";
    }

private:
    bool advance(PyObject*& key, PyObject*& value) noexcept {
#if QUELM_DICT_ENTRIES_IN_PLACE
        auto* dict = reinterpret_cast<PyDictObject*>(dict_);
        // The table is read afresh each step: Python code run for the last
        // value may have replaced it.
        if (dict->ma_values == nullptr) {
            const auto* keys = reinterpret_cast<const dict_layout::Keys*>(dict->ma_keys);
            const Py_ssize_t n = keys->nentries;
            const char* entries = keys->indices + (std::size_t{1} << keys->log2_index_bytes);
            if (keys->kind == dict_layout::general_kind) {
                exact_str_keys_ = false;
                const auto* e = reinterpret_cast<const dict_layout::GeneralEntry*>(entries);
                return take(e, n, key, value);
            }
            exact_str_keys_ = true;
            const auto* e = reinterpret_cast<const dict_layout::UnicodeEntry*>(entries);
            return take(e, n, key, value);
        }
        exact_str_keys_ = false;
#endif
        return PyDict_Next(dict_, &pos_, &key, &value) != 0;
    }

    // The next live entry of `n` from pos_ (a removed one has no value).
    template <class Entry>
    bool take(const Entry* entries, Py_ssize_t n, PyObject*& key, PyObject*& value) noexcept {
        Py_ssize_t i = pos_;
        while (i < n && entries[i].value == nullptr) ++i;
        if (i >= n) return false;
        key = entries[i].key;
        value = entries[i].value;
        pos_ = i + 1;
        return true;
    }

    PyObject* dict_;
    Py_ssize_t length_;
    Py_ssize_t pos_ = 0;
    Py_ssize_t seen_ = 0;
    bool exact_str_keys_ = false;
};

}  // namespace quelm_binding
