#pragma once
// The look-ahead path generator: plans a path through up to m_LookAhead
// consecutive motion commands of one motion type. Joint-space commands
// become joint-set elements joined by joint-space blends (PathElementSpline6),
// Cartesian commands line or arc elements joined by Cartesian blends
// (PathElementSpline). The element list alternates main and blend elements:
// main 0, blend 1, main 1, ...; n commands give 2n - 1 elements.
//
// Each corner between command i and i + 1 is blended over the distance
// s_i = smoothing distance (m_SmoothDistCart in mm, m_SmoothDistJoint in
// joint units) × the smoothing percentage of command i, on both sides; the
// main elements may shorten it (to a third of their length).
//
// Threads (see PathGenerator): [setup] construction, Init, InitVelAcc;
// [tick] SetFirstCmd, SetNextCmd, GetJointPosition; [path thread]
// ComputePath. Sampling reads the element list only while m_PathAvailable
// is set, that is while no computation changes it; it converts on the
// cycle's own kinematic copy (TickKinematic), never under m_KinematicMutex.

#include "core/RobotState.h"
#include "programs/PathElement.h"
#include "programs/PathGenerator.h"
#include "programs/PathTimeScale.h"
#include "programs/commands/Command.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Zorvan::Programs {

// ComputePath's view of one queued command and of one joint-path corner
// (PathGenerator_02LinearCompute.cpp).
struct PlannedCommand;
struct JointCorner;

class PathGenerator_02Linear final : public PathGenerator {
public:
    PathGenerator_02Linear(float smoothDistCart, float smoothDistJoint, int lookAhead);
    ~PathGenerator_02Linear() override;

    // [tick] The nine joint set-points at nextPathTimeUs into joints.
    // current is this cycle's state: its TCP is the reference of the speed
    // limit (velocityLimit in mm/s, below 0 no limit) and is read before
    // joints is written (joints may point into it). Returns -1 while the
    // path runs, else the successor of the last element; commandIdx is the
    // command of the element sampled; advanceUs the path time actually
    // advanced. Throws std::runtime_error "PGLinear: Tried to get position
    // but path is not available" without a path, and "PGLinear exception:
    // '<text>'" when an element or the kinematic fails.
    int GetJointPosition(long pathTimeUs, long nextPathTimeUs, long cycleMs, const DataTypes::RobotState& current,
                         double velocityLimit, float* joints, int& commandIdx, long& advanceUs) override;
    // [tick] The same without moving on to the element sampled.
    int PeekJointPosition(long pathTimeUs, long nextPathTimeUs, long cycleMs, const DataTypes::RobotState& current,
                          double velocityLimit, float* joints, int& commandIdx, long& advanceUs) const override;
    // [setup] Stores the limits; unless quiet, logs them at INFO.
    void InitVelAcc(const DataTypes::MotionLimits& limits) override;
    // [setup] Stores quiet and optimize; slicingMs is not used. Unless quiet,
    // logs "PGLinear: Optimize: %d LookAhead: %d".
    void Init(bool optimize, int slicingMs, bool quiet) override;
    // [tick] Resets the queue to cmd, deletes the elements, makes the path
    // unavailable and puts the cycle's kinematic copy at the start state's joints.
    // Throws std::logic_error "tried to define new path but the pathgen is
    // still running" while a computation holds the path lock.
    void SetFirstCmd(std::shared_ptr<MotionCommand> cmd, DataTypes::RobotState* start, int commandIdx,
                     int successor) override;
    // [tick] Appends cmd unless it is of the other motion type (which
    // closes the queue until SetFirstCmd), the queue is closed, or the
    // look-ahead is reached (ERROR "PGLinear::Could not set Position,
    // look-ahead is limited"). Throws as SetFirstCmd.
    void SetNextCmd(std::shared_ptr<MotionCommand> cmd, int commandIdx, int successor) override;
    // [path thread] Elements, blends, velocities and end times from the
    // queue; sets m_PathAvailable when complete. An interrupted computation
    // and one that yields no element leave the path unavailable.
    int ComputePath() override;
    // Empties m_Elements and m_ElementEndTimes (waits, with an ERROR line,
    // when another thread holds the path lock).
    void DeleteElements();

    // [tick] One sample with the speed limit: the element covering t1 from
    // startElement on, its pose completed by the kinematic, and while the
    // TCP would move faster than velocityLimit the same sample at a shorter
    // step from t0 (at most depth times; then the pose of t0 is held with a
    // WARN). Writes joints, element and dt (the step taken, ms); returns 0
    // inside the path, 1 past its end.
    int CalculatePosition(const DataTypes::RobotState& current, int startElement, double t0, double t1, double cycleMs,
                          double velocityLimit, float* joints, int& element, double& dt, int depth) const;
    // [tick] Inverse kinematics for Cartesian paths (type 1), forward
    // kinematics for joint paths (type 0), on the kinematic copy.
    void TransformPosition(MotionCommand::MotionType type, DataTypes::RobotState& state) const;

