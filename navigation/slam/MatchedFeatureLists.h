#pragma once
// For each landmark of a line map (same index) the scan features matched to
// it since the last Update. Held as one flat list in arrival order with the
// landmark's index beside each feature, not as one vector per landmark:
// every particle copies its map at each resampling, right after Update has
// emptied the lists, and then a copy is a count and an empty vector instead
// of an allocation and a header per landmark. With features in them a copy
// is one block. Reads of one landmark's list walk the flat list; Update
// walks it once, in arrival order, which keeps each landmark's own order.

#include "navigation/slam/LineSegment.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace Zorvan::Navigation::SLAM {

class MatchedFeatureLists {
public:
    struct Entry {
        std::uint32_t landmark;
        LineSegment feature;
    };

    // One landmark's list; valid while its owner lives and is not resized.
    template <typename Owner>
    class ListView {
    public:
        ListView(Owner& owner, std::size_t landmark) : m_Owner(&owner), m_Landmark(landmark) {}

        std::size_t size() const
        {
            std::size_t n = 0;
            for (const Entry& e : m_Owner->m_Entries)
                n += e.landmark == m_Landmark;
            return n;
        }
        bool empty() const
        {
            for (const Entry& e : m_Owner->m_Entries)
                if (e.landmark == m_Landmark)
                    return false;
            return true;
        }
        // The k-th feature of this landmark; std::out_of_range past the end.
        const LineSegment& operator[](std::size_t k) const
        {
            std::size_t seen = 0;
            for (const Entry& e : m_Owner->m_Entries)
                if (e.landmark == m_Landmark && seen++ == k)
                    return e.feature;
            ThrowOutOfRange(k, seen);
        }
        void push_back(const LineSegment& feature) requires(!std::is_const_v<Owner>)
        {
            m_Owner->m_Entries.push_back({static_cast<std::uint32_t>(m_Landmark), feature});
        }

    private:
        Owner* m_Owner;
        std::size_t m_Landmark;
    };
    using List = ListView<MatchedFeatureLists>;
    using ConstList = ListView<const MatchedFeatureLists>;

    // Walks the lists (as views), landmark by landmark.
    class ConstIterator {
    public:
        ConstIterator(const MatchedFeatureLists& owner, std::size_t landmark) : m_Owner(&owner), m_Landmark(landmark) {}
        ConstList operator*() const { return ConstList(*m_Owner, m_Landmark); }
        ConstIterator& operator++()
        {
            ++m_Landmark;
            return *this;
        }
        bool operator==(const ConstIterator& other) const { return m_Landmark == other.m_Landmark; }

    private:
        const MatchedFeatureLists* m_Owner;
        std::size_t m_Landmark;
    };

    // Number of lists (one per landmark).
    std::size_t size() const { return m_Count; }
    bool empty() const { return m_Count == 0; }
    // No lists left.
    void clear()
    {
        m_Count = 0;
        m_Entries.clear();
    }
    // Lists beyond count are dropped (the others keep their features), new
    // ones are empty.
    void resize(std::size_t count);

    List operator[](std::size_t landmark) { return List(*this, landmark); }
    ConstList operator[](std::size_t landmark) const { return ConstList(*this, landmark); }
    // As operator[], with std::out_of_range for a landmark without a list.
    List at(std::size_t landmark);
    ConstList at(std::size_t landmark) const;

    ConstIterator begin() const { return ConstIterator(*this, 0); }
    ConstIterator end() const { return ConstIterator(*this, m_Count); }

    // Calls visit(landmark index, feature) for every matched feature, in
    // arrival order.
    template <typename Visit>
    void ForEach(Visit&& visit)
    {
        for (Entry& e : m_Entries)
            visit(static_cast<std::size_t>(e.landmark), e.feature);
    }

private:
    [[noreturn]] static void ThrowOutOfRange(std::size_t index, std::size_t size);

    std::size_t m_Count = 0;
    std::vector<Entry> m_Entries;
};

} // namespace Zorvan::Navigation::SLAM
