#pragma once
// A pose hypothesis of the particle filters, weighted by how well the line
// segments of the current scan fit a map. The mapping filter's particles
// carry a map each (MappingParticle), the global localisation's share one
// loaded map (SearchParticle).
//
// Every uniform draw of a particle comes from its motion model, always in
// the order the operations name (x, y, heading for jitter; heading, x, y
// for random poses), so a seeded model gives the same swarm every run.
// Drawing without a motion model, or matching a search particle without a
// map, throws std::logic_error naming what is missing.
//
// No lock: a particle is used by one thread at a time under the navigation
// hub's SLAM lock [navigation thread, front end]; the shared motion model
// must not be drawn from by two threads at once. Drawing, jitter and
// localisation matching allocate nothing.

#include "navigation/slam/ControlPosition.h"
#include "navigation/slam/LineSegment.h"
#include "navigation/slam/Map.h"
#include "navigation/slam/MotionModel.h"

#include "core/Pose.h"
#include "core/Vector3.h"

#include <memory>
#include <vector>

namespace Zorvan::Navigation::SLAM {

class ParticleBase {
public:
    ParticleBase() = default;
    explicit ParticleBase(std::shared_ptr<MotionModel> motionModel) : m_MotionModel(std::move(motionModel)) {}
    virtual ~ParticleBase() = default;

    // A new pose drawn from the particle's map (see DrawPoseInMap).
    virtual void SampleRandomPose(float maxImportance) = 0;
    // Weights the particle by the scan's segments (platform frame); stores
    // and returns the importance.
    virtual float MatchScan(std::vector<LineSegment>& segments) = 0;
    // Appends the particle map's lines as point lists.
    virtual void GetMap(std::vector<std::vector<DataTypes::Vector3>>& lines) const = 0;
    virtual void SetMap(Map map) = 0;
    virtual void Reset() = 0;

    // Moves the pose by the motion model with the step's odometry increment.
    void SampleNewPose(ControlPosition u);
    // x, then y, then (withHeading) the heading uniform within ±0.1 of
    // their values; the importance becomes 0.
    void DisturbPose(bool withHeading);

    DataTypes::Pose m_Pose{};
    std::shared_ptr<MotionModel> m_MotionModel;
    float m_Importance = 0.0f;

protected:
    MotionModel& Model(const char* who) const;
};

// The random pose of a particle in a map, three draws in the order heading,
// x, y. With importance ≤ 0: heading over [−π, π), position over the map
// rectangle. Otherwise, with rel = (maxImportance − importance) /
// maxImportance: heading within ±(1° + 9°·rel) of its own, position over
// the union of the ±(0.05 + 0.45·rel) m square around it and the map
// rectangle. z stays.
void DrawPoseInMap(MotionModel& model, const Map& map, float importance, float maxImportance, DataTypes::Pose& pose);

// A value uniform in [low, high] from one draw: low + (high − low)·u in double.
float DrawUniform(MotionModel& model, float low, float high);

// x, then y uniform within ±positionWidth of their values, then (withHeading)
// the heading within ±headingWidth; bounds computed in double, rounded to float.
void JitterPose(MotionModel& model, DataTypes::Pose& pose, double positionWidth, double headingWidth, bool withHeading);

// Sum of the positive scores of the segments placed at pose in map, and
// their number. Localisation matching (localizationOnly) leaves the map's
// landmarks and features alone except for their matched flags.
float ScoreScan(Map& map, const DataTypes::Pose& pose, std::vector<LineSegment>& segments, bool localizationOnly,
                int& matched);

} // namespace Zorvan::Navigation::SLAM
