// Native YAML loader: builds what `yaml.safe_load` builds for the YAML that configuration files use.
#pragma once

#include "core/function/py.h"

namespace morvane {

/// Loads one YAML document from UTF-8 text into Python objects equal to `yaml.safe_load(text)`'s
/// result, with the same types and the same key order, and sets `handled` to true.
///
/// Covers block and flow collections, plain, quoted and block scalars, comments, a leading `---`,
/// trailing `...` and a byte order mark, the YAML 1.1 implicit types of the safe loader, anchors
/// and aliases (the same object at every use), merge keys (`<<`) in block and flow mappings, and
/// the standard tags `!!str`, `!!int`, `!!float`, `!!bool`, `!!null`, `!!seq` and `!!map`. For
/// anything else (other tags, directives, complex keys, recursive aliases, several documents,
/// line breaks other than "\n", nesting deeper than 200 levels) and for any text PyYAML would
/// reject, it returns an empty object with `handled` false and no Python error set: the caller
/// then passes the same text to `yaml.safe_load`, whose result and error messages apply. Any other
/// failure (MemoryError, an interrupt) raises py::error_already_set, or std::bad_alloc.
py::object load_yaml(std::string_view utf8_text, bool &handled);

/// Told where each node begins while the loader builds a document, as byte offsets into the text.
/// Nodes arrive depth first; a mapping's entries arrive as key node, value node, then `entry`.
class NodeRecorder {
public:
    virtual ~NodeRecorder() = default;
    /// A scalar; `empty` for a value or key left out (`key:` with nothing after it).
    virtual void scalar(std::size_t start, bool empty) = 0;
    /// The scalar recorded last is plain and untagged, written on one line as the bytes
    /// [offset, offset + length) of the text: the text the resolver typed it by.
    virtual void plain(std::size_t offset, std::size_t length) = 0;
    virtual void begin_collection(bool mapping, std::size_t start) = 0;
    virtual void end_collection() = 0;
    /// Closes a mapping entry: the last two nodes recorded are its key and value; `key` is the key built.
    virtual void entry(const py::object &key) = 0;
    /// The node begun last (a scalar, or a collection just begun) carries the anchor numbered
    /// `anchor`; anchors are numbered from 0 in the order they are written.
    virtual void anchor(std::size_t anchor) = 0;
    /// An alias at `start` stands where a node would, for the node that carries anchor `anchor`.
    virtual void alias(std::size_t start, std::size_t anchor) = 0;
    /// Closes a mapping entry whose key is the merge key `<<`: the last two nodes recorded are that
    /// key and its value (a mapping, or a sequence of mappings), whose entries the mapping takes in,
    /// its own entries winning, then those of later merges, and in a sequence the earlier mappings.
    virtual void merge() = 0;
};

/// `load_yaml` that also tells `recorder` where every node begins. The recording is only made
/// for the documents that the native loader handles; without a recorder nothing is recorded.
py::object load_yaml(std::string_view utf8_text, bool &handled, NodeRecorder &recorder);

/// `yaml.safe_load(text)`: its result, or its exception, for any str. The native loader reads
/// the text while PyYAML's setup is its own and the text is one it handles; PyYAML reads the rest.
py::object safe_load_text(const py::str &text);

}  // namespace morvane
