#pragma once
// A run's stretches held compactly while the run is planned
// (PathRunProfile::PlanOver). A blended run has a few hundred stretches
// per blend, and blends of the same shape (a run that comes round the
// same corners again, a line cut into equal moves) have the same ones:
// each distinct stretch is kept once as a record, and the run is a list
// of references to records plus the run's distance at the end of each
// stretch. That distance is summed in the run's order as the stretches
// are appended, exactly as planning sums a plain list, so that a run
// planned from this list is the run planned from the plain one, to the
// bit.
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
    void Reserve(std::size_t stretches) { m_Ends.reserve(stretches); }
    // Appends a stretch with a record of its own. A stretch without length
    // is left out, as planning leaves it out.
    void Add(const Stretch& stretch);
    // The records added so far.
    std::size_t Records() const { return m_Records; }
    // Appends again the stretches of records first .. first + count - 1,
    // in order (the records of an earlier blend of the same shape). Throws
    // std::out_of_range beyond the records added.
    void Repeat(std::size_t first, std::size_t count);

    // The stretches of the run, and the run's length so far (their
    // lengths summed in order).
    std::size_t Size() const { return m_Ends.size(); }
    double Length() const { return m_Ends.empty() ? 0.0 : m_Ends.back(); }
    // Stretch k of the run as it was added (until planned: PlanOver lowers
    // the caps of turns as a plain list's).
    Stretch At(std::size_t k) const;
    // What the list holds (bytes).
    std::size_t Bytes() const;

    // As the planner reads stretch k (PathRunProfilePlanner.h).
    double End(std::size_t k) const { return m_Ends[k]; }
    double Cap(std::size_t k) const { return RecordAt(RecordOf(k)).cap; }
    double Turn(std::size_t k) const { return RecordAt(RecordOf(k)).turn; }
    double Acc(std::size_t k) const { return m_Groups[GroupOf(k)].acc; }
    double Jerk(std::size_t k) const { return m_Groups[GroupOf(k)].jerk; }
    int Axes(std::size_t k) const { return m_Groups[GroupOf(k)].axes; }

private:
    friend class PathRunProfile;

    static constexpr std::size_t kBlockShift = 8;
    static constexpr std::size_t kBlock = std::size_t{1} << kBlockShift;
    struct Record {
        double length;
        double cap;
        double turn;
    };
    struct Block {
        std::array<Record, kBlock> records;
        std::array<std::uint32_t, kBlock> group;
    };
    // What a blend or a line holds along all of its stretches.
    struct Group {
        double acc = 0.0;
        double jerk = 0.0;
        int axes = -1;
    };
    // From run stretch `run` on, the stretches follow the records from
    // `record` on.
    struct Piece {
        std::size_t run;
        std::size_t record;
    };

    Record& RecordAt(std::size_t r) { return m_Blocks[r >> kBlockShift]->records[r & (kBlock - 1)]; }
    const Record& RecordAt(std::size_t r) const { return m_Blocks[r >> kBlockShift]->records[r & (kBlock - 1)]; }
    std::uint32_t GroupAt(std::size_t r) const { return m_Blocks[r >> kBlockShift]->group[r & (kBlock - 1)]; }
    std::uint32_t GroupOf(std::size_t k) const { return GroupAt(RecordOf(k)); }
    // The record of run stretch k: the piece found last first (the planner
    // walks the run in order).
    std::size_t RecordOf(std::size_t k) const
    {
        if (k - m_CachedRun < m_CachedSpan)
            return m_CachedRecord + (k - m_CachedRun);
        return FindRecord(k);
    }
    std::size_t FindRecord(std::size_t k) const;
    // Appends record r to the run.
    void Append(std::size_t r);

    std::vector<double> m_Ends; // per run stretch
    std::vector<Piece> m_Pieces;
    std::vector<std::unique_ptr<Block>> m_Blocks;
    std::vector<Group> m_Groups;
    std::size_t m_Records = 0;
    // The piece RecordOf found last.
    mutable std::size_t m_CachedRun = 0;
    mutable std::size_t m_CachedSpan = 0;
    mutable std::size_t m_CachedRecord = 0;
};

} // namespace Zorvan::Programs
