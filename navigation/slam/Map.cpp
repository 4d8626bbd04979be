/*
 * Keeps the list of wall landmarks that scans are matched against. MatchFeature assigns a scan
 * segment to the list of its best landmark or to the new features without touching landmark
 * geometry; Update later merges those lists in, joins duplicate landmarks and rebuilds the list.
 * The matched lists and m_ReferenceLine refer to landmarks by position, so SizeMatchedLists has to
 * run after landmarks are added, removed or replaced and before the next mapping match. The
 * remaining methods align walls, delete those repeatedly missed, and answer geometric queries.
 */
#include "navigation/slam/Map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace Zorvan::Navigation::SLAM {

using DataTypes::Pose;
using DataTypes::Vector3;

namespace {
constexpr float kFloatMax = std::numeric_limits<float>::max();
} // namespace

void Map::Init(float localMapSize, float minimumFeatureLength, float fitDistance, float fitAngle, float pruneDistance,
               float pruneAngle, float weightRho, float weightTheta)
{
    m_LocalMapSize = localMapSize;
    m_MinimumFeatureLength = minimumFeatureLength;
    m_FitMaxAverageLineDist = fitDistance;
    m_FitMaxAngleDiff = fitAngle;
    m_PruneMaxAverageLineDist = pruneDistance;
    m_PruneMaxAngleDiff = pruneAngle;
    m_WeightRho = weightRho;
    m_WeightTheta = weightTheta;
    // The limits are centred on the origin: a size of 20 gives −10 to 10 on both axes.
    m_MinX = m_MinY = -localMapSize / 2;
    m_MaxX = m_MaxY = localMapSize / 2;
}

// The order differs from Init, with each angle before its distance and theta before rho. All
// arguments are floats, so the compiler does not catch a swap. The unnamed third argument is not
// written.
void Map::GetParameters(float& fitAngle, float& fitDistance, float&, float& weightTheta, float& weightRho,
                        float& pruneAngle, float& pruneDistance, float& minimumFeatureLength) const
{
    fitAngle = m_FitMaxAngleDiff;
    fitDistance = m_FitMaxAverageLineDist;
    weightTheta = m_WeightTheta;
    weightRho = m_WeightRho;
    pruneAngle = m_PruneMaxAngleDiff;
    pruneDistance = m_PruneMaxAverageLineDist;
    minimumFeatureLength = m_MinimumFeatureLength;
}

// The two overloads differ in argument order as well as in const. A call on a non-const map picks
// this one, with both minima first; a call on a const map picks the other, with the x pair first.
void Map::GetMapLimits(float& minX, float& minY, float& maxX, float& maxY)
{
    minX = m_MinX;
    minY = m_MinY;
    maxX = m_MaxX;
    maxY = m_MaxY;
}

void Map::GetMapLimits(float& minX, float& maxX, float& minY, float& maxY) const
{
    minX = m_MinX;
    maxX = m_MaxX;
    minY = m_MinY;
    maxY = m_MaxY;
}

// Unlike Clear, this keeps the marker poses.
void Map::Reset()
{
    m_LineSegments.clear();
    m_MatchedFeatures.clear();
    m_NewFeatures.clear();
}

void Map::Clear()
{
    m_LineSegments.clear();
    m_NewFeatures.clear();
    m_MarkerPoses.clear();
    m_MatchedFeatures.clear();
}

// Clears only the matched flag, so that matches made afterwards stand out; the miss counts carry
// on across scans.
void Map::SetAllLandmarksUnobserved()
{
    for (LineSegment& landmark : m_LineSegments)
        landmark.m_Matched = false;
}

void Map::ClearNewFeatures()
{
    m_NewFeatures.clear();
    m_MatchedFeatures.clear();
    // Gives the existing landmarks their lists back after the clear, so that MatchFeature can
    // index them. The reference line is not chosen anew.
    m_MatchedFeatures.resize(m_LineSegments.size());
}

