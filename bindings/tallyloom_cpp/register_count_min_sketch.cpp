/*
 * Exposes CountMinSketch to Python in one pass over a class_ object. Core methods are bound
 * directly, while conversions to and from dictionaries, bytes and text come from free functions
 * shared through the included headers. Text and integer items meet in one key space: a text is
 * hashed to 64 bits and then treated as a key. The steps that refer to a method by name, such as
 * add_fast_path, come after the definition of that method.
 */
#include <cstdint>
#include <string_view>

#include "count_min_sketch.hpp"
#include "fast_calls.hpp"
#include "hash.hpp"
#include "key_ingest.hpp"
#include "lifecycle.hpp"
#include "sketch_text.hpp"
#include "state_bytes.hpp"
#include "state_dict.hpp"
#include "state_protocol.hpp"
#include "tallyloom_cpp_registration.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {

namespace {

// Attached to the first count_bounds overload but worded for both, since pybind11 joins the
// overloads of a name into one Python docstring.
constexpr const char* kCountBoundsDoc =
    "The counts (low, high) the item (a str, bytes or bytearray, as for estimate_string)\n"
    "or key (an unsigned 64-bit int, as for estimate_int) may truly have, with at least\n"
    "the given probability.\n\n"
    "high is the estimate, which never undercounts; low is the estimate less\n"
    "error_bound(confidence), and at least 0. Raises ValueError unless 0 < confidence < 1.\n\n"
    "Example: low, high = sketch.count_bounds(\"login\")";

}  // namespace

void register_count_min_sketch(py::module_& module) {
    py::class_<CountMinSketch> cls(module, "CountMinSketch",
                                   "Probabilistic frequency estimator. Never underestimates.");
    // The defaults give 5 rows of 2048 counters, 10,240 in all. More width lowers the error of
    // each row; more depth makes it less likely that every row is far off at once.
    cls.def(py::init<std::uint64_t, std::uint64_t>(), py::arg("width") = 2048, py::arg("depth") = 5)
        .def("add_string", &CountMinSketch::add_string, py::arg("item"), py::arg("count") = 1)
        .def("add_int", &CountMinSketch::add_int, py::arg("key"), py::arg("count") = 1)
        .def("estimate_string", &CountMinSketch::estimate_string, py::arg("item"))
        .def("estimate_int", &CountMinSketch::estimate_int, py::arg("key"))
        .def("total_count", &CountMinSketch::total_count)
        .def("width", &CountMinSketch::width)
        .def("depth", &CountMinSketch::depth)
        .def("memory_bytes", &CountMinSketch::memory_bytes)
        .def("merge", &CountMinSketch::merge, py::arg("other"))
        .def("reset", &CountMinSketch::reset)
        .def("to_dict", &count_min_sketch_to_dict,
             "The sketch's state as plain data, for from_dict(), JSON or any store.\n\n"
             "A StreamLog state's \"events\" section with a \"version\" entry: \"width\",\n"
             "\"depth\", \"total\" and \"table\", depth lists of width counters. Each call\n"
             "returns new objects.\n\n"
             "Example: CountMinSketch.from_dict(sketch.to_dict()) == sketch");
    // A free function that takes cls, so the chain of def calls ends here and starts afresh below.
    // It builds an object of the class it is called on, which def_static could not do, as that
    // passes no class.
    def_from_dict(cls, &count_min_sketch_from_dict,
                  "Rebuild a sketch from to_dict()'s dictionary (or a StreamLog's \"events\"\n"
                  "section), as an object of the class it is called on.\n\n"
                  "Every field is checked before anything is built; the table may hold at most\n"
                  "1,000,000 counters, and each row's length is checked before its counters.\n"
                  "Raises KeyError for a missing field, RuntimeError for a value of the wrong\n"
                  "type, TypeError for a table that is not a sequence, and ValueError for an\n"
                  "inconsistent state.\n\n"
                  "Example: CountMinSketch.from_dict(json.loads(text))");
    // By the formula in the text, a total of 1,000,000 at the default size and confidence gives
    // 1,000,000 / 2048 * 0.05 ** (-1 / 5), about 488.3 * 1.82 = 889.
    cls.def("error_bound", &CountMinSketch::error_bound, py::arg("confidence") = 0.95,
            "How far an estimate may exceed the true count, with at least the given\n"
            "probability: total_count() / width() * (1 - confidence) ** (-1 / depth()).\n\n"
            "A row overcounts a key by total / width on average at most, so by Markov's\n"
            "inequality by k times that with probability 1/k at most, and all depth rows,\n"
            "independent, with k**-depth. At confidence 1 - e**-depth this is the classic\n"
            "epsilon * total_count() with epsilon = e / width.\n"
            "Raises ValueError unless 0 < confidence < 1.\n\n"
            "Example: sketch.error_bound(0.99)")
        .def(
            "count_bounds",
            [](const CountMinSketch& self, std::string_view item, double confidence) {
                // This has to be the hash the text was counted under, or the bounds would describe
                // some other key. From here on both overloads share key_bounds.
                return self.key_bounds(fnv1a64(item), confidence);
            },
            py::arg("item"), py::arg("confidence") = 0.95, kCountBoundsDoc)
        .def("count_bounds", &CountMinSketch::key_bounds, py::arg("key"),
             py::arg("confidence") = 0.95)
        .def("__repr__", &count_min_sketch_text);
    def_add_keys(cls, "add_batch", &CountMinSketch::add_keys,
                 "Add many keys at once, each with its count: as add_string or add_int does.",
                 "sketch.add_batch([\"GET /\", \"POST /\", 404], counts=[3, 1, 2])");
    // The template arguments are the method for text items, the step applied to their hash, and
    // the method for integer keys. nullptr leaves out a kind: add_string has no integer method,
    // add_int no text method.
    add_fast_path<CountMinSketch,
                  &add_counted_item<CountMinSketch, &CountMinSketch::add_int, &as_key, nullptr>>(
        cls, "add_string");
    add_fast_path<CountMinSketch,
                  &add_counted_item<CountMinSketch, nullptr, &as_key, &CountMinSketch::add_int>>(
        cls, "add_int");
    call_once_per_object(cls, "__init__");
    // The members are filled by position: to and from a dictionary, then to and from bytes. Each
    // reader must accept what its writer produces.
    def_travel(cls,
               Travel<CountMinSketch>{&count_min_sketch_to_dict, &count_min_sketch_from_dict,
                                      &count_min_sketch_to_bytes, &count_min_sketch_from_bytes});
}

}  // namespace tallyloom::bindings
