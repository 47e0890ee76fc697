/*
 * Undoes the 7z filters that rewrite data before compression: a byte-delta filter and branch
 * converters that had turned relative call and jump targets into absolute ones for several
 * instruction sets. `make_filter` builds one from a `FilterKind` and its property bytes. Each
 * filter rewrites a buffer in place and returns how many leading bytes are now final; bytes past
 * that count are left unconverted by the call. Filters keep state between calls (delta history,
 * stream position, x86 opcode mask), so one filter must see a stream's bytes in order.
 */
#include "sevenz/filters.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vorn::sevenz::detail {
namespace {

// Unaligned little-endian load; the big-endian helpers below serve PowerPC and SPARC, whose
// instructions are stored big-endian.
std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24;
}
void store_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}
void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[3] = std::uint8_t(v);
    p[2] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v >> 16);
    p[0] = std::uint8_t(v >> 24);
}

class DeltaFilter final : public Filter {
public:
    explicit DeltaFilter(std::size_t distance) : distance_(distance) {}

    std::size_t decode(std::uint8_t* data, std::size_t size) override {
        // history_[255] is the last byte put out; earlier ones precede it.
        std::size_t i = 0;
        // Output byte i adds the byte `distance_` places back, which for the first `distance_`
        // bytes lies in the previous call's output. With distance 1 and history_[255] = 10, an
        // input 5 becomes 15.
        for (; i < size && i < distance_; ++i) data[i] = std::uint8_t(data[i] + history_[256 - distance_ + i]);
        for (; i < size; ++i) data[i] = std::uint8_t(data[i] + data[i - distance_]);
        // Keeps the last 256 output bytes, enough for the largest distance of 256, whether this
        // call was longer or shorter than that.
        if (size >= 256) {
            std::memcpy(history_.data(), data + size - 256, 256);
        } else {
            std::memmove(history_.data(), history_.data() + size, 256 - size);
            std::memcpy(history_.data() + 256 - size, data, size);
        }
        return size;
    }

private:
    std::size_t distance_;
    std::array<std::uint8_t, 256> history_{};
};

// The converters count positions modulo 2^32, as the encoders do.
class BranchFilter : public Filter {
public:
    explicit BranchFilter(std::uint32_t start) : pos_(start) {}

    // `pos_` advances only by the bytes finished, so the next call resumes at the first
    // unconverted byte's stream position.
    std::size_t decode(std::uint8_t* data, std::size_t size) final {
        std::size_t done = convert(data, size);
        pos_ += std::uint32_t(done);
        return done;
    }

protected:
    virtual std::size_t convert(std::uint8_t* data, std::size_t size) = 0;
    std::uint32_t pos_;
};

// x86 CALL (E8) and JMP (E9) with a 32-bit displacement. The encoder only
// converted displacements whose top byte is 00 or FF and skipped opcodes
// that lie in the displacement of a recent E8/E9; `prev_mask_` records
// which of the last positions held such bytes, so both sides agree.
class X86Filter final : public BranchFilter {
public:
    // Starting `prev_pos_` five bytes back makes an opcode at the very first byte see a gap of
    // exactly 5.
    explicit X86Filter(std::uint32_t start) : BranchFilter(start), prev_pos_(start - 5) {}

private:
    static bool is_edge_byte(std::uint32_t b) { return b == 0x00 || b == 0xFF; }

