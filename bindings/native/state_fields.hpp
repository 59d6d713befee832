// Reading the fields of a state dictionary: every refusal is a ValueError naming the field,
// raised before anything is built from it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace tallyloom::ext {

// The entry, or the refusal kStateFieldMissing names it in.
pybind11::object field(const pybind11::dict& state, const std::string& owner, const char* name);

// An int, never a bool, within [low, high]; anything else is refused with `message`.
std::int64_t signed_field(pybind11::handle value, std::int64_t low, std::int64_t high,
                          const char* message);
std::uint64_t unsigned_field(pybind11::handle value, std::uint64_t low, std::uint64_t high,
                             const char* message);

// A float, or an int converted as float() converts it; anything else is refused with `message`.
double number_field(pybind11::handle value, const char* message);

// True or False; anything else is refused with `message`.
bool bool_field(pybind11::handle value, const char* message);

// A list, refused with `message` unless it is one and holds at most `most` items, so nothing
// is read from a list that is too long.
pybind11::list list_field(pybind11::handle value, std::size_t most, const char* type_message,
                          const char* length_message);

}  // namespace tallyloom::ext
