// Batches of keys (event names or keys, unique items or ids) and of counts, read from Python.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hash.hpp"

namespace tallyloom::bindings {

// What a text item or an int item stands for: a key, or a hash.
// `texts` turns the FNV-1a 64 of each of a block of texts' bytes into its form, in place.
struct ItemForms {
    void (*texts)(std::span<std::uint64_t> fnv1a64_of_bytes);
    std::uint64_t (*number)(std::uint64_t value);
};

// Event keys: a name's FNV-1a 64, an int as it is; unique items: item_hash of either.
inline constexpr ItemForms kEventKeys{
    [](std::span<std::uint64_t>) {},
    [](std::uint64_t value) { return value; },
};
inline constexpr ItemForms kUniqueItems{
    [](std::span<std::uint64_t> fnv1a64_of_bytes) {
        for (std::uint64_t& hash : fnv1a64_of_bytes) hash = fmix64(hash);
    },
    [](std::uint64_t value) { return item_hash(value); },
};

// `values` holds either the ints of a NumPy array as they are (`as_given`), or every item of
// the batch already through its form.
using KeySink = std::function<void(std::span<const std::uint64_t> values, bool as_given)>;

// Reads a whole batch before `sink` sees any of it. NumPy integer arrays are read in place when
// already int64 or uint64, other integer arrays converted once; arrays of text or objects and
// every other iterable are read item by item: str (as UTF-8), bytes and bytearray are text, and
// ints (or objects with __index__) must lie in [0, 2^64). `method` names the caller in errors.
void ingest_keys(const char* method, pybind11::handle batch, ItemForms forms, const KeySink& sink);

// The counts that go with `n` keys: empty for None (1 each), else an integer array or iterable
// of ints within int64, exactly n of them.
std::vector<std::int64_t> ingest_counts(const char* method, pybind11::handle counts, std::size_t n);

// The docstrings' account of the arguments.
inline constexpr const char* kKeysDoc =
    "\n\nkeys: a NumPy integer array (read in place when int64 or uint64) or any iterable of\n"
    "str, bytes, bytearray or int keys, ints in [0, 2**64).\n"
    "counts: None for 1 each, or as many int counts as keys (an integer array or any\n"
    "iterable), each strictly positive.\n"
    "All or nothing: a refused key or count raises before anything is added.";
inline constexpr const char* kItemsDoc =
    "\n\nitems: a NumPy integer array (read in place when int64 or uint64) or any iterable of\n"
    "str, bytes, bytearray or int items, ints in [0, 2**64).\n"
    "All or nothing: a refused item raises before anything is added.";

// Registers `name(keys, counts=None)`, which reads a batch of event keys and its counts and
// hands them to `add(keys, counts or nullptr)`.
template <typename Target>
void def_add_keys(pybind11::class_<Target>& cls, const char* name,
                  void (Target::*add)(std::span<const std::uint64_t>, const std::int64_t*),
                  const char* summary, const char* example) {
    cls.def(
        name,
        [name, add](Target& self, pybind11::handle keys, pybind11::handle counts) {
            ingest_keys(name, keys, kEventKeys, [&](std::span<const std::uint64_t> values, bool) {
                const auto given = ingest_counts(name, counts, values.size());
                (self.*add)(values, given.empty() ? nullptr : given.data());
            });
        },
        pybind11::arg("keys"), pybind11::arg("counts") = pybind11::none(),
        (std::string(summary) + kKeysDoc + "\n\nExample: " + example).c_str());
}

// Registers `name(argument)`, which reads a batch of unique items and hands the ints of an
// integer array to `add_ids`, every other batch's hashes to `add_hashes`.
template <typename Target>
void def_add_items(pybind11::class_<Target>& cls, const char* name, const char* argument,
                   void (Target::*add_ids)(std::span<const std::uint64_t>) noexcept,
                   void (Target::*add_hashes)(std::span<const std::uint64_t>) noexcept,
                   const char* summary, const char* example) {
    cls.def(
        name,
        [name, add_ids, add_hashes](Target& self, pybind11::handle items) {
            ingest_keys(name, items, kUniqueItems,
                        [&](std::span<const std::uint64_t> values, bool as_given) {
                            (self.*(as_given ? add_ids : add_hashes))(values);
                        });
        },
        pybind11::arg(argument),
        (std::string(summary) + kItemsDoc + "\n\nExample: " + example).c_str());
}

}  // namespace tallyloom::bindings
