#pragma once
// The turns of a run's stretches where each axis keeps its own limit
// (PathRunProfile::AxesTurn), held compactly while the run is planned: a
// joint blend gives one for each of its dozens of stretches, and a run of
// many blends holds them all at once.
//
// A turn keeps only the axes that can set what it leaves for the change
// of speed (AxesTurn::Left): an axis that neither moves nor turns limits
// nothing, and one whose limit is reached at a lower speed share and whose
// turn grows at least as fast in another axis (by a margin far above the
// rounding) is never the least. Left then gives exactly what the full
// turn gives, every kept axis computed as AxesTurn::Left computes it.
//
// The turns are stored in blocks of kBlock, each block sized exactly when
// it is full (or sealed), so the table grows without reallocating what it
// holds.
//
// PathRunProfile::PlanOver over a list of full turns plans with them
// held so (its definition lives beside this table's).
//
// Threads: [path thread] only.

#include "programs/PathRunProfile.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace Zorvan::Programs {

class PathRunProfile::AxesTurns {
public:
    static constexpr std::size_t kBlock = 32;

    // Room for turns turns (the list of blocks; each block is sized when
    // it closes).
    void Reserve(std::size_t turns);
    // Adds a turn; returns its index (as Stretch::axes gives it). Throws
    // std::logic_error once sealed.
    int Add(const AxesTurn& turn);
    // Closes the last block (exactly sized) and lets go of the scratch
    // the open block was gathered in: the table is read only from then on.
    void Seal();
    bool Sealed() const { return m_Sealed; }
    std::size_t Size() const { return m_Count; }
    // As AxesTurn::Left of turn i (sealed): each kept axis as it computes
    // it.
    double Left(std::size_t i, double v) const
    {
        const Block& block = m_Blocks[i / kBlock];
        const std::size_t local = i % kBlock;
        double left = std::numeric_limits<double>::infinity();
        for (std::size_t k = block.start[local]; k < block.start[local + 1]; ++k) {
            const Axis& axis = block.axes[k];
            const double rest = axis.limit - axis.across * v * v;
            if (axis.along > 1e-12)
                left = std::min(left, std::max(0.0, rest) / axis.along);
            else if (rest < 0.0)
                left = 0.0;
        }
        return left;
    }
    // Whether what turn i leaves only falls as the speed rises (every
    // axis's turn at least 0).
    bool FallsWithSpeed(std::size_t i) const { return (m_Blocks[i / kBlock].falls >> (i % kBlock) & 1U) != 0; }
    // The axes kept in all.
    std::size_t AxesKept() const;

private:
    struct Axis {
        double along = 0.0;
        double across = 0.0;
        double limit = 0.0;
    };
    struct Block {
        std::vector<Axis> axes; // the kept axes of its turns, in order
        std::array<std::uint16_t, kBlock + 1> start{}; // per turn: its first axis
        std::uint32_t falls = 0; // per turn: FallsWithSpeed
    };
    // Appends the open block, sized exactly, to m_Blocks.
    void Close();

    std::vector<Block> m_Blocks;
    std::vector<Axis> m_Open; // the open block's axes
    Block m_OpenBlock; // its starts and flags
    std::size_t m_Count = 0;
    bool m_Sealed = false;
};

} // namespace Zorvan::Programs
