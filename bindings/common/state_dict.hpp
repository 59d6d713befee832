// State dictionaries: plain dicts of dicts, lists, ints, floats, bools and None that can be
// stored, sent or printed, and from which an object can be rebuilt. A sketch's state is its
// section of a StreamLog state with a "version" entry.
#pragma once

#include <pybind11/pybind11.h>

#include <count_min_sketch.hpp>
#include <cstdint>
#include <ddsketch.hpp>
#include <hyperloglog.hpp>
#include <stream_log.hpp>

namespace tallyloom::bindings {

pybind11::dict stream_log_to_dict(const StreamLog& log);
pybind11::dict ddsketch_to_dict(const DDSketch& sketch);
pybind11::dict hyperloglog_to_dict(const HyperLogLog& sketch);
pybind11::dict count_min_sketch_to_dict(const CountMinSketch& sketch);

// Each reader normalises the state through the pure-Python backend, then rebuilds and
// validates a new object from it; either a complete object comes back or an exception.
StreamLog stream_log_from_dict(const pybind11::dict& given);
DDSketch ddsketch_from_dict(const pybind11::dict& given);
HyperLogLog hyperloglog_from_dict(const pybind11::dict& given);
CountMinSketch count_min_sketch_from_dict(const pybind11::dict& given);

// The checks a state's reader makes before restoring: at most 1,000,000 counters of a
// CountMinSketch, at most `bin_limit` bins in a DDSketch store, a HyperLogLog register in
// [0, largest].
void check_restored_cells(std::uint64_t width, std::uint64_t depth);
void check_store_size(std::size_t size, std::size_t bin_limit);
void check_register(std::int64_t value, std::int64_t largest);

// A bins-dictionary key: an int, or a str holding a canonical decimal integer.
std::int32_t parse_bucket_key(pybind11::handle key);

// One DDSketch as the "latency" section of a StreamLog state, and back: other states that hold
// sketches write and read them the same way. The reader takes the sketch's bin limit from its
// caller, and refuses a store of more bins before reading them.
pybind11::dict ddsketch_section(const DDSketchState& latency, std::size_t bin_limit);
DDSketchState read_ddsketch_section(const pybind11::dict& section, std::size_t bin_limit);

}  // namespace tallyloom::bindings
