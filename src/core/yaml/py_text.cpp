// UTF-8 conversions between interpreter strings and the YAML engine's byte buffers.
#include "core/yaml/py_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace morvane::yaml {

std::string utf8_of(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected str, got " + std::string(Py_TYPE(text.ptr())->tp_name));
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data) return std::string(data, static_cast<size_t>(size));
    PyErr_Clear();
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string_view utf8_view(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected str, got " + std::string(Py_TYPE(text.ptr())->tp_name));
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string_view(data, static_cast<size_t>(size));
}

namespace {

/// Bytes in one step of the ASCII runs below.
constexpr std::ptrdiff_t BLOCK = 16;

/// One bit for each of the BLOCK bytes at `p` (the first byte in the lowest bit), set for the
/// bytes beyond ASCII.
inline unsigned non_ascii_bits(const unsigned char *p) {
#ifdef __SSE2__
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))));
#else
    unsigned bits = 0;
    for (std::ptrdiff_t i = 0; i < BLOCK; ++i) bits |= static_cast<unsigned>(p[i] >> 7) << i;
    return bits;
#endif
}

/// True when the BLOCK bytes at `p` are all ASCII.
inline bool ascii_block(const unsigned char *p) { return non_ascii_bits(p) == 0; }

/// Widens the BLOCK ASCII bytes at `p` into code units at `out`.
template <typename Unit>
inline void widen_block(const unsigned char *p, Unit *out) {
#ifdef __SSE2__
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    if constexpr (sizeof(Unit) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
    } else {
        const __m128i zero = _mm_setzero_si128();
        const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
        if constexpr (sizeof(Unit) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), low);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), high);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(low, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4), _mm_unpackhi_epi16(low, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), _mm_unpacklo_epi16(high, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm_unpackhi_epi16(high, zero));
        }
    }
#else
    for (std::ptrdiff_t i = 0; i < BLOCK; ++i) out[i] = p[i];
#endif
}

/// How many characters UTF-8 bytes hold (if well-formed) and their largest byte, which tells the
/// width of the largest character.
struct Utf8Facts {
    size_t characters;
    unsigned char largest;
};

Utf8Facts utf8_facts(const unsigned char *p, const unsigned char *end) {
    const unsigned char *const begin = p;
    size_t continuations = 0;
    unsigned char largest = 0;
    auto tally = [&](const unsigned char *from, const unsigned char *to) {
        for (; from < to; ++from) {
            continuations += (*from & 0xC0) == 0x80;
            largest = *from > largest ? *from : largest;
        }
    };
#ifdef __SSE2__
    // Continuation bytes (0x80..0xBF) are the signed bytes below 0xC0's -64.
    // Each byte lane counts the continuation bytes it saw (a comparison gives -1 for one), and is
    // added up before it can overflow.
    const __m128i below_leads = _mm_set1_epi8(static_cast<char>(0xC0)), zero = _mm_setzero_si128();
    __m128i largest_bytes = zero, counts = zero;
    int counted_blocks = 0;
    auto add_counts = [&] {
        const __m128i sums = _mm_sad_epu8(counts, zero);
        continuations += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
        counts = zero;
        counted_blocks = 0;
    };
    for (; end - p >= BLOCK; p += BLOCK) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        if (_mm_movemask_epi8(bytes) == 0) continue;
        largest_bytes = _mm_max_epu8(largest_bytes, bytes);
        counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(bytes, below_leads));
        if (++counted_blocks == 255) add_counts();
    }
    add_counts();
    alignas(16) unsigned char lanes[BLOCK];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), largest_bytes);
    for (unsigned char lane : lanes) largest = lane > largest ? lane : largest;
#else
    for (; end - p >= BLOCK; p += BLOCK)
        if (!ascii_block(p)) tally(p, p + BLOCK);
#endif
    tally(p, end);
    return Utf8Facts{static_cast<size_t>(end - begin) - continuations, largest};
}

/// Decodes UTF-8 (surrogates allowed) into `out`, which has room up to `out_end` for characters
/// that each fit a Unit; the end of what was written, or null, with `out` partly written, when a
/// sequence is not whole and well-formed or the room runs out.
template <typename Unit>
Unit *decode_utf8_to(const unsigned char *p, const unsigned char *end, Unit *out, Unit *const out_end) {
    while (p < end) {
        // ASCII a block at a time; a block that holds other bytes gives its ASCII up to the first of
        // them (all sixteen units are written: those beyond are written again after).
        while (end - p >= BLOCK && out_end - out >= BLOCK) {
            const unsigned bits = non_ascii_bits(p);
            widen_block(p, out);
            const std::ptrdiff_t ascii = bits ? __builtin_ctz(bits) : BLOCK;
            p += ascii;
            out += ascii;
            if (bits) break;
        }
        if (p >= end) break;
        if (out == out_end) return nullptr;
        if (*p < 0x80) {
            *out++ = *p++;
            continue;
        }
        // A run of characters beyond ASCII (a word of a script), one at a time.
        do {
            Py_UCS4 ch = 0;
            const int length = decode_utf8(p, end, ch);
            if (length == 0) return nullptr;
            *out++ = static_cast<Unit>(ch);
            p += length;
        } while (p < end && *p >= 0x80 && out != out_end);
    }
    return out;
}

