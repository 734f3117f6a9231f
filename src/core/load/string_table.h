// The str objects a document's plain scalars repeat: field names, and short values such as
// enumeration members and tags.
#pragma once

#include "core/function/py.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace morvane::yaml_load {

/// Open-addressed table from the UTF-8 text of a plain scalar to the str built for it. The texts
/// are views of the scanner's copy of the document, which outlives the table.
class StringTable {
public:
    /// The str kept for `text`, or null.
    PyObject *find(std::string_view text, std::uint64_t hash) const {
        if (slots_.empty()) return nullptr;
        const Slot &slot = slots_[slot_of(text, hash)];
        return slot.object ? slot.object.ptr() : nullptr;
    }

    /// Keeps `object` for `text`, in place of anything kept for it before.
    void keep(std::string_view text, std::uint64_t hash, py::object object) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Slot &slot = slots_[slot_of(text, hash)];
        if (!slot.object) {
            slot = Slot{hash, text.data(), text.size(), std::move(object)};
            ++used_;
        } else {
            slot.object = std::move(object);
        }
    }

    /// A hash of `text` good enough for the table: eight bytes at a time, mixed by multiplication.
    static std::uint64_t hash(std::string_view text) {
        constexpr std::uint64_t K = 0x9E3779B97F4A7C15ULL;
        std::uint64_t h = text.size() * K;
        const char *p = text.data();
        std::size_t n = text.size();
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            h = (h ^ word) * K;
            h ^= h >> 29;
        }
        if (n) {
            // The last bytes are read in registers: copying a variable number of them into a word
            // in memory and reading it back at once stalls the load on store forwarding.
            std::uint64_t word;
            if (n >= 4) {
                std::uint32_t low, high;  // overlapping when n < 8; together they hold every byte
                std::memcpy(&low, p, 4);
                std::memcpy(&high, p + n - 4, 4);
                word = low | (static_cast<std::uint64_t>(high) << 32);
            } else {
                word = static_cast<unsigned char>(p[0]) | (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
                       (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
            }
            h = (h ^ word) * K;
            h ^= h >> 29;
        }
        return h ^ (h >> 32);
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        const char *data = nullptr;
        std::size_t size = 0;
        py::object object;
    };

    /// The slot that holds `text`, or the empty slot where it would go.
    std::size_t slot_of(std::string_view text, std::uint64_t hash) const {
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot &slot = slots_[i];
            if (!slot.object) return i;
            if (slot.hash == hash && slot.size == text.size() && std::memcmp(slot.data, text.data(), text.size()) == 0)
                return i;
        }
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        used_ = 0;
        for (Slot &slot : old)
            if (slot.object) {
                std::size_t i = slot.hash & mask_;
                while (slots_[i].object) i = (i + 1) & mask_;
                slots_[i] = std::move(slot);
                ++used_;
            }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

}  // namespace morvane::yaml_load
