#include "key_ingest.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "fast_calls.hpp"
#include "items.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {
namespace {

std::string text_of(py::handle object) { return py::str(object).cast<std::string>(); }

[[noreturn]] void refuse_item(const char* method, py::handle item) {
    throw py::type_error(std::string(method) + "(): items must be str, bytes or int, not " +
                         type_name(item));
}

[[noreturn]] void refuse_range(const char* method, const char* what, const char* range,
                               py::handle number) {
    throw py::value_error(std::string(method) + "(): " + what + " must be in " + range + ", not " +
                          text_of(number));
}

// An int item or count, through __index__ as pybind11 converts one; false without __index__
// or out of range.
template <typename Integer>
bool read_integer(py::handle item, Integer& value) {
    if (PyLong_CheckExact(item.ptr())) return read_exact_integer(item.ptr(), value);
    if (!PyIndex_Check(item.ptr())) return false;
    // __index__ answers an exact int.
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!number) throw py::error_already_set();
    return read_exact_integer(number.ptr(), value);
}

// Text items hashed a block at a time (fnv1a64_each goes faster over several). A text waits
// either held here, or unheld where its list or tuple holds it, and then the block is hashed
// before anything that can run Python code, which could drop it from its sequence.
class TextBlock {
public:
    TextBlock(ItemForms forms, std::vector<std::uint64_t>& values)
        : forms_(forms), values_(values) {}

    // Adds the item's place to the values, to be filled in by hash().
    void add(py::handle item, std::string_view bytes, bool hold) {
        if (hold) held_[size_] = py::reinterpret_borrow<py::object>(item);
        texts_[size_] = bytes;
        places_[size_] = values_.size();
        values_.push_back(0);
        if (++size_ == kSize) hash();
    }

    void hash() {
        std::uint64_t hashes[kSize];
        fnv1a64_each(texts_, hashes, size_);
        forms_.texts(std::span<std::uint64_t>(hashes, size_));
        for (std::size_t i = 0; i < size_; ++i) {
            values_[places_[i]] = hashes[i];
            held_[i] = py::object();
        }
        size_ = 0;
    }

private:
    static constexpr std::size_t kSize = 64;
    ItemForms forms_;
    std::vector<std::uint64_t>& values_;
    py::object held_[kSize];
    std::string_view texts_[kSize];
    std::size_t places_[kSize];
    std::size_t size_ = 0;
};

// The characters of an exact str of ASCII characters only, which are its UTF-8 bytes, read
// where they lie.
[[gnu::always_inline]] inline bool read_ascii(PyObject* item, std::string_view& text) {
    if (!PyUnicode_CheckExact(item) || !PyUnicode_IS_COMPACT_ASCII(item)) return false;
    text = std::string_view(static_cast<const char*>(PyUnicode_DATA(item)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)));
    return true;
}

// Reads one item of a batch into `values`; `in_sequence` says a list or tuple holds it.
// A bytearray can change as later items are read, so its bytes are hashed at once.
void read_key(const char* method, PyObject* item, bool in_sequence, ItemForms forms,
              TextBlock& texts, std::vector<std::uint64_t>& values) {
    Py_ssize_t size = 0;
    const char* data = nullptr;
    std::uint64_t number = 0;
    if (PyUnicode_Check(item)) {
        data = PyUnicode_AsUTF8AndSize(item, &size);
        if (data == nullptr) throw py::error_already_set();
    } else if (PyBytes_Check(item)) {
        data = PyBytes_AS_STRING(item);
        size = PyBytes_GET_SIZE(item);
    } else if (PyByteArray_Check(item)) {
        std::uint64_t hash = fnv1a64(std::string_view(
            PyByteArray_AS_STRING(item), static_cast<std::size_t>(PyByteArray_GET_SIZE(item))));
        forms.texts(std::span<std::uint64_t>(&hash, 1));
        values.push_back(hash);
        return;
    } else if (PyLong_CheckExact(item)) {
        if (!read_integer(item, number)) refuse_range(method, "int items", "[0, 2**64)", item);
        values.push_back(forms.number(number));
        return;
    } else {
        texts.hash();
        const auto held = py::reinterpret_borrow<py::object>(item);
        if (read_integer(held, number)) {
            values.push_back(forms.number(number));
        } else if (PyIndex_Check(item)) {
            refuse_range(method, "int items", "[0, 2**64)", held);
        } else {
            refuse_item(method, held);
        }
        return;
    }
    texts.add(item, std::string_view(data, static_cast<std::size_t>(size)), !in_sequence);
}

