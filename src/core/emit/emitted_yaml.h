// What an emitter run gives: the YAML text and where its structure lies.
#pragma once

#include "core/emit/key_tree.h"

#include <string>
#include <vector>

namespace morvane::yaml {

/// A key or a list item of an emitted text, when places are recorded.
struct EmittedPlace {
    size_t parent;    ///< the place of the collection it stands in; the root place has none
    size_t line;      ///< where the key or the item's "-" stands
    size_t end_line;  ///< where its value ends, when the value is a scalar or an empty collection
};

/// A YAML text and where its structure lies.
struct EmittedYaml {
    std::string text;                  ///< UTF-8
    KeyTree keys;                      ///< mapping keys reached through mappings only, with their lines
    std::vector<size_t> joined_lines;  ///< ascending: lines that continue a multi-line scalar
    int indent = 2;                    ///< the spaces per level the text was written with
    /// With `record_places` set before writing: the document root first, then every key and list
    /// item in the order written (so each collection's entries are its places' children in order).
    bool record_places = false;
    std::vector<EmittedPlace> places;
};

}  // namespace morvane::yaml
