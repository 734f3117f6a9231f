// Block-style YAML writing. A direct port of the parts of PyYAML's Emitter that a block-style
// safe dump of JSON-shaped data reaches (plain, single- and double-quoted scalars, block and
// empty flow collections), driven by node calls from a front end instead of an event queue.
#include "core/emit/block_writer.h"

#include "core/yaml/escapes.h"
#include "core/yaml/resolver.h"

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace morvane::yaml {

namespace {

constexpr Py_UCS4 END_OF_TEXT = 0xFFFFFFFF;
constexpr int BEST_WIDTH = 80;

/// The bits set in a mask of sixteen bytes, without the library call that __builtin_popcount
/// makes on processors where it is not an instruction.
inline unsigned bits_set(unsigned mask) {
    mask = mask - ((mask >> 1) & 0x5555u);
    mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
    mask = (mask + (mask >> 4)) & 0x0F0Fu;
    return (mask + (mask >> 8)) & 0x1Fu;
}

/// Where the word of the UTF-8 bytes `data` that goes on from `at` ends (at the next space, else
/// at `size`); the continuation bytes it holds are added to `continuations`.
size_t plain_word_end(const unsigned char *data, size_t at, size_t size, size_t &continuations) {
#ifdef __SSE2__
    // Sixteen bytes at a time. Continuation bytes (0x80..0xBF) are the signed bytes below 0xC0's -64.
    const __m128i space = _mm_set1_epi8(' '), below_leads = _mm_set1_epi8(static_cast<char>(0xC0));
    for (; size - at >= 16; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
        const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, space)));
        const auto followers = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(block, below_leads)));
        if (spaces) {
            const int before = __builtin_ctz(spaces);
            continuations += static_cast<size_t>(bits_set(followers & ((1u << before) - 1)));
            return at + static_cast<size_t>(before);
        }
        continuations += static_cast<size_t>(bits_set(followers));
    }
#endif
    for (; at < size && data[at] != ' '; ++at) continuations += is_utf8_continuation(data[at]);
    return at;
}

}  // namespace

// ---- output ----------------------------------------------------------------------------

BlockWriter::BlockWriter(int best_indent, EmittedYaml &result, size_t expected_size)
    : best_indent_(best_indent), result_(result), record_places_(result.record_places) {
    result_.indent = best_indent;
    if (record_places_) result_.places.push_back(EmittedPlace{KeyTree::NONE, 0, 0});
    result_.text.assign(expected_size + 64, '\0');
    result_.keys.reserve(expected_size / 24, expected_size / 4);  // a key to a line or so
    cursor_ = result_.text.data();
    limit_ = cursor_ + result_.text.size();
}

void BlockWriter::grow(size_t count) {
    std::string &text = result_.text;
    size_t used = static_cast<size_t>(cursor_ - text.data());
    text.resize(std::max(text.size() * 2, used + count + 64));
    cursor_ = text.data() + used;
    limit_ = text.data() + text.size();
}

/// The escape that a double-quoted scalar uses for `ch`.
void BlockWriter::put_escape(Py_UCS4 ch) {
    char escape[MAX_HEX_ESCAPE];
    const size_t length = write_escape(escape, ch);
    put(std::string_view(escape, length));
    column_ += static_cast<long>(length);
}

// ---- nodes -----------------------------------------------------------------------------

template <typename Char>
StringFacts BlockWriter::facts_of(const Text<Char> &text) {
    return StringFacts{analyze_scalar(text), plain_reads_as_string(text)};
}

template <typename Char>
void BlockWriter::string(const Text<Char> &text) {
    start_node();
    write_string(text, facts_of(text));
    end_leaf();
}

void BlockWriter::string(const Utf8Text &text) {
    start_node();
    // The resolver's patterns are all ASCII: it reads the bytes as it would the characters.
    write_string(text, StringFacts{analyze_scalar(text), plain_reads_as_string(bytes_text(text.data, text.size))});
    end_leaf();
}

Text<Py_UCS4> BlockWriter::decoded(const Utf8Text &text) {
    decoded_.resize(text.characters);
    const auto *at = reinterpret_cast<const unsigned char *>(text.data), *const end = at + text.size;
    Py_UCS4 *out = decoded_.data();
    while (at < end) {
        if (*at < 0x80) {
            *out++ = *at++;
            continue;
        }
        at += decode_valid_utf8(at, *out++);  // the reader found the text well-formed
    }
    return Text<Py_UCS4>{decoded_.data(), static_cast<Py_ssize_t>(out - decoded_.data()), false};
}

