// Densifying and ordering the DXF elements of a path: bulge arcs, joining
// touching elements into combined objects, the nearest-insertion travel
// order and the points of each element in its final direction.

#include "programs/commands/PathFile.h"

#include "core/Log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// What an identifier names: the kind and 1-based number of an element, or a
// combined object (kind unset).
struct IdRef {
    // Stays false when the id lies in no range or past the end of its list; callers test it before
    // using index.
    bool valid = false;
    bool combined = false;
    PathFile::ElementKind kind = PathFile::ElementKind::Point;
    std::size_t index = 0; // 0-based in its list
};

// Inverse of the ids built in addDXFObjectsToCombinedObjects and recapDXFObjects: an id is the
// base of its kind plus a 1-based number. A base value itself belongs to the range below it, hence
// the > and <= pairs. IdLine + 3 gives kind Line and index 2, valid only when at least three lines
// exist.
IdRef Decode(const PathFile& file, int id)
{
    IdRef ref;
    auto take = [&](PathFile::ElementKind kind, int base, std::size_t size) {
        const long number = static_cast<long>(id) - base;
        if (number >= 1 && static_cast<std::size_t>(number) <= size) {
            ref.valid = true;
            ref.kind = kind;
            ref.index = static_cast<std::size_t>(number - 1);
        }
    };
    // Combined ids have no upper bound but the length of m_CombinedObjects, so they are tested
    // before the bounded ranges.
    if (id > PathFile::IdCombined) {
        const long number = static_cast<long>(id) - PathFile::IdCombined;
        if (static_cast<std::size_t>(number) <= file.m_CombinedObjects.size()) {
            ref.valid = true;
            ref.combined = true;
            ref.index = static_cast<std::size_t>(number - 1);
        }
    } else if (id > PathFile::IdPolyline && id <= PathFile::IdPolyline + PathFile::m_MaxObjects) {
        take(PathFile::ElementKind::Polyline, PathFile::IdPolyline, file.m_PolylineElements.size());
    } else if (id > PathFile::IdCircle && id <= PathFile::IdPolyline) {
        take(PathFile::ElementKind::Circle, PathFile::IdCircle, file.m_CircleElements.size());
    } else if (id > PathFile::IdPoint && id <= PathFile::IdCircle) {
        take(PathFile::ElementKind::Point, PathFile::IdPoint, file.m_PointElements.size());
    } else if (id > PathFile::IdLine && id <= PathFile::IdPoint) {
        take(PathFile::ElementKind::Line, PathFile::IdLine, file.m_LineElements.size());
    }
    return ref;
}

// Both the end points used for ordering and the sampled points of a circle come from here, so the
// same angle gives the same coordinates in both. The sum is done in double and only the result is
// narrowed.
DataTypes::Vector3 OnCircle(const PathFile::CircleElement& circle, double degrees)
{
    return {static_cast<float>(circle.centre[0] + circle.radius * std::cos(degrees * kDegToRad)),
            static_cast<float>(circle.centre[1] + circle.radius * std::sin(degrees * kDegToRad)), circle.centre[2]};
}

} // namespace