// Brings both position-based structures in step with the landmark list: one matched list per
// landmark, and the reference line index.
void Map::SizeMatchedLists(bool empty)
{
    if (empty)
        m_MatchedFeatures.clear();
    m_MatchedFeatures.resize(m_LineSegments.size());
    FindMostObservedLine();
}

// Returns a weight for how well the feature fits the map, 0 without a match. In localization mode
// the only change is the matched flag of the winning landmark; in mapping mode the feature is also
// queued for Update.
float Map::MatchFeature(LineSegment& feature, Pose pose, bool localizationOnly)
{
    if (m_LineSegments.empty()) {
        if (!localizationOnly)
            m_NewFeatures.push_back(feature);
        return 0.0f;
    }
    const Vector3 position{pose.position.x, pose.position.y, 0.0f};
    const Vector3 vF = feature.GetVector();
    const float lengthF = vF.Length();
    int best = -1;
    float bestScore = kFloatMax;
    float bestOverlap = 0.0f;
    for (std::size_t i = 0; i < m_LineSegments.size(); ++i) {
        LineSegment& landmark = m_LineSegments[i];
        // The distance is to the infinite line of the landmark, so a wall far away along its own
        // direction still passes. The negated test skips a landmark whose distance is NaN.
        if (!(landmark.PerpendicularDistance(position) <= m_LocalMapSize))
            continue;
        const Vector3 vL = landmark.GetVector();
        // Angle between the two directions, from 0 to π, so a segment running the other way gives
        // about π. A zero-length vector gives NaN, which fails both tests below.
        const float alpha = std::acos((vF * vL) / (lengthF * vL.Length()));
        bool candidate = false;
        // Mapping needs the same direction, since Merge pairs a start point with an end point, and
        // a mean chord distance below 1. Localization merges nothing and therefore also accepts
        // the reversed direction and skips the distance test.
        if (alpha < m_FitMaxAngleDiff)
            candidate = localizationOnly || landmark.MatchableDistance(feature, 1.0f);
        else
            candidate = localizationOnly && std::fabs(alpha - std::numbers::pi_v<float>) < m_FitMaxAngleDiff;
        if (!candidate)
            continue;
        const float overlap = landmark.ComputeOverlap(feature);
        if (!(overlap > 0.0f))
            continue;
        // Smaller is better. With m_WeightRho = 4, m_WeightTheta = 1, dRho = 0.3 and dTheta = 0.4
        // the score is sqrt(4 · (0.09 + 0.16)) = 1.
        const float dRho = feature.m_Rho - landmark.m_Rho;
        const float dTheta = std::fabs(feature.m_Theta - landmark.m_Theta);
        const float score = static_cast<float>(
            std::sqrt(static_cast<double>(m_WeightRho) *
                      (static_cast<double>(dRho) * dRho + static_cast<double>(m_WeightTheta) * dTheta * dTheta)));
        // Strict, so the earlier landmark wins a tie.
        if (score < bestScore) {
            best = static_cast<int>(i);
            bestScore = score;
            bestOverlap = overlap;
        }
    }
    // A reference line of −1 means none has been chosen by FindMostObservedLine, and the
    // orthogonality test below would have no index to use.
    if (best < 0 || m_ReferenceLine == -1) {
        if (!localizationOnly)
            m_NewFeatures.push_back(feature);
        return 0.0f;
    }
    LineSegment& landmark = m_LineSegments.at(best);
    if (localizationOnly) {
        landmark.m_Matched = true;
        // Long overlap raises the weight and a poor score lowers it exponentially: overlap 2 with
        // score 0.5 gives 2 · 0.607 ≈ 1.21.
        return bestOverlap * std::exp(-bestScore);
    }
    float weight = 0.0f;
    // A wall oblique to the reference line contributes no weight and is not flagged as matched,
    // but the observation still counts and the feature is still queued below.
    if (landmark.IsOrthogonal(m_LineSegments.at(m_ReferenceLine))) {
        landmark.m_Matched = true;
        weight = bestOverlap * std::exp(-bestScore);
    }
    ++landmark.m_ObservationCount;
    m_MatchedFeatures.at(best).push_back(feature);
    return weight;
}

