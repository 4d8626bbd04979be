#pragma once
// The yardstick of the global planner: a plain 8-connected A* with the
// octile estimate on a uniform grid of 0.15625 m cells over the planner's
// 40 × 40 m square, marked from the same thickened map lines (the same
// sample points the quad tree inserts). Diagonal steps may not cut the
// corner of an occupied cell. Used by the planner's benchmark and by its
// route tests as the reference for "a route exists" and for its length.

#include "core/Vector3.h"
#include "navigation/slam/LineSegment.h"
#include "navigation/slam/Map.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>
#include <vector>

namespace ZorvanBench {

class GridAStar {
public:
    static constexpr int kCells = 256;
    static constexpr double kCell = 40.0 / kCells;
    static constexpr double kHalf = 20.0;

    // Marks the cells of the map's lines thickened by width.
    GridAStar(const Zorvan::Navigation::SLAM::Map& map, float width)
        : m_Occupied(static_cast<std::size_t>(kCells) * kCells, 0)
    {
        std::vector<Zorvan::Navigation::SLAM::LineSegment> lines;
        map.GetLineSegments(lines);
        std::vector<DataTypes::Vector3> points;
        for (auto& line : lines) {
            if (!(line.GetLength() > 1e-4))
                continue;
            line.GetPointsAlongLine(points, 0.015f, width);
            for (const DataTypes::Vector3& p : points) {
                const int c = Cell(p.x);
                const int r = Cell(p.y);
                if (c >= 0 && r >= 0 && c < kCells && r < kCells)
                    m_Occupied[Index(c, r)] = 1;
            }
        }
        m_Cost.assign(m_Occupied.size(), 0.0);
        m_Closed.assign(m_Occupied.size(), 0);
    }

    static int Cell(double v) { return static_cast<int>(std::floor((v + kHalf) / kCell)); }
    static double Centre(int c) { return (c + 0.5) * kCell - kHalf; }
    static std::size_t Index(int c, int r)
    {
        return static_cast<std::size_t>(c) + static_cast<std::size_t>(r) * kCells;
    }
    bool Free(int c, int r) const { return c >= 0 && r >= 0 && c < kCells && r < kCells && !m_Occupied[Index(c, r)]; }

    // The route length from (sx, sy) to (gx, gy) through cell centres
    // (start and goal joined to their cells' centres), or −1 without one.
    double Plan(double sx, double sy, double gx, double gy)
    {
        const int sc = Cell(sx), sr = Cell(sy), gc = Cell(gx), gr = Cell(gy);
        if (!Free(sc, sr) || !Free(gc, gr))
            return -1.0;
        std::fill(m_Cost.begin(), m_Cost.end(), -1.0);
        std::fill(m_Closed.begin(), m_Closed.end(), 0);
        const auto estimate = [&](int c, int r) {
            const double dx = std::abs(c - gc), dy = std::abs(r - gr);
            return (std::max(dx, dy) + (std::sqrt(2.0) - 1.0) * std::min(dx, dy)) * kCell;
        };
        using Entry = std::pair<double, std::uint32_t>; // total cost, cell index
        std::priority_queue<Entry, std::vector<Entry>, std::greater<>> open;
        m_Cost[Index(sc, sr)] = 0.0;
        open.emplace(estimate(sc, sr), static_cast<std::uint32_t>(Index(sc, sr)));
        while (!open.empty()) {
            const std::uint32_t index = open.top().second;
            open.pop();
            if (m_Closed[index])
                continue;
            m_Closed[index] = 1;
            const int c = static_cast<int>(index % kCells), r = static_cast<int>(index / kCells);
            if (c == gc && r == gr) {
                const double inner = m_Cost[index];
                return inner + std::hypot(sx - Centre(sc), sy - Centre(sr)) +
                    std::hypot(gx - Centre(gc), gy - Centre(gr));
            }
            for (int dc = -1; dc <= 1; ++dc)
                for (int dr = -1; dr <= 1; ++dr) {
                    if ((dc == 0 && dr == 0) || !Free(c + dc, r + dr))
                        continue;
                    if (dc != 0 && dr != 0 && (!Free(c + dc, r) || !Free(c, r + dr)))
                        continue;
                    const std::size_t next = Index(c + dc, r + dr);
                    const double cost = m_Cost[index] + (dc != 0 && dr != 0 ? std::sqrt(2.0) : 1.0) * kCell;
                    if (m_Closed[next] || (m_Cost[next] >= 0.0 && m_Cost[next] <= cost))
                        continue;
                    m_Cost[next] = cost;
                    open.emplace(cost + estimate(c + dc, r + dr), static_cast<std::uint32_t>(next));
                }
        }
        return -1.0;
    }

private:
    std::vector<std::uint8_t> m_Occupied;
    std::vector<double> m_Cost;
    std::vector<std::uint8_t> m_Closed;
};

} // namespace ZorvanBench
