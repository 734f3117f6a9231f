// Shared declarations of `morvane.edit`, the local editor server for one config file.
#pragma once

#include "core/function/native_function.h"
#include "core/validation/secrets.h"
#include "core/yaml/data_path.h"

#include <string>
#include <vector>

namespace morvane::edit {

inline constexpr const char *MODULE = "morvane.edit";
/// What pydantic shows in place of a secret; the page never sees more.
using validation::MASK;
/// Header that carries the access token on the page's requests.
inline constexpr const char *TOKEN_HEADER = "x-morvane-token";
/// The largest request body the server reads: far above any config, far below what hurts.
inline constexpr long MAX_BODY_BYTES = 16L * 1024 * 1024;

/// A request that the server answers with `status` and `{"detail": detail, ...extra}`.
struct Refusal {
    int status;
    py::object detail;
    py::dict extra;
};

[[noreturn]] void refuse(int status, const std::string &message);

/// A builder for a function of this module.
FunctionBuilder function(const std::string &name);

// ---------------------------------------------------------------- values (values.cpp)

/// Equal as data: same JSON-like types all the way down (1, 1.0 and True differ), NaN equals NaN.
bool same_data(py::handle a, py::handle b);
/// The first place where two values differ, as "a.b[0]" or "a.b (it would be missing)", or "" when
/// they agree; never the values, which may be secrets.
std::string first_difference(py::handle expected, py::handle actual);
/// Data as the page gets it: JSON types only (keys as text, dates as ISO text).
py::object json_data(py::handle data);
/// The key under which json_data shows a mapping key.
py::object json_key(py::handle key);
/// A copy of lists and mappings that shares nothing with the original.
py::object copy_data(py::handle data);
/// Which old item each item of a changed list is: `source[i]` is the old index of new item i, or
/// -1 for a new item; `changed[i]` when that old item was edited into the new one. Items equal at
/// both ends, then equal items anywhere, then an old mapping anywhere that kept half its entries,
/// then the old mapping sharing the most keys and entries, then the old item in the same place.
struct ItemPairing {
    std::vector<long> source;
    std::vector<bool> changed;
};
ItemPairing pair_items(const py::list &old_items, const py::list &new_items);

/// The text composed into PyYAML's nodes by its safe loader, which keep their marks; None where the
/// text does not compose (it is reported elsewhere) or holds no document.
py::object composed(const py::str &text);

// ---------------------------------------------------------------- secrets (shown_secrets.cpp)

/// Paths of the values in `data` that the model declares secret (pydantic's secret types).
py::set secret_paths(const py::object &model, py::handle data);
/// `data` (JSON-shaped) with every set secret replaced by the mask.
py::object masked(const py::object &model, py::handle data);
/// A document's data as the page and the preview may show it.
struct ShownData {
    py::object data;             // JSON-shaped, with the mask in place of every secret
    py::list masked = py::list();  // the paths where the mask stands
};
/// `data` (JSON-shaped, read from `text`) with the mask in place of every secret: the values at
/// secret places and, wherever else they stand, the values that the text shares with them through
/// an anchor or a merge key, and texts equal to a secret.
ShownData shown_data(const py::object &model, py::handle data, const py::str &text);
/// How the page edits each masked place of `data` (paths as shown_data gives them), by page path:
/// "text" for a text secret, typed anew in a password box; "value" for any other (a number, bytes,
/// a list or mapping, a value shared with a secret), kept or replaced as a whole. `instance` is the
/// data as the model holds it, or None to validate `data`.
py::dict secret_kinds(const py::object &model, py::object instance, py::handle data, const py::list &paths);
/// True when the model can hold a secret anywhere.
bool holds_secrets(const py::object &model);
/// Refuses when the data to be written holds the mask at a secret the file did not hold it in.
void check_no_mask_written(const py::object &model, py::handle written, py::handle original);
/// Where the secrets of a YAML text are (every place shown_data masks): a sorted list of (start,
/// end, path, value, lead), with start and end as character offsets of each value's own text and
/// lead the text that a replacement starts with (the `: ` of a key whose block collection the span
/// takes from the key on, the value's anchor). None when the text does not parse or a secret
/// cannot be located in it (then the text must not be shown at all).
py::object secret_spans(const py::object &model, const py::str &text);
/// The text with each span of `spans` replaced by its lead and the text at the same place in
/// `replacements` (the line breaks that end a block scalar's span are kept; the blanks before a
/// comment that follows on the line become two spaces, so that they do not tell the value's length).
py::str replace_spans(const py::str &text, const py::list &spans, const py::list &replacements);

// ---------------------------------------------------------------- what the page can hold (page_safe.cpp)

/// Refuses (422) data that the page cannot be given: a value that contains itself, or text with
/// a lone surrogate; the message names the place and the reason.
void check_page_can_show(py::handle data, const std::string &file_name);

/// Adds to each error record (with its input) of a dict key that YAML 1.1 read from `body` as
/// other than text the hint that `morvane check` gives.
void add_key_hints(const py::object &model, const py::str &body, py::list &records);

// ---------------------------------------------------------------- shared values (shared_values.cpp)

/// Every place of a value that the text writes once and uses in several places (anchors and
/// aliases, merge keys), with the other places of the same value as messages write them
/// (`items[1].name`); the places are keyed as the page writes them (`items.1.name`) with
/// `page_keys`, else as messages do.
py::dict shared_values(const py::str &body, bool page_keys);
/// Adds to `out` every place (a data path, keys as JSON text) of each value that `text` writes once
/// and uses in several places, where one of those places lies at or below one of `paths`.
/// A data path as the page writes it: its steps as JSON keys, joined by dots (`items.1.name`).
py::str page_path(const py::tuple &path);
void add_places_sharing(const py::str &text, const py::set &paths, py::set &out);
/// A scalar that the text writes once and uses in several places.
struct SharedScalar {
    std::vector<py::tuple> places;   ///< as the loaded data keys them, the anchor's place first
    py::list json_places;            ///< the same places, keys as JSON text
    bool through_merge = false;      ///< a merge key brings it into one of its places
    py::object in_section = py::none();  ///< the nearest shared section above one of its places, as messages write it
};
std::vector<SharedScalar> shared_scalars(const py::str &body);

// ---------------------------------------------------------------- YAML errors (yaml_errors.cpp)

/// A YAML error as the page may see it: line, column and the parser's own words about the
/// problem, never the file's text (which may hold a secret).
std::string yaml_error_text(py::error_already_set &error);

// ---------------------------------------------------------------- the document (document.cpp)

/// A config file's text split for editing: what is kept verbatim and the parsed document.
struct Document {
    py::str lead;       // comment lines and the `---` line before the document, kept verbatim
    py::str body;       // the document itself
    py::str tail;       // a `...` line and comments after the document, kept verbatim
    bool bom = false;   // the text started with a byte order mark
    bool crlf = false;  // the text's lines end in CR LF
    std::vector<bool> crlf_lines;  // in a text with both endings: which of its lines end in CR LF
    py::object raw;     // what yaml.safe_load reads from the file
    std::string name;   // the file's name, for messages
    // Read by read_tree only for a change that the text cannot take by splicing:
    bool tree_read = false;
    py::object tree;    // the round-trip tree (comments, order, styles), None for an empty document
    py::object yaml;    // the round-trip YAML instance configured for this file's layout
    py::object edited = py::none();  // the body with the changes spliced into its text; None when they went through the tree
};

/// Parses the file's text; refuses (422) text that PyYAML cannot read or that writes a key twice.
Document parse_document(const py::str &text, const std::string &file_name);
/// Reads the round-trip tree of the document, once; refuses (422) when the round-trip library
/// cannot read the text.
void read_tree(Document &doc);
/// Applies the page's changes (`base` → `data`) to the tree and to a copy of the raw data;
/// returns the raw data that the written file must load as.
py::object apply_changes(Document &doc, py::handle base, py::handle data);
/// The body with the change to `expected` spliced into its text when that reads back as
/// `expected`, else None.
py::object spliced_body(const Document &doc, py::handle expected);
/// For each place of a scalar that an anchor shares (page paths): its copies (JSON paths) and
/// whether the file takes an edit of every copy and of this copy only (None) or why not (text).
py::dict anchor_choices(const Document &doc);
/// The file's new text; refuses (422) when PyYAML would not read it as `expected`.
py::str render(const Document &doc, py::handle expected);
/// "" when the document's changes can be saved in place; otherwise names what would change.
std::string round_trip_problem(Document &doc);

// ---------------------------------------------------------------- the file (file_store.cpp)

struct FileContent {
    bool exists = false;
    py::bytes bytes;
    std::string version;  // "missing" or the SHA-256 of the bytes
};

FileContent read_file(const py::str &path);
/// The text of the bytes (UTF-8, byte order mark and CR LF noted by parse_document).
py::str decode_text(const FileContent &content, const std::string &file_name);
struct Written {
    std::string version;               // the new content's version
    py::object backup = py::none();    // where the previous content was left, or None
};

/// Replaces the file atomically (temporary file in its folder, fsync, rename), keeping its mode
/// and owner; with `backup`, the previous content is left beside the real file as FILE.bak. A new
/// file gets the usual mode, or with `private_file` is readable and writable by its owner only.
Written write_file(const py::str &path, const py::bytes &content, const FileContent &previous, bool backup,
                   bool private_file);
std::string version_of(const py::bytes &content);
/// True when the file exists and is not to be replaced without asking: no write bit, or not
/// writable by this process.
bool read_only(const py::str &path);
/// Removes the temporary files that interrupted saves of this file (and of its backup) left
/// behind; only this user's own. Returns how many were removed.
int remove_leftovers(const py::str &path);

// ---------------------------------------------------------------- a save, planned (plan.cpp)

/// What a save would write, worked out without writing.
struct SavePlan {
    FileContent content;                // the file as it is now
    py::object original = py::none();   // the data it holds; None when it is missing or empty
    py::str text;                       // the text the save writes
};

/// True when the file holds each field under its alias (the model validates by alias, as
/// pydantic's models do unless told otherwise), false when under its name.
bool file_keys_are_aliases(const py::object &model);
/// Applies the page's changes (payload: data, base, version, force) to the file as it is now;
/// refuses (409) a file that changed since the page loaded it unless forced, (422) data that
/// does not validate or that the file cannot take.
SavePlan plan_save(const py::object &state, const py::dict &payload);
/// The preview of a planned save: its diff against the file and a copy to download, both with
/// the secrets masked (None when a secret cannot be located), and whether anything changes.
py::dict preview_of(const py::object &state, const SavePlan &plan);

// ---------------------------------------------------------------- the server (app.cpp, guard.cpp, serve.cpp)

// ---------------------------------------------------------------- stopping work (cancel.cpp)

/// Raised in a worker thread whose request nobody waits for any more.
py::object request_cancelled();

/// A handler's work while it runs: listed on the app's state with its thread, and cancelled
/// when the client disconnects or the server stops (cancel_all).
class RunningRequest {
public:
    explicit RunningRequest(const py::object &request);
    ~RunningRequest();
    RunningRequest(const RunningRequest &) = delete;
    RunningRequest &operator=(const RunningRequest &) = delete;

private:
    py::object state_;
    py::list record_;  // [thread ident or None once done, the task waiting for the client to leave, receive]
};

/// Raises RequestCancelled in the thread of a record, if it still runs.
void cancel_record(const py::object &record);
/// Cancels every request that runs.
void cancel_all(const py::object &state);

py::object make_create_app();
py::object make_serve();
/// Wraps the app's ASGI stack: Host check, token check, security headers.
py::object make_guard_factory();

}  // namespace morvane::edit
