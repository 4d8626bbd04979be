#pragma once
// Path: the tool centre point follows the points of a DXF or CSV file in
// the program's folder at a constant path velocity. The file is read once
// when the program loads (PathFile). Every sub-path (a run from a point of
// type 1 to the next point of type 2) switches one digital output or global
// signal on StartDist before its start and off EndDist before its end, both
// measured along the path, the descent onto the start included; between
// sub-paths the tool rises by DeltaZ, travels at PathVelocity and comes
// down again. Points with an orientation (CSV columns 4..6) turn the tool
// towards it at the command's orientation velocity (m_VelUnits, deg/s):
// the turn from one point to the next spreads along the way between them,
// and the speed there is held to what lets the tool turn in time. Where the
// turn per mm changes at a point (a turn that starts or ends there, a short
// leg that turns the tool), the look-ahead holds the speed there to what
// keeps the tool's and every joint's acceleration (PathReach's corners of
// the turn), and the way into it changes its speed no faster. A turn
// below what an orientation resolves (kTurnResolutionDeg; a constant
// orientation differs from itself by its float rounding, about 1e-5
// degrees) is no turn.
//
// An external-motion command: the interpreter calls InterpolateExternalPath
// once per control cycle; it writes the cycle's TCP set-point and the
// output into the working state and publishes the index of the point it is
// heading for in "#path_index" (-1 when no path runs).
//
// A run starts by preparing the working points: offsets (numbers or
// program variables, read afresh at every run), rotation about the path's
// centre, scaling, and the coordinates the robot lacks removed. The
// preparation handles at most kPreparePointsPerCycle points per cycle and
// holds the tool meanwhile, so a file of a million points keeps the cycle
// bounded; it computes once the remaining length of every sub-path, so a
// cycle does constant work.
//
// Element: Path Nr Descr File VelMMS Smoothing Scaling StartDist EndDist
//   DeltaZ AutomElementOrder UsePointElements AngleResolution PathVelocity
//   Channel ("GSig"/"gsig" + 1..100, or any four characters + 1..64) with
//   OffsetX OffsetY OffsetZ (all four or none), OffsetAlpha OffsetBeta
//   OffsetGamma (all three or none).
//
// The speed along the points ramps within the robot's limits
// (CommandPathSpeed.h): from the arm's own speed at the start, down to rest
// at the end, at a lift and for turns the TCP could not take at full
// speed, and with every change of override. A cycle's step runs on through
// the points it reaches; the points themselves stay the path.
//
// The run looks ahead along its way with the cycle's kinematic
// (CommandPathReach.h): where a joint would leave its range (or the
// kinematic refuses a pose otherwise), the tool brakes to rest before it
// and the program stops there with the kinematic's error.
//
// Each cycle's step is then put to the cycle's kinematic (GuardStep): the
// speed plans by the joints' response it measured on the steps before,
// which a pose where that response climbs steeply (an arm unfolding out of
// a folded pose) or a turn back towards the path after a pause's brake
// outruns. Where the step would change a joint's step beyond its
// acceleration, exceed its velocity or leave it unable to brake to rest
// within its range, it is shortened along the way to what the joints take.
// Where no share of it does (a step the joints would have to take longer
// to brake within their limits, a corner they cannot turn at that speed,
// or a joint still moving in a way the path's step does not), each joint's
// step is held within its limits and the tool leaves the way by what they
// could not follow, to go on from there. An arm moved by another source
// since the run's last step (a pause's brake, also of joints that do not
// move the TCP) is taken over where its joints stand.
//
// Threads: [setup] construction, ReadXML, the setters; [tick] Init,
// InterpolateExternalPath, EvaluateAbortCondition, OnProgramStopped.

#include "programs/commands/CommandPathReach.h"
#include "programs/commands/CommandPathSpeed.h"
#include "programs/commands/PointFileCommand.h"

#include "core/Matrix44.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Zorvan::Programs {

class CommandPath : public PointFileCommand {
public:
    // The least turn (degrees) that counts: ten times the four decimals a
    // path file prints its angles with, a hundred times the float rounding
    // of a tool's orientation.
    static constexpr float kTurnResolutionDeg = 1e-3f;
    // A goal nearer than this many steps of a float coordinate where the
    // tool is (at least kReachedMm) is reached by the cycle's step whatever
    // its speed: a crawl's step that short is lost in a float set-point.
    static constexpr double kReachedUlps = 8.0;
    static constexpr double kReachedMm = 2.5e-4;
    // That distance from the TCP at.
    static double ReachedMm(const DataTypes::Vector3& at);

