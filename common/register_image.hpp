#pragma once
// The register image of a synthesizer driver: the words staged for the chip's registers
// (whole or by field), the words the chip holds (written, or read back), and the block
// of words one tuning sends. The driver decides the order; the image says which
// registers changed and keeps both images in step with what went out.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/chip_field.hpp"

namespace KVX_API {

template <class Word, std::size_t N>
class RegisterImage {
public:
    static constexpr std::size_t kRegisters = N;

    // Every register starts unknown: neither staged nor written. A chip whose registers
    // all count as zero from the start (staged and written alike) asks for AllZero.
    enum Start { Unknown, AllZero };
    explicit RegisterImage(Start start = Unknown)
    {
        if (start == AllZero) {
            stagedSet_.set();
            writtenSet_.set();
        }
    }

    static constexpr bool InRange(std::size_t reg) { return reg < N; }

    // ---- staged words ----
    void Stage(std::size_t reg, Word word)
    {
        staged_[reg] = word;
        stagedSet_.set(reg);
    }
    // Replaces one field of the staged word (of 0 when nothing was staged).
    void StageField(std::size_t reg, ChipField field, std::uint32_t value)
    {
        Stage(reg, static_cast<Word>(field.Replace(Staged(reg), value)));
    }
    bool IsStaged(std::size_t reg) const { return stagedSet_.test(reg); }
    // The staged word; 0 when nothing was staged.
    Word Staged(std::size_t reg) const { return stagedSet_.test(reg) ? staged_[reg] : Word {0}; }
    void ClearStaged()
    {
        stagedSet_.reset();
        staged_ = {};
    }

    // ---- what the chip holds ----
    void SetWritten(std::size_t reg, Word word)
    {
        written_[reg] = word;
        writtenSet_.set(reg);
    }
    // The staged word went out.
    void MarkWritten(std::size_t reg) { SetWritten(reg, Staged(reg)); }
    bool IsWritten(std::size_t reg) const { return writtenSet_.test(reg); }
    // The written word; 0 when none is known.
    Word Written(std::size_t reg) const { return writtenSet_.test(reg) ? written_[reg] : Word {0}; }

    // A staged register whose word the chip does not hold (or of which nothing is known).
    bool Changed(std::size_t reg) const
    {
        return stagedSet_.test(reg) && (!writtenSet_.test(reg) || staged_[reg] != written_[reg]);
    }

    // Calls write(reg) for the staged registers from `high` down to `low` that must go out:
    // every one when `force`, else those that changed and those at or below `always`
    // (pass a negative `always` for none). Highest first, so that the lowest register,
    // which commonly starts the chip's update, goes last.
    template <class Write>
    void WriteDescending(int high, int low, bool force, int always, Write&& write) const
    {
        for (int r = high; r >= low; --r) {
            const auto reg = static_cast<std::size_t>(r);
            if (IsStaged(reg) && (force || r <= always || Changed(reg)))
                write(static_cast<std::uint8_t>(r));
        }
    }

    // ---- the block one tuning sends ----
    void BeginBlock() { block_.clear(); }
    // Appends the staged word of `reg`; it counts as written.
    void AddToBlock(std::size_t reg)
    {
        block_.push_back(Staged(reg));
        MarkWritten(reg);
    }
    // Appends a word that is not a register's staged word (a latch sequence).
    void AddWordToBlock(std::uint32_t word) { block_.push_back(word); }
    const std::vector<std::uint32_t>& Block() const { return block_; }

private:
    std::array<Word, N> staged_ {};
    std::array<Word, N> written_ {};
    std::bitset<N> stagedSet_;
    std::bitset<N> writtenSet_;
    std::vector<std::uint32_t> block_;
};

}  // namespace KVX_API