// Appends only the points between the two vertices; AddPolylineElementPoints adds the vertices
// themselves. Positive bulge runs counter-clockwise. From (0,0) to (2,0) with bulge 1 the chord is
// 2, the radius 1 and the centre (1,0); the angles are 180 and 0, the latter raised to 360, so the
// whole degrees 181 to 359 trace the lower half circle.
void PathFile::createPolylineBulgePoints(float x1, float y1, float x2, float y2, float bulge, int element)
{
    if (bulge == 0.0f || !std::isfinite(bulge))
        return;
    const float dx = x2 - x1, dy = y2 - y1;
    const float chord = std::sqrt(dx * dx + dy * dy);
    // Coincident vertices have no arc (the centre would be NaN).
    if (!(chord >= 0.001f))
        return;
    // Bulge is the tangent of a quarter of the arc's angle, which gives this radius from the chord
    // alone. With chord 4 and bulge 0.5 it is 4 * 1.25 / 2 = 2.5.
    const float radius = std::fabs(chord * (1.0f + bulge * bulge) / (4.0f * bulge));
    // Signed distance from the chord's midpoint to the centre: radius minus the arc's height, here
    // 2.5 - 1 = 1.5. Beyond a half circle (|bulge| > 1) the height exceeds the radius, so the
    // bracket turns negative and the centre moves to the other side of the chord.
    const float d = (radius - std::fabs(bulge * chord / 2.0f)) * (bulge > 0.0f ? 1.0f : -1.0f);
    // (-dy, dx) / chord is the unit normal to the left of travel, so a positive d puts the centre
    // on the left. In the example, going from (0,0) to (4,0), the centre is (2, 1.5).
    const float cx = (x1 + x2) / 2.0f + d * -dy / chord;
    const float cy = (y1 + y2) / 2.0f + d * dx / chord;
    // A bulge so small that float cannot place the centre is a straight segment.
    if (!std::isfinite(radius) || !std::isfinite(cx) || !std::isfinite(cy))
        return;
    // Angle of a point around the centre in degrees. The arcsine of the absolute height gives only
    // 0 to 90; the tests below unfold it into the right quadrant.
    auto theta = [&](float px, float py) {
        // Rounding can push the ratio just above 1, where asin gives NaN; the point is then
        // straight above or below the centre, so 90 is the right angle.
        double angle = std::asin(static_cast<double>(std::fabs(py - cy) / radius)) * kRadToDeg;
        if (std::isnan(angle))
            angle = 90.0;
        if (px > cx && py >= cy)
            return angle;
        if (px > cx && py < cy)
            return 360.0 - angle;
        if (px <= cx && py > cy)
            return 180.0 - angle;
        if (px < cx && py <= cy)
            return 180.0 + angle;
        // Reached for a point straight below the centre, where 360 - 90 gives 270.
        return 360.0 - angle;
    };
    double theta1 = theta(x1, y1), theta2 = theta(x2, y2);
    MatPoint point;
    point.type = TypeIntermediate;
    point.element = element;
    auto add = [&](int k) {
        point.x = static_cast<float>(cx + radius * std::cos(k * kDegToRad));
        point.y = static_cast<float>(cy + radius * std::sin(k * kDegToRad));
        AppendPoint(point);
    };
    // Whole degrees strictly inside the arc; at most one turn.
    if (bulge > 0.0f) {
        // Lifting the end by a turn keeps the angles rising when the arc crosses 0 degrees.
        if (theta1 > theta2)
            theta2 += 360.0;
        // Starts at the first whole degree above theta1 and stops at least one degree before
        // theta2: from 10.3 to 20.5, k runs from 11 to 19. The count n bounds the loop
        // independently of the angles.
        for (int k = static_cast<int>(std::trunc(theta1 + 1.0)), n = 0; k <= theta2 - 1.0 && n < 720; ++k, ++n)
            add(k);
    } else {
        // Mirror of the case above: a clockwise arc needs falling angles, so here the start is
        // lifted. From 20.3 down to 10.5, k runs from 19 to 12.
        if (theta1 < theta2)
            theta1 += 360.0;
        for (int k = static_cast<int>(std::trunc(theta1 - 1.0)), n = 0; k >= theta2 + 1.0 && n < 720; --k, ++n)
            add(k);
    }
}

// Removes the break between two paths where one ends within 0.001 of the next one's start. Both
// points stay in the list; only their types change.
void PathFile::combineNeighbours()
{
    // Written as i + 1 < size because size() - 1 would wrap around on an empty list.
    for (std::size_t i = 0; i + 1 < m_FilePoints.size(); ++i) {
        MatPoint& here = m_FilePoints[i];
        MatPoint& next = m_FilePoints[i + 1];
        if (here.type == TypeLast && Distance({here.x, here.y, here.z}, {next.x, next.y, next.z}) <= 0.001) {
            here.type = TypeIntermediate;
            next.type = TypeIntermediate;
        }
    }
}

// The steps depend on each other. Joining and insertion flip elements in place, so refillPointsMat
// has to run last to emit them in their final direction. It also decodes combined ids, so
// m_CombinedObjects must survive until then.
void PathFile::Order()
{
    m_UnorderedObjects.clear();
    m_OrderedObjects.clear();
    addDXFObjectsToCombinedObjects();
    // Must be empty before joining starts, because recapDXFObjects numbers new objects from its
    // size.
    m_CombinedObjects.clear();
    // One pass can leave touching objects unjoined, so passes repeat until one joins nothing. This
    // ends because each join shortens the list by one.
    while (recapDXFObjects()) {
    }
    NearestInsertionHeuristik();
    refillPointsMat();
}

