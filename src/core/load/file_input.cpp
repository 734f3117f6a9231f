// What kind of stream a YAML file was opened as.
#include "core/load/file_input.h"

#include <sys/stat.h>

namespace morvane::yaml_load {

int regular_file_descriptor(const py::object &file) {
    int fd = PyObject_AsFileDescriptor(file.ptr());
    if (fd < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();  // no descriptor: PyYAML reads the stream
        return -1;
    }
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? fd : -1;
}

}  // namespace morvane::yaml_load
