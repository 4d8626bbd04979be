#pragma once
// A particle of the mapping filter: a pose, an importance and a line map of
// its own, held by value. Copying a particle (resampling does) copies the
// whole map, so copies of one parent evolve independently.
// Threads as ParticleBase; during a filter step each particle belongs to
// one worker.

#include "navigation/slam/ParticleBase.h"

#include <string>

namespace Zorvan::Navigation::SLAM {

class MappingParticle : public ParticleBase {
public:
    // No motion model (it cannot draw); an empty map with all parameters 0.
    MappingParticle();
    // Pose zero, importance 0, a copy of map.
    MappingParticle(std::shared_ptr<MotionModel> motionModel, Map map);

    // Draws as DrawPoseInMap; map and importance stay.
    void SampleRandomPose(float maxImportance) override;
    // Mapping match of the segments placed at the pose: the summed positive
    // scores times the fraction of segments that scored; 0 for no segments.
    // Unmatched segments are staged as new features for UpdateMap.
    float MatchScan(std::vector<LineSegment>& segments) override;
    void GetMap(std::vector<std::vector<DataTypes::Vector3>>& lines) const override;
    // The landmarks of map; this map's parameters, limits and markers stay.
    void SetMap(Map map) override;
    // Empties the map's landmarks (markers stay); pose and importance stay.
    void Reset() override;

    // Integrates the staged scan features into the map at the pose.
    void UpdateMap(int step);
    void SaveMap(const std::string& name, std::vector<DataTypes::Pose> markers, bool fullStatistics) const;
    // Logs the map's lines at INFO.
    void PrintInfo() const;

    Map m_Map;
};

// Importance of a mapping match: sum × (matched ÷ segments), 0 without segments.
float ScaledImportance(float sum, int matched, std::size_t segments);

} // namespace Zorvan::Navigation::SLAM