    float m_SmoothDistCart; // mm at 100 % smoothing
    float m_SmoothDistJoint; // joint units at 100 % smoothing
    // The robot's limits; every element gets them.
    DataTypes::MotionLimits m_Limits;
    // m_Limits as the elements of a path share them (BuildElements).
    std::shared_ptr<const DataTypes::MotionLimits> m_ElementLimits;
    // The planned path and per element the path time (ms) at its end;
    // guarded by m_PathMutex while computed, read-only while available.
    std::vector<std::shared_ptr<PathElement>> m_Elements;
    std::vector<float> m_ElementEndTimes;
    // How fast the path runs through the elements' planned time (empty: as
    // planned); planned with the elements, read-only while they are.
    PathTimeScale m_TimeScale;
    int m_CurrentElement = 0; // sampled last; the next search starts here
    DataTypes::RobotState m_StartState;
    MotionCommand::MotionType m_MotionType = MotionCommand::CARTESIAN;
    bool m_QueueClosed = false;

private:
    // A joint target outside the kinematic's limits, or one its forward
    // computation refuses (forward: a clone of the kinematic copy, when
    // given), is refused while the path is planned (the kinematic's
    // exception), so that no move starts towards it.
    void CheckJointTarget(const DataTypes::RobotState& target, Kinematic::RobotKinematic* forward) const;
    // [path thread] The planned joint path every cycle (at most 65536
    // points): a pose the forward computation refuses, or a step that takes
    // a joint beyond its limits, refuses the path naming its command
    // (std::runtime_error).
    void CheckJointPath(Kinematic::RobotKinematic& forward) const;
    // A clone of the kinematic copy for the path thread's own forward
    // computations (null without a kinematic).
    std::unique_ptr<Kinematic::RobotKinematic> ForwardKinematic() const;
    // ComputePath's steps, in order. The first n queued commands' targets
    // and parameters, each from the one before (on a Cartesian path a
    // point that repeats the one before within the path's resolution
    // takes that point, and on a kinematic that holds no orientation the
    // start takes the first target's); false when interrupted.
    bool PlanCommands(int n, std::vector<PlannedCommand>& planned, std::vector<DataTypes::RobotState>& targets);
    // Joint paths: the corners' cuts and stops (no smoothing, a leg that
    // does not move, a joint vector that turns back).
    void PlanJointCorners(const std::vector<PlannedCommand>& planned, const std::vector<DataTypes::RobotState>& targets,
                          std::vector<JointCorner>& corners) const;
    // The main elements with a blend before each but the first, their
    // geometry cut at the corners; a line or arc of a blended run has its
    // own profiles planned at once and keeps only its limits in the run.
    void BuildElements(const std::vector<PlannedCommand>& planned, const std::vector<DataTypes::RobotState>& targets,
                       const std::vector<JointCorner>& corners);
    // The main element (joint set, arc or line) of queued command at; arc
    // tells whether it is an arc.
    std::shared_ptr<PathElementMainBase> MakeMainElement(std::size_t at, bool& arc) const;
    // Cartesian paths: a corner stops (no blend) where either leg is
    // shorter than a blend can turn round, where the path turns back on
    // itself, or without smoothing.
    void PlanCartesianStops(const std::vector<PlannedCommand>& planned,
                            const std::vector<DataTypes::RobotState>& targets, std::vector<JointCorner>& corners) const;
    // The main elements' own profiles (those not planned yet), then each
    // blended run between two stops timed by one velocity profile
    // (PathRunProfile); a corner that stops has a blend of no time.
    void PlanElementVelocities(const std::vector<PlannedCommand>& planned, const std::vector<JointCorner>& corners);
    // The TCP acceleration limit per element, then PlanTimeScale; planned
    // is let go before the scale.
    void PlanCartesianTimeScale(std::vector<PlannedCommand>& planned);
    // The share of the step (at most 1) that keeps every joint within its
    // velocity limit times share, moving from from to to in one cycle.
    double JointSpeedRatio(const std::array<float, 9>& from, const std::array<float, 9>& to, double cycleMs,
                           double share) const;
    // The element covering tMs (searching forward from startElement), its
    // pose transformed into state; 1 when tMs lies beyond the last
    // element. Failures become the "PGLinear exception" error, with the
    // watchdog form at depth <= 0.
    int SampleAt(double tMs, int startElement, DataTypes::RobotState& state, int& element, int depth) const;
    // GetJointPosition's sample; element receives the element sampled.
    int SampleJoints(long pathTimeUs, long nextPathTimeUs, long cycleMs, const DataTypes::RobotState& current,
                     double velocityLimit, float* joints, int& commandIdx, long& advanceUs, int& element) const;
    // [path thread] The time scale of a Cartesian path: the planned path
    // sampled every sixteen cycles (on a slow path at most every half
    // millimetre of its length) and closely round the sharpest point of
    // every blend that slows for its turn and, where it comes near a limit
    // and a joint accelerates, every two cycles; each pose through inverse
    // kinematics on a clone of the kinematic copy; the scale holds the
    // joints within their limits and the TCP within its acceleration
    // (tcpAcc: the limit per element). Throws std::runtime_error naming the
    // command where the kinematic refuses a pose of the grid, where a step
    // of the grid takes a joint beyond its limits, and where the scale
    // would hold the path to a crawl: the path is refused before the arm
    // moves along it. A long grid's finer points are held a window at a
    // time (the scale as the whole grid gives it, else planned whole).
    void PlanTimeScale(const std::vector<double>& tcpAcc);
    // One try of it: with windows true a long path's finer points are held
    // a window at a time; false when the windows could not give the scale
    // the whole grid gives (the caller then plans it whole).
    bool PlanTimeScaleFrom(const std::vector<double>& tcpAcc, bool windows);
    // [path thread] The set-points the interpreter will take from the scaled
    // path at its full rate, one a cycle, within places (planned times from
    // and to; the path's ends, the elements' ends, where a joint
    // accelerates) and a cycle on either side (sampleAt: the point at a
    // planned time, following the path as the sampler does; restart: back
    // to the start joints): where a step moves a joint faster than its
    // velocity or changes its velocity, or the TCP's, more than its
    // acceleration allows in a cycle, the limits are tightened there and the
    // scale planned anew, a few times at most for one place. The cycles are
    // followed from the path's start on, three points at a time; after a
    // change of the scale from the first cycle it changed on, the ones
    // before having been judged with the scale as it still is.
    // The cycles may be followed window by window (a long path's grid
    // held in part): a scan that pauses where the window's exact part
    // ends (limitMs, planned time) and goes on as the window grows, the
    // same as one scan of the whole path.
    struct CycleScan {
        std::vector<std::pair<double, double>> places; // padded, in order, joined
        long from = 0; // cycles before it were judged with the scale as it is
        long lastPlace = -1; // the last place planned anew for (its last breaking cycle)
        int rounds = 0; // how many times
        long givenUp = -1; // cycles up to it belong to a place given up on
        long changes = 0;
        long mostChanges = 0;
        std::size_t knot = 0; // the scale's knot looked at last
        bool done = false;
        // The place a bounded scan paused at (none: past the places) with
        // what it found before, and the changes found so far.
        struct Paused {
            std::size_t place = ~std::size_t{0};
            long first = -1;
            long breaking = -1;
        } paused;
        std::vector<std::tuple<double, double, double>> requests;
    };
    enum class ScanEnd { Done, Paused, Failed };
    CycleScan StartCycleScan(double cycleMs, std::vector<std::pair<double, double>> places) const;
    ScanEnd BoundCycles(double cycleMs, const std::vector<PathTimeScale::Sample>& grid, CycleScan& scan,
                        const std::function<PathTimeScale::Sample(double)>& sampleAt,
                        const std::function<void(const std::array<float, 9>&)>& restart, double limitMs);
    // The planned path's length: its elements' distances (mm, degrees,
    // external-axis units) added up.
    double PathLength() const;
    // The element covering planned time plannedMs (the last past the end).
    std::size_t ElementAt(double plannedMs) const;
    // "<command> leads into a pose the robot refuses: <reason>".
    std::string RefusedPose(int commandIndex, const char* reason) const;

public:
    // The points the last time scale was planned from (its coarse look and
    // the finer points), each a pose through inverse kinematics.
    std::size_t TimeScaleGridPoints() const { return m_ScaleGridPoints; }
    // The most grid points the last time scale held at once while it was
    // planned, and whether it was planned window by window.
    std::size_t TimeScaleHeldPoints() const { return m_ScaleHeldPoints; }
    bool TimeScaleWindowed() const { return m_ScaleWindowed; }
    // False: the time scale is planned from the whole grid at once, however
    // long the path (it gives the same scale; a comparison for the windows).
    bool m_TimeScaleInWindows = true;

private:
    std::size_t m_ScaleGridPoints = 0;
    std::size_t m_ScaleHeldPoints = 0;
    bool m_ScaleWindowed = false;
};

} // namespace Zorvan::Programs
