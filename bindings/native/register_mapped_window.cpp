/*
 * Gives Python a read-only buffer over part of an open file. Construction goes through map_window,
 * which checks its arguments with the GIL held, builds the window without it, and turns a failed
 * system call into OSError. The buffer hook then exposes the window's own bytes without copying
 * them.
 */
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <logs/mapped_window.hpp>
#include <memory>
#include <system_error>

#include "native_registration.hpp"

namespace py = pybind11;

namespace tallyloom::ext {
namespace {

using logs::MappedWindow;

std::unique_ptr<MappedWindow> map_window(int descriptor, std::uint64_t offset, std::size_t length) {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // Offset 0 passes; with 4096-byte pages 8192 passes too, while 5000 leaves 904 and is refused.
    if (descriptor < 0 || offset % page != 0) {
        throw py::value_error("MappedWindow: needs an open file and an offset on a page boundary");
    }
    try {
        const py::gil_scoped_release unlocked;  // reading the pages in may wait on the disk
        return std::make_unique<MappedWindow>(descriptor, offset, length);
    } catch (const std::system_error& error) {
        // Unwinding has destroyed `unlocked` by now, so the GIL is held again for these Python
        // calls. PyErr_SetFromErrno reads errno, so the code goes back there first.
        errno = error.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

}  // namespace

void register_mapped_window(py::module_& module) {
    py::class_<MappedWindow>(module, "MappedWindow", py::buffer_protocol(),
                             "`length` bytes of an open regular file from `offset` (a multiple "
                             "of the page size),\nread in place as a read-only byte buffer.")
        .def(py::init(&map_window), py::arg("descriptor"), py::arg("offset"), py::arg("length"))
        .def_buffer([](const MappedWindow& window) {
            // Its reader reads it after this: the guard is armed again for that.
            logs::detail::arm_sigbus_guard();
            const auto bytes = window.bytes();
            // The const_cast is for buffer_info's signature; the final `true` marks the buffer
            // read-only.
            return py::buffer_info(const_cast<char*>(bytes.data()), 1,
                                   py::format_descriptor<std::uint8_t>::format(), 1,
                                   {static_cast<py::ssize_t>(bytes.size())}, {1}, true);
        })
        .def_property_readonly("shrank", &MappedWindow::shrank,
                               "Whether the file ended inside the window while it was read.");
}

}  // namespace tallyloom::ext
