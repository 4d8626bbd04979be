#pragma once
// What the Cartesian main elements (line and arc) share: five velocity
// profiles, one per dimension (0 path length along the line or arc in mm,
// 1 orientation angle in degrees about one fixed base-frame axis, 2..4 the
// external axes E1..E3), the governing dimension whose profile drives one
// common path parameter s (0..1) for all five, the cut of orientation and
// external axes at the blend points, and the sampling of orientation and
// external axes at s.
//
// The governing dimension is first estimated from nominal durations
// (length / velocity) in PrepareGeometry and chosen again from the planned
// profile durations in PrepareAcceleration: the dimension whose planned
// profile lasts longest leads, so a dimension with the longer ramps is not
// driven along the shape of a quicker one. Where the governing shape would
// still drive another dimension past its velocity, acceleration or jerk
// (it moves that dimension in proportion to their lengths), the governing
// profile is planned again with its limits lowered to what every other
// dimension allows. In a blended run the path length is timed by the
// run's velocity profile instead (SetRunTiming), within what RunLimits
// gives, and the other dimensions follow it.
//
// Poses are RobotState records of which only tcp, a, b, c and the external
// axes (targetJointPos[6..8]) are read and written.
//
// Threads: as PathElement ([path thread] preparation, [tick] sampling).

#include "core/Matrix44.h"
#include "core/RobotState.h"
#include "core/Vector3.h"
#include "programs/PathBasicCurve.h"
#include "programs/PathElement.h"
#include "programs/PathRunProfile.h"

#include <memory>

namespace Zorvan::Programs {

class PathElementCartesian : public PathElementMainBase {
public:
    static constexpr int kDimensions = 5;

    // className prefixes the error line of PrepareAcceleration.
    PathElementCartesian(int commandIndex, int successor, const char* className);

    // [path thread] Copies the target and seeds the five profiles: the path
    // length runs at vel, orientation and external axes at their configured
    // maxima, each starting (ending) at the same share of its velocity as
    // the path length (velStart / vel); accelerations and jerks scaled by
    // accScale (the path length's also by m_PathAccShare).
    void Init(const DataTypes::RobotState& target, float vel, float velStart, float velEnd, float accScale, float,
              float) override;
    // [path thread] Seeds the profiles again for other start and end
    // velocities of the path length (0 to vel of Init), as a corner that
    // is taken slower asks; PrepareAcceleration plans them.
    void SetBoundaryVelocities(float velStart, float velEnd);
    // The TCP speed (mm/s) along the path at the planned element's start
    // (end): what the governing profile starts (ends) with, in path length;
    // in a run, the run's speed there.
    float BoundaryVelocity(bool end) const;
    // [path thread, after PrepareAcceleration] What the path length's
    // speed may be in a run (mm/s, mm/s², mm/s³): the command's, lowered to
    // what the orientation and external axes allow as they follow it.
    void RunLimits(float& vel, float& acc, float& jerk) const;
    // [path thread] From now on the element takes its timing from run (a
    // blended run it is part of): it covers the run's distance from
    // startMm on, starting at the run's time startMs and lasting
    // durationMs. It lets go of its own profiles (a path of many short
    // moves holds every element at once): what plans or reads them
    // afterwards throws std::logic_error.
    void SetRunTiming(std::shared_ptr<const PathRunProfile> run, double startMm, double startMs, float durationMs);
    // [path thread, after PrepareAcceleration] Lets go of the profiles of
    // an element its run will time (a path of many short moves would hold
    // them all), keeping what RunLimits gives: until SetRunTiming, what
    // reads them (the duration, the speeds, a sample) throws
    // std::logic_error.
    void ReleaseProfiles();
    bool HoldsProfiles() const { return m_Profiles != nullptr; }
    // [path thread] Plans the five profiles in order, lets the longest
    // planned one govern and slows it where it would overdrive another
    // dimension. A failing profile is logged at ERROR as
    // "<class>: Exception while preparing acceleration element %d: %s" and
    // its exception passed on.
    void PrepareAcceleration() override;
    // [tick] TCP matrix, A/B/C and E1..E3 at tMs; true (and the end pose)
    // when tMs is not inside.
    bool GetPosition(float tMs, DataTypes::RobotState& out) final { return PoseAt(tMs, out, true); }
    bool GetPose(float tMs, DataTypes::RobotState& out) final { return PoseAt(tMs, out, false); }
    // [tick] The path length's reached velocity, lowered in proportion when
    // another dimension takes longer; 0 for an element of (nearly) no duration.
    float GetVel() const override;
    float GetDuration() const override;
    bool IsTimeInRange(float tMs) const override;
    // [path thread] The nominal durations and the governing dimension; the
    // cut lengths, each at most a third of the shape's length, go to the
    // shape (CutTranslation); orientation and external axes follow.
    void PrepareGeometry(DataTypes::RobotState& start, float distStart, float distEnd,
                         DataTypes::RobotState& end) override;

