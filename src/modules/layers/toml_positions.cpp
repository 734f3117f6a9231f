// Where the values of a TOML document were written: a scan of the text that follows tables,
// arrays of tables, dotted keys, arrays and inline tables. The values themselves come from
// `tomllib` (or `tomli`); the scan only places them, and gives up quietly on text it does not follow.
#include "modules/layers/formats.h"

#include <deque>
#include <unordered_map>

namespace morvane::layers {
namespace {

using files::Mark;
using files::NodeKind;

class TomlPositions final : public files::DocumentPositions {
public:
    struct Item {
        NodeKind kind = NodeKind::Scalar;
        Mark start;
        std::vector<std::pair<std::string, Item *>> entries;  // in the order written
        std::vector<Mark> keys;                               // each entry's key
        std::unordered_map<std::string, std::size_t> index;   // key -> position in `entries`
        std::vector<Item *> items;
        bool array_of_tables = false;
        bool explicit_table = false;  // made by a [header] (not only passed through)
    };

    Item *make(NodeKind kind, Mark start) {
        items_.emplace_back();
        items_.back().kind = kind;
        items_.back().start = start;
        return &items_.back();
    }

    /// The value of `key` in `table`, made as `kind` (a table passed through on the way to a key)
    /// when it is not there yet.
    Item *entry(Item *table, const std::string &key, Mark key_mark, NodeKind kind, Mark start) {
        auto found = table->index.find(key);
        if (found != table->index.end()) return table->entries[found->second].second;
        Item *value = make(kind, start);
        table->index.emplace(key, table->entries.size());
        table->entries.emplace_back(key, value);
        table->keys.push_back(key_mark);
        return value;
    }

    Item *root_item = nullptr;

    Node root() override { return root_item; }
    NodeKind kind(Node node) override { return static_cast<const Item *>(node)->kind; }
    Mark start(Node node) override { return static_cast<const Item *>(node)->start; }

    Child value_of(Node mapping, py::handle key) override {
        Child child;
        const Item *table = static_cast<const Item *>(mapping);
        if (!table || table->kind != NodeKind::Mapping || !PyUnicode_Check(key.ptr())) return child;
        auto found = table->index.find(key.cast<std::string>());
        if (found == table->index.end()) return child;
        child.node = table->entries[found->second].second;
        child.key = table->keys[found->second];
        return child;
    }

    Child item_of(Node sequence, Py_ssize_t index) override {
        Child child;
        const Item *array = static_cast<const Item *>(sequence);
        if (!array || array->kind != NodeKind::Sequence || index < 0 ||
            static_cast<std::size_t>(index) >= array->items.size())
            return child;
        child.node = array->items[static_cast<std::size_t>(index)];
        child.key = static_cast<const Item *>(child.node)->start;
        return child;
    }

    std::vector<std::pair<Entry, Node>> entries(Node mapping) override {
        std::vector<std::pair<Entry, Node>> out;
        const Item *table = static_cast<const Item *>(mapping);
        if (!table) return out;
        for (std::size_t i = 0; i < table->entries.size(); ++i)
            out.push_back({Entry{py::str(table->entries[i].first), table->keys[i]}, table->entries[i].second});
        return out;
    }

    std::vector<Node> items(Node sequence) override {
        const Item *array = static_cast<const Item *>(sequence);
        if (!array) return {};
        return std::vector<Node>(array->items.begin(), array->items.end());
    }

    bool plain_text(Node, std::string &) override { return false; }  // TOML values carry their type
    int traverse(visitproc, void *) const override { return 0; }      // no Python objects held

private:
    std::deque<Item> items_;  // stays where it is while items are added
};

/// The scan: one pass over the text, counting lines and columns (in characters, as YAML marks do).
class Scanner {
public:
    Scanner(const std::string &text, TomlPositions &positions) : text_(text), positions_(positions) {}

    /// False when the text took a turn the scan does not follow.
    bool document() {
        TomlPositions::Item *table = positions_.root_item = positions_.make(NodeKind::Mapping, Mark{});
        while (true) {
            skip_blank(true);
            if (at_ >= text_.size()) return true;
            char c = text_[at_];
            if (c == '[') {
                table = header();
                if (!table) return false;
            } else {
                if (!key_value(table)) return false;
            }
            skip_blank(false);
            if (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r') return false;
        }
    }

private:
    Mark mark() const { return Mark{line_, column_}; }

    void advance() {
        unsigned char c = static_cast<unsigned char>(text_[at_++]);
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++column_;  // a continuation byte is part of the character before it
        }
    }

    /// Blanks and comments; with `lines`, line breaks too.
    void skip_blank(bool lines) {
        while (at_ < text_.size()) {
            char c = text_[at_];
            if (c == ' ' || c == '\t' || (lines && (c == '\n' || c == '\r'))) {
                advance();
            } else if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\n') advance();
            } else {
                break;
            }
        }
    }

    bool starts_with(const char *what) const { return text_.compare(at_, std::char_traits<char>::length(what), what) == 0; }