    std::size_t convert(std::uint8_t* data, std::size_t size) override {
        static constexpr std::array<bool, 8> ALLOWED{true, true, true, false, true, false, false, false};
        static constexpr std::array<std::uint32_t, 8> BYTE_INDEX{0, 1, 2, 2, 3, 3, 3, 3};
        // Fewer than 5 bytes cannot hold an opcode plus displacement, so none are finished yet.
        if (size < 5) return 0;
        // After a long stretch without an opcode, clamps `prev_pos_` so the unsigned gap below
        // stays small instead of wrapping.
        if (pos_ - prev_pos_ > 5) prev_pos_ = pos_ - 5;
        // An opcode at `limit` still has its four displacement bytes inside the buffer; opcodes
        // after it wait for the next call.
        const std::size_t limit = size - 5;
        std::size_t i = 0;
        while (i <= limit) {
            if ((data[i] & 0xFE) != 0xE8) {
                ++i;
                continue;
            }
            const std::uint32_t here = pos_ + std::uint32_t(i);
            const std::uint32_t gap = here - prev_pos_;
            prev_pos_ = here;
            if (gap > 5) {
                prev_mask_ = 0;
            } else {
                // Ages the mask by the distance from the previous opcode; the 0x77 mask drops bits
                // that shift past a slot.
                for (std::uint32_t k = 0; k < gap; ++k) prev_mask_ = (prev_mask_ & 0x77) << 1;
            }
            const std::uint32_t top = data[i + 4];
            if (is_edge_byte(top) && ALLOWED[(prev_mask_ >> 1) & 7] && (prev_mask_ >> 1) < 0x10) {
                std::uint32_t src = load_le32(data + i + 1);
                std::uint32_t dest = 0;
                // Converts the stored absolute value back to a relative one; while the mask is set
                // and the byte chosen by the table is an edge byte, that value is flipped and
                // converted again, mirroring what the encoder did.
                for (;;) {
                    dest = src - (here + 5);
                    if (prev_mask_ == 0) break;
                    const std::uint32_t index = BYTE_INDEX[(prev_mask_ >> 1) & 7];
                    if (!is_edge_byte(std::uint8_t(dest >> (24 - index * 8)))) break;
                    src = dest ^ ((1U << (32 - index * 8)) - 1);
                }
                // Forces the top byte to match bit 24: 0x01000010 becomes 0xFF000010, 0x00FF0010
                // becomes 0x00FF0010.
                dest = (dest & 0x01FFFFFF) | ((dest & 0x01000000) ? 0xFF000000 : 0);
                store_le32(data + i + 1, dest);
                // The displacement bytes are consumed so none of them is read as an opcode.
                i += 5;
                prev_mask_ = 0;
            } else {
                ++i;
                // Bit 0 records an unconverted opcode here; bit 4 records that its top byte was an
                // edge byte.
                prev_mask_ |= 1;
                if (is_edge_byte(top)) prev_mask_ |= 0x10;
            }
        }
        // May stop short of `size`, leaving a trailing opcode and its displacement for the next
        // call.
        return i;
    }

    std::uint32_t prev_pos_;
    std::uint32_t prev_mask_ = 0;
};

// PowerPC "bl": primary opcode 18 with AA=0, LK=1, big-endian.
class PpcFilter final : public BranchFilter {
public:
    using BranchFilter::BranchFilter;

private:
    std::size_t convert(std::uint8_t* data, std::size_t size) override {
        std::size_t i = 0;
        for (; i + 4 <= size; i += 4) {
            std::uint8_t* p = data + i;
            // Matches top six bits 0x12 and low bits AA=0, LK=1.
            if ((p[0] >> 2) != 0x12 || (p[3] & 3) != 1) continue;
            const std::uint32_t src = (load_be32(p) & 0x03FFFFFC);
            // Absolute to relative: a stored target 0x1000 at position 0x100 gives 0xF00.
            const std::uint32_t dest = src - (pos_ + std::uint32_t(i));
            // 0x48 is opcode 18 shifted into place, with the displacement's top two bits below it.
            p[0] = std::uint8_t(0x48 | ((dest >> 24) & 0x03));
            p[1] = std::uint8_t(dest >> 16);
            p[2] = std::uint8_t(dest >> 8);
            p[3] = std::uint8_t((p[3] & 0x03) | std::uint8_t(dest));
        }
        return i;
    }
};

