#include "navigation/planning/QuadTree.h"

#include "core/Log.h"
#include "navigation/slam/Map.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Zorvan::Navigation::PathPlanning {

using DataTypes::Vector3;
using Logging::LogLevel;
using SLAM::LineSegment;

namespace {

// The equal-size neighbour search: per direction and digit, the new digit
// and how to go on one level up.
struct Step {
    unsigned int digit;
    FSMInstruction next;
};
constexpr Step kNeighbourTable[4][4] = {
    /* Down  */ {{3, Halt}, {4, Halt}, {1, Down}, {2, Down}},
    /* Up    */ {{3, Up}, {4, Up}, {1, Halt}, {2, Halt}},
    /* Left  */ {{2, Left}, {1, Halt}, {4, Left}, {3, Halt}},
    /* Right */ {{2, Halt}, {1, Right}, {4, Halt}, {3, Right}},
};

bool Finite(const Vector3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// visit(p) for each point LineSegment::GetPointsAlongLine lists, with the
// same arithmetic, without building the list (each sample is followed by
// its cross rather than all samples first; every point is there once).
template <typename Visit>
void ForEachPointAlongLine(const LineSegment& line, float step, float width, Visit visit)
{
    const std::optional<Vector3> unit = line.GetVector().Normalized();
    const double count =
        unit && step > 0.0f && std::isfinite(step) ? line.GetLength() / static_cast<double>(step) : 0.0;
    if (!std::isfinite(step) || !(step > 0.0f) || !(count < LineSegment::kMaxSamples)) {
        visit(line.m_EndPoint);
        return;
    }
    const float halfCells = std::ceil(width / step) * 0.5f;
    const int h = halfCells >= 1.0f && halfCells < LineSegment::kMaxSamples ? static_cast<int>(halfCells) : 0;
    const auto sample = [&](const Vector3& p) {
        visit(p);
        for (int j = -h; j < h; ++j) {
            if (j == 0)
                continue;
            const float offset = static_cast<float>(j) * step + step / 5.0f;
            visit(Vector3{p.x + offset, p.y, 0.0f});
            visit(Vector3{p.x, p.y + offset, 0.0f});
        }
    };
    const int n = static_cast<int>(count);
    if (unit) {
        const Vector3 stride = *unit * step;
        for (int i = 0; i < n; ++i)
            sample(line.m_StartPoint + stride * static_cast<float>(i));
    }
    sample(line.m_EndPoint);
}

// The smallest cells of a tree over [−half, half]² as a flat table: which
// of them a rasterisation has already marked. A point goes to the cell the
// tree's descent takes it to (midlines west and north); cell edges are
// exact in float, so the cell is found by an estimate corrected against
// them.
class SmallestCells {
public:
    // Leaves are at the first depth whose cells are below 2 × minSize, as
    // in Insert; deeper than kMaxDepth (or a minSize that is not a
    // positive number) has no table.
    static constexpr int kMaxDepth = 10;

    SmallestCells(float half, float minSize) : m_Half(half)
    {
        if (!(minSize > 0.0f) || !std::isfinite(minSize))
            return;
        float size = 2.0f * half;
        int depth = 0;
        while (!(2.0f * minSize > size)) {
            if (++depth > kMaxDepth)
                return;
            size *= 0.5f; // exact: halving a float
        }
        m_Cells = 1 << depth;
        m_Size = size;
        m_Marked.assign(static_cast<std::size_t>(m_Cells) * static_cast<std::size_t>(m_Cells), 0);
    }

    bool HasTable() const { return m_Cells > 0; }

    // True the first time a point of its cell is offered; points outside
    // the square or not numbers are never first.
    bool First(float x, float y)
    {
        if (!(x >= -m_Half && x <= m_Half && y >= -m_Half && y <= m_Half))
            return false;
        // West cell c holds left < x ≤ right (the first also x = left);
        // row r from the south holds bottom ≤ y < top (the last also y = top).
        int c = Clamp(static_cast<int>(std::ceil((static_cast<double>(x) + m_Half) / m_Size)) - 1);
        while (c > 0 && x <= Edge(c))
            --c;
        while (c < m_Cells - 1 && x > Edge(c + 1))
            ++c;
        int r = Clamp(static_cast<int>(std::floor((static_cast<double>(y) + m_Half) / m_Size)));
        while (r > 0 && y < Edge(r))
            --r;
        while (r < m_Cells - 1 && y >= Edge(r + 1))
            ++r;
        char& marked = m_Marked[static_cast<std::size_t>(r) * static_cast<std::size_t>(m_Cells) + c];
        if (marked)
            return false;
        marked = 1;
        return true;
    }

private:
    int Clamp(int i) const { return i < 0 ? 0 : i >= m_Cells ? m_Cells - 1 : i; }
    // The i-th cell edge from the west (or south): exact in float.
    float Edge(int i) const { return static_cast<float>(-m_Half + static_cast<double>(i) * m_Size); }

    float m_Half;
    float m_Size = 0.0f;
    int m_Cells = 0;
    std::vector<char> m_Marked;
};

} // namespace

QuadTree::QuadTree(Point topLeft, Point bottomRight, std::vector<unsigned int> code, float minSize)
    : m_MinSize(minSize), m_TopLeft(topLeft), m_BottomRight(bottomRight), m_LocationCode(std::move(code))
{
}

std::unique_ptr<QuadTree> QuadTree::MakeChild(unsigned int digit) const
{
    const float left = m_TopLeft.x;
    const float top = m_TopLeft.y;
    const float right = m_BottomRight.x;
    const float bottom = m_BottomRight.y;
    const float midX = (right + left) * 0.5f;
    const float midY = (bottom + top) * 0.5f;
    std::vector<unsigned int> code;
    code.reserve(m_LocationCode.size() + 1);
    code.assign(m_LocationCode.begin(), m_LocationCode.end());
    code.push_back(digit);
    switch (digit) {
    case 1: return std::make_unique<QuadTree>(Point{left, top}, Point{midX, midY}, std::move(code), m_MinSize);
    case 2: return std::make_unique<QuadTree>(Point{midX, top}, Point{right, midY}, std::move(code), m_MinSize);
    case 3: return std::make_unique<QuadTree>(Point{left, midY}, Point{midX, bottom}, std::move(code), m_MinSize);
    default: return std::make_unique<QuadTree>(Point{midX, midY}, Point{right, bottom}, std::move(code), m_MinSize);
    }
}

std::unique_ptr<QuadTree>* QuadTree::Quadrant(unsigned int digit)
{
    switch (digit) {
    case 1: return &m_NorthWest;
    case 2: return &m_NorthEast;
    case 3: return &m_SouthWest;
    case 4: return &m_SouthEast;
    default: return nullptr;
    }
}

void QuadTree::CreateFromMap(const SLAM::Map& map, float minSize, float width)
{
    m_MinSize = minSize;
    m_TopLeft = {-kHalfSize, kHalfSize};
    m_BottomRight = {kHalfSize, -kHalfSize};
    std::vector<LineSegment> lines;
    map.GetLineSegments(lines);
    // Of the many samples per smallest cell only the first is inserted:
    // the others would reach the same leaf, whose first value stays.
    SmallestCells cells(kHalfSize, minSize);
    for (const LineSegment& line : lines) {
        // A point-like or broken landmark has no line to rasterise.
        if (!Finite(line.m_StartPoint) || !Finite(line.m_EndPoint) || !(line.GetLength() > 1e-4))
            continue;
        ForEachPointAlongLine(line, minSize / 10.0f, width, [&](const Vector3& p) {
            if (!cells.HasTable() || cells.First(p.x, p.y))
                Insert({p.x, p.y}, 1);
        });
    }
}

void QuadTree::InsertNode(Point p, int value) { Insert(p, value); }

QuadTree* QuadTree::Insert(Point p, int value)
{
    QuadTree* node = this;
    while (true) {
        const float left = node->m_TopLeft.x;
        const float top = node->m_TopLeft.y;
        const float right = node->m_BottomRight.x;
        const float bottom = node->m_BottomRight.y;
        if (p.x < left || p.x > right || p.y > top || p.y < bottom || std::isnan(p.x) || std::isnan(p.y))
            return nullptr;
        if (2.0f * node->m_MinSize > std::fabs(left - right) && 2.0f * node->m_MinSize > std::fabs(top - bottom)) {
            if (node->m_Value == -1)
                node->m_Value = value;
            return node;
        }
        const float midX = (right + left) * 0.5f;
        const float midY = (bottom + top) * 0.5f;
        const unsigned int digit = p.x <= midX ? (p.y >= midY ? 1u : 3u) : (p.y >= midY ? 2u : 4u);
        std::unique_ptr<QuadTree>& child = *node->Quadrant(digit);
        if (!child)
            child = node->MakeChild(digit);
        node = child.get();
    }
}

void QuadTree::Fill()
{
    if (!HasChild()) {
        if (m_Value == -1)
            m_Value = 0;
        return;
    }
    for (unsigned int digit : {1u, 3u, 2u, 4u}) {
        std::unique_ptr<QuadTree>& child = *Quadrant(digit);
        if (child) {
            child->Fill();
        } else {
            child = MakeChild(digit);
            child->m_Value = 0;
        }
    }
}

void QuadTree::Prune()
{
    if (!m_NorthWest || !m_NorthEast || !m_SouthWest || !m_SouthEast)
        return;
    const int v = m_NorthWest->m_Value;
    if (v != -1 && m_NorthEast->m_Value == v && m_SouthWest->m_Value == v && m_SouthEast->m_Value == v) {
        m_Value = v;
        m_NorthWest.reset();
        m_NorthEast.reset();
        m_SouthWest.reset();
        m_SouthEast.reset();
        return;
    }
    m_NorthWest->Prune();
    m_SouthWest->Prune();
    m_NorthEast->Prune();
    m_SouthEast->Prune();
}

void QuadTree::FindAllFreeNodes(std::vector<int>& out) const
{
    if (m_Value == -1) {
        for (const QuadTree* child : {m_NorthWest.get(), m_SouthWest.get(), m_NorthEast.get(), m_SouthEast.get()})
            if (child != nullptr)
                child->FindAllFreeNodes(out);
        return;
    }
    if (m_Value == 0)
        out.push_back(GetLocationCode());
}

int QuadTree::Search(Point p) const
{
    if (p.x < m_TopLeft.x || std::isnan(p.x) || std::isnan(p.y))
        return -1;
    const QuadTree* node = this;
    while (p.x <= node->m_BottomRight.x && node->m_BottomRight.y <= p.y && p.y <= node->m_TopLeft.y) {
        if (node->m_Value != -1)
            return node->GetLocationCode();
        const float midX = (node->m_BottomRight.x + node->m_TopLeft.x) * 0.5f;
        const float midY = (node->m_BottomRight.y + node->m_TopLeft.y) * 0.5f;
        const QuadTree* child = p.x <= midX ? (p.y >= midY ? node->m_NorthWest.get() : node->m_SouthWest.get())
                                            : (p.y >= midY ? node->m_NorthEast.get() : node->m_SouthEast.get());
        if (child == nullptr || p.x < child->m_TopLeft.x)
            return -1;
        node = child;
    }
    return -1;
}

bool QuadTree::inBoundary(Point p) const
{
    return m_TopLeft.x <= p.x && p.x <= m_BottomRight.x && m_BottomRight.y <= p.y && p.y <= m_TopLeft.y;
}

Point QuadTree::GetCenterPoint() const
{
    return {m_TopLeft.x + std::fabs(m_BottomRight.x - m_TopLeft.x) * 0.5f,
            m_BottomRight.y + std::fabs(m_TopLeft.y - m_BottomRight.y) * 0.5f};
}

int QuadTree::GetLocationCode() const
{
    int code = 0;
    for (unsigned int digit : m_LocationCode)
        code = code * 10 + static_cast<int>(digit);
    return code;
}

QuadTree* QuadTree::GoTo(std::vector<unsigned int> digits)
{
    QuadTree* node = this;
    while (!digits.empty()) {
        const unsigned int digit = digits.back();
        digits.pop_back();
        std::unique_ptr<QuadTree>* child = node->Quadrant(digit);
        if (child == nullptr || !*child)
            throw std::runtime_error("A runtime error has occured.");
        node = child->get();
    }
    return node;
}

std::vector<unsigned int> QuadTree::GetNeighbourID(std::vector<unsigned int> digits, FSMInstruction instruction,
                                                   int depth)
{
    while (instruction != Halt) {
        if (depth > static_cast<int>(digits.size()) - 1)
            return {};
        unsigned int& digit = digits[digits.size() - 1 - static_cast<std::size_t>(depth)];
        if (digit < 1 || digit > 4 || instruction < Down || instruction > Right) {
            Log::instance()->addInternal(LogLevel::ERROR, "impossible");
            return {};
        }
        const Step step = kNeighbourTable[instruction][digit - 1];
        digit = step.digit;
        instruction = step.next;
        ++depth;
    }
    return digits;
}

void QuadTree::GetNodeAt(std::vector<unsigned int> digits, FSMInstruction instruction, std::vector<int>& out)
{
    // The two quadrants facing the query cell, per direction.
    static const std::vector<std::array<unsigned int, 2>> facing = {{1, 2}, {3, 4}, {4, 2}, {3, 1}};
    QuadTree* node = this;
    std::size_t next = 0;
    while (true) {
        if (node->m_Value == 0) {
            out.push_back(node->GetLocationCode());
            return;
        }
        if (node->m_Value == 1)
            return;
        if (next == digits.size())
            break;
        std::unique_ptr<QuadTree>* child = node->Quadrant(digits[next++]);
        if (child == nullptr || !*child)
            return;
        node = child->get();
    }
    // The neighbour is subdivided: its children facing the query cell.
    const std::array<unsigned int, 2>& pair = facing.at(static_cast<std::size_t>(instruction));
    for (unsigned int digit : pair)
        if (std::unique_ptr<QuadTree>* child = node->Quadrant(digit); child != nullptr && *child)
            (*child)->GetNodeAt({}, instruction, out);
}

std::vector<int> QuadTree::GetNeighboursOf(int code)
{
    std::vector<int> result;
    if (code <= 0)
        return result;
    // Room for the usual few neighbours and the deepest code's digits: the
    // lists are built once per free cell and plan.
    result.reserve(8);
    std::vector<unsigned int> digits;
    digits.reserve(10);
    for (int c = code; c > 0; c /= 10)
        digits.push_back(static_cast<unsigned int>(c % 10));
    std::reverse(digits.begin(), digits.end());
    for (FSMInstruction direction : {Down, Up, Right, Left}) {
        std::vector<unsigned int> neighbour = GetNeighbourID(digits, direction, 0);
        if (!neighbour.empty())
            GetNodeAt(std::move(neighbour), direction, result);
    }
    return result;
}

} // namespace Zorvan::Navigation::PathPlanning
