#include "programs/PathRunProfileStretches.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Zorvan::Programs {

void PathRunProfile::StretchList::Add(const Stretch& stretch)
{
    if (stretch.length == 0.0)
        return;
    const std::size_t r = m_Records;
    if ((r >> kBlockShift) >= m_Blocks.size())
        m_Blocks.push_back(std::make_unique<Block>());
    // The stretches of a blend or a line share one group (compared bit for
    // bit: what planning reads is the same).
    const Group group{stretch.acc, stretch.jerk, stretch.axes};
    const bool same = !m_Groups.empty() && m_Groups.back().axes == group.axes &&
        std::memcmp(&m_Groups.back().acc, &group.acc, sizeof(double)) == 0 &&
        std::memcmp(&m_Groups.back().jerk, &group.jerk, sizeof(double)) == 0;
    if (!same)
        m_Groups.push_back(group);
    Block& block = *m_Blocks[r >> kBlockShift];
    block.records[r & (kBlock - 1)] = {stretch.length, stretch.cap, stretch.turn};
    block.group[r & (kBlock - 1)] = static_cast<std::uint32_t>(m_Groups.size() - 1);
    ++m_Records;
    Append(r);
}

void PathRunProfile::StretchList::Repeat(std::size_t first, std::size_t count)
{
    if (first > m_Records || count > m_Records - first)
        throw std::out_of_range("PathRunProfile::StretchList: no such records");
    for (std::size_t r = first; r < first + count; ++r)
        Append(r);
}

void PathRunProfile::StretchList::Append(std::size_t r)
{
    const std::size_t k = m_Ends.size();
    // Summed in the run's order, as planning sums a plain list's lengths.
    m_Ends.push_back(Length() + RecordAt(r).length);
    if (m_Pieces.empty() || m_Pieces.back().record + (k - m_Pieces.back().run) != r)
        m_Pieces.push_back({k, r});
}

std::size_t PathRunProfile::StretchList::FindRecord(std::size_t k) const
{
    const auto after = std::upper_bound(m_Pieces.begin(), m_Pieces.end(), k,
                                        [](std::size_t run, const Piece& piece) { return run < piece.run; });
    const std::size_t i = static_cast<std::size_t>(after - m_Pieces.begin()) - 1;
    const std::size_t end = i + 1 < m_Pieces.size() ? m_Pieces[i + 1].run : m_Ends.size();
    m_CachedRun = m_Pieces[i].run;
    m_CachedSpan = end - m_Pieces[i].run;
    m_CachedRecord = m_Pieces[i].record;
    return m_CachedRecord + (k - m_CachedRun);
}

PathRunProfile::Stretch PathRunProfile::StretchList::At(std::size_t k) const
{
    const std::size_t r = RecordOf(k);
    const Record& record = RecordAt(r);
    const Group& group = m_Groups[GroupAt(r)];
    Stretch stretch;
    stretch.length = record.length;
    stretch.cap = record.cap;
    stretch.acc = group.acc;
    stretch.jerk = group.jerk;
    stretch.turn = record.turn;
    stretch.axes = group.axes;
    return stretch;
}

std::size_t PathRunProfile::StretchList::Bytes() const
{
    return m_Ends.capacity() * sizeof(double) + m_Pieces.capacity() * sizeof(Piece) +
        m_Blocks.capacity() * sizeof(std::unique_ptr<Block>) + m_Blocks.size() * sizeof(Block) +
        m_Groups.capacity() * sizeof(Group);
}

} // namespace Zorvan::Programs
