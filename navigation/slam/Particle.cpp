/*
 * Implements a particle that scores scans against a map of its own. The constructors differ in
 * where map and pose come from; those that draw a random pose need a motion model at once and
 * throw without one. MatchScan stores the importance, which later steers how SampleRandomPose
 * draws.
 */
#include "navigation/slam/Particle.h"

#include "navigation/slam/MappingParticle.h"

#include <stdexcept>

namespace Zorvan::Navigation::SLAM {

namespace {
constexpr float kMaxImportance = 1000.0f;
constexpr double kPi = 3.141592653589793;
constexpr double kJitter = 0.15;
} // namespace

Particle::Particle(std::shared_ptr<MotionModel> motionModel, float, float, float c, float, float)
    : m_MotionModel(std::move(motionModel)), m_Unused(c)
{
    m_Map.Init(0, 0, 0, 0, 0, 0, 0, 0);
}

Particle::Particle(std::shared_ptr<MotionModel> motionModel, float a, float b, float c, const std::string& mapFile)
    : Particle(std::move(motionModel), a, b, c, 0.0f, 0.0f)
{
    m_Map.LoadMap(mapFile);
    // The load result is not checked: the pose is drawn within whatever limits the map then has.
    // Importance is still 0, so the draw covers the whole rectangle.
    SampleRandomPose(kMaxImportance);
}

Particle::Particle(std::shared_ptr<MotionModel> motionModel, float value, Map map)
    : m_Map(std::move(map)), m_MotionModel(std::move(motionModel)), m_Unused(value)
{
    SampleRandomPose(kMaxImportance);
}

// Draws nothing, so a null motion model is noticed only at the first draw.
Particle::Particle(std::shared_ptr<MotionModel> motionModel, DataTypes::Pose pose, float, float, float c, Map map)
    : m_Map(std::move(map)), m_Pose(pose), m_MotionModel(std::move(motionModel)), m_Unused(c)
{
}

MotionModel& Particle::Model() const
{
    if (!m_MotionModel)
        throw std::logic_error("Particle: particle has no motion model");
    return *m_MotionModel;
}

void Particle::ResetImportance() { m_Map.ClearNewFeatures(); }

// The heading is not wrapped: from 3 rad it may reach about 6.14 rad.
void Particle::DisturbPose(bool withHeading) { JitterPose(Model(), m_Pose, kJitter, kPi, withHeading); }

void Particle::SampleRandomPose(float maxImportance)
{
    // The importance of the last match is passed on and kept, so a particle that has scored draws
    // its heading near the present one.
    DrawPoseInMap(Model(), m_Map, m_Importance, maxImportance, m_Pose);
}

void Particle::SampleNewPose(ControlPosition u) { Model().SampleMotionModel(u, m_Pose); }

float Particle::MatchScan(std::vector<LineSegment>& segments, bool localizationOnly)
{
    int matched = 0;
    const float sum = ScoreScan(m_Map, m_Pose, segments, localizationOnly, matched);
    // Scaling favours poses that explain many segments: a sum of 6 with 3 of 4 segments matched
    // gives 4.5.
    m_Importance = ScaledImportance(sum, matched, segments.size());
    return m_Importance;
}

void Particle::SetMap(Map map) { m_Map.SetMap(std::move(map)); }

} // namespace Zorvan::Navigation::SLAM
