// `morvane._live`: a layered configuration followed while the application runs. Each change to a
// followed file reloads every layer; only a whole configuration that validates is published, as a
// new LoadResult, and the callbacks learn what changed and where. `morvane.layers` binds its names.
#include "core/function/module_init.h"
#include "core/function/native_function.h"
#include "core/yaml/data_path.h"
#include "modules/live/live.h"

using namespace morvane;
using namespace morvane::live;

namespace {

FunctionBuilder method(const std::string &qualname) {
    return FunctionBuilder(qualname.substr(qualname.rfind('.') + 1), qualname, MODULE);
}

py::object property(py::object getter) { return import_from("builtins", "property")(std::move(getter)); }

void set_slot(py::handle object, const char *name, py::handle value) {
    if (PyObject_GenericSetAttr(object.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object new_instance(py::handle cls) { return import_from("builtins", "object").attr("__new__")(cls); }

/// Calls `callback(argument)`; an exception it raises is reported as unraisable and does not stop
/// the following of the files.
void call_safely(py::handle callback, py::handle argument) {
    try {
        callback(argument);
    } catch (py::error_already_set &error) {
        error.restore();
        PyErr_WriteUnraisable(callback.ptr());
    }
}

/// What Live keeps, one slot each; every object is reachable by the collector through the slots.
const char *const LIVE_SLOTS[] = {
    "_current",   // the LoadResult in effect
    "_version",   // its version
    "_problems",  // the problems of the last rejected update
    "_pending",   // ChangedValue of each change that waits for a restart
    "_on_change", "_subscriptions", "_on_reject",
    "_on_pending",  // the command's hook: the pending list after each update that changes it
    "_load",        // (load, model, files, options): how to load the configuration again
    "_restart",     // paths of the fields marked RestartRequired()
    "_files",       // the configuration and .env files that a load reads
    "_written",     // those that had text at the last accepted load
    "_classes",     // (Change, ChangedValue)
    "_stop", "_thread", "__weakref__",
};

/// The diff from `before` to `after`: one ChangedValue per changed leaf, origins from `after`.
py::list diff_of(py::handle before, py::handle after, const std::vector<ChangedLeaf> &leaves, py::handle value_class) {
    py::list diff;
    for (const ChangedLeaf &leaf : leaves) {
        py::object entry = new_instance(value_class);
        set_slot(entry, "path", py::str(yaml::DataPath::text_of(leaf.path)));
        set_slot(entry, "old", shown(leaf.old_value));
        set_slot(entry, "new", shown(leaf.new_value));
        py::object origin = py::none();
        if (leaf.new_value) {
            try {
                origin = after.attr("origin")(leaf.path);
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_KeyError)) throw;
            }
        }
        set_slot(entry, "origin", origin);
        diff.append(entry);
    }
    return diff;
}

/// Loads the configuration again: the LoadResult, or null with `problems` filled.
py::object load_again(const py::object &live, py::list &problems, const py::list &held_overrides = py::list()) {
    py::tuple how = live.attr("_load");
    py::dict options = py::reinterpret_steal<py::dict>(PyDict_Copy(py::object(how[3]).ptr()));
    if (!held_overrides.empty()) {
        py::object given = options["overrides"];
        py::list overrides = copied(PyUnicode_Check(given.ptr()) ? py::object(py::make_tuple(given)) : given);
        for (py::handle text : held_overrides) overrides.append(text);
        options["overrides"] = overrides;
    }
    try {
        return how[0](how[1], *py::tuple(how[2]), **options);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        if (error.matches(import_from("morvane.layers", "LayeredValidationError"))) {
            problems = error.value().attr("problems");
            return py::object();
        }
        // Something in the model raised an exception that validation does not report.
        py::dict record;
        record["type"] = "exception";
        record["loc"] = py::tuple();
        record["msg"] = py::str("validation raised {}: {}").format(py::type::of(error.value()).attr("__name__"), error.value());
        record["input"] = py::none();
        for (const char *key : {"file", "line", "column", "origin_kind", "origin_name"}) record[key] = py::none();
        record["origin"] = py::str(", ").attr("join")(import_from("builtins", "map")(import_from("builtins", "str"), how[2]));
        problems.append(record);
        return py::object();
    }
}

void reject(const py::object &live, const py::list &problems) {
    set_slot(live, "_problems", problems);
    for (py::handle callback : copied(live.attr("_on_reject"))) call_safely(callback, problems);
}

/// A path, or each path of a sequence of them.
py::list path_list(const py::object &paths) {
    py::list items;
    if (paths.is_none()) return items;
    if (PyUnicode_Check(paths.ptr()) || PyBytes_Check(paths.ptr()) || py::hasattr(paths, "__fspath__")) items.append(paths);
    else items = copied(paths);
    return items;
}

/// Of the files that a load reads (configuration files and .env files), those that have text now.
py::list written_files(const py::list &files) {
    py::list written;
    for (py::handle file : files) {
        try {
            if (py::module_::import("os").attr("stat")(file).attr("st_size").cast<long long>() > 0) written.append(file);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_OSError)) throw;  // a file that is gone: the load says so
        }
    }
    return written;
}