/// decode_utf8_to for exactly `count` characters.
template <typename Unit>
bool decode_utf8_into(const unsigned char *p, const unsigned char *end, Unit *out, size_t count) {
    return decode_utf8_to(p, end, out, out + count) == out + count;
}

/// The largest character that UTF-8 whose largest byte is `largest` can hold, or 0 where no
/// well-formed UTF-8 has that largest byte (a continuation byte larger than every lead byte).
Py_UCS4 largest_character(unsigned char largest) {
    if (largest < 0x80) return 0x7F;
    if (largest < 0xC2) return 0;
    if (largest < 0xC4) return 0xFF;
    if (largest < 0xF0) return 0xFFFF;
    if (largest < 0xF5) return 0x10FFFF;
    return 0;
}

/// The str of well-formed UTF-8 at its own width, or nothing for bytes that are not.
py::object decoded_at_width(const unsigned char *begin, const unsigned char *end) {
    const Utf8Facts facts = utf8_facts(begin, end);
    // The largest lead byte gives the largest character's width.
    const Py_UCS4 largest = largest_character(facts.largest);
    if (largest == 0) return py::object();
    const auto count = static_cast<Py_ssize_t>(facts.characters);
    auto text = py::reinterpret_steal<py::object>(PyUnicode_New(count, largest));
    if (!text) throw py::error_already_set();
    if (largest == 0x7F) {
        std::memcpy(PyUnicode_1BYTE_DATA(text.ptr()), begin, static_cast<size_t>(end - begin));
        return text;
    }
    bool decoded;
    if (largest == 0xFF) decoded = decode_utf8_into(begin, end, PyUnicode_1BYTE_DATA(text.ptr()), facts.characters);
    else if (largest == 0xFFFF) decoded = decode_utf8_into(begin, end, PyUnicode_2BYTE_DATA(text.ptr()), facts.characters);
    else decoded = decode_utf8_into(begin, end, PyUnicode_4BYTE_DATA(text.ptr()), facts.characters);
    return decoded ? text : py::object();
}

}  // namespace

// The interpreter's decoder starts narrow and widens at the first wider character, copying what it
// has: a text with characters beyond U+00FF passes through narrower buffers first. The text is
// measured once (runs of ASCII sixteen bytes at a time), allocated at its width and decoded
// there; bytes that are not well-formed go to the interpreter's decoder, for its result or error.
py::str str_of(std::string_view utf8) {
    const auto *begin = reinterpret_cast<const unsigned char *>(utf8.data());
    py::object text = decoded_at_width(begin, begin + utf8.size());
    if (text) return py::reinterpret_steal<py::str>(text.release());
    PyObject *decoded = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

void Utf8Tally::add(std::string_view utf8) {
    const auto *begin = reinterpret_cast<const unsigned char *>(utf8.data());
    const Utf8Facts facts = utf8_facts(begin, begin + utf8.size());
    continuations += utf8.size() - facts.characters;
    largest = facts.largest > largest ? facts.largest : largest;
}

StrBuilder::StrBuilder(size_t characters, unsigned char largest_byte) {
    const Py_UCS4 largest = largest_character(largest_byte);
    if (largest == 0) return;
    text_ = py::reinterpret_steal<py::object>(PyUnicode_New(static_cast<Py_ssize_t>(characters), largest));
    if (!text_) throw py::error_already_set();
    kind_ = largest == 0x7F ? 0 : static_cast<int>(PyUnicode_KIND(text_.ptr()));
    data_ = PyUnicode_DATA(text_.ptr());
    size_ = characters;
}

bool StrBuilder::append(std::string_view utf8) {
    if (!text_) return false;
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const auto *end = p + utf8.size();
    bool fits;
    switch (kind_) {
        case 0:  // ASCII: the bytes are the characters
            fits = utf8.size() <= size_ - written_;
            if (fits) std::memcpy(static_cast<char *>(data_) + written_, p, utf8.size());
            written_ += fits ? utf8.size() : 0;
            break;
        case PyUnicode_1BYTE_KIND: fits = append_units(p, end, static_cast<Py_UCS1 *>(data_)); break;
        case PyUnicode_2BYTE_KIND: fits = append_units(p, end, static_cast<Py_UCS2 *>(data_)); break;
        default: fits = append_units(p, end, static_cast<Py_UCS4 *>(data_)); break;
    }
    if (!fits) text_ = py::object();
    return fits;
}

template <typename Unit>
bool StrBuilder::append_units(const unsigned char *p, const unsigned char *end, Unit *units) {
    Unit *written = decode_utf8_to(p, end, units + written_, units + size_);
    if (!written) return false;
    written_ = static_cast<size_t>(written - units);
    return true;
}

py::object StrBuilder::finish() {
    if (!text_ || written_ != size_) return py::object();
    return std::move(text_);
}

py::str decoded_bytes(py::handle data) {
    PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), nullptr);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace morvane::yaml