void BlockWriter::plain(std::string_view text) {
    start_node();
    const long saved = indent_;  // a scalar's indentation level ends with it
    increase_indent(true);
    write_plain(Text<Py_UCS1>{reinterpret_cast<const Py_UCS1 *>(text.data()), static_cast<Py_ssize_t>(text.size()), true},
                !simple_key_context_);
    indent_ = saved;
    end_leaf();
}

void BlockWriter::empty_collection(const char *open, const char *close) {
    start_node();
    write_indicator(open, true, true);
    write_indicator(close, false);  // the flow level and indentation it opens change nothing in between
    end_leaf();
}

void BlockWriter::begin_sequence() {
    start_node();
    bool indentless = mapping_context_ && !indention_;
    push_indent(false, indentless);
    ++sequence_depth_;
    if (record_places_) open_places_.push_back(place_);
}

void BlockWriter::item() {
    write_indent();
    if (record_places_) add_place();
    write_indicator("-", true, false, true);
    next_in_mapping_ = false;
}

void BlockWriter::end_sequence() {
    --sequence_depth_;
    pop_indent();
    if (record_places_) open_places_.pop_back();
}

void BlockWriter::begin_mapping() {
    start_node();
    push_indent(false);
    mapping_parents_.push_back(parent_key_);
    if (record_places_) open_places_.push_back(place_);
}

template <typename Char>
void BlockWriter::start_key(const Text<Char> &text) {
    write_indent();
    if (sequence_depth_ == 0) {  // only keys reached through mappings alone have a path
        std::string_view utf8;
        if (sizeof(Char) == 1 && text.ascii) {
            utf8 = std::string_view(reinterpret_cast<const char *>(text.data), static_cast<size_t>(text.size));
        } else {
            key_utf8_.clear();
            append_range(key_utf8_, text, 0, text.size);
            utf8 = key_utf8_;
        }
        parent_key_ = result_.keys.add(mapping_parents_.back(), utf8, line_);
    }
    if (record_places_) add_place();
    root_context_ = false;
    mapping_context_ = true;
}

template <typename Char>
void BlockWriter::key(const Text<Char> &text, const StringFacts &facts) {
    start_key(text);
    if (simple_key(text, facts)) {
        simple_key_context_ = true;
        write_string(text, facts);
        write_indicator(":", false);
    } else {
        write_indicator("?", true, false, true);
        simple_key_context_ = false;
        write_string(text, facts);
        write_indent();
        write_indicator(":", true, false, true);
    }
    next_in_mapping_ = true;
}

template <typename Char>
void BlockWriter::key(const Text<Char> &text, KeyFacts &kept) {
    if (!simple_key(text, kept.facts)) return key(text, kept.facts);
    start_key(text);
    simple_key_context_ = true;
    // Every style begins with the space that separates it from what stands before on the line.
    if (!whitespace_) {
        put(' ');
        ++column_;
        whitespace_ = true;
    }
    if (kept.written.empty()) {
        const size_t from = static_cast<size_t>(cursor_ - result_.text.data());
        const long column = column_;
        write_string(text, kept.facts);
        write_indicator(":", false);
        kept.written.reserve(static_cast<size_t>(cursor_ - (result_.text.data() + from)) + SPACE_BLOCK);
        kept.written.assign(result_.text.data() + from, cursor_);
        kept.columns = column_ - column;
    } else {
        put_padded(kept.written);
        column_ += kept.columns;
        // What writing the text and its ':' leaves behind.
        whitespace_ = false;
        indention_ = false;
        open_ended_ = false;
    }
    next_in_mapping_ = true;
}

void BlockWriter::end_mapping() {
    pop_indent();
    parent_key_ = mapping_parents_.back();
    mapping_parents_.pop_back();
    if (record_places_) open_places_.pop_back();
}

void BlockWriter::finish() {
    write_indent();  // document end
    if (open_ended_) {  // stream end after a root plain scalar
        write_indicator("...", true);
        write_indent();
    }
    result_.text.resize(static_cast<size_t>(cursor_ - result_.text.data()));
    cursor_ = limit_ = nullptr;
}