// Reduces each element to an id and its two end points, which is all that joining and ordering
// look at.
void PathFile::addDXFObjectsToCombinedObjects()
{
    for (const DXFElement& element : m_DXFElements) {
        // Element numbers are 1-based. A number of 0 wraps to a huge index, which at() below turns
        // into an exception instead of a stray read.
        const std::size_t index = static_cast<std::size_t>(element.number - 1);
        switch (element.kind) {
        case ElementKind::Line: {
            const LineElement& line = m_LineElements.at(index);
            m_UnorderedObjects.push_back(
                {IdLine + element.number, {line.x1, line.y1, line.z1}, {line.x2, line.y2, line.z2}});
            break;
        }
        // Start and end coincide, so inserting a point costs the same in both directions and the
        // forward one wins the tie.
        case ElementKind::Point: {
            const PointElement& point = m_PointElements.at(index);
            m_UnorderedObjects.push_back(
                {IdPoint + element.number, {point.x, point.y, point.z}, {point.x, point.y, point.z}});
            break;
        }
        case ElementKind::Circle: {
            const CircleElement& circle = m_CircleElements.at(index);
            m_UnorderedObjects.push_back(
                {IdCircle + element.number, OnCircle(circle, circle.startAngle), OnCircle(circle, circle.endAngle)});
            break;
        }
        case ElementKind::Polyline: {
            const PolylineElement& polyline = m_PolylineElements.at(index);
            // front() and back() require at least one vertex; an empty polyline must not get this
            // far.
            const PolylineVertex& first = polyline.vertices.front();
            const PolylineVertex& last = polyline.vertices.back();
            m_UnorderedObjects.push_back(
                {IdPolyline + element.number, {first.x, first.y, first.z}, {last.x, last.y, last.z}});
            break;
        }
        }
    }
}

void PathFile::deleteCombinedObjectElement(int index)
{
    if (index >= 0 && static_cast<std::size_t>(index) < m_UnorderedObjects.size())
        m_UnorderedObjects.erase(m_UnorderedObjects.begin() + index);
}

// One pass over all pairs, joining two objects wherever an end of one touches an end of the other.
// The cases that need no flip are tested first. In each case parts lists the two ids in travel
// order and merged holds the free ends. Returns whether anything was joined.
bool PathFile::recapDXFObjects()
{
    bool joined = false;
    std::vector<StartEndPoint>& objects = m_UnorderedObjects;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        std::size_t j = i + 1;
        while (j < objects.size()) {
            // Copies, not references: the push_back and the erasures below would invalidate
            // references into the vector.
            const StartEndPoint a = objects[i];
            const StartEndPoint b = objects[j];
            StartEndPoint merged;
            newObjectsStruct parts;
            if (pointIsEqual(a.end, b.start)) {
                parts = {0, a.id, b.id};
                merged = {0, a.start, b.end};
            } else if (pointIsEqual(a.start, b.end)) {
                // b leads into a, so swapping their order is enough and neither has to be flipped.
                parts = {0, b.id, a.id};
                merged = {0, b.start, a.end};
            } else if (pointIsEqual(a.start, b.start)) {
                // Both begin at the shared point, so a is run backwards towards it. Lines
                // (0,0)-(5,0) and (0,0)-(0,3) become one object from (5,0) to (0,3).
                swapElementDirection(a.id);
                parts = {0, a.id, b.id};
                merged = {0, a.end, b.end};
            } else if (pointIsEqual(a.end, b.end)) {
                // Both finish at the shared point, so b is run backwards away from it and the
                // joined object ends at b's old start.
                swapElementDirection(b.id);
                parts = {0, a.id, b.id};
                merged = {0, a.start, b.start};
            } else {
                ++j;
                continue;
            }
            // Taken before the push_back, so size + 1 is the 1-based number the new entry is about
            // to get.
            parts.id = merged.id = IdCombined + static_cast<int>(m_CombinedObjects.size()) + 1;
            m_CombinedObjects.push_back(parts);
            objects.push_back(merged);
            // Erasing position i moves the later object down by one, hence j - 1 next. With A, B,
            // C, D and a join of A and C into M, the list becomes B, D, M while j stays 2, so B
            // meets M next and D is left for the following pass.
            deleteCombinedObjectElement(static_cast<int>(i));
            deleteCombinedObjectElement(static_cast<int>(j - 1));
            joined = true;
            // The same pair of positions now holds other objects.
        }
    }
    return joined;
}

