// The mapping keys of a YAML document by nesting, with the line on which each key stands.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvane::yaml {

/// Keys reached from the document root through mappings only. Adding a key is a few stores;
/// a lookup walks the siblings at each level of the path, and below a key with many children
/// goes through a hash index of them, built on the first lookup that passes the first few.
class KeyTree {
public:
    static constexpr size_t ROOT = 0;
    static constexpr size_t NONE = static_cast<size_t>(-1);

    KeyTree() { entries_.push_back(Entry{}); }

    /// Room for about `keys` keys of `bytes` bytes in all.
    void reserve(size_t keys, size_t bytes) {
        entries_.reserve(keys + 1);
        key_bytes_.reserve(bytes);
    }

    /// Adds `key`, standing on `line`, as the last child of `parent`; returns the new key's index.
    size_t add(size_t parent, std::string_view key, size_t line) {
        size_t index = entries_.size();
        entries_.push_back(Entry{key_bytes_.size(), key.size(), NONE, NONE, line});
        key_bytes_.append(key);
        if (!indexes_.empty()) indexes_.erase(parent);
        Entry &owner = entries_[parent];
        if (owner.last_child == NONE)
            owner.first_child = index;
        else
            entries_[owner.last_child].next_sibling = index;
        owner.last_child = index;
        return index;
    }

    /// The key `key` directly below `parent` (the first such key, should one repeat), or none.
    size_t child(size_t parent, std::string_view key) const {
        if (parent == NONE) return NONE;
        size_t child = entries_[parent].first_child;
        for (int steps = 0; child != NONE; ++steps, child = entries_[child].next_sibling) {
            if (key_of(child) == key) return child;
            // None of the first siblings is the key: the rest are looked up by hash, the first
            // match again, so that a repeated key still resolves to its first place.
            if (steps == LINEAR_STEPS) return indexed_child(parent, child, key);
        }
        return NONE;
    }

    /// The line of a key; none for the root or none.
    size_t line(size_t key) const { return key == ROOT || key == NONE ? NONE : entries_[key].line; }

    /// The line of the key at `path`, if there is one.
    template <typename Path>
    std::optional<size_t> line_of(const Path &path) const {
        size_t at = ROOT;
        for (std::string_view key : path) at = child(at, key);
        size_t found = line(at);
        return found == NONE ? std::nullopt : std::optional<size_t>(found);
    }

    /// Calls `visit(path, line)` for every key, each before the keys below it, siblings in order.
    template <typename Visit>
    void for_each_key(Visit &&visit) const {
        std::vector<std::string_view> path;
        visit_below(ROOT, path, visit);
    }

    /// Shifts every line by `offset` (text put in front of the document).
    void shift_lines(size_t offset) {
        for (size_t i = 1; i < entries_.size(); ++i) entries_[i].line += offset;
    }

private:
    /// Siblings compared one by one before a lookup goes through the parent's index.
    static constexpr int LINEAR_STEPS = 16;

    struct Entry {
        size_t key_offset = 0, key_length = 0;
        size_t first_child = NONE, next_sibling = NONE;
        size_t line = 0;
        size_t last_child = NONE;

        Entry() = default;
        Entry(size_t offset, size_t length, size_t first, size_t next, size_t line_number)
            : key_offset(offset), key_length(length), first_child(first), next_sibling(next), line(line_number) {}
    };

    template <typename Visit>
    void visit_below(size_t at, std::vector<std::string_view> &path, Visit &visit) const {
        for (size_t child = entries_[at].first_child; child != NONE; child = entries_[child].next_sibling) {
            path.push_back(key_of(child));
            visit(static_cast<const std::vector<std::string_view> &>(path), entries_[child].line);
            visit_below(child, path, visit);
            path.pop_back();
        }
    }

    std::string_view key_of(size_t index) const {
        return std::string_view(key_bytes_).substr(entries_[index].key_offset, entries_[index].key_length);
    }

    /// The first key `key` among `parent`'s children from `from` on, through the parent's index.
    /// The index holds key indexes only (no views of key_bytes_), so it stays valid as the tree is
    /// moved or copied; adding a child drops the parent's index.
    size_t indexed_child(size_t parent, size_t from, std::string_view key) const {
        std::vector<size_t> &slots = indexes_[parent];
        if (slots.empty()) {
            size_t children = 0;
            for (size_t c = from; c != NONE; c = entries_[c].next_sibling) ++children;
            size_t size = 16;
            while (size < 2 * children) size *= 2;
            slots.assign(size, NONE);
            for (size_t c = from; c != NONE; c = entries_[c].next_sibling) {
                size_t &slot = slot_of(slots, key_of(c));
                if (slot == NONE) slot = c;  // the first of repeated keys stays
            }
        }
        return slot_of(slots, key);
    }

    /// The slot of `slots` (open addressing, a power of two in size) that holds `key`, or the empty
    /// slot where it would go.
    size_t &slot_of(std::vector<size_t> &slots, std::string_view key) const {
        const size_t mask = slots.size() - 1;
        for (size_t at = std::hash<std::string_view>()(key) & mask;; at = (at + 1) & mask)
            if (slots[at] == NONE || key_of(slots[at]) == key) return slots[at];
    }

    std::string key_bytes_;
    std::vector<Entry> entries_;
    /// Hash indexes of the children of keys with many, from the first child past LINEAR_STEPS.
    mutable std::unordered_map<size_t, std::vector<size_t>> indexes_;
};

}  // namespace morvane::yaml
