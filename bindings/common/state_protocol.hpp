// How an object of either native module travels: as its state dictionary (`to_dict`, the class
// method `from_dict`) or as its bytes (`to_bytes`, the class method `from_bytes`). Pickles at
// every protocol (and so multiprocessing and copies, always deep) carry the bytes; `__setstate__`
// also takes a state dictionary, so pickles that carried one still load. `==` compares states.
#pragma once

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <string>

#include "lifecycle.hpp"
#include "messages.hpp"
#include "state_bytes.hpp"

namespace tallyloom::bindings {

template <typename T>
struct Travel {
    py::dict (*to_dict)(const T&);
    T (*from_dict)(const py::dict&);
    py::bytes (*to_bytes)(const T&);
    T (*from_bytes)(py::handle);
};

// A class method, so that a subclass rebuilds an object of its own class: made by its __new__
// and filled by T.__setstate__, as an unpickled object is; T itself gets what `read` builds
// directly. `State` is what it takes: a dict, or any object for `from_bytes`, which refuses all
// but buffers. `extra` may document it.
template <typename T, typename State, typename Read, typename... Extra>
void def_rebuilder(py::class_<T>& cls, const char* name, const char* argument, Read read,
                   const Extra&... extra) {
    const std::string owner = py::str(cls.attr("__name__"));
    const py::cpp_function rebuild(
        [owner, read](const py::typing::Type<T>& of, const State& state) {
            if constexpr (!std::is_same_v<State, py::dict>) {
                if (PyObject_CheckBuffer(state.ptr()) == 0)
                    refuse_bytes(owner.c_str(), messages::kBytesNotBytesLike, {});
            }
            if (of.ptr() == py::type::of<T>().ptr()) {
                return py::typing::Union<T>(py::cast(read(state)));
            }
            py::object made = of.attr("__new__")(of);
            py::type::of<T>().attr("__setstate__")(made, state);
            return py::typing::Union<T>(made);  // annotated as a T
        },
        py::name(name), py::arg("cls"), py::arg(argument), py::pos_only(), extra...);
    const auto class_method = py::reinterpret_steal<py::object>(PyClassMethod_New(rebuild.ptr()));
    if (!class_method) throw py::error_already_set();
    cls.attr(name) = class_method;
}

template <typename T, typename... Extra>
void def_from_dict(py::class_<T>& cls, T (*from_dict)(const py::dict&), const Extra&... extra) {
    def_rebuilder<T, py::dict>(cls, "from_dict", "state", from_dict, extra...);
}

// `to_bytes`, `from_bytes`, pickling and `==`; __setstate__ gives an object its value once, as
// __init__ does.
// copyreg.__newobj__, looked up once: an import per pickle costs a round trip of a small state
// a tenth of its time.
inline const py::object& copyreg_newobj() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> newobj;
    return newobj
        .call_once_and_store_result(
            [] { return py::module_::import("copyreg").attr("__newobj__"); })
        .get_stored();
}

template <typename T>
void def_travel(py::class_<T>& cls, Travel<T> travel) {
    const std::string owner = py::str(cls.attr("__name__"));
    const std::string to_bytes_doc =
        "The state as compact bytes, for from_bytes(), files and pickles.\n\n"
        "Versioned and little-endian; equal objects give equal bytes on either engine, and\n"
        "pickles carry them. Each call returns a new bytes object.\n\n"
        "Example: " +
        owner + ".from_bytes(obj.to_bytes()) == obj";
    cls.def("to_bytes", travel.to_bytes, to_bytes_doc.c_str());
    def_rebuilder<T, py::object>(
        cls, "from_bytes", "data", travel.from_bytes,
        py::doc(("Rebuild an object from to_bytes()'s bytes (or any bytes-like object), as an\n"
                 "object of the class it is called on.\n\n"
                 "The values are checked as from_dict() checks them, with its messages, before\n"
                 "anything is built. Raises TypeError for an object that is not bytes-like and\n"
                 "ValueError for bytes that are not a state of this class and format version,\n"
                 "are cut short or run on, or hold an inconsistent state.\n\n"
                 "Example: " +
                 owner + ".from_bytes(path.read_bytes())")
                    .c_str()));
    cls.def("__reduce__",
            [travel](const py::object& self) -> py::tuple {
                return py::make_tuple(copyreg_newobj(), py::make_tuple(py::type::handle_of(self)),
                                      travel.to_bytes(py::cast<const T&>(self)));
            })
        .def(py::pickle(travel.to_bytes,
                        [travel](const py::object& state) {
                            if (PyDict_Check(state.ptr())) {
                                return travel.from_dict(py::reinterpret_borrow<py::dict>(state));
                            }
                            return travel.from_bytes(state);
                        }))
        .def(py::self == py::self);
    call_once_per_object(cls, "__setstate__");
}

}  // namespace tallyloom::bindings