    std::vector<const char*> FiniteAttributes() const override
    {
        return {"VelMMS", "Smoothing", "Scaling", "StartDist", "EndDist", "DeltaZ", "AngleResolution", "PathVelocity"};
    }
    bool PrepareConditions(std::string& error) override { return m_AbortEvaluator.Prepare(m_AbortCondition, error); }
    // programDirectory: the program file's folder, relative to the programs folder.
    explicit CommandPath(const std::filesystem::path& programDirectory);

    // "CommandPath: initing..."; a new run starts at the first point and
    // prepares its points again.
    void Init() override;
    // "Command Path - Pre: %d - Succ: %d %d %d".
    std::string ToString() const override;
    // Reads the attributes, then the file (savePoints). Attribute errors
    // leave the command invalid with an ERROR line; a missing, oversized or
    // unreadable file and a DXF spline or ellipse throw.
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // One cycle: -1 while the path runs, m_Successor1 when it is done.
    // Throws std::runtime_error when the robot cannot move along x and y,
    // and what the offsets' variables throw; the output is switched off first.
    int InterpolateExternalPath(int cycleMs, float override, DataTypes::RobotState* state) override;
    // Switches the output off, "#path_index" -1, and forgets the run.
    void OnProgramStopped(DataTypes::RobotState* state) override;

    // [setup] The robot's Cartesian maximum velocity (mm/s): VelMMS and
    // PathVelocity are lowered to it, now and when read.
    void SetCartesianMaxVelocity(double mmPerS);

    // [any] The cycles, in every run of the process, whose step no share
    // along the way kept within the joints' limits, so that the joints
    // were held within them off the way (HoldJointsWithin): each one a
    // place the speed planning did not see coming.
    static std::uint64_t JointsHeld() { return s_JointsHeld.load(std::memory_order_relaxed); }

    // Reads m_File into the file points.
    void savePoints();
    // Resolves the offsets and rebuilds all working points from the file
    // points (the run's preparation does the same a part per cycle).
    bool addOffset();
    // Removes from the working points and the lift what the robot cannot
    // do; false when it cannot move along x or y.
    bool EliminateNonExistingCoordinates(DataTypes::RobotState* state);
    // Writes the output's present state, then decides its next one from
    // the point being approached (a switch-on at a sub-path's start is
    // written at once, everything else at the next call).
    void setDIOatStartandEnd(const DataTypes::Vector3& tcp, DataTypes::RobotState* state);

    const PathFile& File() const { return m_PathFile; }

    // ---- Element ----
    bool m_AutomElementOrder = true;
    bool m_UsePointElements = true;
    double m_AngleResolution = 1.0;
    float m_Smoothing = 0.0f;
    double m_StartDist = 0.0;
    double m_EndDist = 0.0;
    double m_PathVelocity = -1.0; // mm/s while the output is off
    int m_Channel = 0; // 1-based; 0 none
    bool m_ChannelIsGlobalSignal = false;

    // ---- Run ----
    DataTypes::Vector3 m_RotationAxis{}; // base frame
    float m_RotationAngle = 0.0f; // degrees still to turn towards the point headed for
    double m_StepLength = 0.0; // this cycle's path length, mm
    double m_StepLengthOnPath = 0.0; // m_Vel × cycle, without override
    float m_AngleStep = 0.0f; // this cycle's rotation, degrees
    bool m_OutputOn = false;
    bool m_Lifted = false; // risen above the end of the last sub-path
    bool m_ApproachReached = false; // above the point, coming down
    bool m_EndLiftDone = false; // an isolated point touched
    // Path length travelled, a turn in place counted by
    // PathReach::kMmPerDeg (the look-ahead's measure).
    double m_TravelledLength = 0.0;
    // The rate (deg/s) of a turn of the tool in place (at a point it has
    // reached, towards the point's orientation): it ramps within the
    // orientation's and every joint's velocity and acceleration, and comes
    // to rest at the orientation or before a pose the look-ahead found
    // refused. 0 while the tool travels.
    double m_TurnRate = 0.0;
    bool m_TurningInPlace = false; // this cycle
    // Where the way into the point headed for began: the point before, or
    // where the run took the arm over.
    DataTypes::Vector3 m_LegFrom{};
    // The joints of the pose the last turn in place wrote (the cycle's
    // kinematic's answer): where the next cycle finds the arm unless
    // something else moved it on (a pause's brake).
    std::array<float, 9> m_TurnJoints{};
    std::array<double, 9> m_TurnStep{}; // the joints' step to them
    bool m_TurnJointsKnown = false;
    // The tool's orientation the run wrote last (rotation only): while the
    // run goes on where it left the arm, it turns on from there, not from
    // what a robot that cannot turn its tool so reports.
    DataTypes::Matrix44 m_Orientation;
    bool m_OrientationHeld = false;

private:
    // Where this cycle heads, by the lift rules.
    struct Goal {
        DataTypes::Vector3 position;
        bool completes = false; // reaching it finishes the point
        bool touch = false; // reaching it touches an isolated point
    };

