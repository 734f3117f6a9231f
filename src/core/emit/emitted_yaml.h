// What an emitter run gives: the YAML text and where its structure lies.
#pragma once

#include "core/emit/key_tree.h"

#include <string>
#include <vector>

namespace morvane::yaml {

/// A YAML text and where its structure lies.
struct EmittedYaml {
    std::string text;                  ///< UTF-8
    KeyTree keys;                      ///< mapping keys reached through mappings only, with their lines
    std::vector<size_t> joined_lines;  ///< ascending: lines that continue a multi-line scalar
    int indent = 2;                    ///< the spaces per level the text was written with
};

}  // namespace morvane::yaml