template <typename T>
void BlockWriter::write_string(const T &text, const StringFacts &facts) {
    // No scalar is written in flow context: flow collections are empty.
    const StringStyle style =
        choose_string_style(facts, simple_key_context_ ? StringPlace::simple_key : StringPlace::block);
    const long saved = indent_;  // a scalar's indentation level ends with it
    increase_indent(true);
    bool split = !simple_key_context_;
    in_scalar_ = true;
    switch (style) {
        case StringStyle::plain: write_plain(text, split); break;
        case StringStyle::single_quoted:
            write_single_quoted(text, split, !facts.analysis.has_single_quote() && !facts.analysis.multiline());
            break;
        case StringStyle::double_quoted: write_double_quoted(text, split); break;
    }
    in_scalar_ = false;
    indent_ = saved;
}

// ---- layout ----------------------------------------------------------------------------

void BlockWriter::write_other_line_break(Py_UCS4 line_break) {
    whitespace_ = true;
    indention_ = true;
    column_ = 0;
    reserve(4);
    cursor_ = encode_utf8(cursor_, line_break);
}

template <typename Char>
void BlockWriter::write_text(const Text<Char> &text, Py_ssize_t start, Py_ssize_t end) {
    if (start >= end) return;
    reserve(utf8_room(text, end - start));
    cursor_ = encode_utf8(cursor_, text, start, end);
    column_ += static_cast<long>(end - start);
}

template <typename Char>
void BlockWriter::write_breaks(const Text<Char> &text, Py_ssize_t start, Py_ssize_t end) {
    if (text[start] == '\n') write_line_break();
    for (Py_ssize_t i = start; i < end; ++i) {
        if (text[i] == '\n')
            write_line_break();
        else
            write_other_line_break(text[i]);
    }
}

// ---- scalar writers --------------------------------------------------------------------

/// Plain scalars reach here without line breaks (those are never written plain).
template <typename T>
void BlockWriter::write_plain(const T &text, bool split) {
    if (root_context_) open_ended_ = true;
    if (text.size == 0) return;
    if (!whitespace_) {
        put(' ');
        ++column_;
    }
    whitespace_ = false;
    indention_ = false;
    if (!split || column_ + characters(text) <= BEST_WIDTH) {  // too short to fold
        write_whole(text);
        return;
    }
    fold_plain(text, split);
}

template <typename Char>
void BlockWriter::fold_plain(const Text<Char> &text, bool split) {
    bool spaces = false, breaks = false;
    Py_ssize_t start = 0;
    for (Py_ssize_t end = 0; end <= text.size; ++end) {
        if (!spaces && !breaks)  // inside a word nothing happens until its end
            while (end < text.size && text[end] != ' ' && !is_yaml_break(text[end])) ++end;
        Py_UCS4 ch = end < text.size ? text[end] : END_OF_TEXT;
        if (spaces) {
            if (ch != ' ') {
                if (start + 1 == end && column_ > BEST_WIDTH && split) {
                    write_indent();
                    whitespace_ = false;
                    indention_ = false;
                } else {
                    write_text(text, start, end);
                }
                start = end;
            }
        } else if (breaks) {
            if (!is_yaml_break(ch)) {
                write_breaks(text, start, end);
                write_indent();
                whitespace_ = false;
                indention_ = false;
                start = end;
            }
        } else if (ch == END_OF_TEXT || ch == ' ' || is_yaml_break(ch)) {
            write_text(text, start, end);
            start = end;
        }
        if (ch != END_OF_TEXT) {
            spaces = ch == ' ';
            breaks = is_yaml_break(ch);
        }
    }
}

// fold_plain above with no line break to meet: a space is one byte, and words are counted in
// characters as their bytes go by. What a line holds is copied once, when the line ends.
void BlockWriter::fold_plain(const Utf8Text &text, bool split) {
    const auto *const data = reinterpret_cast<const unsigned char *>(text.data);
    const size_t size = text.size;
    bool spaces = false;
    size_t start = 0, unwritten = 0;  // the line's bytes from `unwritten` on are counted, not yet copied
    for (size_t end = 0; end <= size; ++end) {
        if (!spaces) {  // inside a word nothing happens until its end
            size_t continuations = 0;
            end = plain_word_end(data, end, size, continuations);
            column_ += static_cast<long>(end - start - continuations);
            start = end;
        } else if (end == size || data[end] != ' ') {
            if (start + 1 == end && column_ > BEST_WIDTH && split) {
                put(std::string_view(text.data + unwritten, start - unwritten));
                write_indent();
                whitespace_ = false;
                indention_ = false;
                unwritten = end;
            } else {
                column_ += static_cast<long>(end - start);
            }
            start = end;
        }
        if (end < size) spaces = data[end] == ' ';
    }
    put(std::string_view(text.data + unwritten, size - unwritten));
}