    // [path thread] The shape's length into m_Lengths[0]; returns its nominal duration in
    // ms.
    virtual float GetDurationTranslation() = 0;

    // Rotation from the start to the target orientation (base-frame axis and
    // angle in degrees) into m_RotationAxis, m_RotationAngle, m_Lengths[1];
    // returns the nominal duration in ms.
    float GetDurationOri();
    // Travel and sign of external axis k (0..2); returns its nominal duration.
    float GetDurationExt(int k);

    // Of a state an element keeps its TCP pose only: a path of many short
    // moves holds every element at once.
    struct KeptPose {
        DataTypes::Matrix44 tcp;
    };
    KeptPose m_TargetState; // pose at the (cut) end
    KeptPose m_StartState; // pose at the (cut) start
    // Until the element is timed by a run (SetRunTiming).
    std::unique_ptr<PathBasicCurve[]> m_Profiles = std::make_unique<PathBasicCurve[]>(kDimensions);
    float m_Lengths[kDimensions] = {}; // distance per dimension (absolute)
    float m_Durations[kDimensions] = {}; // ms: nominal estimate, then planned
    DataTypes::Vector3 m_RotationAxis{}; // unit axis in the base frame
    float m_RotationAngle = 0.0f; // degrees, 0..180
    float m_ExtTarget[3] = {};
    float m_ExtStart[3] = {};
    float m_ExtSign[3] = {}; // 1, -1 or 0
    int m_Longest = 0; // governing dimension

protected:
    // Nominal duration of a dimension: 0 without travel, otherwise
    // length / velocity (infinite without a velocity; planning then refuses it).
    static float NominalMs(float length, float velocity);
    // The dimension with the longest of m_Durations; ties go to the lower index.
    void ChooseLongest();
    // Plans profile k into m_Durations[k]; logs and rethrows its failure.
    void PrepareProfile(int k);
    // Lowers the governing profile's limits to what the other dimensions
    // allow at their length ratios and plans it again when any was lowered.
    void LimitGoverningProfile();
    // Path parameter s at tMs and the GetPosition result: the governing
    // profile's fraction and false inside the element, 1 and true outside.
    bool PathParameter(float tMs, float& s) const;
    // [path thread] Cuts distStart off the shape's start and distEnd off its
    // end (fS and fE: the same as fractions of its length): the cut points
    // p1 and p2, the remaining length in m_Lengths[0], the directions at
    // both cut points.
    virtual void CutTranslation(float distStart, float distEnd, double fS, double fE, DataTypes::Vector3& p1,
                                DataTypes::Vector3& p2) = 0;
    // Common tail of PrepareGeometry: orientation and external axes cut by
    // the fractions fS and fE, cut points p1 and p2 as translations, start
    // and end rewritten, states copied, profile lengths set.
    void FinishGeometry(DataTypes::RobotState& start, DataTypes::RobotState& end, double fS, double fE,
                        const DataTypes::Vector3& p1, const DataTypes::Vector3& p2);
    // The pose at tMs into out, as GetPosition writes it; A/B/C only when
    // angles.
    virtual bool PoseAt(float tMs, DataTypes::RobotState& out, bool angles) = 0;
    // [tick] Orientation and external axes at s with the given position into
    // out (A/B/C only when angles).
    void WritePose(float s, const DataTypes::Vector3& position, DataTypes::RobotState& out, bool angles) const;

    // The share of the Cartesian acceleration (and jerk) the path length's
    // speed may change with; the rest is the turn's on an arc.
    float m_PathAccShare = 1.0f;

private:
    // Seeds the five profiles from the values Init keeps.
    void Seed(float velStart, float velEnd);
    // Throws std::logic_error once the profiles are let go (SetRunTiming).
    void NeedProfiles() const;

    const char* m_ClassName;
    float m_SeedVel = 0.0f; // vel of Init
    float m_SeedAccScale = 0.0f; // accScale of Init
    // RunLimits' answer, kept when the profiles go.
    float m_RunVel = 0.0f;
    float m_RunAcc = 0.0f;
    float m_RunJerk = 0.0f;
    // The run the element is timed by (none: its own profiles).
    std::shared_ptr<const PathRunProfile> m_Run;
    double m_RunStartMm = 0.0;
    double m_RunStartMs = 0.0;
    float m_RunDurationMs = 0.0f;
};

} // namespace Zorvan::Programs