/// A file that had text and is empty now is being written (truncated, its text still to come):
/// the update is rejected rather than applied as an empty layer.
bool being_written(const py::object &live, const py::list &written, py::list &problems) {
    for (py::handle file : py::list(live.attr("_written"))) {
        if (written.contains(file)) continue;
        if (!truthy(py::module_::import("os.path").attr("exists")(file))) continue;
        py::dict record;
        std::string name = py::str(import_from("os", "fspath")(file)).cast<std::string>();
        record["type"] = "file_error";
        record["loc"] = py::tuple();
        record["msg"] = "the file is empty: it may be being written; the configuration in effect stays until it has its text";
        record["input"] = py::none();
        record["file"] = name;
        record["line"] = py::none();
        record["column"] = py::none();
        record["origin_kind"] = "file";
        record["origin_name"] = name;
        record["origin"] = name;
        problems.append(record);
    }
    return !problems.empty();
}

/// One update: reload, hold back the fields that wait for a restart, publish what changed.
void update(const py::object &live) {
    py::list problems;
    py::list written = written_files(live.attr("_files"));
    if (being_written(live, written, problems)) return reject(live, problems);
    py::object fresh = load_again(live, problems);
    if (!fresh) return reject(live, problems);
    py::object current = live.attr("_current");
    py::tuple classes = live.attr("_classes");
    std::vector<ChangedLeaf> leaves = changed_leaves(current.attr("model"), fresh.attr("model"));

    // A change to a field marked RestartRequired() waits: the field keeps the value in effect,
    // written as the highest layer, and the rest of the update is applied.
    py::list restart = live.attr("_restart"), held, held_overrides;
    std::vector<ChangedLeaf> waiting;
    for (py::handle field : restart) {
        py::tuple prefix = py::reinterpret_borrow<py::tuple>(field);
        bool changed = false;
        for (const ChangedLeaf &leaf : leaves)
            if (starts_with(leaf.path, prefix)) {
                waiting.push_back(leaf);
                changed = true;
            }
        if (!changed) continue;
        py::object value = current.attr("model");
        for (py::handle step : prefix) value = value.attr(step);
        held_overrides.append(py::str(yaml::DataPath::text_of(prefix) + "=" + flow_text(value)));
    }
    py::list pending = diff_of(current, fresh, waiting, classes[1]);
    if (!held_overrides.empty()) {
        fresh = load_again(live, problems, held_overrides);
        if (!fresh) return reject(live, problems);
        leaves = changed_leaves(current.attr("model"), fresh.attr("model"));
    }
    set_slot(live, "_problems", py::list());
    set_slot(live, "_written", written);
    bool pending_changed = !py::str(py::list(live.attr("_pending"))).equal(py::str(pending));
    set_slot(live, "_pending", pending);
    if (pending_changed)
        for (py::handle callback : copied(live.attr("_on_pending"))) call_safely(callback, pending);
    if (leaves.empty()) {
        // The same values, maybe from other places (a line added above them, a value moved to
        // another file): the new result answers where they come from now; nothing changed to report.
        set_slot(live, "_current", fresh);
        return;
    }

    py::list diff = diff_of(current, fresh, leaves, classes[1]);
    py::int_ version(live.attr("_version").cast<long>() + 1);
    auto change_of = [&](const py::list &entries) {
        py::object change = new_instance(classes[0]);
        set_slot(change, "version", version);
        set_slot(change, "result", fresh);
        set_slot(change, "diff", entries);
        return change;
    };
    py::object change = change_of(diff);
    // Published whole: a reader holds either the old LoadResult or the new one.
    set_slot(live, "_current", fresh);
    set_slot(live, "_version", version);
    for (py::handle callback : copied(live.attr("_on_change"))) call_safely(callback, change);
    for (py::handle subscription : copied(live.attr("_subscriptions"))) {
        py::tuple prefix = subscription[py::int_(0)];
        py::list below;
        for (std::size_t i = 0; i < leaves.size(); ++i)
            if (starts_with(leaves[i].path, prefix)) below.append(diff[i]);
        if (!below.empty()) call_safely(subscription[py::int_(1)], change_of(below));
    }
}

