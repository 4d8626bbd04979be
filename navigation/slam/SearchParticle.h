#pragma once
// A particle of the global localisation: searches its pose in one saved
// line map that the whole swarm shares. Copies share motion model and map
// (two shared-pointer increments), so resampling a swarm copies no map.
// Matching sets the shared map's matched flags and does not clear them.
// Threads as ParticleBase.

#include "navigation/slam/ParticleBase.h"

namespace Zorvan::Navigation::SLAM {

class SearchParticle : public ParticleBase {
public:
    // No motion model, no map: it can neither draw nor match.
    SearchParticle() = default;
    // Pose zero, importance 0; the caller draws a pose next.
    SearchParticle(std::shared_ptr<MotionModel> motionModel, std::shared_ptr<Map> map);

    // Draws as DrawPoseInMap, then the importance becomes 0.
    void SampleRandomPose(float maxImportance) override;
    // The sum of the positive localisation scores of the segments placed at
    // the pose; not scaled by how many matched.
    float MatchScan(std::vector<LineSegment>& segments) override;
    // No effect: the map belongs to the swarm.
    void GetMap(std::vector<std::vector<DataTypes::Vector3>>& lines) const override;
    void SetMap(Map map) override;
    void Reset() override;

    std::shared_ptr<Map> m_Map;

private:
    Map& SharedMap(const char* who) const;
};

} // namespace Zorvan::Navigation::SLAM
