#pragma once
// A run's stretches held compactly while the run is planned
// (PathRunProfile::PlanOver). A blended run has a few hundred stretches
// per blend, and blends of the same shape (a run that comes round the
// same corners again, a line cut into equal moves) have the same ones:
// each distinct stretch is kept once as a record, and the run is a list
// of references to records. The run's distance at the end of a stretch is
// summed in the run's order, exactly as planning sums a plain list, so
// that a run planned from this list is the run planned from the plain
// one, to the bit: the list keeps that sum at every kMarkEvery-th
// stretch and adds the lengths from there on when asked (a walk along the
// run adds one length a step).
//
// The records keep the length, the speed cap and the turn of a stretch;
// the acceleration, jerk and axes that a blend or line holds along all of
// its stretches are kept once for them. References are kept as pieces of
// the run that follow consecutive records. Records grow in blocks, so
// that the list grows without copying what it holds.
//
// Threads: [path thread] only.

#include "programs/PathRunProfile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Zorvan::Programs {

class PathRunProfile::StretchList {
public:
    // Room for a run of that many stretches (the records grow in blocks).
    void Reserve(std::size_t stretches) { m_Marks.reserve(stretches / kMarkEvery + 1); }
    // Appends a stretch with a record of its own. A stretch without length
    // is left out, as planning leaves it out.
    void Add(const Stretch& stretch) { Add(&stretch, 1); }
    // The same for count stretches in order (a blend's, a few dozen at a
    // time: cheaper than one by one).
    void Add(const Stretch* stretches, std::size_t count);
    // The records added so far.
    std::size_t Records() const { return m_Records; }
    // Appends again the stretches of records first .. first + count - 1,
    // in order (the records of an earlier blend of the same shape). Throws
    // std::out_of_range beyond the records added.
    void Repeat(std::size_t first, std::size_t count);

    // The stretches of the run, and the run's length so far (their
    // lengths summed in order).
    std::size_t Size() const { return m_Size; }
    double Length() const { return m_Length; }
    // Stretch k of the run as it was added (until planned: PlanOver lowers
    // the caps of turns as a plain list's).
    Stretch At(std::size_t k) const
    {
        const Record& record = RecordOf(k);
        const Group& group = m_Groups[m_CachedGroup];
        return {record.length, record.cap, group.acc, group.jerk, record.turn, group.axes};
    }
    // What the list holds (bytes).
    std::size_t Bytes() const;

    // As the planner reads stretch k (PathRunProfilePlanner.h).
    double End(std::size_t k) const
    {
        if (k == m_EndAt)
            return m_End;
        return k == m_EndAt + 1 ? EndAfter(m_End, k) : FindEnd(k);
    }
    double Cap(std::size_t k) const { return RecordOf(k).cap; }
    double Turn(std::size_t k) const { return RecordOf(k).turn; }
    double Acc(std::size_t k) const { return GroupOf(k).acc; }
    double Jerk(std::size_t k) const { return GroupOf(k).jerk; }
    int Axes(std::size_t k) const { return GroupOf(k).axes; }
    // The end of the stretches from k on in k's piece (of one group).
    std::size_t LimitsEnd(std::size_t k) const
    {
        if (k - m_CachedRun >= m_CachedSpan)
            FindPiece(k);
        return m_CachedRun + m_CachedSpan;
    }

    // Every how many stretches the run's distance is kept.
    static constexpr std::size_t kMarkEvery = 16;

private:
    friend class PathRunProfile;

    static constexpr std::size_t kBlockShift = 8;
    static constexpr std::size_t kBlock = std::size_t{1} << kBlockShift;
    struct Record {
        double length;
        double cap;
        double turn;
    };
    using Block = std::array<Record, kBlock>;
    // What a blend or a line holds along all of its stretches: the records
    // from `first` on to the next group's.
    struct Group {
        double acc = 0.0;
        double jerk = 0.0;
        int axes = -1;
        std::size_t first = 0;
    };
    // From run stretch `run` on, the stretches follow the records from
    // `record` on, all of one group and one block.
    struct Piece {
        std::size_t run;
        std::size_t record;
        std::size_t group;
    };

    Record& RecordAt(std::size_t r) { return (*m_Blocks[r >> kBlockShift])[r & (kBlock - 1)]; }
    const Record& RecordAt(std::size_t r) const { return (*m_Blocks[r >> kBlockShift])[r & (kBlock - 1)]; }
    // The record and the group of run stretch k: the piece found last
    // first (the planner walks the run in order).
    const Record& RecordOf(std::size_t k) const
    {
        if (k - m_CachedRun >= m_CachedSpan)
            FindPiece(k);
        return m_CachedRecords[k - m_CachedRun];
    }
    const Group& GroupOf(std::size_t k) const
    {
        if (k - m_CachedRun >= m_CachedSpan)
            FindPiece(k);
        return m_Groups[m_CachedGroup];
    }
    void FindPiece(std::size_t k) const;
    // The run's distance at the end of stretch k, summed from the mark
    // before it; and from `before`, the distance at the end of k - 1.
    double FindEnd(std::size_t k) const;
    double EndAfter(double before, std::size_t k) const
    {
        m_End = before + RecordOf(k).length;
        m_EndAt = k;
        return m_End;
    }
    // Appends records r .. r + count - 1 of group g, all in one block, to
    // the run.
    void Append(std::size_t r, std::size_t g, std::size_t count);

    // At every kMarkEvery-th stretch: the run's distance at its start and
    // the piece it lies in.
    struct Mark {
        double end;
        std::uint32_t piece;
    };
    std::vector<Mark> m_Marks;
    std::size_t m_Size = 0;
    double m_Length = 0.0;
    std::vector<Piece> m_Pieces;
    std::vector<std::unique_ptr<Block>> m_Blocks;
    std::vector<Group> m_Groups;
    std::size_t m_Records = 0;
    // The piece RecordOf found last.
    mutable std::size_t m_CachedRun = 0;
    mutable std::size_t m_CachedSpan = 0;
    mutable const Record* m_CachedRecords = nullptr; // its first record
    mutable std::size_t m_CachedGroup = 0;
    // The end End found last.
    mutable std::size_t m_EndAt = static_cast<std::size_t>(-1);
    mutable double m_End = 0.0;
};

} // namespace Zorvan::Programs
