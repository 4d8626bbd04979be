#pragma once
// Mapping and localisation at once: a particle filter over line features
// in which every particle carries a pose and a line map of its own. Per
// step (the navigation hub hands it the scan's segments and the odometry
// increment) every particle is moved by the motion model, weighted by how
// well the segments fit its map, the set is resampled, and, unless mapping
// is frozen, every particle extends its map with the scan. The estimate is
// the importance-weighted mean pose (headings averaged arithmetically: they
// are never wrapped anywhere).
//
// A step splits the particles between two workers (fresh threads per
// phase, joined before the step goes on). The motion model's draws are all
// taken on the calling thread in particle order before the workers match,
// so a seeded run gives the same particles whatever the thread timing; the
// workers only match (and later update maps) on disjoint particle ranges.
//
// Threads: every operation runs under the hub's SLAM lock [navigation
// thread, front end]; m_MappingFrozen is also read without it [any].
// Nothing here runs on the tick.

#include "navigation/slam/ControlPosition.h"
#include "navigation/slam/ImportanceResampler.h"
#include "navigation/slam/LineSegment.h"
#include "navigation/slam/Map.h"
#include "navigation/slam/MappingParticle.h"
#include "navigation/slam/MotionModel.h"

#include "core/Pose.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Zorvan::Navigation::SLAM {

class FastSLAM {
public:
    // The resampler's seed (tests and benchmarks); the random device otherwise.
    explicit FastSLAM(std::optional<std::uint32_t> resamplerSeed = std::nullopt);
    FastSLAM(const FastSLAM&) = delete;
    FastSLAM& operator=(const FastSLAM&) = delete;

    // Configures the map parameters and keeps N particles (present ones
    // stay with their maps), all at the origin. The unnamed arguments are
    // accepted and not used. A count below 1 is refused (ERROR line, the
    // old count stays).
    void Init(std::shared_ptr<MotionModel> model, int numParticles, int, float, float, float, float maxAngleDiff,
              float maxAverageLineDist, float weightRho, float weightTheta, float localMapSize,
              float minimumFeatureLength, float pruneAngleDiff, float pruneAverageLineDist);
    // New N and map parameters (the local map size of Init stays), then the
    // set is rebuilt as Reset(true, 1000).
    void SetParameters(int numParticles, float minimumFeatureLength, float maxAngleDiff, float maxAverageLineDist,
                       float localMapSize, float weightTheta, float weightRho, float pruneAngleDiff,
                       float pruneAverageLineDist);
    void GetParameters(int& numParticles, float& minimumFeatureLength, float& maxAngleDiff, float& maxAverageLineDist,
                       float& localMapSize, float& weightTheta, float& weightRho, float& pruneAngleDiff,
                       float& pruneAverageLineDist) const;
    // Parameters from two accuracies in [0, 1] (position-like a, pruning-like
    // b): N = 12a + 3, angles 45 − 44a and 45 − 44b degrees.
    void SetAccuracy(float a, float b);
    void GetAccuracy(float& a, float& b) const;

    // One filter step with the workers; returns the estimate. An empty
    // segment list, or a step before Init, changes nothing. With mapping
    // frozen the maps' lines stay and the features matching staged are
    // dropped.
    DataTypes::Pose Step_parallel(std::vector<LineSegment>& segments, ControlPosition u);
    // The same step on the calling thread, without map update (the staged
    // features are dropped, as in a frozen step).
    DataTypes::Pose Step(std::vector<LineSegment>& segments, ControlPosition u);
    // [worker] Matching of particles [first, last) against the stored scan.
    void MatchSubset(unsigned first, unsigned last);
    // [worker] Map update of particles [first, last).
    void UpdateMapSubset(unsigned first, unsigned last);
    void ComputeParticleCOG();
    // The particle range [first, last) worker k takes of n particles.
    void WorkerRange(std::size_t n, int k, unsigned& first, unsigned& last) const;

