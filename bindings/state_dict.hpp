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

// One DDSketch as the "latency" section of a StreamLog state, and back: other states that hold
// sketches write and read them the same way. The reader takes the sketch's bin limit from its
// caller, and refuses a store of more bins before reading them.
pybind11::dict ddsketch_section(const DDSketchState& latency, std::size_t bin_limit);
DDSketchState read_ddsketch_section(const pybind11::dict& section, std::size_t bin_limit);

}  // namespace tallyloom::bindings
