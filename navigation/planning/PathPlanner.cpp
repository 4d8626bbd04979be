/*
 * Turns a line map into a graph of free cells and searches it for one route. PlanGlobal builds a
 * Graph, in which BuildGraph gives each free leaf an index shared by m_Nodes, m_Adjacency and the
 * two flag lists; m_CodeToIndex translates a leaf's location code into it. ComputePath turns both
 * end points into codes, lets AStar and ExpandNode write costs and parents into m_Nodes, and walks
 * the parents back from the goal. The graph must be built before a search, and a search leaves its
 * costs and flags behind, so each plan starts with a fresh Graph.
 */
#include "navigation/planning/PathPlanner.h"

#include "core/Log.h"
#include "navigation/slam/Map.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace Zorvan::Navigation::PathPlanning {

using DataTypes::Pose;
using Logging::LogLevel;

namespace {

float CentreDistance(Point a, Point b)
{
    // Widened before subtracting, so rounding to float happens only once, on the result.
    const double dx = static_cast<double>(a.x) - b.x;
    const double dy = static_cast<double>(a.y) - b.y;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

// The open list's order: the smallest total cost on top.
bool HeapOrder(const Node& a, const Node& b) { return a.m_TotalCost > b.m_TotalCost; }

} // namespace

int countDigits(int value)
{
    // 1243 shrinks to 124, 12 and 1 before it reaches 0, so the count is 3.
    int count = 0;
    for (int v = value / 10; v != 0; v /= 10)
        ++count;
    return count;
}

// Cost 0 and parent −1 stay at their defaults until ExpandNode reaches the cell.
Node::Node(const QuadTree& leaf)
    : m_Position(leaf.GetCenterPoint()), m_LocationCode(leaf.GetLocationCode()), m_TopLeft(leaf.m_TopLeft),
      m_BottomRight(leaf.m_BottomRight)
{
}

Point Node::GetIntermediatePoint(const Node& next) const
{
    const int depth = countDigits(m_LocationCode);
    const int nextDepth = countDigits(next.m_LocationCode);
    if (depth == nextDepth)
        return next.m_Position;
    // The fewer digits, the larger the cell.
    if (depth < nextDepth)
        return {m_Position.x, next.m_Position.y};
    // Here next is the larger cell, so a pair gives the same corner in either direction: centres
    // (5, 5) of the larger and (11.25, 1.25) of the smaller give (5, 1.25).
    return {next.m_Position.x, m_Position.y};
}

float Node::Distance(const Node& other) const { return CentreDistance(m_Position, other.m_Position); }

float Node::ComputeClosestMapDist(const SLAM::Map& map)
{
    m_ClosestMapDist = map.FindClosestDistance({m_Position.x, m_Position.y, 0.0f});
    return m_ClosestMapDist;
}

void Graph::BuildGraph(const SLAM::Map& map, float clearance)
{
    // The order is fixed: Fill creates the missing quadrants as free leaves, and Prune merges only
    // where all four quadrants exist.
    m_Tree.CreateFromMap(map, kMinCellSize, clearance);
    m_Tree.Fill();
    m_Tree.Prune();
    std::vector<int> codes;
    m_Tree.FindAllFreeNodes(codes);
    std::vector<std::vector<int>> neighbours;
    neighbours.reserve(codes.size());
    m_Nodes.reserve(codes.size());
    // neighbours and m_Nodes both grow by one per code, so row i of one belongs to node i of the
    // other.
    for (int code : codes) {
        neighbours.push_back(m_Tree.GetNeighboursOf(code));
        std::vector<unsigned int> digits;
        digits.reserve(10);
        // Lowest digit first, because GoTo takes digits from the back: 213 is stored as 3, 1, 2
        // and descended as 2, 1, 3.
        for (int c = code; c > 0; c /= 10)
            digits.push_back(static_cast<unsigned int>(c % 10));
        AddNode(*m_Tree.GoTo(digits), map);
    }

    // Each neighbour relation both ways, then each row in index order (the
    // order a walk along a matrix row would meet them).
    m_Adjacency.assign(m_Nodes.size(), {});
    // Each row's room first (its own list and the lists naming it): one
    // allocation per row.
    std::vector<std::size_t> rowSizes(m_Nodes.size(), 0);
    for (std::size_t i = 0; i < m_Nodes.size(); ++i) {
        rowSizes[i] += neighbours[i].size();
        for (int code : neighbours[i])
            if (const auto found = m_CodeToIndex.find(code); found != m_CodeToIndex.end())
                ++rowSizes[static_cast<std::size_t>(found->second)];
    }
    for (std::size_t i = 0; i < m_Nodes.size(); ++i)
        m_Adjacency[i].reserve(rowSizes[i]);
    for (std::size_t i = 0; i < m_Nodes.size(); ++i) {
        for (int code : neighbours[i]) {
            const auto found = m_CodeToIndex.find(code);
            // A neighbour without a node cannot be entered, and a cell is not its own neighbour.
            if (found == m_CodeToIndex.end() || code == m_Nodes[i].m_LocationCode)
                continue;
            const int j = found->second;
            const float d = m_Nodes[i].Distance(m_Nodes[static_cast<std::size_t>(j)]);
            m_Adjacency[i].emplace_back(j, d);
            m_Adjacency[static_cast<std::size_t>(j)].emplace_back(static_cast<int>(i), d);
        }
    }
    // A pair found from both sides stands twice in a row. Both entries carry the same distance, so
    // it does not matter which one survives; sorting puts them side by side for unique.
    for (auto& row : m_Adjacency) {
        std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        row.erase(std::unique(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                  row.end());
    }
    m_InOpenList.assign(m_Nodes.size(), 0);
    m_Closed.assign(m_Nodes.size(), 0);
}

void Graph::AddNode(const QuadTree& leaf, const SLAM::Map& map)
{
    Node node(leaf);
    node.ComputeClosestMapDist(map);
    // The size before the push is the index the node is about to get.
    m_CodeToIndex[node.m_LocationCode] = static_cast<int>(m_Nodes.size());
    m_Nodes.push_back(node);
}

Node Graph::AStar(int startCode, int goalCode)
{
    const auto start = m_CodeToIndex.find(startCode);
    const auto goal = m_CodeToIndex.find(goalCode);
    if (start == m_CodeToIndex.end() || goal == m_CodeToIndex.end()) {
        // An occupied cell has no node: no chain can reach it.
        Node none;
        none.m_LocationCode = -1;
        return none;
    }
    m_InOpenList.resize(m_Nodes.size(), 0);
    m_Closed.resize(m_Nodes.size(), 0);
    m_Goal = m_Nodes[static_cast<std::size_t>(goal->second)].m_Position;
    m_OpenList.push_back(m_Nodes[static_cast<std::size_t>(start->second)]);
    std::push_heap(m_OpenList.begin(), m_OpenList.end(), HeapOrder);
    m_InOpenList[static_cast<std::size_t>(start->second)] = 1;
    while (!m_OpenList.empty()) {
        std::pop_heap(m_OpenList.begin(), m_OpenList.end(), HeapOrder);
        // A copy, since the element is removed next and ExpandNode may reallocate the heap's
        // storage.
        const Node current = m_OpenList.back();
        m_OpenList.pop_back();
        const std::size_t index = static_cast<std::size_t>(m_CodeToIndex.at(current.m_LocationCode));
        m_InOpenList[index] = 0;
        if (current.m_LocationCode == goalCode)
            return current;
        m_Closed[index] = 1;
        ExpandNode(current);
    }
    // The open list ran dry. The start's code differs from the goal's, which ComputePath takes as
    // no route.
    return m_Nodes[static_cast<std::size_t>(start->second)];
}

void Graph::ExpandNode(const Node& node)
{
    const auto found = m_CodeToIndex.find(node.m_LocationCode);
    if (found == m_CodeToIndex.end())
        return;
    // Charged once per step out of this cell, whichever neighbour follows: 0.25 m from the map
    // costs 2.0 extra, 2 m only 0.25.
    const float penalty = 0.5f * (1.0f / node.m_ClosestMapDist);
    for (const auto& [j, d] : m_Adjacency[static_cast<std::size_t>(found->second)]) {
        const std::size_t q = static_cast<std::size_t>(j);
        if (m_Closed[q])
            continue;
        Node& record = m_Nodes[q];
        const float tentative = d + node.m_CostSoFar + penalty;
        // Membership is tested first because an unreached record still has cost 0, which would
        // beat every positive offer. On a tie the earlier parent stays.
        if (m_InOpenList[q] && record.m_CostSoFar <= tentative)
            continue;
        record.m_CostSoFar = tentative;
        record.m_Parent = node.m_LocationCode;
        record.m_TotalCost = tentative + CentreDistance(record.m_Position, m_Goal);
        // A copy already in the open list keeps its earlier costs.
        if (!m_InOpenList[q]) {
            m_OpenList.push_back(record);
            std::push_heap(m_OpenList.begin(), m_OpenList.end(), HeapOrder);
            m_InOpenList[q] = 1;
        }
    }
}

std::vector<Node> Graph::ComputePath(Point start, Point goal)
{
    const int s = m_Tree.Search(start);
    const int g = m_Tree.Search(goal);
    // Search gives −1 where it finds no leaf. An occupied cell does return its code, and AStar
    // turns it away for having no node.
    if (s == -1 || g == -1 || s == g)
        return {};
    const Node reached = AStar(s, g);
    if (reached.m_LocationCode != g)
        return {};
    std::vector<Node> chain;
    const Node* current = &reached;
    // Parents always lead back to the start; the bound only guards the walk.
    for (std::size_t steps = 0; steps <= m_Nodes.size(); ++steps) {
        if (current->m_Parent == -1)
            return {};
        const auto parent = m_CodeToIndex.find(current->m_Parent);
        if (parent == m_CodeToIndex.end())
            return {};
        // The parent is stored, not the cell itself, so the goal's cell never enters the chain,
        // while the start's cell ends the walk.
        chain.push_back(m_Nodes[static_cast<std::size_t>(parent->second)]);
        if (chain.back().m_LocationCode == s) {
            Log::instance()->addInternal(LogLevel::INFO, "Path finished");
            std::reverse(chain.begin(), chain.end());
            return chain;
        }
        current = &m_Nodes[static_cast<std::size_t>(parent->second)];
    }
    return {};
}

std::deque<Pose> PathPlanner::PlanGlobal(const SLAM::Map& map, Pose start, Pose goal, float clearance)
{
    // Negated so that NaN, which fails every comparison, is caught too.
    if (!(clearance > 0.0f) || !std::isfinite(clearance)) {
        Log::instance()->addInternal(LogLevel::WARN,
                                     "PathPlanner: clearance %f is not a number above 0, planning with 0",
                                     static_cast<double>(clearance));
        clearance = 0.0f;
    }
    std::deque<Pose> route;
    try {
        Graph graph;
        graph.BuildGraph(map, clearance);
        const std::vector<Node> chain =
            graph.ComputePath({start.position.x, start.position.y}, {goal.position.x, goal.position.y});
        if (chain.empty())
            return route;
        // The start cell's centre is left out: a chain S, A, B gives the centres of A and B, then
        // the goal pose. A chain of S alone gives just the goal.
        for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
            const Node& a = chain[k];
            const Node& b = chain[k + 1];
            const Point p = a.GetIntermediatePoint(b);
            // Exact comparison works here: for cells of equal depth the point is b's own centre,
            // which would otherwise be listed twice.
            if (p.x != b.m_Position.x || p.y != b.m_Position.y)
                route.emplace_back(p.x, p.y, 0.0f);
            route.emplace_back(b.m_Position.x, b.m_Position.y, 0.0f);
        }
        route.push_back(goal);
    } catch (const std::exception& e) {
        // Nothing of a plan leaves the planner as an exception.
        Log::instance()->addInternal(LogLevel::ERROR, "PathPlanner: planning failed: %s", e.what());
        // Waypoints added before the exception are dropped, so a caller gets a full route or an
        // empty one.
        route.clear();
    }
    return route;
}

} // namespace Zorvan::Navigation::PathPlanning