// Seeds the tour with the closest pair, then leaves all remaining objects to
// addPointsSortedToList, which empties the unordered list. With two objects the seed is the whole
// result, and a single object is taken as it is.
void PathFile::NearestInsertionHeuristik()
{
    std::vector<StartEndPoint>& unordered = m_UnorderedObjects;
    while (!unordered.empty()) {
        if (!m_OrderedObjects.empty()) {
            addPointsSortedToList();
            continue;
        }
        if (unordered.size() == 1) {
            m_OrderedObjects.push_back(unordered.front());
            unordered.clear();
            return;
        }
        // The closest pair, end of a to start of b; a square not below the
        // best square cannot give a strictly smaller root, so most pairs
        // need no root at all.
        std::size_t bestA = 0, bestB = 1;
        float best = Distance(unordered[0].end, unordered[1].start);
        const DataTypes::Vector3 first = unordered[0].end - unordered[1].start;
        float bestSquare = first.x * first.x + first.y * first.y + first.z * first.z;
        for (std::size_t a = 0; a < unordered.size(); ++a)
            for (std::size_t b = 0; b < unordered.size(); ++b) {
                const DataTypes::Vector3 d = unordered[a].end - unordered[b].start;
                const float square = d.x * d.x + d.y * d.y + d.z * d.z;
                // An object's own end and start are no candidate pair; without this test a closed
                // contour would win with distance 0. The negated comparison also rejects NaN.
                if (a == b || !(square < bestSquare))
                    continue;
                const float distance = std::sqrt(square);
                // Different squares can round to the same root. Comparing the roots again keeps
                // the earlier pair in such a tie.
                if (distance < best) {
                    best = distance;
                    bestSquare = square;
                    bestA = a;
                    bestB = b;
                }
            }
        m_OrderedObjects.push_back(unordered[bestA]);
        m_OrderedObjects.push_back(unordered[bestB]);
        // The larger index goes first, so the smaller one still points at its object.
        unordered.erase(unordered.begin() + static_cast<long>(std::max(bestA, bestB)));
        unordered.erase(unordered.begin() + static_cast<long>(std::min(bestA, bestB)));
    }
}

// Extra travel from placing u after entry j, without u's own length. The tour is treated as
// closed, so the gap after the last entry leads to the first. With a gap from (0,0) to (10,0) and
// u from (4,3) to (6,3), forward costs 5 + 5 - 10 = 0, while reversed costs about 3.4.
float PathFile::InsertionCost(const std::vector<StartEndPoint>& order, std::size_t j, const StartEndPoint& u,
                              bool reversed)
{
    const StartEndPoint& before = order[j];
    const StartEndPoint& after = order[(j + 1) % order.size()];
    const float gap = Distance(before.end, after.start);
    if (reversed)
        return Distance(before.end, u.end) + Distance(u.start, after.start) - gap;
    return Distance(before.end, u.start) + Distance(u.end, after.start) - gap;
}

namespace {

// Cheapest gaps of one unordered object in the insertion search.
constexpr std::size_t kCandidates = 8;
// Stands for "no unlisted gap" in a threshold and for a NaN cost in a sort key.
constexpr float kNoCost = std::numeric_limits<float>::infinity();

struct Candidate {
    float cost;
    int slot; // the gap after the ordered entry of this slot
    bool reversed;
};

// An object's cheapest known gaps. While candidates[0] is below threshold it is the true best over
// the whole tour, which is what makes the short list sufficient.
struct Listed {
    std::array<Candidate, kCandidates> candidates; // sorted, best first
    std::size_t count = 0;
    float threshold = kNoCost; // every gap not listed costs at least this
};

// NaN sorts last, so the lists stay ordered whatever the coordinates.
float SortKey(float cost) { return std::isnan(cost) ? kNoCost : cost; }

// Largest coordinate difference: never above the distance.
float Spread(const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    return std::max({std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.z - b.z)});
}

