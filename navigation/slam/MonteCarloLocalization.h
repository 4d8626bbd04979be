#pragma once
// Global localisation: finds the platform's pose in a saved line map when
// it is not known. Search particles, all sharing the one search map, are
// scattered over the map and scored by how much of the scan's line length
// fits the map at their pose; the search narrows around a good candidate
// (or a seed a client gives) and the pose is found when the best particle
// explains 99 % of the scan's line length.
//
// Threads: every operation runs under the navigation hub's SLAM lock
// [navigation thread, front end]. Nothing here runs on the tick.

#include "navigation/slam/ControlPosition.h"
#include "navigation/slam/ImportanceResampler.h"
#include "navigation/slam/LineSegment.h"
#include "navigation/slam/Map.h"
#include "navigation/slam/MotionModel.h"
#include "navigation/slam/SearchParticle.h"

#include "core/Pose.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zorvan::Navigation::SLAM {

class MonteCarloLocalization {
public:
    // The resampler's seed (tests and benchmarks); the random device otherwise.
    explicit MonteCarloLocalization(std::optional<std::uint32_t> resamplerSeed = std::nullopt);
    MonteCarloLocalization(const MonteCarloLocalization&) = delete;
    MonteCarloLocalization& operator=(const MonteCarloLocalization&) = delete;

    // A new search map with these parameters, the count, model and file
    // name; no seed; then LoadMap().
    void Init(std::shared_ptr<MotionModel> model, int numParticles, float minimumFeatureLength,
              float maxAverageLineDist, float maxAngleDiff, float weightRho, float weightTheta, float localMapSize,
              float pruneAverageLineDist, float pruneAngleDiff, std::string& mapFilename);
    // The configured file (if any) and a fresh scatter, whether it loaded or not.
    void LoadMap();
    // Data/Maps/<name> into the search map and a fresh scatter; false (and
    // no particles) when it does not load.
    bool LoadMap(std::string& name);
    // Forgets the configured file and empties the search map; particles stay.
    void UnloadMap();
    // m_NumParticles particles scattered anew.
    void Reset(float maxImportance);
    // One search step; true when the pose is found. u is not used. A step
    // without segments decides nothing (false, nothing changes).
    bool Step(std::vector<LineSegment>& segments, ControlPosition u);
    // The particle of highest importance (the first of equals);
    // std::out_of_range on an empty set.
    DataTypes::Pose GetBestPose() const;
    void SetSearchSeed(DataTypes::Pose pose);
    void SetAllToSearchSeed();
    void SetAllToBest();
    float ComputeMaximumImportance(std::vector<LineSegment>& segments);
    // Clears poses, then every particle's pose in order.
    void GetParticlePoses(std::vector<DataTypes::Pose>& poses);
    void GetMapLines(std::vector<std::vector<DataTypes::Vector3>>& lines) const;
    void GetLoopClosurePoints(std::vector<DataTypes::Pose>& poses) const;
    // The count and ratios; the search map's parameters (its limits are
    // kept covering its landmarks).
    void SetParameters(int numParticles, float candidateRatio, float acceptRatio, float minimumFeatureLength,
                       float maxAngleDiff, float maxAverageLineDist, float localMapSize, float weightTheta,
                       float weightRho, float pruneAngleDiff, float pruneAverageLineDist);
    void GetParameters(int& numParticles, float& candidateRatio, float& acceptRatio, float& minimumFeatureLength,
                       float& maxAngleDiff, float& maxAverageLineDist, float& localMapSize, float& weightTheta,
                       float& weightRho, float& pruneAngleDiff, float& pruneAverageLineDist) const;

    static constexpr float kMaxImportance = 1000.0f;
    static constexpr int kMaxUndecidedSteps = 9;

    int m_NumParticles = 0;
    std::vector<SearchParticle> m_Particles;
    std::shared_ptr<Map> m_SearchMap;
    std::shared_ptr<MotionModel> m_MotionModel;
    ImportanceResampler m_Resampler;
    float m_CandidateRatio = 0.5f;
    float m_AcceptRatio = 0.99f;
    int m_UndecidedCount = 0;
    bool m_SearchSeedSet = false;
    DataTypes::Pose m_SearchSeed{};
    std::string m_MapFilename;

private:
    // Gathers particles 0 … N − 1 around pose, scattering up to N first
    // when the set is smaller.
    void GatherAround(const DataTypes::Pose& pose);
    std::size_t BestIndex() const;
};

} // namespace Zorvan::Navigation::SLAM