/// `simple`: the text holds no quote and no line break.
template <typename T>
void BlockWriter::write_single_quoted(const T &text, bool split, bool simple) {
    write_indicator("'", true);
    if (simple && (!split || column_ + characters(text) <= BEST_WIDTH)) {  // too short to fold
        write_whole(text);
        write_indicator("'", false);
        return;
    }
    fold_single_quoted(text, split);
}

template <typename Char>
void BlockWriter::fold_single_quoted(const Text<Char> &text, bool split) {
    bool spaces = false, breaks = false;
    Py_ssize_t start = 0;
    for (Py_ssize_t end = 0; end <= text.size; ++end) {
        if (!spaces && !breaks)  // inside a word nothing happens until its end
            while (end < text.size && text[end] != ' ' && text[end] != '\'' && !is_yaml_break(text[end])) ++end;
        Py_UCS4 ch = end < text.size ? text[end] : END_OF_TEXT;
        if (spaces) {
            if (ch != ' ') {
                if (start + 1 == end && column_ > BEST_WIDTH && split && start != 0 && end != text.size)
                    write_indent();
                else
                    write_text(text, start, end);
                start = end;
            }
        } else if (breaks) {
            if (!is_yaml_break(ch)) {
                write_breaks(text, start, end);
                write_indent();
                start = end;
            }
        } else if (ch == END_OF_TEXT || ch == ' ' || is_yaml_break(ch) || ch == '\'') {
            if (start < end) {
                write_text(text, start, end);
                start = end;
            }
        }
        if (ch == '\'') {
            put("''");
            column_ += 2;
            start = end + 1;
        }
        if (ch != END_OF_TEXT) {
            spaces = ch == ' ';
            breaks = is_yaml_break(ch);
        }
    }
    write_indicator("'", false);
}

template <typename Char>
void BlockWriter::write_double_quoted(const Text<Char> &text, bool split) {
    write_indicator("\"", true);
    Py_ssize_t start = 0;
    for (Py_ssize_t end = 0; end <= text.size; ++end) {
        // Characters written as they are, inside a run already started, change nothing.
        while (end < text.size && start < end && text[end] != ' ' && is_raw_in_double_quotes(text[end])) ++end;
        Py_UCS4 ch = end < text.size ? text[end] : END_OF_TEXT;
        if (ch == END_OF_TEXT || !is_raw_in_double_quotes(ch)) {
            if (start < end) {
                write_text(text, start, end);
                start = end;
            }
            if (ch != END_OF_TEXT) {
                put_escape(ch);
                start = end + 1;
            }
        }
        if (0 < end && end < text.size - 1 && (ch == ' ' || start >= end) &&
            column_ + (end - start) > BEST_WIDTH && split) {
            write_text(text, start, end);
            put('\\');
            ++column_;
            if (start < end) start = end;
            write_indent();
            whitespace_ = false;
            indention_ = false;
            if (text[start] == ' ') {
                put('\\');
                ++column_;
            }
        }
    }
    write_indicator("\"", false);
}

template void BlockWriter::string(const Text<Py_UCS1> &);
template void BlockWriter::string(const Text<Py_UCS2> &);
template void BlockWriter::string(const Text<Py_UCS4> &);
template void BlockWriter::key(const Text<Py_UCS1> &, const StringFacts &);
template void BlockWriter::key(const Text<Py_UCS2> &, const StringFacts &);
template void BlockWriter::key(const Text<Py_UCS4> &, const StringFacts &);
template void BlockWriter::key(const Text<Py_UCS1> &, KeyFacts &);
template void BlockWriter::key(const Text<Py_UCS2> &, KeyFacts &);
template void BlockWriter::key(const Text<Py_UCS4> &, KeyFacts &);
template StringFacts BlockWriter::facts_of(const Text<Py_UCS1> &);
template StringFacts BlockWriter::facts_of(const Text<Py_UCS2> &);
template StringFacts BlockWriter::facts_of(const Text<Py_UCS4> &);

}  // namespace morvane::yaml
