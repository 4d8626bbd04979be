#pragma once
// A self-contained particle that owns a private copy of its map, for a
// caller that keeps one map per particle. Neither filter creates it. Unlike
// ParticleBase, jitter is wider (±0.15 m, heading ±π) and neither jitter
// nor a random pose resets the importance. Threads as ParticleBase.

#include "navigation/slam/ParticleBase.h"

#include <string>

namespace Zorvan::Navigation::SLAM {

class Particle {
public:
    Particle() = default;
    // Map initialised with all parameters 0; m_Unused takes c.
    Particle(std::shared_ptr<MotionModel> motionModel, float a, float b, float c, float d, float e);
    // As above, then the map is loaded from Data/Maps/<mapFile> and a random
    // pose drawn (maxImportance 1000).
    Particle(std::shared_ptr<MotionModel> motionModel, float a, float b, float c, const std::string& mapFile);
    // A copy of map, then a random pose (maxImportance 1000).
    Particle(std::shared_ptr<MotionModel> motionModel, float value, Map map);
    Particle(std::shared_ptr<MotionModel> motionModel, DataTypes::Pose pose, float a, float b, float c, Map map);

    // Clears the map's staged features; the importance stays.
    void ResetImportance();
    // x, y within ±0.15 m, then (withHeading) the heading within ±π.
    void DisturbPose(bool withHeading);
    // As DrawPoseInMap on the own map; the importance stays.
    void SampleRandomPose(float maxImportance);
    void SampleNewPose(ControlPosition u);
    // Summed positive scores times the fraction of segments that scored
    // (0 without segments), matched with the caller's localisation flag.
    float MatchScan(std::vector<LineSegment>& segments, bool localizationOnly);
    void SetMap(Map map);

    Map m_Map;
    DataTypes::Pose m_Pose{};
    std::shared_ptr<MotionModel> m_MotionModel;
    float m_Importance = 0.0f;
    // Stored by the constructors and read by nothing.
    float m_Unused = 5.0f;

private:
    MotionModel& Model() const;
};

} // namespace Zorvan::Navigation::SLAM
