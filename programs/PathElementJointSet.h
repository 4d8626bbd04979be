#pragma once
// Joint-space main element of a joint motion: the nine joints A1..A6,
// E1..E3 travel from the start set to the target set on a straight line in
// joint space. Each joint gets a profile from its own limits; the joint
// whose profile lasts longest leads and every joint covers the same fraction
// of its own distance as the leader at each instant. Where that would drive
// another joint beyond its velocity, acceleration or jerk, the leader's
// profile is planned again with limits lowered to what every joint allows.
// In a blended run the element takes its timing from the run's velocity
// profile instead (SetRunTiming), along its straight line in joint space.
//
// Threads: as PathElement ([path thread] preparation may allocate and
// throw; [tick] GetPosition samples one profile and writes nine values
// without allocation).

#include "core/VectorN.h"
#include "programs/PathBasicCurve.h"
#include "programs/PathElement.h"
#include "programs/PathRunProfile.h"

#include <array>
#include <memory>
#include <string>

namespace Zorvan::Programs {

class PathElementJointSet : public PathElementMainBase {
public:
    static constexpr int kJoints = 9;

    PathElementJointSet(int commandIndex, int successor);
    ~PathElementJointSet() override = default;

    std::string GetType() const override { return "Joint"; }
    // [path thread] Plans the nine profiles and picks the leading joint
    // (first of equal durations). A failing profile is logged at ERROR as
    // "PathElementJointSet: Exception while preparing acceleration for joint
    // %d: %s" (joint counted from 1) and its exception passed on.
    void PrepareAcceleration() override;
    // [tick] Joint targets at tMs into out.targetJointPos; outside
    // [0, duration) the end values and true.
    bool GetPosition(float tMs, DataTypes::RobotState& out) override;
    // The velocity factor given to Init.
    float GetVel() const override { return m_ElementVel; }
    float GetDuration() const override { return m_Run ? m_RunDurationMs : m_Duration; }
    bool IsTimeInRange(float tMs) const override { return tMs >= 0.0f && tMs < GetDuration(); }
    std::string ToString() const override { return "PathElementJointSet"; }
    // Sets the element's own flag only.
    void SetDebugFlag(bool debug) override { m_JointSetDebug = debug; }
    // [path thread] Target joints; vel and accScale are fractions of the
    // joint limits (the jerk is not scaled); velStart, velEnd 0 or vel.
    void Init(const DataTypes::RobotState& target, float vel, float velStart, float velEnd, float accScale, float,
              float) override;
    // [path thread] Cuts at most a third of the joint-space distance off
    // each end and writes the cut start and end joints into start and end.
    void PrepareGeometry(DataTypes::RobotState& start, float distStart, float distEnd,
                         DataTypes::RobotState& end) override;
    // [path thread, after PrepareAcceleration] The joint velocities
    // (units/s) at the element's start or end: the leading joint's there,
    // the others in proportion to their travel, as GetPosition moves them.
    std::array<float, kJoints> BoundaryVelocity(bool atEnd) const;
    // [path thread, after PrepareGeometry] What the speed along the leg
    // (joint-space units of m_Distance per s) may be in a run: each joint
    // within its velocity, acceleration and jerk as it follows in
    // proportion to its travel.
    PathRunProfile::Stretch RunStretch() const;
    // [path thread] From now on the element takes its timing from run (a
    // blended run it is part of): it covers the run's distance from
    // startUnits on, starting at the run's time startMs and lasting
    // durationMs. It lets go of its own profiles (a path of many short
    // moves holds every element at once): what plans or reads them
    // afterwards throws std::logic_error.
    void SetRunTiming(std::shared_ptr<const PathRunProfile> run, double startUnits, double startMs, float durationMs);
    // [path thread] Lets go of its own profiles ahead of SetRunTiming (its
    // RunStretch taken): a run's planning then holds no element's
    // profiles. Until timed, GetPosition gives the end joints.
    void ReleaseProfiles() { m_Profiles.reset(); }

    bool m_JointSetDebug = false;
    int m_JointCount = kJoints;
    // Until the element is timed by a run (SetRunTiming).
    std::unique_ptr<PathBasicCurve[]> m_Profiles = std::make_unique<PathBasicCurve[]>(kJoints);
    std::array<float, kJoints> m_Travel{}; // after PrepareGeometry: each joint's travel (its profile's length)
    float m_Duration = 1.0f; // ms, the leading profile's
    double m_Distance = 0.0; // joint-space length (mixed units)
    DataTypes::VectorN m_StartJoints; // at the cut start
    DataTypes::VectorN m_TargetJoints; // at the cut end
    DataTypes::VectorN m_Direction; // after PrepareGeometry: travel sign per joint, +1 or -1
    int m_Longest = 0; // leading joint

private:
    // The run the element is timed by (none: its own profiles).
    std::shared_ptr<const PathRunProfile> m_Run;
    double m_RunStart = 0.0;
    double m_RunStartMs = 0.0;
    float m_RunDurationMs = 0.0f;

    // Throws std::logic_error once the profiles are let go (SetRunTiming).
    void NeedProfiles() const;
    // Plans profile i; logs and rethrows its failure.
    void PrepareProfile(int i);
    // Checked access: "vector component out of range" beyond the size.
    static float& At(DataTypes::VectorN& v, int i);
    static float At(const DataTypes::VectorN& v, int i);
};

} // namespace Zorvan::Programs
