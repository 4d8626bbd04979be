#include "programs/PathRunProfileStretches.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace Zorvan::Programs {

void PathRunProfile::StretchList::Add(const Stretch* stretches, std::size_t count)
{
    // The stretches of a blend or a line share one group (compared bit for
    // bit: what planning reads is the same).
    const auto same = [](const Group& group, const Stretch& stretch) {
        return group.axes == stretch.axes &&
            std::bit_cast<std::uint64_t>(group.acc) == std::bit_cast<std::uint64_t>(stretch.acc) &&
            std::bit_cast<std::uint64_t>(group.jerk) == std::bit_cast<std::uint64_t>(stretch.jerk);
    };
    for (std::size_t i = 0; i < count;) {
        if (stretches[i].length == 0.0) {
            ++i;
            continue;
        }
        const std::size_t first = m_Records;
        if ((first >> kBlockShift) == m_Blocks.size())
            m_Blocks.push_back(std::make_unique<Block>());
        if (m_Groups.empty() || !same(m_Groups.back(), stretches[i]))
            m_Groups.push_back({stretches[i].acc, stretches[i].jerk, stretches[i].axes, first});
        // As many as share the group and the block, at once.
        Record* records = &RecordAt(first);
        const std::size_t room = kBlock - (first & (kBlock - 1));
        std::size_t added = 0;
        for (; i < count && added < room; ++i) {
            const Stretch& stretch = stretches[i];
            if (stretch.length == 0.0)
                continue;
            if (!same(m_Groups.back(), stretch))
                break;
            records[added++] = {stretch.length, stretch.cap, stretch.turn};
        }
        m_Records += added;
        Append(first, m_Groups.size() - 1, added);
    }
}

void PathRunProfile::StretchList::Repeat(std::size_t first, std::size_t count)
{
    if (first > m_Records || count > m_Records - first)
        throw std::out_of_range("PathRunProfile::StretchList: no such records");
    if (count == 0)
        return;
    // The group of the first record, and on from there.
    std::size_t g =
        static_cast<std::size_t>(std::upper_bound(m_Groups.begin(), m_Groups.end(), first,
                                                  [](std::size_t r, const Group& group) { return r < group.first; }) -
                                 m_Groups.begin() - 1);
    const std::size_t end = first + count;
    for (std::size_t r = first; r < end;) {
        while (g + 1 < m_Groups.size() && m_Groups[g + 1].first <= r)
            ++g;
        std::size_t span = std::min(end, (r / kBlock + 1) * kBlock);
        if (g + 1 < m_Groups.size())
            span = std::min(span, m_Groups[g + 1].first);
        Append(r, g, span - r);
        r = span;
    }
}

void PathRunProfile::StretchList::Append(std::size_t r, std::size_t g, std::size_t count)
{
    const std::size_t k = m_Size;
    // A piece keeps to one group and one block: its records lie side by
    // side.
    const bool follows = !m_Pieces.empty() && m_Pieces.back().group == g &&
        m_Pieces.back().record + (k - m_Pieces.back().run) == r && r % kBlock != 0;
    if (!follows)
        m_Pieces.push_back({k, r, g});
    // Summed in the run's order, as planning sums a plain list's lengths.
    const Record* record = &RecordAt(r);
    for (std::size_t i = 0; i < count; ++i) {
        if (m_Size % kMarkEvery == 0) {
            m_Marks.push_back({m_Length, static_cast<std::uint32_t>(m_Pieces.size() - 1)});
        }
        m_Length += record[i].length;
        ++m_Size;
    }
}

double PathRunProfile::StretchList::FindEnd(std::size_t k) const
{
    std::size_t from = k / kMarkEvery * kMarkEvery;
    double end = m_Marks[k / kMarkEvery].end;
    // From the end found last where that lies on the way.
    if (m_EndAt < k && m_EndAt >= from) {
        from = m_EndAt + 1;
        end = m_End;
    }
    // Piece by piece: the records of one lie side by side.
    for (std::size_t i = from; i < k;) {
        const Record* record = &RecordOf(i);
        const std::size_t to = std::min(k, m_CachedRun + m_CachedSpan);
        for (; i < to; ++i, ++record)
            end += record->length;
    }
    return EndAfter(end, k);
}

void PathRunProfile::StretchList::FindPiece(std::size_t k) const
{
    // From the piece at the mark before k: a few stretches on at most.
    std::size_t i = m_Marks[k / kMarkEvery].piece;
    while (i + 1 < m_Pieces.size() && m_Pieces[i + 1].run <= k)
        ++i;
    const std::size_t end = i + 1 < m_Pieces.size() ? m_Pieces[i + 1].run : m_Size;
    m_CachedRun = m_Pieces[i].run;
    m_CachedSpan = end - m_Pieces[i].run;
    m_CachedRecords = &RecordAt(m_Pieces[i].record);
    m_CachedGroup = m_Pieces[i].group;
}

std::size_t PathRunProfile::StretchList::Bytes() const
{
    return m_Marks.capacity() * sizeof(Mark) + m_Pieces.capacity() * sizeof(Piece) +
        m_Blocks.capacity() * sizeof(std::unique_ptr<Block>) + m_Blocks.size() * sizeof(Block) +
        m_Groups.capacity() * sizeof(Group);
}

} // namespace Zorvan::Programs
