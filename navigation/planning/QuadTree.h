#pragma once
// The free space of a line map as a quad tree over a fixed 40 × 40 m
// square about the map origin: map lines, thickened by a clearance, become
// occupied cells of the smallest size; the rest is filled with free cells
// and uniform quadrants are merged. The path planner uses the free leaves
// as the nodes of its graph.
//
// Cells are named by location codes: one decimal digit per level, 1
// north-west, 2 north-east, 3 south-west, 4 south-east, root first (root:
// code 0). y points up ("north" is the larger y). Points on a midline go
// west or north.
//
// A tree is built, queried and destroyed within one planning request on
// the caller's thread; nothing here is shared between threads.

#include <memory>
#include <vector>

namespace Zorvan::Navigation::SLAM {
class Map;
}

namespace Zorvan::Navigation::PathPlanning {

struct Point {
    float x = 0.0f;
    float y = 0.0f;
};

// Directions of the neighbour search.
enum FSMInstruction { Down = 0, Up = 1, Left = 2, Right = 3, Halt = 4 };

class QuadTree {
public:
    // Half the edge of the square the tree covers, m.
    static constexpr float kHalfSize = 20.0f;

    QuadTree() = default;
    QuadTree(Point topLeft, Point bottomRight, std::vector<unsigned int> code, float minSize);
    QuadTree(const QuadTree&) = delete;
    QuadTree& operator=(const QuadTree&) = delete;
    QuadTree(QuadTree&&) = default;
    QuadTree& operator=(QuadTree&&) = default;

    // Rasterises the map's lines, thickened by width, as occupied cells of
    // the smallest size into this fresh tree. Lines not longer than 1e-4 m
    // or with terminal points that are not numbers are left out.
    void CreateFromMap(const SLAM::Map& map, float minSize, float width);
    // Marks the smallest leaf containing p; the first value set stays.
    void InsertNode(Point p, int value);
    // Every leaf not set becomes free, missing quadrants are added free.
    void Fill();
    // Merges four equal leaves into their parent; one pass, no cascading.
    void Prune();
    // Appends the codes of the free leaves (NW, SW, NE, SE depth first).
    void FindAllFreeNodes(std::vector<int>& out) const;
    // The code of the leaf containing p, −1 when none does.
    int Search(Point p) const;
    bool inBoundary(Point p) const;
    Point GetCenterPoint() const;
    int GetLocationCode() const;
    // The node of the code given by its digits, least significant first.
    // Throws std::runtime_error "A runtime error has occured." for a digit
    // outside 1 … 4 or a node that does not exist.
    QuadTree* GoTo(std::vector<unsigned int> digits);
    // The codes of the free leaves sharing an edge with the leaf of code,
    // grouped by direction (down, up, right, left).
    std::vector<int> GetNeighboursOf(int code);
    // The digits (root first) of the equal-size neighbour in a direction,
    // empty outside the square or for a digit outside 1 … 4 (logged).
    std::vector<unsigned int> GetNeighbourID(std::vector<unsigned int> digits, FSMInstruction instruction, int depth);
    // Appends the free leaves that make up that neighbour, from this node.
    void GetNodeAt(std::vector<unsigned int> digits, FSMInstruction instruction, std::vector<int>& out);

    float m_MinSize = 0.0f;
    Point m_TopLeft;
    Point m_BottomRight;
    int m_Value = -1;
    std::unique_ptr<QuadTree> m_NorthWest;
    std::unique_ptr<QuadTree> m_NorthEast;
    std::unique_ptr<QuadTree> m_SouthWest;
    std::unique_ptr<QuadTree> m_SouthEast;
    std::vector<unsigned int> m_LocationCode;

private:
    // InsertNode; returns the smallest leaf reached (nullptr outside).
    QuadTree* Insert(Point p, int value);
    // The quadrant of digit 1 … 4, created when missing; nullptr for other digits.
    std::unique_ptr<QuadTree>* Quadrant(unsigned int digit);
    std::unique_ptr<QuadTree> MakeChild(unsigned int digit) const;
    bool HasChild() const { return m_NorthWest || m_NorthEast || m_SouthWest || m_SouthEast; }
};

} // namespace Zorvan::Navigation::PathPlanning