void Map::Update(float, float, Pose, int step)
{
    // Every landmark has its list (checked before anything changes).
    if (!m_LineSegments.empty())
        m_MatchedFeatures.at(m_LineSegments.size() - 1);
    // Staged after the new features: a copy of each landmark with its
    // features merged in. They arrive interleaved, but each landmark's own
    // ones in order, so one walk merges them as a walk per landmark would.
    const std::size_t firstLandmark = m_NewFeatures.size();
    // With 2 new features and 3 landmarks, landmark 1 is staged at index 3. The vector does not
    // grow during the walk below, so indexing into it stays valid.
    m_NewFeatures.insert(m_NewFeatures.end(), m_LineSegments.begin(), m_LineSegments.end());
    const std::size_t landmarks = m_LineSegments.size();
    m_MatchedFeatures.ForEach([&](std::size_t landmark, LineSegment& feature) {
        if (landmark < landmarks) // lists past the landmarks are not read
            m_NewFeatures[firstLandmark + landmark].Merge(feature, m_FitMaxAverageLineDist);
    });
    // The landmark list is rebuilt from the staged segments, new features first, so the old
    // positions no longer hold. A segment whose length is NaN fails the comparison and is dropped
    // too.
    m_LineSegments.clear();
    for (LineSegment& staged : m_NewFeatures)
        if (staged.GetVector().Length() >= kMinimumStagedLength)
            m_LineSegments.push_back(staged);
    m_NewFeatures.clear();
    m_MatchedFeatures.clear();
    // Joining comes before the removal of short pieces, so fragments of one wall get the chance to
    // grow past the minimum length first.
    MatchSegmentsInternal(Pose());
    if (step % 10 == 0)
        RemoveShortFeatures();
    // Comes last because joining and removal shift positions, and the lists and the reference
    // index must match the final order.
    SizeMatchedLists(true);
}

void Map::MatchSegmentsInternal(Pose)
{
    // Written as i + 1 < size because size() − 1 would wrap around on an empty list.
    for (std::size_t i = 0; i + 1 < m_LineSegments.size(); ++i) {
        std::size_t j = 0;
        while (j < m_LineSegments.size() && i < m_LineSegments.size()) {
            if (j == i) {
                ++j;
                continue;
            }
            // Taken anew on each turn, since an erase invalidates references into the vector.
            LineSegment& a = m_LineSegments[i];
            LineSegment& b = m_LineSegments[j];
            // A coarse filter: close, truly overlapping and similar in stored θ. Merge then
            // applies the finer distance limit and may still refuse.
            if (!(a.MatchableDistance(b, 1.0f) && a.ComputeOverlap(b) > 0.0f &&
                  m_PruneMaxAngleDiff > std::fabs(b.m_Theta - a.m_Theta))) {
                ++j;
                continue;
            }
            if (a.Merge(b, m_PruneMaxAverageLineDist))
                m_LineSegments.erase(m_LineSegments.begin() + static_cast<std::ptrdiff_t>(j));
            else
                ++j;
        }
    }
}

void Map::RemoveShortFeatures()
{
    // A length equal to the minimum is kept. Positions shift, so the caller has to run
    // SizeMatchedLists afterwards.
    std::erase_if(m_LineSegments, [this](const LineSegment& s) { return s.GetLength() < m_MinimumFeatureLength; });
}

void Map::FindMostObservedLine()
{
    // Among equal counts the first in the list stays the reference line.
    int bestCount = -1;
    m_ReferenceLine = -1;
    for (std::size_t i = 0; i < m_LineSegments.size(); ++i) {
        if (m_LineSegments[i].m_ObservationCount > bestCount) {
            bestCount = m_LineSegments[i].m_ObservationCount;
            m_ReferenceLine = static_cast<std::int32_t>(i);
        }
    }
}

