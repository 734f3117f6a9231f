// Work that nobody waits for any more stops: a request whose client went away, and every request
// when the server is told to stop. The handlers run in worker threads; each one that runs is
// listed on the app's state with its thread, and stopping it raises RequestCancelled in that
// thread, at the next step of Python code it takes. Registering, unregistering and cancelling
// all happen under the GIL without releasing it, so a cancel never reaches a thread that has
// moved on to other work.
#include "modules/edit/edit.h"

#include <pythread.h>

namespace morvane::edit {
namespace {

py::object watch_next_message(const py::object &record);

/// Cancels the record's work when `task` (a receive() of the request) ends in a disconnect; a
/// body that nobody read (a GET's) is passed over.
py::object on_receive_done() {
    return function("on_receive_done")
        .param("record")
        .param("task")
        .body([](const Args &a) -> py::object {
            const py::object &task = a["task"], &record = a["record"];
            if (truthy(task.attr("cancelled")()) || !task.attr("exception")().is_none() || record[py::int_(0)].is_none())
                return py::none();
            py::object message = task.attr("result")();
            std::string type = PyDict_Check(message.ptr()) ? py::str(message.attr("get")("type", "")).cast<std::string>() : "";
            if (type == "http.disconnect") cancel_record(record);
            else if (type == "http.request") watch_next_message(record);
            return py::none();
        })
        .build();
}

/// In the event loop's thread: a task that waits for the request's next message.
py::object watch_next_message(const py::object &record) {
    py::object task = import_from("asyncio", "ensure_future")(record[py::int_(2)]());
    task.attr("add_done_callback")(import_from("functools", "partial")(on_receive_done(), record));
    record[py::int_(1)] = task;
    return py::none();
}

py::object start_watch() {
    return function("start_watch")
        .param("record")
        .body([](const Args &a) -> py::object { return watch_next_message(a["record"]); })
        .build();
}

}  // namespace

py::object request_cancelled() {
    static PyObject *type = PyErr_NewException("morvane.edit.RequestCancelled", PyExc_BaseException, nullptr);
    if (!type) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(type);
}

void cancel_record(const py::object &record) {
    py::object thread = record[py::int_(0)];
    if (thread.is_none()) return;
    PyThreadState_SetAsyncExc(thread.cast<unsigned long>(), request_cancelled().ptr());
}

void cancel_all(const py::object &state) {
    // A request that reaches its handler after this is stopped as it starts.
    state.attr("stopping") = true;
    for (auto item : py::dict(state.attr("running"))) cancel_record(py::reinterpret_borrow<py::object>(item.second));
}

RunningRequest::RunningRequest(const py::object &request) {
    state_ = request.attr("app").attr("state").attr("morvane_edit");
    if (truthy(state_.attr("stopping"))) {
        PyErr_SetNone(request_cancelled().ptr());
        throw py::error_already_set();
    }
    unsigned long ident = PyThread_get_thread_ident();
    record_ = py::list();
    record_.append(py::int_(ident));
    record_.append(py::none());
    record_.append(request.attr("receive"));
    state_.attr("running")[py::int_(ident)] = record_;
    // What the request still has to say (after a body that was read) is that its client left.
    try {
        import_from("anyio.from_thread", "run_sync")(start_watch(), record_);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_RuntimeError)) throw;  // not in a worker thread: nothing to watch from
    }
}

RunningRequest::~RunningRequest() {
    py::gil_scoped_acquire gil;
    py::error_scope keep;  // the exception this request may be leaving with
    unsigned long ident = record_[py::int_(0)].cast<unsigned long>();
    record_[py::int_(0)] = py::none();
    py::dict(state_.attr("running")).attr("pop")(py::int_(ident), py::none());
    // A cancel that came too late to be raised must not hit the thread's next piece of work.
    PyThreadState_SetAsyncExc(ident, nullptr);
    py::object watch = record_[py::int_(1)];
    if (!watch.is_none()) {
        try {
            py::object loop = watch.attr("get_loop")();
            if (!truthy(loop.attr("is_closed")())) loop.attr("call_soon_threadsafe")(watch.attr("cancel"));
        } catch (py::error_already_set &) {
        }
    }
}

}  // namespace morvane::edit
