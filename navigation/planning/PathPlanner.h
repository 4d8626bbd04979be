#pragma once
// Global routes through the line map: the free leaves of a quad tree of
// the map (lines thickened by the clearance) become graph nodes, leaves
// sharing an edge become neighbours, and A* with a penalty for leaving
// cells close to walls finds a chain of cells from the start's cell to the
// goal's. The waypoints are the chain's cell centres, a corner point
// wherever two consecutive cells differ in size, and the goal pose.
//
// Everything is built and dropped within one PlanGlobal call on the
// caller's thread (a mission command); the planner keeps no state between
// calls and only reads the map. Not for the tick: a plan takes
// milliseconds.

#include "core/Pose.h"
#include "navigation/planning/QuadTree.h"

#include <deque>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace Zorvan::Navigation::SLAM {
class Map;
}

namespace Zorvan::Navigation::PathPlanning {

// Decimal digits of value minus one (0 for −9 … 9): a code's depth − 1.
int countDigits(int value);

class Node {
public:
    Node() = default;
    explicit Node(const QuadTree& leaf);

    // The point between this cell and the next: the next centre for cells
    // of one size, else (x of the larger centre, y of the smaller centre).
    Point GetIntermediatePoint(const Node& next) const;
    // Distance of the centres.
    float Distance(const Node& other) const;
    float ComputeClosestMapDist(const SLAM::Map& map);

    Point m_Position;
    int m_LocationCode = 0;
    Point m_TopLeft;
    Point m_BottomRight;
    float m_TotalCost = 0.0f;
    float m_CostSoFar = 0.0f;
    int m_Parent = -1;
    float m_ClosestMapDist = std::numeric_limits<float>::max();
};

class Graph {
public:
    // Smallest cell edge: occupied cells are 0.15625 m at depth 8.
    static constexpr float kMinCellSize = 0.15f;

    void BuildGraph(const SLAM::Map& map, float clearance);
    void AddNode(const QuadTree& leaf, const SLAM::Map& map);
    Node AStar(int startCode, int goalCode);
    void ExpandNode(const Node& node);
    std::vector<Node> ComputePath(Point start, Point goal);

    QuadTree m_Tree;
    std::map<int, int> m_CodeToIndex;
    std::vector<Node> m_Nodes;
    // Per node, its neighbours (index, centre distance) in increasing index
    // order: the rows of the adjacency matrix without their zeros.
    std::vector<std::vector<std::pair<int, float>>> m_Adjacency;
    // Heap of node copies by total cost (smallest first), with the
    // membership of codes beside it.
    std::vector<Node> m_OpenList;
    std::vector<char> m_InOpenList; // by node index
    std::vector<char> m_Closed; // by node index: expanded
    Point m_Goal;
};

class PathPlanner {
public:
    PathPlanner() = default;
    // Waypoints from start to goal (goal pose last, unchanged), empty when
    // there is no route. A clearance that is not a finite number above 0
    // plans with 0 (logged).
    std::deque<DataTypes::Pose> PlanGlobal(const SLAM::Map& map, DataTypes::Pose start, DataTypes::Pose goal,
                                           float clearance);
};

} // namespace Zorvan::Navigation::PathPlanning