    // Queries (ties go to the lower index). GetBestParticle, GetMapPointer
    // and SaveMap throw std::out_of_range on an empty set.
    MappingParticle GetBestParticle() const;
    // false when a best particle was found and its pose written.
    bool GetBestParticlePose(DataTypes::Pose& pose);
    Map* GetMapPointer();
    // Appends every particle pose, the best last; poses is not cleared.
    void GetParticlePoses(std::vector<DataTypes::Pose>& poses);
    // Lines of particle index's map, or (raw) of the last scan; the
    // particle's importance, 1 for an index outside the set.
    float GetMap(std::vector<std::vector<DataTypes::Vector3>>& lines, int index, bool raw) const;
    // The best particle's map with the marker list (Data/Maps/<name>.xml).
    void SaveMap(const std::string& name) const;
    void AlignMap();

    // Resets, markers, loop closure, freezing.
    // With a template map holding lines: the set is emptied and the markers
    // taken from it (a reset onto a pose refills it). Otherwise N particles
    // (present ones kept when the count is N) at m_ResetPose, with the
    // template's lines when useTemplateMap. maxImportance has no effect.
    void Reset(bool useTemplateMap, float maxImportance);
    // Adopts map's lines, markers and parameters as the template (local map
    // size and limits stay) and creates N particles at pose.
    void Reset(DataTypes::Pose pose, std::shared_ptr<Map> map);
    // N fresh particles from the template map at pose.
    void ResetParticlesToPose(DataTypes::Pose pose);
    // N fresh particles jittered around the origin (the argument is not used).
    void SetToInitPose(DataTypes::Pose pose);
    void ResetToZero();
    // Relocates every particle from a marker seen at relativePose (platform
    // frame) whose map pose is estimated as markerPose: anchored at the known
    // marker within 0.3 m and 10°, or at newMarkerPose (added to the list)
    // when none matches and addIfUnknown. Maps stay. False when nothing
    // matched and nothing was added.
    bool LoopClosure(DataTypes::Pose& markerPose, DataTypes::Pose& relativePose, DataTypes::Pose& newMarkerPose,
                     bool addIfUnknown);
    void FreezeMapping(bool freeze);
    void FreezeMap();
    // Empties the template map and the marker list; the particles stay.
    void ClearMap();
    // Destroys all particles and the stored scan.
    void ClearBuffer();
    // Appends the marker list; returns its length.
    int GetMarkerPositions(std::vector<DataTypes::Pose>& poses) const;
    void AddLoopClosurePose(DataTypes::Pose& pose);
    int SetLoopClosurePoses(std::vector<DataTypes::Pose>& poses);

    ImportanceResampler m_Resampler;
    std::vector<MappingParticle> m_Particles;
    DataTypes::Pose m_BestPose{};
    int m_NumThreads = 2;
    std::vector<std::thread> m_Threads;
    int m_NumParticles = 0;
    float m_Accuracy[2] = {0.0f, 0.0f};
    float m_LocalMapSize = 0.0f;
    Map m_TemplateMap;
    std::shared_ptr<MotionModel> m_MotionModel;
    std::vector<LineSegment> m_LastSegments;
    ControlPosition m_LastControl{};
    std::vector<DataTypes::Pose> m_MarkerPoses;
    std::atomic<bool> m_MappingFrozen{false};
    int m_StepCount = 0;
    DataTypes::Pose m_ResetPose{};

    static constexpr float kMaxImportance = 1000.0f;
    // The largest particle count taken (the hub sets its configured limit):
    // every particle carries a map of its own.
    static constexpr int kDefaultMaxParticles = 10000;
    int m_MaxParticles = kDefaultMaxParticles;

private:
    // False (with an ERROR line) for a count below 1 or above m_MaxParticles.
    bool AcceptCount(int numParticles) const;
    // Destroys the set and creates N particles from the template map at pose.
    void CreateParticles(const DataTypes::Pose& pose);
    // Empties every particle map's staged features and matched lists.
    void DropStagedFeatures();
    // Runs phase(first, last) on the workers over the particle split.
    template <typename Phase>
    void RunWorkers(Phase phase);
    // Index of the particle of highest importance above start (ties to the
    // lower index); the set's size when none exceeds it.
    std::size_t BestIndex(float start) const;
};

} // namespace Zorvan::Navigation::SLAM