    /// A quoted string (basic, literal, multi-line) from its opening quote; `out` receives its
    /// text with the escapes the keys use most read (a key with other escapes is not found later).
    bool string(std::string *out) {
        char quote = text_[at_];
        bool multiline = starts_with(quote == '"' ? "\"\"\"" : "'''");
        for (int i = 0; i < (multiline ? 3 : 1); ++i) advance();
        while (at_ < text_.size()) {
            char c = text_[at_];
            if (c == quote && (!multiline || starts_with(quote == '"' ? "\"\"\"" : "'''"))) {
                for (int i = 0; i < (multiline ? 3 : 1); ++i) advance();
                // A multi-line string may end with up to two more quotes of its own.
                while (multiline && at_ < text_.size() && text_[at_] == quote) advance();
                return true;
            }
            if (!multiline && c == '\n') return false;
            if (c == '\\' && quote == '"') {
                advance();
                if (at_ >= text_.size()) return false;
                char escaped = text_[at_];
                if (out) *out += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
                advance();
                continue;
            }
            if (out) *out += c;
            advance();
        }
        return false;
    }

    /// One key of a dotted key: bare or quoted.
    bool simple_key(std::string &key) {
        if (at_ >= text_.size()) return false;
        if (text_[at_] == '"' || text_[at_] == '\'') return string(&key);
        std::size_t begin = at_;
        while (at_ < text_.size()) {
            char c = text_[at_];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) break;
            advance();
        }
        key = text_.substr(begin, at_ - begin);
        return !key.empty();
    }

    /// A dotted key: its parts and where each starts.
    bool dotted_key(std::vector<std::pair<std::string, Mark>> &parts) {
        while (true) {
            skip_blank(false);
            Mark start = mark();
            std::string key;
            if (!simple_key(key)) return false;
            parts.emplace_back(std::move(key), start);
            skip_blank(false);
            if (at_ >= text_.size() || text_[at_] != '.') return true;
            advance();
        }
    }

    /// `[a.b]` or `[[a.b]]`: the table that the lines below fill.
    TomlPositions::Item *header() {
        Mark start = mark();
        bool array = starts_with("[[");
        advance();
        if (array) advance();
        std::vector<std::pair<std::string, Mark>> parts;
        if (!dotted_key(parts)) return nullptr;
        if (!starts_with(array ? "]]" : "]")) return nullptr;
        advance();
        if (array) advance();
        TomlPositions::Item *table = positions_.root_item;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            bool last = i + 1 == parts.size();
            NodeKind kind = last && array ? NodeKind::Sequence : NodeKind::Mapping;
            TomlPositions::Item *next = positions_.entry(table, parts[i].first, parts[i].second, kind, start);
            if (next->kind == NodeKind::Sequence && !(last && array)) {
                if (next->items.empty()) return nullptr;
                next = next->items.back();  // the table of the last [[...]] so far
            }
            table = next;
        }
        if (array) {
            if (table->kind != NodeKind::Sequence) return nullptr;
            table->array_of_tables = true;
            table->items.push_back(positions_.make(NodeKind::Mapping, start));
            return table->items.back();
        }
        if (table->kind != NodeKind::Mapping) return nullptr;
        if (!table->explicit_table) {
            table->start = start;
            table->explicit_table = true;
        }
        return table;
    }

    /// `a.b = value` into `table`.
    bool key_value(TomlPositions::Item *table) {
        std::vector<std::pair<std::string, Mark>> parts;
        if (!dotted_key(parts)) return false;
        skip_blank(false);
        if (at_ >= text_.size() || text_[at_] != '=') return false;
        advance();
        skip_blank(false);
        Mark start = mark();
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            table = positions_.entry(table, parts[i].first, parts[i].second, NodeKind::Mapping, parts[i].second);
            if (table->kind != NodeKind::Mapping) return false;
        }
        TomlPositions::Item *value = positions_.entry(table, parts.back().first, parts.back().second, NodeKind::Scalar, start);
        return this->value(value);
    }

    /// A value into `item` (made as a scalar at the value's start): its kind and contents.
    bool value(TomlPositions::Item *item) {
        if (at_ >= text_.size()) return false;
        char c = text_[at_];
        if (c == '"' || c == '\'') return string(nullptr);
        if (c == '[') {
            item->kind = NodeKind::Sequence;
            advance();
            while (true) {
                skip_blank(true);
                if (at_ >= text_.size()) return false;
                if (text_[at_] == ']') {
                    advance();
                    return true;
                }
                TomlPositions::Item *element = positions_.make(NodeKind::Scalar, mark());
                item->items.push_back(element);
                if (!value(element)) return false;
                skip_blank(true);
                if (at_ < text_.size() && text_[at_] == ',') advance();
            }
        }
        if (c == '{') {
            item->kind = NodeKind::Mapping;
            advance();
            while (true) {
                skip_blank(false);
                if (at_ >= text_.size()) return false;
                if (text_[at_] == '}') {
                    advance();
                    return true;
                }
                if (!key_value(item)) return false;
                skip_blank(false);
                if (at_ < text_.size() && text_[at_] == ',') advance();
            }
        }
        // A number, a boolean or a date: up to the next separator.
        std::size_t begin = at_;
        while (at_ < text_.size()) {
            char here = text_[at_];
            if (here == ',' || here == ']' || here == '}' || here == '\n' || here == '\r' || here == '#') break;
            advance();
        }
        return at_ > begin;
    }

    const std::string &text_;
    TomlPositions &positions_;
    std::size_t at_ = 0;
    Py_ssize_t line_ = 0, column_ = 0;
};

}  // namespace

std::unique_ptr<files::DocumentPositions> toml_positions(const std::string &text) {
    auto positions = std::make_unique<TomlPositions>();
    Scanner scanner(text, *positions);
    if (!scanner.document()) return nullptr;
    return positions;
}

}  // namespace morvane::layers