// Itanium: 128-bit bundles whose template (low 5 bits) says which of the
// three 41-bit slots hold branch-unit instructions; IP-relative calls there
// (opcode 5) carry a 21-bit displacement counted in bundles.
class Ia64Filter final : public BranchFilter {
public:
    using BranchFilter::BranchFilter;

private:
    std::size_t convert(std::uint8_t* data, std::size_t size) override {
        static constexpr std::array<std::uint32_t, 32> BRANCH_SLOTS{
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
        std::size_t i = 0;
        for (; i + 16 <= size; i += 16) {
            // The template's table entry has bit n set when slot n is to be examined.
            const std::uint32_t slots = BRANCH_SLOTS[data[i] & 0x1F];
            for (std::uint32_t slot = 0; slot < 3; ++slot) {
                if (((slots >> slot) & 1) == 0) continue;
                // Slots start after the 5 template bits and are 41 bits wide; slot 2 starts at bit
                // 87, so byte 10, shift 7.
                const std::uint32_t bit_pos = 5 + 41 * slot;
                const std::uint32_t byte_pos = bit_pos >> 3;
                const std::uint32_t shift = bit_pos & 7;
                std::uint8_t* p = data + i + byte_pos;
                std::uint64_t raw = 0;
                // Six bytes hold 48 bits, enough for a 41-bit slot shifted by up to 7; slot 2
                // reads bytes 10 to 15, the last of the bundle.
                for (int j = 0; j < 6; ++j) raw |= std::uint64_t(p[j]) << (8 * j);
                std::uint64_t inst = raw >> shift;
                // Needs opcode 5 in bits 37 to 40 and zero in bits 9 to 11.
                if (((inst >> 37) & 0xF) != 0x5 || ((inst >> 9) & 0x7) != 0) continue;
                std::uint32_t src = std::uint32_t((inst >> 13) & 0xFFFFF);
                // Bit 36 is the sign and becomes bit 20; the shift by 4 turns bundles into bytes
                // so the bundle address can be subtracted.
                src |= std::uint32_t((inst >> 36) & 1) << 20;
                src <<= 4;
                std::uint32_t dest = src - (pos_ + std::uint32_t(i));
                dest >>= 4;
                // Clears bits 13 to 32 and bit 36, the displacement fields rewritten below.
                inst &= ~(std::uint64_t(0x8FFFFF) << 13);
                inst |= std::uint64_t(dest & 0xFFFFF) << 13;
                inst |= std::uint64_t(dest & 0x100000) << (36 - 20);
                // Keeps the bits below the slot, which belong to the template or the previous
                // slot; bits above come back with `inst`.
                raw &= (std::uint64_t(1) << shift) - 1;
                raw |= inst << shift;
                for (int j = 0; j < 6; ++j) p[j] = std::uint8_t(raw >> (8 * j));
            }
        }
        return i;
    }
};

// 32-bit ARM "BL" with condition "always" (top byte EB); the target is
// relative to the instruction's address plus 8, counted in words.
class ArmFilter final : public BranchFilter {
public:
    using BranchFilter::BranchFilter;

private:
    std::size_t convert(std::uint8_t* data, std::size_t size) override {
        std::size_t i = 0;
        for (; i + 4 <= size; i += 4) {
            std::uint8_t* p = data + i;
            if (p[3] != 0xEB) continue;
            // The 24-bit word field times 4 gives a byte address; the subtraction adds the 8-byte
            // pipeline offset and the result goes back to words. The EB byte is untouched.
            const std::uint32_t src = (std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]) << 2;
            const std::uint32_t dest = (src - (pos_ + std::uint32_t(i) + 8)) >> 2;
            p[0] = std::uint8_t(dest);
            p[1] = std::uint8_t(dest >> 8);
            p[2] = std::uint8_t(dest >> 16);
        }
        return i;
    }
};

// Thumb "BL": two half-words F000+hi and F800+lo holding a 22-bit
// half-word displacement relative to the address plus 4.
class ArmThumbFilter final : public BranchFilter {
public:
    using BranchFilter::BranchFilter;

private:
    std::size_t convert(std::uint8_t* data, std::size_t size) override {
        std::size_t i = 0;
        // Thumb instructions are half-word aligned, so the scan steps by 2.
        for (; i + 4 <= size; i += 2) {
            std::uint8_t* p = data + i;
            if ((p[1] & 0xF8) != 0xF0 || (p[3] & 0xF8) != 0xF8) continue;
            const std::uint32_t src = ((std::uint32_t(p[1] & 7) << 19) | (std::uint32_t(p[0]) << 11) |
                                       (std::uint32_t(p[3] & 7) << 8) | p[2])
                                      << 1;
            const std::uint32_t dest = (src - (pos_ + std::uint32_t(i) + 4)) >> 1;
            p[1] = std::uint8_t(0xF0 | ((dest >> 19) & 0x7));
            p[0] = std::uint8_t(dest >> 11);
            p[3] = std::uint8_t(0xF8 | ((dest >> 8) & 0x7));
            p[2] = std::uint8_t(dest);
            // Together with the loop step, moves past both half-words of the converted pair.
            i += 2;
        }
        return i;
    }
};