template <typename Number>
py::array_t<Number> integers_of(const py::array& array) {
    using Array = py::array_t<Number, py::array::c_style | py::array::forcecast>;
    return Array::ensure(array);
}

}  // namespace

void ingest_keys(const char* method, py::handle batch, ItemForms forms, const KeySink& sink) {
    PyObject* object = batch.ptr();
    // One text would be read as its characters, or its bytes as small numbers.
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) {
        throw py::type_error(std::string(method) +
                             "() takes a sequence or an array of items, not " + type_name(batch));
    }
    if (PyObject_CheckBuffer(object)) {
        const py::array array = as_array(batch);
        check_one_dimensional(array.ndim());
        const char kind = array.dtype().kind();
        if (kind == 'u') {
            const auto ids = integers_of<std::uint64_t>(array);
            sink(std::span<const std::uint64_t>(ids.data(), static_cast<std::size_t>(ids.size())),
                 true);
            return;
        }
        if (kind == 'i') {
            const auto ids = integers_of<std::int64_t>(array);
            const std::int64_t* data = ids.data();
            const auto n = static_cast<std::size_t>(ids.size());
            for (std::size_t i = 0; i < n; ++i) {
                if (data[i] < 0) refuse_range(method, "int items", "[0, 2**64)", py::int_(data[i]));
            }
            // Non-negative int64 values have the same bits as uint64 ones.
            sink(std::span<const std::uint64_t>(reinterpret_cast<const std::uint64_t*>(data), n),
                 true);
            return;
        }
        if (kind != 'U' && kind != 'S' && kind != 'O') {
            throw py::type_error(std::string(method) +
                                 "(): NumPy input must hold integers or text, not " +
                                 py::repr(array.dtype()).cast<std::string>());
        }
    }
    std::vector<std::uint64_t> values;
    TextBlock texts(forms, values);
    if (PyList_Check(object) || PyTuple_Check(object)) {
        values.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(object)));
        // The length is read anew at every step, as reading an item may change a list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(object, i);
            std::string_view text;
            if (read_ascii(item, text)) {
                texts.add(item, text, false);
            } else {
                read_key(method, item, true, forms, texts, values);
            }
        }
    } else {
        for_each_item(batch, [&](py::handle item) {
            read_key(method, item.ptr(), false, forms, texts, values);
        });
    }
    texts.hash();
    sink(values, false);
}

std::vector<std::int64_t> ingest_counts(const char* method, py::handle counts, std::size_t n) {
    std::vector<std::int64_t> values;
    if (counts.is_none()) return values;
    if (PyObject_CheckBuffer(counts.ptr()) && !PyBytes_Check(counts.ptr()) &&
        !PyByteArray_Check(counts.ptr())) {
        const py::array array = as_array(counts);
        check_one_dimensional(array.ndim());
        const char kind = array.dtype().kind();
        if (kind != 'i' && kind != 'u' && kind != 'O') {
            throw py::type_error(std::string(method) + "(): NumPy counts must hold integers, not " +
                                 py::repr(array.dtype()).cast<std::string>());
        }
        if (kind == 'i') {
            const auto given = integers_of<std::int64_t>(array);
            values.assign(given.data(), given.data() + given.size());
        }
    }
    if (values.empty()) {
        for_each_item(counts, [&](py::handle item) {
            std::int64_t count = 0;
            if (read_integer(item, count)) {
                values.push_back(count);
            } else if (PyIndex_Check(item.ptr())) {
                refuse_range(method, "counts", "[-2**63, 2**63)", item);
            } else {
                throw py::type_error(std::string(method) + "(): counts must be ints, not " +
                                     type_name(item));
            }
        });
    }
    if (values.size() != n) {
        throw py::value_error(std::string(method) + "(): " + std::to_string(values.size()) +
                              " counts for " + std::to_string(n) + " keys");
    }
    return values;
}

}  // namespace tallyloom::bindings