// Grows a group of connected walls outward from the reference line and turns its members to the
// reference direction. Number and order of the landmarks stay the same, so the matched lists and
// the reference index remain usable.
void Map::AlignMap()
{
    if (m_ReferenceLine == -1)
        return;
    const std::size_t reference = static_cast<std::size_t>(m_ReferenceLine);
    const LineSegment& referenceLine = m_LineSegments.at(reference);
    std::vector<std::size_t> group{reference};
    std::vector<bool> inGroup(m_LineSegments.size(), false);
    inGroup.at(reference) = true;
    const float limit = 2 * m_FitMaxAverageLineDist;
    // group serves as a queue that grows while it is walked, so a wall may join through a chain of
    // neighbours without being near the reference line itself. inGroup keeps a wall from being
    // queued twice.
    for (std::size_t k = 0; k < group.size(); ++k) {
        const LineSegment& g = m_LineSegments.at(group[k]);
        for (std::size_t i = 0; i < m_LineSegments.size(); ++i) {
            if (inGroup[i])
                continue;
            const LineSegment& candidate = m_LineSegments[i];
            const float difference = std::fabs(g.m_Theta - candidate.m_Theta);
            // Folds a right angle back to 0 so that perpendicular walls can join: a difference of
            // 1.60 leaves about 0.029.
            const float remainder =
                static_cast<float>(std::fmod(static_cast<double>(difference), std::numbers::pi / 2));
            if (limit > g.DistanceToLine(candidate) && remainder <= 0.175f) {
                group.push_back(i);
                inGroup[i] = true;
            }
        }
    }
    const LineSegment referenceCopy = referenceLine;
    for (std::size_t member : group)
        if (member != reference)
            m_LineSegments[member] = m_LineSegments[member].Align(referenceCopy);
}

// Takes over the landmarks only; the parameters, limits and marker poses of this map stay.
void Map::SetMap(Map map)
{
    m_LineSegments = std::move(map.m_LineSegments);
    m_NewFeatures.clear();
    SizeMatchedLists(true);
}

void Map::CopyFromPointer(const std::shared_ptr<Map>& map)
{
    // Checked before the first assignment, so a null pointer leaves this map unchanged.
    if (!map)
        throw std::invalid_argument("Map::CopyFromPointer: no map");
    // Parameters, landmarks and marker poses are copied, but the local map size and the limits set
    // by Init are not.
    m_FitMaxAngleDiff = map->m_FitMaxAngleDiff;
    m_FitMaxAverageLineDist = map->m_FitMaxAverageLineDist;
    m_PruneMaxAngleDiff = map->m_PruneMaxAngleDiff;
    m_PruneMaxAverageLineDist = map->m_PruneMaxAverageLineDist;
    m_WeightRho = map->m_WeightRho;
    m_WeightTheta = map->m_WeightTheta;
    m_MinimumFeatureLength = map->m_MinimumFeatureLength;
    m_LineSegments = map->m_LineSegments;
    m_MarkerPoses = map->m_MarkerPoses;
    m_NewFeatures.clear();
    SizeMatchedLists(true);
}

void Map::GetLineSegments(std::vector<LineSegment>& out) const
{
    out.clear();
    out.insert(out.end(), m_LineSegments.begin(), m_LineSegments.end());
}

// Appends one start-end pair per landmark and does not clear out first, unlike GetLineSegments.
void Map::GetFeaturePoints(std::vector<std::vector<Vector3>>& out) const
{
    for (const LineSegment& landmark : m_LineSegments)
        out.push_back({landmark.m_StartPoint, landmark.m_EndPoint});
}

void Map::GetMarkerPoses(std::vector<Pose>& out) const
{
    out.insert(out.end(), m_MarkerPoses.begin(), m_MarkerPoses.end());
}

void Map::GetLoopClosurePoints(std::vector<Pose>& out) const
{
    // Cleared here because GetMarkerPoses only appends.
    out.clear();
    GetMarkerPoses(out);
}