    int Step(int cycleMs, float override, DataTypes::RobotState& state);
    // Moves the TCP length (mm) along the points from tcp, on through the
    // points it reaches as far as the cycle's turn of the tool allows; the
    // goal it heads for last.
    Goal Travel(DataTypes::Vector3& tcp, double length, int cycleMs, DataTypes::RobotState& state);
    // Passes the points of a sub-path the TCP has gone beyond (a run taken
    // over after a pause).
    void SkipPassedPoints(const DataTypes::Vector3& tcp, DataTypes::RobotState& state);
    // The change of the path's direction at point k (the length of the
    // difference of the unit directions into and out of it, 0..2); 0 at
    // the ends.
    double CornerAt(std::size_t k, const DataTypes::Vector3* before = nullptr) const;
    // The speed this cycle may reach, heading for goal.
    double SpeedLimit(const Goal& goal, double distance, int cycleMs) const;
    // Prepares a part of the working points; true when all are ready.
    bool Prepare(DataTypes::RobotState& state, int cycleMs);
    void StartPreparation(DataTypes::RobotState& state, int cycleMs);
    // The tool comes to rest at point k (it leaves the path there for a lift).
    bool StopsAt(std::size_t k) const;
    // Working point i from file point i.
    MatPoint WorkingPoint(std::size_t i) const;
    void ComputeRemainingLengths(std::size_t begin, std::size_t end);
    Goal Target(const DataTypes::Vector3& tcp);
    // The orientation the run turns on from this cycle.
    DataTypes::Matrix44 CurrentOrientation(const DataTypes::RobotState& state) const;
    // The turn from current to the point's orientation into m_RotationAxis
    // and m_RotationAngle (none below kTurnResolutionDeg).
    void ComputeRotation(const MatPoint& point, const DataTypes::Matrix44& current);
    // This cycle's turn towards the point: in proportion to the way to it
    // (distance, mm), at most the orientation velocity's; at the point, a
    // turn in place (TurnInPlace).
    void ComputeAngleStep(const MatPoint& point, double distance, int cycleMs, double free, float override);
    // The most rate (deg/s) and change of rate (deg/s²) of a turn in place,
    // and the change it may brake with to come to rest in time.
    struct TurnLimits {
        double rate = 0.0;
        double change = 0.0;
        double brake = 0.0;
    };
    // The share of each joint's acceleration that braking may take.
    static constexpr double kTurnBrakeShare = 0.9;
    TurnLimits InPlaceTurnLimits(float override) const;
    // This cycle's turn in place (degrees): the rate ramped towards the
    // most, and braked to rest at the point's orientation or free (path
    // length still free ahead) before it.
    double TurnInPlace(double free, float override, int cycleMs);
    // A turn in place the arm was moved on from since its last cycle (a
    // pause braked it joint by joint): it goes on from where the arm
    // stands, at the rate the joint that brakes slowest for it has left.
    void TakeOverTurn(const DataTypes::RobotState& state, int cycleMs);
    // The brake's cycles TakeOverTurn follows at most.
    static constexpr int kTakeOverCycles = 4096;
    void RecordTurnJoints(const DataTypes::RobotState& state);
    // The path length a turn in place at rate (deg/s) takes to come to rest.
    double TurnStoppingWay(double rate, float override, int cycleMs) const;
    // The orientation velocity in degrees per cycle (0: none).
    double TurnPerCycle(int cycleMs) const;
    // The speed (mm/s) that turns the tool at its orientation velocity on
    // the way from point k - 1 to point k; infinite where it does not turn.
    double TurnSpeed(std::size_t k, int cycleMs) const;
    // The way from point k - 1 to point k turns the tool in place.
    bool TurnsInPlaceInto(std::size_t k) const;
    // Writes this cycle's orientation into state: from current turned
    // towards the point headed for at the cycle's start (heading), or, past
    // it, the orientation along the way between the points it is now
    // between.
    void TurnTool(std::size_t heading, const DataTypes::Matrix44& current, const DataTypes::Vector3& tcp,
                  DataTypes::RobotState& state);
    // The point's output and lift decisions done: on to the next point.
    void Advance(const DataTypes::Vector3& tcp, DataTypes::RobotState& state);
    // Degrees between the orientations of file points k - 1 and k, at load.
    void ComputeTurns();
    // The turn into point k (degrees); 0 below kTurnResolutionDeg.
    float TurnInto(std::size_t k) const;
    void WriteOutput(DataTypes::RobotState& state, bool on) const;
    void ResetRun();
    void LimitVelocities();

