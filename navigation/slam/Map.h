#pragma once
// The landmark map of the line-feature SLAM: line segments in the map
// frame, marker poses, and the per-step bookkeeping that turns matched scan
// features into better landmarks. Per scan the owner calls
// SetAllLandmarksUnobserved, MatchFeature for every scan feature already in
// the map frame, and, when mapping, Update once. Update merges matched
// features into their landmarks, adds unmatched ones as new landmarks,
// merges landmarks that became one, drops short pieces and picks the
// reference line (the most observed landmark; the first in the list among
// equals).
//
// A value type: every FastSLAM particle owns one by value, global
// localisation shares one loaded map. No lock: a map is used by one
// thread at a time (a particle's worker, or the navigation thread under the
// hub's SLAM lock); MatchFeature in localisation mode writes m_Matched on
// the shared map. Nothing here runs on the tick.
//
// Files: Data/Maps/<name> below the state object's root path (SaveMap adds
// ".xml", LoadMap takes the name unchanged). A name that is empty, absolute
// or holds a path separator or ".." is refused, so no file outside
// Data/Maps is read or written. Saves replace the file whole.

#include "core/Pose.h"
#include "core/Vector3.h"
#include "navigation/slam/LineSegment.h"
#include "navigation/slam/MatchedFeatureLists.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Zorvan::Navigation::SLAM {

class Map {
public:
    Map() = default;
    // Member-wise; assignment into a map reuses its lists' storage.
    Map(const Map&) = default;
    Map& operator=(const Map&) = default;
    Map(Map&&) noexcept = default;
    Map& operator=(Map&&) noexcept = default;
    ~Map() = default;

    // Parameters: local map size (m), minimum feature length (m), fitting
    // distance, fitting angle, pruning distance, pruning angle, weights of
    // ρ and θ. Limits ±localMapSize/2; lists and reference line stay.
    void Init(float localMapSize, float minimumFeatureLength, float fitDistance, float fitAngle, float pruneDistance,
              float pruneAngle, float weightRho, float weightTheta);
    // Fitting angle, fitting distance, (third left unwritten), weight θ,
    // weight ρ, pruning angle, pruning distance, minimum feature length.
    void GetParameters(float& fitAngle, float& fitDistance, float& unwritten, float& weightTheta, float& weightRho,
                       float& pruneAngle, float& pruneDistance, float& minimumFeatureLength) const;
    void GetMapLimits(float& minX, float& minY, float& maxX, float& maxY);
    // Minimum x, maximum x, minimum y, maximum y.
    void GetMapLimits(float& minX, float& maxX, float& minY, float& maxY) const;

    // Empties landmarks, matched lists and new features (markers stay).
    void Reset();
    // Empties landmarks, new features, markers and matched lists.
    void Clear();
    void SetAllLandmarksUnobserved();
    void ClearNewFeatures();

    // The weight of one scan feature (map frame) against the landmarks;
    // only x and y of pose are used. Mapping: unmatched features are kept
    // for the next Update, a matched one refines its landmark and weighs
    // only when the landmark is aligned with the reference line.
    float MatchFeature(LineSegment& feature, DataTypes::Pose pose, bool localizationOnly);
    // Integrates the step's features; step % 10 == 0 also removes short
    // landmarks. The floats and the pose are not used.
    void Update(float, float, DataTypes::Pose pose, int step);
    // Merges landmarks that lie on one line (the pose is not used).
    void MatchSegmentsInternal(DataTypes::Pose pose);
    void RemoveShortFeatures();
    void FindMostObservedLine();
    // Snaps landmarks connected to the reference line onto its direction
    // modulo 90°.
    void AlignMap();

    // Landmarks of map; this map's parameters, limits and markers stay.
    void SetMap(Map map);
    // Parameters (not the local map size or limits), landmarks and markers of map.
    void CopyFromPointer(const std::shared_ptr<Map>& map);
    void GetLineSegments(std::vector<LineSegment>& out) const;
    // Appends {start, end} per landmark; out is not cleared.
    void GetFeaturePoints(std::vector<std::vector<DataTypes::Vector3>>& out) const;
    // Appends the marker poses; out is not cleared.
    void GetMarkerPoses(std::vector<DataTypes::Pose>& out) const;
    // Clears out, then appends the marker poses.
    void GetLoopClosurePoints(std::vector<DataTypes::Pose>& out) const;

    // Spatial queries (x and y only).
    // Smallest distance of p from a landmark's chord line; 3.4028235e38
    // for an empty map.
    float FindClosestDistance(const DataTypes::Vector3& p) const;
    // True when no landmark crosses an edge of, or has a terminal point
    // strictly inside, the rectangle with lower-left a and upper-right b.
    bool IsRectangleFree(const DataTypes::Vector3& a, const DataTypes::Vector3& b);
    // Marks the landmark each of 72 rays from p meets first (nearest to p).
    void PredictBinaryMeasurement(const DataTypes::Vector3& p);
    // Removes landmarks predicted visible from p but unmatched in more than
    // two consecutive calls; a match resets the count.
    void DeleteUnobservedFeatures(const DataTypes::Vector3& p);

    // [setup, front end, navigation thread] Writes Data/Maps/<name>.xml
    // with the caller's markers through a temporary file (a failed save
    // leaves the old file whole).
    void SaveMap(const std::string& name, const std::vector<DataTypes::Pose>& markers, bool fullStatistics) const;
    // [setup, front end, navigation thread] 0 loaded, 2 missing or refused
    // name, 3 not XML, 4 no LineSegmentMap or more entries than
    // m_MaxFileEntries. The landmarks are empty after any failure; the
    // markers change only on success.
    int LoadMap(const std::string& name);

    // Full path of a map file of that name (no extension change); empty
    // when the name is refused.
    static std::filesystem::path MapPath(const std::string& name);

    static constexpr float kMinimumStagedLength = 0.1f;
    static constexpr std::size_t kDefaultMaxFileEntries = 100'000;

    std::vector<LineSegment> m_LineSegments;
    std::vector<LineSegment> m_NewFeatures;
    std::vector<DataTypes::Pose> m_MarkerPoses;
    // Per landmark (same index) the features matched since the last Update;
    // indexed and sized like a vector of lists.
    MatchedFeatureLists m_MatchedFeatures;
    float m_WeightRho = 0.0f;
    float m_WeightTheta = 0.0f;
    float m_FitMaxAngleDiff = 0.0f;
    float m_PruneMaxAngleDiff = 0.0f;
    float m_FitMaxAverageLineDist = 0.0f;
    float m_PruneMaxAverageLineDist = 0.0f;
    float m_LocalMapSize = 0.0f;
    float m_MinX = 0.0f;
    float m_MinY = 0.0f;
    float m_MaxX = 0.0f;
    float m_MaxY = 0.0f;
    float m_MinimumFeatureLength = 0.0f;
    std::int32_t m_ReferenceLine = -1;
    // Largest number of landmarks, and of markers, a map file may hold.
    std::size_t m_MaxFileEntries = kDefaultMaxFileEntries;

private:
    // Matched lists emptied (or kept) and sized to the landmarks, reference line recomputed.
    void SizeMatchedLists(bool empty);
};

} // namespace Zorvan::Navigation::SLAM