// Start after the largest gap, so the tool does not cross the drawing first.
void StartAfterLargestGap(std::vector<PathFile::StartEndPoint>& order)
{
    const std::size_t n = order.size();
    if (n <= 2)
        return;
    // Travel into entry k; for k = 0 this is the closing gap from the last entry to the first.
    auto gap = [&](std::size_t k) { return PathFile::Distance(order[(k + n - 1) % n].end, order[k].start); };
    std::size_t start = 1;
    float largest = gap(1);
    for (std::size_t k = 0; k < n; ++k) {
        const float g = gap(k);
        if (g > largest) {
            largest = g;
            start = k;
        }
    }
    // The largest gap ends up between the last and first entries, where the path does not travel.
    // Gaps 2, 5, 9, 1 before entries 0 to 3 give start 2 and the order 2, 3, 0, 1.
    std::rotate(order.begin(), order.begin() + static_cast<long>(start), order.end());
}

} // namespace

void PathFile::addPointsSortedToList()
{
    // Cheapest insertion. The outcome is that of the full search: every
    // unordered object in list order, every gap in tour order, forward
    // before reversed, only a strictly smaller cost replacing the best.
    //
    // A full search per insertion would be cubic in the number of objects.
    // An insertion changes only the gap it splits and adds one after it, and
    // gaps never change their relative order. So each object keeps its
    // kCandidates cheapest gaps, sorted, and the threshold below which that
    // list is complete; splitting a gap replaces its candidates by those of
    // the two new gaps. An object is searched again in full only when its
    // list runs dry or its best may tie with a gap it no longer lists.
    std::vector<StartEndPoint>& order = m_OrderedObjects;
    // A copy, so the indices in alive and lists stay fixed while m_UnorderedObjects shrinks below.
    const std::vector<StartEndPoint> objects = m_UnorderedObjects;
    if (order.empty() || objects.empty())
        return;

    // Gaps are named by a slot that stays with the entry before them.
    std::vector<int> slotAt(order.size());
    // Inverse of slotAt: slotAt maps a tour position to its slot, position maps a slot to its tour
    // position. Candidates store slots, so they stay correct when later entries move; both tables
    // must be updated together.
    std::vector<std::size_t> position(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        slotAt[i] = static_cast<int>(i);
        position[i] = i;
    }
    // Equal costs fall back to tour position, then forward before reversed, which is the order in
    // which a full search would meet them.
    auto before = [&](const Candidate& a, const Candidate& b) {
        const float ka = SortKey(a.cost), kb = SortKey(b.cost);
        if (ka != kb)
            return ka < kb;
        const std::size_t pa = position[static_cast<std::size_t>(a.slot)];
        const std::size_t pb = position[static_cast<std::size_t>(b.slot)];
        if (pa != pb)
            return pa < pb;
        return !a.reversed && b.reversed;
    };
    std::vector<Candidate> all;
    auto search = [&](const StartEndPoint& u, Listed& listed) {
        all.clear();
        for (std::size_t j = 0; j < order.size(); ++j)
            for (bool reversed : {false, true})
                all.push_back({InsertionCost(order, j, u, reversed), slotAt[j], reversed});
        const std::size_t keep = std::min(kCandidates, all.size());
        // Sorts one more entry than is kept, so all[keep] is the cheapest gap left out and becomes
        // the threshold. A tour of 5 entries has 10 choices: 8 are listed and the ninth sets the
        // threshold. With 4 entries all 8 fit and the threshold is infinite.
        std::partial_sort(all.begin(), all.begin() + static_cast<long>(std::min(keep + 1, all.size())), all.end(),
                          before);
        std::copy(all.begin(), all.begin() + static_cast<long>(keep), listed.candidates.begin());
        listed.count = keep;
        listed.threshold = all.size() > keep ? SortKey(all[keep].cost) : kNoCost;
    };
    // Inserts one candidate in sorted order without breaking the threshold's promise. A cost at or
    // above the threshold can be dropped, since unlisted gaps are already known to cost at least
    // that much.
    auto offer = [&](Listed& listed, const Candidate& candidate) {
        if (!(SortKey(candidate.cost) < listed.threshold))
            return;
        std::size_t at = listed.count;
        while (at > 0 && before(candidate, listed.candidates[at - 1]))
            --at;
        // A full list has to give one up, either the new candidate or the current last. The cost
        // of the one given up becomes the new, lower threshold.
        if (listed.count == kCandidates) {
            if (at == kCandidates) {
                listed.threshold = SortKey(candidate.cost);
                return;
            }
            listed.threshold = SortKey(listed.candidates[kCandidates - 1].cost);
            --listed.count;
        }
        for (std::size_t k = listed.count; k > at; --k)
            listed.candidates[k] = listed.candidates[k - 1];
        listed.candidates[at] = candidate;
        ++listed.count;
    };

    std::vector<Listed> lists(objects.size());
    std::vector<std::uint32_t> alive(objects.size()); // indices into objects, in list order
    for (std::size_t i = 0; i < objects.size(); ++i) {
        alive[i] = static_cast<std::uint32_t>(i);
        search(objects[i], lists[i]);
    }

    // Each round places the cheapest object, then repairs the lists of the others. Each list must
    // be non-empty here, as candidates[0] is read unchecked; the repair at the end of the round
    // ensures it.
    while (!alive.empty()) {
        std::size_t winner = 0;
        // Strictly smaller, so the object earliest in list order wins a tie.
        for (std::size_t i = 1; i < alive.size(); ++i)
            if (lists[alive[i]].candidates[0].cost < lists[alive[winner]].candidates[0].cost)
                winner = i;
        const Candidate chosen = lists[alive[winner]].candidates[0];
        StartEndPoint item = objects[alive[winner]];
        // The stored element and this copy of its end points must be flipped together; otherwise
        // the later gap costs would not match the points finally emitted.
        if (chosen.reversed) {
            swapElementDirection(item.id);
            std::swap(item.start, item.end);
        }
        // The split slot stays with the entry before the gap, and the inserted entry gets a fresh
        // slot for the gap after it. Inserting after slot 0 in a tour with slots 0, 1, 2 gives
        // slotAt 0, 3, 1, 2 and position 0, 2, 3, 1.
        const int split = chosen.slot;
        const std::size_t at = position[static_cast<std::size_t>(split)] + 1;
        const int added = static_cast<int>(position.size());
        order.insert(order.begin() + static_cast<long>(at), item);
        slotAt.insert(slotAt.begin() + static_cast<long>(at), added);
        position.push_back(at);
        for (std::size_t i = at + 1; i < order.size(); ++i)
            position[static_cast<std::size_t>(slotAt[i])] = i;
        alive.erase(alive.begin() + static_cast<long>(winner));
        // alive and m_UnorderedObjects run in parallel, so the same position is erased from both.
        m_UnorderedObjects.erase(m_UnorderedObjects.begin() + static_cast<long>(winner));

        // The two gaps that changed, and for each object its candidates
        // there. Most objects lie far from them: a bound from the largest
        // coordinate differences passes those over without a root; near the
        // threshold the exact cost decides.
        struct Gap {
            int slot;
            DataTypes::Vector3 from, to;
            float base;
        };
        // Wraps to the first entry when the object was inserted at the end. at is at least 1, so
        // order[at - 1] below exists.
        const std::size_t after = (at + 1) % order.size();
        const Gap gaps[2] = {{split, order[at - 1].end, order[at].start, Distance(order[at - 1].end, order[at].start)},
                             {added, order[at].end, order[after].start, Distance(order[at].end, order[after].start)}};
        for (const std::uint32_t index : alive) {
            Listed& listed = lists[index];
            const StartEndPoint& u = objects[index];
            // Candidates in the split gap carry outdated costs and are dropped. Compacting in
            // place keeps the rest sorted, and the threshold still holds for the gaps that did not
            // change.
            std::size_t kept = 0;
            for (std::size_t k = 0; k < listed.count; ++k)
                if (listed.candidates[k].slot != split)
                    listed.candidates[kept++] = listed.candidates[k];
            listed.count = kept;
            for (const Gap& gap : gaps)
                for (bool reversed : {false, true}) {
                    const DataTypes::Vector3& enter = reversed ? u.end : u.start;
                    const DataTypes::Vector3& leave = reversed ? u.start : u.end;
                    // The margin covers the rounding of both sides.
                    const float in = Spread(gap.from, enter), out = Spread(leave, gap.to);
                    // Skips only when even the lower bound is above the threshold, where offer
                    // would reject the candidate anyway. An infinite threshold or a NaN makes the
                    // test false, so the exact cost is computed.
                    if (in + out - gap.base - 1e-5f * (in + out + gap.base) > listed.threshold + 1e-5f)
                        continue;
                    // As InsertionCost computes it.
                    const float cost = Distance(gap.from, enter) + Distance(leave, gap.to) - gap.base;
                    offer(listed, {cost, gap.slot, reversed});
                }
            // A best that a gap no longer listed might tie: search all again.
            if (listed.count == 0 || !(SortKey(listed.candidates[0].cost) < listed.threshold))
                search(u, listed);
        }
    }

    StartAfterLargestGap(order);
}