    // What a cycle's travel changes of the run, so that a step can be taken
    // again shorter (GuardStep).
    struct RunMark {
        std::size_t pointIndex = 0;
        bool approachReached = false, endLiftDone = false, lifted = false, outputOn = false;
        bool orientationHeld = false;
        bool signal = false; // the output as the state holds it
        DataTypes::Vector3 legFrom{};
        double travelled = 0.0;
        float rotationAngle = 0.0f;
        DataTypes::Matrix44 orientation, tcp;
        float a = 0.0f, b = 0.0f, c = 0.0f;
    };
    RunMark MarkRun(const DataTypes::RobotState& state) const;
    void ReturnTo(const RunMark& mark, DataTypes::RobotState& state);
    // How far the joints' steps to pose from the joints from go beyond their
    // limits after the arm's step of the cycle before, as a share of what
    // each allows (at most 1 keeps them all): the change of step against
    // the acceleration, the step against the velocity, and the way to rest
    // braking from it against the range. -1 where the kinematic refuses
    // the pose (the cycle's own conversion reports that); the joints' steps
    // in steps, their solution in solved where given.
    double JointExcess(const DataTypes::Matrix44& pose, const std::array<float, 9>& from, int cycleMs,
                       std::array<double, 9>& steps, std::array<float, 9>* solved = nullptr);
    // The share (0..1] of this cycle's step that keeps every joint within
    // its limits (JointExcess): 1 where the whole step does, else the
    // longest one found that does; where none does, the one nearest to
    // doing so with the joints held within their limits (HoldJointsWithin).
    // take(share) writes the pose of the step at that share into the state
    // and returns it; the last call is at the share returned. The joints of
    // the step go to m_RunJoints. Without the cycle's kinematic or the
    // arm's step, 1 untried.
    template <typename Take>
    double GuardStep(DataTypes::RobotState& state, int cycleMs, Take&& take);
    // Shares tried by halving at most, after the whole step and an estimate.
    static constexpr int kGuardTrials = 6;
    // The joints the run's last step put the arm at (GuardStep), where known:
    // an arm found elsewhere at the next step was moved on by another
    // source, and the run takes it over. Joints within kSameJointTaken
    // (user units) stand where it left them.
    std::array<float, 9> m_RunJoints{};
    bool m_RunJointsKnown = false;
    static constexpr double kSameJointTaken = 1e-4;
    // The run's last step travelled along the way and moved no joint.
    bool m_Stalled = false;
    static constexpr double kStalledReachMm = 0.01;
    // Shares tried down the step where the estimate found none.
    static constexpr std::array<double, 3> kGuardScan{0.75, 0.5, 0.25};
    // No share of the step along the way keeps every joint within its
    // limits (the run came into a corner or a turn faster than the joints
    // take it, or the arm moves in a way the path's step does not, as
    // after a pause's brake): each joint's step is held within its limits
    // (Motion::LimitJointStep) and the tool goes where those joints put it,
    // off the way by what they could not follow; the run goes on from
    // there. state holds the step's pose, the cycle's joints are from.
    void HoldJointsWithin(const std::array<float, 9>& from, int cycleMs, DataTypes::RobotState& state);
    static inline std::atomic<std::uint64_t> s_JointsHeld{0};

    // The way ahead, for the look-ahead.
    struct RouteOfRun final : PathReach::Route {
        const CommandPath* path = nullptr;
        bool NextWaypoint(PathReach::Cursor& cursor, PathReach::Waypoint& waypoint) const override
        {
            return path->NextWaypoint(cursor, waypoint);
        }
    };
    // The waypoints from cursor: the lift's corners and the points, in the
    // order the lift rules take them.
    bool NextWaypoint(PathReach::Cursor& cursor, PathReach::Waypoint& waypoint) const;
    // Where the way goes on from the tool at tcp, by the point headed for
    // and its lift flags (after Target decided them).
    PathReach::Cursor WayOn(const DataTypes::Vector3& tcp) const;
    // Looks ahead along the way from the tool at tcp; the path length still
    // free ahead (infinite when nothing looks ahead or the way to the end
    // is taken). Throws the kinematic's refusal once the tool rests before
    // it.
    double LookAhead(const DataTypes::Vector3& tcp, const DataTypes::Matrix44& orientation,
                     const DataTypes::RobotState& state, double wanted, float override, int cycleMs);

    enum class Stage { Start, Transform, Lengths, Done };

    // Path length from point i to the end of its sub-path.
    std::vector<double> m_Remaining;
    // Degrees the tool turns from point k - 1 to point k (0 at the first
    // and where either has no orientation), from the file at load.
    std::vector<float> m_TurnDeg;
    PathSpeed m_Speed;
    PathReach m_Reach;
    // Taken over off the path: heading back onto it.
    bool m_Rejoining = false;
    Stage m_Stage = Stage::Start;
    // Steps still to take past a corner of the turn (PathSpeed::PassedPlannedCorner).
    int m_PastTurnCorner = 0;
    bool m_RotationFailureLogged = false;
};

} // namespace Zorvan::Programs