/// Closes what follows the layers: the file watcher and each source's watch.
void close_watchers(const py::object &notify, const py::list &source_watches) {
    notify.attr("close")();
    for (py::handle watch : source_watches) {
        try {
            watch.attr("close")();
        } catch (py::error_already_set &error) {
            error.restore();
            PyErr_WriteUnraisable(watch.ptr());
        }
    }
}

/// The body of the following thread: waits for changes in the folders, or for a source to say it
/// changed (`poked`), and updates on each. It holds the Live only weakly: a Live dropped without
/// close() is collected, which stops the thread and closes the watchers.
py::object make_follow(const py::object &live, const py::object &notify, int debounce_ms, const py::object &poked,
                       const py::list &source_watches) {
    py::object stop = live.attr("_stop");
    py::object stop_when_collected = method("Live._collected")
                                         .param("reference")
                                         .capture(stop)
                                         .body([](const Args &a) -> py::object {
                                             a.captured(0).attr("set")();
                                             return py::none();
                                         })
                                         .build();
    py::object weak_live = import_from("weakref", "ref")(live, stop_when_collected);
    // What the file watcher checks on every step: a stop, or a source that changed.
    py::object woken = method("Live._woken")
                           .capture(stop)
                           .capture(poked)
                           .body([](const Args &a) -> py::object {
                               return py::bool_(truthy(a.captured(0).attr("is_set")()) || truthy(a.captured(1).attr("is_set")()));
                           })
                           .build();
    py::object wake = import_from("types", "SimpleNamespace")("is_set"_a = woken);
    return method("Live._follow")
        .capture(weak_live)
        .capture(notify)
        .capture(stop)
        .capture(py::int_(debounce_ms))
        .capture(poked)
        .capture(wake)
        .capture(source_watches)
        .body([](const Args &a) -> py::object {
            py::object weak_live = a.captured(0), notify = a.captured(1), stop = a.captured(2), poked = a.captured(4);
            int debounce = a.captured(3).cast<int>();
            // Changes are grouped until none came for a step (half the debounce), for at most the
            // debounce; the stop event is seen within a step.
            int step = std::max(1, std::min(debounce / 2, 50));
            try {
                while (!truthy(stop.attr("is_set")())) {
                    py::object changes = notify.attr("watch")(debounce, step, 0, a.captured(5));
                    if (truthy(stop.attr("is_set")())) break;
                    bool source_changed = truthy(poked.attr("is_set")());
                    if (source_changed) poked.attr("clear")();
                    if (PyUnicode_Check(changes.ptr()) && !source_changed) continue;  // signal or timeout
                    py::object live = weak_live();
                    if (live.is_none()) break;
                    try {
                        update(live);
                    } catch (py::error_already_set &error) {
                        error.restore();
                        PyErr_WriteUnraisable(live.ptr());
                    }
                }
            } catch (...) {
                close_watchers(notify, a.captured(6));
                throw;
            }
            close_watchers(notify, a.captured(6));
            return py::none();
        })
        .build();
}

