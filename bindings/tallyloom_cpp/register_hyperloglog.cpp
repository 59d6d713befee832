/*
 * Exposes HyperLogLog to Python: adding items singly or in bulk, two estimators, an interval,
 * merging and saved state. Texts and integers take separate routes into the registers, a text by
 * its mixed hash and an integer through add_int or add_ints. Single and bulk adds must agree on
 * the route for an item, or one item would count as two.
 */
#include "fast_calls.hpp"
#include "hyperloglog.hpp"
#include "key_ingest.hpp"
#include "lifecycle.hpp"
#include "sketch_text.hpp"
#include "state_bytes.hpp"
#include "state_dict.hpp"
#include "state_protocol.hpp"
#include "tallyloom_cpp_registration.hpp"

namespace py = pybind11;

namespace tallyloom::bindings {

void register_hyperloglog(py::module_& module) {
    py::class_<HyperLogLog> cls(module, "HyperLogLog",
                                "Probabilistic cardinality estimator. O(1) memory.");
    // Precision p gives 2**p registers: the default 14 makes 16,384, with a standard error of 1.04
    // / 128, about 0.8 per cent. As the parameter is a uint8_t, pybind11 turns down an int outside
    // 0 to 255 with a TypeError before the constructor runs.
    cls.def(py::init<std::uint8_t>(), py::arg("precision") = 14)
        .def("add_string", &HyperLogLog::add_string, py::arg("item"), "Add a string item.")
        .def("add_int", &HyperLogLog::add_int, py::arg("id"), "Add a uint64 item.")
        .def("estimate", &HyperLogLog::estimate)
        .def("memory_bytes", &HyperLogLog::memory_bytes)
        .def("precision", &HyperLogLog::precision)
        .def("merge", &HyperLogLog::merge, py::arg("other"))
        .def("reset", &HyperLogLog::reset)
        .def("to_dict", &hyperloglog_to_dict,
             "The sketch's state as plain data, for from_dict(), JSON or any store.\n\n"
             "A StreamLog state's \"uniques\" section with a \"version\" entry: \"precision\"\n"
             "and \"registers\", a list of 2**precision ints. Each call returns new objects.\n\n"
             "Example: HyperLogLog.from_dict(sketch.to_dict()) == sketch");
    def_from_dict(cls, &hyperloglog_from_dict,
                  "Rebuild a sketch from to_dict()'s dictionary (or a StreamLog's \"uniques\"\n"
                  "section), as an object of the class it is called on.\n\n"
                  "Every field is checked before anything is built, the register count before\n"
                  "any register. Raises KeyError for a missing field, RuntimeError for a value\n"
                  "of the wrong type, and ValueError for an inconsistent state.\n\n"
                  "Example: HyperLogLog.from_dict(json.loads(text))");
    // At precision 14 the switch in estimate() falls at 2.5 * 16,384 = 40,960 items. For the
    // bounds at confidence 0.95, z is 1.96 and its widening z**3 / (2m) about 0.0002; with 1,024
    // registers it is about 0.0037, so it matters mainly for small sketches.
    cls.def("estimate_unbiased", &HyperLogLog::estimate_unbiased,
            "The number of distinct items, by Ertl's improved estimator (2017).\n\n"
            "Unlike estimate(), which switches from linear counting at 2.5 * 2**precision\n"
            "items and overestimates by a few standard errors just past that, it has no\n"
            "bias there, and needs no empirical tables. With the raw estimate's constant\n"
            "for m = 2**precision registers in place of its limit for many, its mean stays\n"
            "within a fifth of a standard error (1.04 / sqrt(m)) of the truth at every\n"
            "precision and count. Infinite only when every register holds the largest rank.\n\n"
            "Example: sketch.estimate_unbiased()")
        .def("estimate_bounds", &HyperLogLog::estimate_bounds, py::arg("confidence") = 0.95,
             "An interval (low, high) holding the number of distinct items added with at\n"
             "least the given probability.\n\n"
             "From estimate_unbiased() and its standard error 1.04 / sqrt(m), m = 2**precision,\n"
             "the normal z widened by z**3 / (2m) for few registers, one item of slack at each\n"
             "end for the small range, and never fewer items than registers set.\n"
             "Raises ValueError unless 0 < confidence < 1.\n\n"
             "Example: low, high = sketch.estimate_bounds(0.99)")
        .def("__repr__", &hyperloglog_text);
    // The two methods serve the two kinds of item: add_ints for integers, add_hashes for hashed
    // texts. Repeats are harmless, since a register keeps the largest rank it has seen: the
    // example adds two distinct items.
    def_add_items(cls, "add_batch", "items", &HyperLogLog::add_ints, &HyperLogLog::add_hashes,
                  "Add many items at once: as add_string for each text item and add_int for "
                  "each int.",
                  "sketch.add_batch(np.array([7, 42, 7], dtype=np.uint64))");
    // Unlike the CountMinSketch binding, which passes as_key and add_int here, text goes through
    // fmix64 into add_hash. It must reach the same register as HyperLogLog::add_string, or a text
    // added both ways would count twice.
    add_fast_path<HyperLogLog, &add_item<HyperLogLog, &HyperLogLog::add_hash, &fmix64, nullptr>>(
        cls, "add_string");
    // Integers go to add_int unhashed, as in the plain definition; the nullptr stands in the place
    // of the text method.
    add_fast_path<HyperLogLog, &add_item<HyperLogLog, nullptr, &as_key, &HyperLogLog::add_int>>(
        cls, "add_int");
    call_once_per_object(cls, "__init__");
    // Order matters: dictionary writer and reader, then bytes writer and reader.
    def_travel(cls, Travel<HyperLogLog>{&hyperloglog_to_dict, &hyperloglog_from_dict,
                                        &hyperloglog_to_bytes, &hyperloglog_from_bytes});
}

}  // namespace tallyloom::bindings