// Distance to the nearest infinite landmark line, not to the visible piece. An empty map gives the
// largest float, and NaN distances are skipped.
float Map::FindClosestDistance(const Vector3& p) const
{
    float closest = kFloatMax;
    for (const LineSegment& landmark : m_LineSegments) {
        const float d = landmark.PerpendicularDistance(p);
        if (d < closest)
            closest = d;
    }
    return closest;
}

// a has to be the corner with the smaller x and y, and b the one with the larger, since the inside
// test relies on that order.
bool Map::IsRectangleFree(const Vector3& a, const Vector3& b)
{
    const Vector3 c1{a.x, b.y, 0.0f};
    const Vector3 c2{b.x, a.y, 0.0f};
    const Vector3 lower{a.x, a.y, 0.0f};
    const Vector3 upper{b.x, b.y, 0.0f};
    auto inside = [&](const Vector3& p) { return a.x < p.x && p.x < b.x && a.y < p.y && p.y < b.y; };
    for (const LineSegment& landmark : m_LineSegments) {
        // The four edges in turn; Intersection returns exactly −1 when there is no crossing.
        if (landmark.Intersection(lower, c2) != -1.0f || landmark.Intersection(c1, upper) != -1.0f ||
            landmark.Intersection(upper, c2) != -1.0f || landmark.Intersection(c1, lower) != -1.0f)
            return false;
        // Catches a wall wholly inside that crosses no edge, such as one from (0.5, 1) to (1.5, 1)
        // in a rectangle from (0, 0) to (2, 2).
        if (inside(landmark.m_EndPoint) || inside(landmark.m_StartPoint))
            return false;
    }
    return true;
}

void Map::PredictBinaryMeasurement(const Vector3& p)
{
    if (m_LineSegments.empty())
        return;
    const Vector3 origin{p.x, p.y, 0.0f};
    // Casts 72 rays, 5° apart, and marks the first wall each one meets, so walls hidden behind it
    // stay unmarked by that ray. At distance 10 neighbouring rays are about 0.87 apart, so a
    // shorter wall can slip between them.
    for (int k = 0; k < 72; ++k) {
        const double angle = 5.0 * k * std::numbers::pi / 180.0;
        const Vector3 end = origin +
            Vector3{static_cast<float>(1000.0 * std::cos(angle)), static_cast<float>(1000.0 * std::sin(angle)), 0.0f};
        // The crossing nearest to p, not to the map origin: a wall behind
        // the sensor is not seen.
        float nearest = kFloatMax;
        LineSegment* winner = nullptr;
        for (LineSegment& landmark : m_LineSegments) {
            Vector3 crossing;
            if (!landmark.CrossingPoint(origin, end, crossing))
                continue;
            const float d = std::hypot(crossing.x - origin.x, crossing.y - origin.y);
            if (d < nearest) {
                nearest = d;
                winner = &landmark;
            }
        }
        if (winner != nullptr)
            winner->m_PredictedVisible = true;
    }
}

// Uses the matched flags left by MatchFeature, so it belongs after the matching of a scan.
void Map::DeleteUnobservedFeatures(const Vector3& p)
{
    PredictBinaryMeasurement(p);
    std::size_t i = 0;
    while (i < m_LineSegments.size()) {
        LineSegment& landmark = m_LineSegments[i];
        if (landmark.m_PredictedVisible) {
            // A match resets the count and a third miss without a match in between deletes the
            // wall. A wall not predicted visible keeps its count, so being out of view is no
            // evidence against it.
            if (landmark.m_Matched) {
                landmark.m_MissCount = 0;
            } else if (++landmark.m_MissCount > 2) {
                m_LineSegments.erase(m_LineSegments.begin() + static_cast<std::ptrdiff_t>(i));
                // Skips the increment, because the next landmark now sits at index i.
                continue;
            }
        }
        ++i;
    }
    SizeMatchedLists(false);
}

} // namespace Zorvan::Navigation::SLAM
