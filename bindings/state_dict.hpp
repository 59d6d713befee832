// The state dictionary of a StreamLog: a plain dict of dicts, lists, ints, floats, bools and
// None that can be stored, sent or printed, and from which an engine can be rebuilt.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stream_log.hpp>

namespace tallyloom::bindings {

pybind11::dict stream_log_to_dict(const StreamLog& log);

// Normalises the state through the pure-Python backend, then rebuilds and validates a new
// engine from it; either a complete engine comes back or an exception.
StreamLog stream_log_from_dict(const pybind11::dict& state);

// A bins-dictionary key: an int, or a str holding a canonical decimal integer.
std::int32_t parse_bucket_key(pybind11::handle key);

}  // namespace tallyloom::bindings