// Reverses the stored geometry behind an id. A combined object swaps its two parts and has both
// reversed in turn, so a chain A, B, C becomes C, B, A with each one flipped. The explicit stack
// keeps long chains from nesting calls. StartEndPoint copies are not touched; callers swap those
// themselves.
void PathFile::swapElementDirection(int id)
{
    std::vector<int> pending{id};
    while (!pending.empty()) {
        const int current = pending.back();
        pending.pop_back();
        const IdRef ref = Decode(*this, current);
        if (!ref.valid)
            continue;
        if (ref.combined) {
            newObjectsStruct& object = m_CombinedObjects[ref.index];
            std::swap(object.first, object.second);
            pending.push_back(object.first);
            pending.push_back(object.second);
            continue;
        }
        switch (ref.kind) {
        case ElementKind::Line: {
            LineElement& line = m_LineElements[ref.index];
            std::swap(line.x1, line.x2);
            std::swap(line.y1, line.y2);
            std::swap(line.z1, line.z2);
            break;
        }
        case ElementKind::Circle: {
            CircleElement& circle = m_CircleElements[ref.index];
            std::swap(circle.startAngle, circle.endAngle);
            // The flag makes AddCircleElementPoints step downwards. An arc from 0 to 90 becomes 90
            // to 0; without the flag the end would be raised to 360 and the other 270 degrees
            // traced.
            circle.reversed = !circle.reversed;
            break;
        }
        case ElementKind::Polyline: {
            // Each bulge moves to the vertex that now begins its segment, negated.
            std::vector<PolylineVertex>& vertices = m_PolylineElements[ref.index].vertices;
            const std::size_t n = vertices.size();
            std::vector<PolylineVertex> reversed(n);
            for (std::size_t j = 0; j < n; ++j) {
                reversed[j] = vertices[n - 1 - j];
                // A bulge belongs to the segment after its vertex. Bulges b0, b1, b2 become -b1,
                // -b0, 0; the last vertex begins no segment, so b2 is not carried over.
                reversed[j].bulge = j + 1 < n ? -vertices[n - 2 - j].bulge : 0.0f;
            }
            vertices.swap(reversed);
            break;
        }
        case ElementKind::Point: break;
        }
    }
}