py::object live_slot(const Args &a, const char *name) { return a["self"].attr(name); }

py::object make_live_class() {
    py::dict ns;
    ns["__init__"] = method("Live.__init__").param("self").body([](const Args &) -> py::object {
        throw py::type_error("Live objects are made by morvane.layers.watch()");
    }).build();
    ns["current"] = property(method("Live.current")
                                 .doc("The LoadResult of the configuration in effect; it never changes in place.")
                                 .param("self")
                                 .body([](const Args &a) { return live_slot(a, "_current"); })
                                 .build());
    ns["version"] = property(method("Live.version")
                                 .doc("1 after the first load, one more for each accepted change.")
                                 .param("self")
                                 .body([](const Args &a) { return live_slot(a, "_version"); })
                                 .build());
    ns["problems"] = property(method("Live.problems")
                                  .doc("The problems of the last rejected update, each at its origin; empty after an accepted one.")
                                  .param("self")
                                  .body([](const Args &a) -> py::object { return copied(live_slot(a, "_problems")); })
                                  .build());
    ns["pending_restart"] = property(
        method("Live.pending_restart")
            .doc("The changes to fields marked RestartRequired() that wait for a restart: path, value in effect, "
                 "waiting value and its origin.")
            .param("self")
            .body([](const Args &a) -> py::object { return copied(live_slot(a, "_pending")); })
            .build());
    ns["on_change"] = method("Live.on_change")
                          .doc("Call `callback(change)` after each accepted change, on the thread that follows the "
                               "files; returns the callback.")
                          .param("self")
                          .param("callback")
                          .body([](const Args &a) -> py::object {
                              live_slot(a, "_on_change").attr("append")(a["callback"]);
                              return a["callback"];
                          })
                          .build();
    ns["subscribe"] = method("Live.subscribe")
                          .doc("Call `callback(change)` after an accepted change to a value at or below `path` "
                               "(`server`, `workers[1].port` or a tuple of steps); the change's diff holds only those "
                               "values. Returns the callback.")
                          .param("self")
                          .param("path")
                          .param("callback")
                          .body([](const Args &a) -> py::object {
                              const py::object &path = a["path"];
                              // Checked against the configuration: a path that names no field is refused now.
                              live_slot(a, "_current").attr("origin")(path);
                              yaml::DataPath steps = yaml::DataPath::from_argument(path);
                              live_slot(a, "_subscriptions").attr("append")(py::make_tuple(steps.tuple(), a["callback"]));
                              return a["callback"];
                          })
                          .build();
    ns["on_reject"] = method("Live.on_reject")
                          .doc("Call `callback(problems)` after each rejected update with its problems, each at its "
                               "origin; returns the callback.")
                          .param("self")
                          .param("callback")
                          .body([](const Args &a) -> py::object {
                              live_slot(a, "_on_reject").attr("append")(a["callback"]);
                              return a["callback"];
                          })
                          .build();
    ns["close"] = method("Live.close")
                      .doc("Stop following the files: the thread ends and the watcher is closed. `current` stays.")
                      .param("self")
                      .returns(py::none())
                      .body([](const Args &a) -> py::object {
                          const py::object &self = a["self"];
                          py::object thread = self.attr("_thread");
                          self.attr("_stop").attr("set")();
                          if (thread.is_none()) return py::none();
                          // From a callback the thread ends by itself once the callback returns.
                          if (!thread.is(import_from("threading", "current_thread")())) thread.attr("join")();
                          set_slot(self, "_thread", py::none());
                          return py::none();
                      })
                      .build();
    ns["__enter__"] = method("Live.__enter__").param("self").body([](const Args &a) { return a["self"]; }).build();
    ns["__exit__"] = method("Live.__exit__")
                         .param("self")
                         .var_positional("exc_info")
                         .returns(py::none())
                         .body([](const Args &a) -> py::object {
                             a["self"].attr("close")();
                             return py::none();
                         })
                         .build();
    ns["__repr__"] = method("Live.__repr__").param("self").body([](const Args &a) -> py::object {
        return py::str("<Live version={} of {}>").format(live_slot(a, "_version"), live_slot(a, "_load")[py::int_(1)].attr("__name__"));
    }).build();
    py::list slots;
    for (const char *slot : LIVE_SLOTS) slots.append(slot);
    return make_class("Live",
                      "A layered configuration followed while the application runs (made by watch()); use it as a "
                      "context manager or close() it.",
                      py::tuple(slots), ns);
}