// SPARC "call": format 1 (top bits 01) with a 30-bit word displacement;
// only displacements within +-8 MiB words were converted.
class SparcFilter final : public BranchFilter {
public:
    using BranchFilter::BranchFilter;

private:
    std::size_t convert(std::uint8_t* data, std::size_t size) override {
        std::size_t i = 0;
        for (; i + 4 <= size; i += 4) {
            std::uint8_t* p = data + i;
            // The top ten bits must be 0100000000 or 0111111111: a call whose displacement's high
            // bits are all equal to its sign.
            if (!((p[0] == 0x40 && (p[1] & 0xC0) == 0x00) || (p[0] == 0x7F && (p[1] & 0xC0) == 0xC0))) continue;
            // Shifting left by 2 drops the format bits and yields a byte displacement; the shift
            // back returns it to words.
            std::uint32_t dest = ((load_be32(p) << 2) - (pos_ + std::uint32_t(i))) >> 2;
            // Copies bit 22 through bits 22 to 29 and sets the format bits to 01, so the result
            // again looks like a call.
            dest = (((0 - ((dest >> 22) & 1)) << 22) & 0x3FFFFFFF) | (dest & 0x3FFFFF) | 0x40000000;
            store_be32(p, dest);
        }
        return i;
    }
};

// AArch64 "BL" (26-bit word displacement) and "ADRP" (21-bit page
// displacement; only those within +-512 MiB were converted).
class Arm64Filter final : public BranchFilter {
public:
    using BranchFilter::BranchFilter;

private:
    std::size_t convert(std::uint8_t* data, std::size_t size) override {
        std::size_t i = 0;
        for (; i + 4 <= size; i += 4) {
            std::uint8_t* p = data + i;
            std::uint32_t inst = load_le32(p);
            const std::uint32_t pc = pos_ + std::uint32_t(i);
            if ((inst >> 26) == 0x25) {
                // Subtracting the word address from the whole instruction affects only the low 26
                // bits kept by the mask; the BL opcode is then put back.
                inst = 0x94000000 | ((inst - (pc >> 2)) & 0x03FFFFFF);
                store_le32(p, inst);
            } else if ((inst & 0x9F000000) == 0x90000000) {
                // Gathers immlo (bits 29 and 30) and immhi (bits 5 to 23) into a 21-bit page
                // count, immlo lowest.
                const std::uint32_t src = ((inst >> 29) & 3) | ((inst >> 3) & 0x001FFFFC);
                // Skips unless bits 18 to 20 agree with the sign so far, i.e. within plus or minus
                // 2^17 pages (512 MiB).
                if ((src + 0x00020000) & 0x001C0000) continue;
                // ADRP counts 4 KiB pages, so the page of the instruction's address is subtracted.
                const std::uint32_t dest = src - (pc >> 12);
                inst &= 0x9000001F;
                inst |= (dest & 3) << 29;
                inst |= (dest & 0x0003FFFC) << 3;
                // Sign-extends bit 17 into the top three immhi bits.
                inst |= (0U - (dest & 0x00020000)) & 0x00E00000;
                store_le32(p, inst);
            }
        }
        return i;
    }
};