// Appends the points of one object in its current direction. nested marks a part of a combined
// object, whose ends must stay intermediate so that the joined path is not broken at each seam.
void PathFile::addElement(int id, bool nested)
{
    const IdRef ref = Decode(*this, id);
    if (!ref.valid) {
        Log::addError("CommandPath: Element could not be added");
        return;
    }
    const int first = nested ? TypeIntermediate : TypeFirst;
    const int last = nested ? TypeIntermediate : TypeLast;
    if (ref.combined) {
        // The parts in order, depth first, all nested.
        const std::size_t begin = m_FilePoints.size();
        // The second part is pushed first so that the first is popped first; this keeps the points
        // in travel order.
        std::vector<int> pending{m_CombinedObjects[ref.index].second, m_CombinedObjects[ref.index].first};
        while (!pending.empty()) {
            const int current = pending.back();
            pending.pop_back();
            const IdRef part = Decode(*this, current);
            if (part.valid && part.combined) {
                pending.push_back(m_CombinedObjects[part.index].second);
                pending.push_back(m_CombinedObjects[part.index].first);
            } else {
                // Only single elements and undecodable ids get here, so the recursion goes one
                // level deep and a bad id is logged by the nested call.
                addElement(current, true);
            }
        }
        // Only the outer ends of the whole chain are marked. The size test keeps an object that
        // added no points from relabelling the last point of the object before it.
        if (!nested && m_FilePoints.size() > begin && m_FilePoints[begin].type != TypeIsolated) {
            m_FilePoints[begin].type = TypeFirst;
            m_FilePoints.back().type = TypeLast;
        }
        return;
    }
    switch (ref.kind) {
    case ElementKind::Line: {
        const LineElement& line = m_LineElements[ref.index];
        MatPoint point;
        point.element = line.dxfIndex;
        point.x = line.x1;
        point.y = line.y1;
        point.z = line.z1;
        point.type = first;
        AppendPoint(point);
        point.x = line.x2;
        point.y = line.y2;
        point.z = line.z2;
        point.type = last;
        AppendPoint(point);
        break;
    }
    case ElementKind::Point: {
        const PointElement& element = m_PointElements[ref.index];
        MatPoint point;
        point.element = element.dxfIndex;
        point.x = element.x;
        point.y = element.y;
        point.z = element.z;
        // Stays isolated even when the point is nested in a combined object.
        point.type = TypeIsolated;
        AppendPoint(point);
        break;
    }
    case ElementKind::Circle: AddCircleElementPoints(m_CircleElements[ref.index], first, nested); break;
    case ElementKind::Polyline: AddPolylineElementPoints(m_PolylineElements[ref.index], first, nested); break;
    }
}