/// The folders to follow: each file's, each .env file's and each secrets directory. A file replaced
/// by a rename, or Kubernetes' `..data` link swapped, changes its folder, not the file itself.
py::list followed_folders(const py::object &files, const py::object &env_files, const py::object &secrets_dirs) {
    py::module_ path = py::module_::import("os.path");
    py::object fspath = import_from("os", "fspath");
    py::list folders;
    auto add = [&](py::handle given) {
        py::object folder = path.attr("abspath")(given);
        if (truthy(path.attr("isdir")(folder)) && !folders.contains(folder)) folders.append(folder);
    };
    auto each = [&](const py::object &paths, bool folder_of) {
        for (py::handle item : path_list(paths)) {
            py::object name = path.attr("abspath")(fspath(item));
            add(folder_of ? path.attr("dirname")(name) : name);
        }
    };
    each(files, true);
    each(env_files, true);
    each(secrets_dirs, false);
    return folders;
}

/// watch(): every keyword option of `load` (read from its signature, so the two never part), then
/// `debounce`. `layer_paths(model, files, env_file, secrets_dir)` names what a load of the model reads.
py::object make_watch(const py::object &live_class, const py::object &restart_class, const py::tuple &classes,
                      const py::object &load, const py::object &layer_paths) {
    py::object builtins = py::module_::import("builtins");
    FunctionBuilder builder("watch", "watch", MODULE);
    builder
        .doc("Load `model` as load() does, with the same options, then follow every layer that can change (each file,\n"
             "the .env files, the secrets directories, given or declared by the model) and return a Live. Each change\n"
             "reloads every layer: a configuration that validates whole becomes `current` (a new LoadResult) and the\n"
             "on_change callbacks receive what changed; one that does not is rejected, its problems in `problems`, and\n"
             "the configuration in effect stays. Changes that come within `debounce` seconds of each other are one\n"
             "update. Needs the watchfiles package.\n\n"
             "Raises LayeredValidationError when the first load fails.")
        .param("model", builtins.attr("type"))
        .var_positional("files");
    py::list option_names;
    py::object parameter_class = import_from("inspect", "Parameter");
    py::object keyword_only = parameter_class.attr("KEYWORD_ONLY"), empty = parameter_class.attr("empty");
    auto given = [&](py::object value) { return value.is(empty) ? py::object() : value; };
    for (py::handle parameter : import_from("inspect", "signature")(load).attr("parameters").attr("values")()) {
        if (!py::object(parameter.attr("kind")).is(keyword_only)) continue;
        builder.keyword_only(parameter.attr("name").cast<std::string>(), given(parameter.attr("annotation")),
                             given(parameter.attr("default")));
        option_names.append(parameter.attr("name"));
    }
    return builder.keyword_only("debounce", builtins.attr("float"), py::float_(0.05))
        .returns(live_class)
        .capture(live_class)
        .capture(restart_class)
        .capture(classes)
        .capture(load)
        .capture(layer_paths)
        .capture(option_names)
        .body([](const Args &a) -> py::object {
            double debounce = a["debounce"].cast<double>();
            if (!(debounce >= 0 && debounce <= 60)) throw py::value_error("debounce must be between 0 and 60 seconds");
            py::object rust_notify;
            try {
                rust_notify = import_from("watchfiles._rust_notify", "RustNotify");
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_ImportError)) throw;
                throw py::import_error("morvane.layers.watch needs the watchfiles package: pip install 'morvane[live]'");
            }
            py::object load = a.captured(3);
            py::tuple files = a["files"];
            py::dict options;
            for (py::handle name : a.captured(5)) options[name] = a[name.cast<std::string>()];
            // Every load reads the same overrides (an iterator is read once) and the same
            // environment: it cannot change from outside the process, so it is read once.
            const py::object &overrides = a["overrides"];
            options["overrides"] = PyUnicode_Check(overrides.ptr()) ? py::make_tuple(overrides) : py::tuple(copied(overrides));
            if (!a["environ"].is_none())
                options["environ"] = import_from("builtins", "dict")(a["environ"]);
            else if (!a["env_prefix"].is_none())
                options["environ"] = import_from("builtins", "dict")(py::module_::import("os").attr("environ"));
            // Watching starts before the first load, so no change after that load is missed.
            if (options.contains("sources")) options["sources"] = py::tuple(copied(options["sources"]));
            py::tuple paths = a.captured(4)(a["model"], files, a["env_file"], a["secrets_dir"]);
            py::object notify = rust_notify(followed_folders(paths[0], paths[1], paths[2]), false, false, 300, false, false);
            py::object poked = import_from("threading", "Event")();
            py::list source_watches;
            // Until the thread owns the watchers, a failure here closes them.
            try {
                // A source that can follow its changes says so with watch(notify).
                py::object notify_change = method("Live._source_changed")
                                               .capture(poked)
                                               .body([](const Args &a) -> py::object {
                                                   a.captured(0).attr("set")();
                                                   return py::none();
                                               })
                                               .build();
                if (options.contains("sources"))
                    for (py::handle source : options["sources"])
                        if (!PyUnicode_Check(source.ptr()) && py::hasattr(source, "watch"))
                            source_watches.append(source.attr("watch")(notify_change));
                py::object first = load(a["model"], *files, **options);
                py::object live = new_instance(a.captured(0));
                set_slot(live, "_current", first);
                set_slot(live, "_version", py::int_(1));
                for (const char *list : {"_problems", "_pending", "_on_change", "_subscriptions", "_on_reject", "_on_pending"})
                    set_slot(live, list, py::list());
                set_slot(live, "_load", py::make_tuple(load, a["model"], files, options));
                set_slot(live, "_restart", restart_paths(a["model"], a.captured(1)));
                py::list read_files = path_list(paths[0]);
                for (py::handle env_file : path_list(paths[1])) read_files.append(env_file);
                set_slot(live, "_files", read_files);
                set_slot(live, "_written", written_files(read_files));
                set_slot(live, "_classes", a.captured(2));
                set_slot(live, "_stop", import_from("threading", "Event")());
                int debounce_ms = std::max(1, static_cast<int>(debounce * 1000 + 0.5));
                py::object thread = import_from("threading", "Thread")(
                    "target"_a = make_follow(live, notify, debounce_ms, poked, source_watches), "name"_a = "morvane-live",
                    "daemon"_a = true);
                set_slot(live, "_thread", thread);
                thread.attr("start")();
                return live;
            } catch (...) {
                close_watchers(notify, source_watches);
                throw;
            }
        })
        .build();
}

}  // namespace

MORVANE_MODULE(_live, m) {
    py::object restart_class = make_restart_required_class();
    py::object live_class = make_live_class();
    py::tuple classes = py::make_tuple(make_change_class(), make_changed_value_class());
    m.attr("RestartRequired") = restart_class;
    m.attr("Live") = live_class;
    m.attr("Change") = classes[0];
    m.attr("ChangedValue") = classes[1];
    // watch() takes load()'s options: `morvane.layers` makes it with `_watch_for(load, layer_paths)`.
    m.attr("_watch_for") = FunctionBuilder("_watch_for", "_watch_for", MODULE)
                               .param("load")
                               .param("layer_paths")
                               .capture(live_class)
                               .capture(restart_class)
                               .capture(classes)
                               .body([](const Args &a) -> py::object {
                                   return make_watch(a.captured(0), a.captured(1), a.captured(2), a["load"], a["layer_paths"]);
                               })
                               .build();
    m.attr("live_router") = make_live_router(live_class);
}