// RISC-V "JAL" with rd x1 or x5, and "AUIPC" paired with the instruction
// that uses its result. The encoder stored JAL targets as absolute big-endian
// bits, and turned a converted AUIPC pair into an AUIPC with rd x2 followed
// by the absolute address; an original AUIPC x2 (or x0) that would read as
// such a pair was swapped the other way. Decoding undoes both swaps.
class RiscVFilter final : public BranchFilter {
public:
    using BranchFilter::BranchFilter;

private:
    std::size_t convert(std::uint8_t* data, std::size_t size) override {
        // An AUIPC pair needs 8 bytes; a buffer shorter than that finishes nothing.
        if (size < 8) return 0;
        const std::size_t limit = size - 8;
        std::size_t i = 0;
        // Steps by 2 because compressed instructions allow half-word alignment.
        for (; i <= limit; i += 2) {
            std::uint8_t* p = data + i;
            std::uint32_t inst = p[0];
            if (inst == 0xEF) {
                const std::uint32_t b1 = p[1];
                if ((b1 & 0x0D) != 0) continue;
                const std::uint32_t b2 = p[2];
                const std::uint32_t b3 = p[3];
                // Rebuilds the absolute target the encoder stored in big-endian bit order; the
                // lines below scatter the relative value back into JAL's immediate fields.
                std::uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
                addr -= pos_ + std::uint32_t(i);
                p[1] = std::uint8_t((b1 & 0x0F) | ((addr >> 8) & 0xF0));
                p[2] = std::uint8_t(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
                p[3] = std::uint8_t(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
                // With the loop step, skips the rest of the 4-byte JAL.
                i += 4 - 2;
            } else if ((inst & 0x7F) == 0x17) {
                inst = load_le32(p);
                std::uint32_t inst2 = 0;
                if (inst & 0xE80) {
                    // rd is neither x0 nor x2: an original pair stored swapped, or nothing.
                    inst2 = load_le32(p + 4);
                    // Checks whether the next word would form a pair with this AUIPC; if not,
                    // neither is converted and the scan moves on.
                    if (((inst << 8) ^ (inst2 - 3)) & 0xF8003) {
                        i += 6 - 2;
                        continue;
                    }
                    // Restores the swapped form: an AUIPC with rd x2 followed by the combined
                    // address.
                    const std::uint32_t addr = (inst & 0xFFFFF000) + (inst2 >> 20);
                    inst = 0x17 | (2 << 7) | (inst2 << 12);
                    inst2 = addr;
                } else {
                    const std::uint32_t rs1 = inst >> 27;
                    // Tells whether this rd x0/x2 AUIPC is a converted marker; otherwise it is
                    // left as is.
                    if (std::uint32_t((inst - 0x3117) << 18) >= (rs1 & 0x1D)) {
                        i += 4 - 2;
                        continue;
                    }
                    // The encoder stored the absolute address big-endian in the second word.
                    std::uint32_t addr = load_be32(p + 4);
                    addr -= pos_ + std::uint32_t(i);
                    inst2 = (inst >> 12) | (addr << 20);
                    // Adding 0x800 compensates for the sign-extended low 12 bits: for 0x12345FFF
                    // the upper part is 0x12346000 and the low 0xFFF reads as -1.
                    inst = 0x17 | (rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
                }
                store_le32(p, inst);
                store_le32(p + 4, inst2);
                i += 8 - 2;
            }
        }
        // Fewer than 8 bytes at the end stay unconverted for the next call.
        return i;
    }
};

}  // namespace

Result<std::unique_ptr<Filter>> make_filter(FilterKind kind, std::span<const std::uint8_t> props) {
    if (kind == FilterKind::Delta) {
        if (props.size() != 1) return Error::format("Delta properties have {} bytes, expected 1", props.size());
        // The single byte is distance minus one, so distances run from 1 to 256, matching the
        // 256-byte history.
        return std::unique_ptr<Filter>(std::make_unique<DeltaFilter>(std::size_t(props[0]) + 1));
    }
    // A branch converter may carry the position its first byte had.
    std::uint32_t start = 0;
    // Four bytes give a little-endian start position; with none, positions start at 0.
    if (props.size() == 4) start = load_le32(props.data());
    else if (!props.empty()) return Error::format("branch converter properties have {} bytes", props.size());
    switch (kind) {
        case FilterKind::X86: return std::unique_ptr<Filter>(std::make_unique<X86Filter>(start));
        case FilterKind::Ppc: return std::unique_ptr<Filter>(std::make_unique<PpcFilter>(start));
        case FilterKind::Ia64: return std::unique_ptr<Filter>(std::make_unique<Ia64Filter>(start));
        case FilterKind::Arm: return std::unique_ptr<Filter>(std::make_unique<ArmFilter>(start));
        case FilterKind::ArmThumb: return std::unique_ptr<Filter>(std::make_unique<ArmThumbFilter>(start));
        case FilterKind::Sparc: return std::unique_ptr<Filter>(std::make_unique<SparcFilter>(start));
        case FilterKind::Arm64: return std::unique_ptr<Filter>(std::make_unique<Arm64Filter>(start));
        case FilterKind::RiscV: return std::unique_ptr<Filter>(std::make_unique<RiscVFilter>(start));
        case FilterKind::Delta: break;
    }
    return Error("unknown filter");
}

}  // namespace vorn::sevenz::detail