// Samples the arc in steps of the configured angle. The angles of the element itself may be raised
// by a full turn, which is why it is taken by non-const reference.
void PathFile::AddCircleElementPoints(CircleElement& circle, int first, bool nested)
{
    const double resolution = m_Options.AngleResolution();
    MatPoint point;
    point.element = circle.dxfIndex;
    point.z = circle.centre[2];
    const std::size_t begin = m_FilePoints.size();
    auto add = [&](double degrees) {
        const DataTypes::Vector3 at = OnCircle(circle, degrees);
        point.x = at.x;
        point.y = at.y;
        point.type = m_FilePoints.size() == begin ? first : TypeIntermediate;
        AppendPoint(point);
    };
    if (!circle.reversed) {
        // An arc across 0 degrees, such as 350 to 10, becomes 350 to 370 so that k can simply
        // rise.
        if (circle.endAngle < circle.startAngle)
            circle.endAngle += 360.0;
        const double start = circle.startAngle, end = circle.endAngle;
        ReservePoints((end - start + 1.0) / resolution + 2.0);
        for (double k = start; k <= end + 1.0; k += resolution) {
            // Once k reaches the whole part of end, the sample is placed on end itself, so the arc
            // finishes exactly there. The extra degree in the loop's limit leaves room for that
            // sample: with end 90.5 and a step of 1, k = 90 yields 90.5.
            add(k == std::trunc(start) ? start : (std::trunc(end) > k ? k : end));
            // A step too small to change k in double precision would otherwise loop forever.
            if (k + resolution == k)
                break;
        }
    } else {
        // The arc 350 to 10, once flipped, starts at 10 and ends at 350; raising the start to 370
        // lets k fall to 350 along the same 20 degrees.
        if (circle.endAngle > circle.startAngle)
            circle.startAngle += 360.0;
        const double start = circle.startAngle, end = circle.endAngle;
        ReservePoints((start - end) / resolution + 2.0);
        for (double k = start; k >= end; k -= resolution) {
            add(k == std::trunc(start) ? start : (k == std::trunc(end) ? end : k));
            if (k - resolution == k)
                break;
        }
    }
    if (!nested && m_FilePoints.size() > begin)
        m_FilePoints.back().type = TypeLast;
}

void PathFile::AddPolylineElementPoints(const PolylineElement& polyline, int first, bool nested)
{
    const std::vector<PolylineVertex>& vertices = polyline.vertices;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        MatPoint point;
        point.element = polyline.dxfIndex;
        point.x = vertices[i].x;
        point.y = vertices[i].y;
        point.z = vertices[i].z;
        point.type = i == 0 ? first : TypeIntermediate;
        AppendPoint(point);
        // The last vertex has no following segment here, so its bulge is ignored.
        if (vertices[i].bulge != 0.0f && i + 1 < vertices.size())
            createPolylineBulgePoints(vertices[i].x, vertices[i].y, vertices[i + 1].x, vertices[i + 1].y,
                                      vertices[i].bulge, polyline.dxfIndex);
    }
    if (!nested && !vertices.empty())
        m_FilePoints.back().type = TypeLast;
}

// Replaces the points gathered so far with those of the ordered objects, then sets m_PointCount to
// match the list. It relies on m_OrderedObjects and on the directions already stored in the
// elements.
void PathFile::refillPointsMat()
{
    m_FilePoints.clear();
    m_PointCount = 0;
    for (const StartEndPoint& object : m_OrderedObjects)
        addElement(object.id, false);
    m_PointCount = static_cast<int>(m_FilePoints.size());
}

} // namespace Zorvan::Programs
