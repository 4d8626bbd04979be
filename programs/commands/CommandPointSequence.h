#pragma once
// PointSequence: visits isolated points read from a DXF file (POINT
// entities and the centres of circles and arcs) or a CSV file (x;y;z per
// line) in the program's folder. At every point the tool comes down from
// an approach point DeltaZ above it, switches an output on and waits there
// for a digital input, a global signal or a time, switches the output off,
// goes back up and on to the next point. Its speed follows a profile of
// its own at VelMMS and acc percent of the robot's linear acceleration,
// both scaled by the override: along each leg (to above a point, down to
// it, up again) the fastest motion from rest to rest, up at the
// acceleration, on at the cruise velocity and braking just when the way
// left requires it, so that it lands on the corner at rest within the
// cycle; the next leg starts in the next cycle (the cycle that brings the
// tool onto a point is its arrival: the output goes on and the wait
// starts). A tool taken over (moved by a pause's brake) goes on from the
// Cartesian speed the control cycle reports. Every joint's velocity and
// acceleration bound the profile too, by the joints' response to the last
// step (CommandPathSpeed.h); each leg starts with a crawl of one cycle
// that tells the response.
//
// An external-motion command: the interpreter calls InterpolateExternalPath
// once per control cycle; it writes the TCP translation (the orientation
// stays as the state carries it) and its output into the working state and
// publishes the index of the point it visits in "#path_index" (-1 when
// none). The first cycles of a run prepare the working points (area filter,
// offsets that may name program variables, rotation, scaling, the
// coordinates the robot lacks), at most kPreparePointsPerCycle a cycle.
//
// The run looks ahead along its way (down to each point and up again)
// with the cycle's kinematic (CommandPathReach.h): where a joint would
// leave its range (or the kinematic refuses a pose otherwise), the tool
// brakes to rest before it and the program stops there with the
// kinematic's error.
//
// Element: PointSequence Nr Descr File VelMMS acc OffsetX OffsetY OffsetZ
//   Frame (these four required) OffsetAlpha OffsetBeta OffsetGamma (all
//   three or none) Scaling DeltaZ OnlyArea StartX StartY StartZ EndX EndY
//   EndZ InputChannel ("D_In"/"d_in" 1..64, "GSig"/"gsig" 1..100,
//   "Wait"/"wait" ms; absent: no wait) OutputChannel ("DOut"/"dout" 1..64,
//   "GSig"/"gsig" 1..100; absent: no output).
//
// Threads: [setup] construction, ReadXML, the setters; [tick] Init,
// InterpolateExternalPath, EvaluateAbortCondition, OnProgramStopped.

#include "programs/commands/CommandPathReach.h"
#include "programs/commands/CommandPathSpeed.h"
#include "programs/commands/PointFileCommand.h"

#include "core/Clock.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace Zorvan::Programs {

class CommandPointSequence : public PointFileCommand {
public:
    std::vector<const char*> FiniteAttributes() const override
    {
        return {"VelMMS", "acc", "Scaling", "DeltaZ", "StartX", "StartY", "StartZ", "EndX", "EndY", "EndZ"};
    }
    bool PrepareConditions(std::string& error) override { return m_AbortEvaluator.Prepare(m_AbortCondition, error); }
    // Profile phases.
    static constexpr int PHASE_START = 0;
    static constexpr int PHASE_ACCELERATE = 1;
    static constexpr int PHASE_CRUISE = 2;
    static constexpr int PHASE_DECELERATE = 3;

    // programDirectory: the program file's folder (relative to the programs
    // folder); accLin: the robot's Cartesian acceleration, mm/s².
    CommandPointSequence(const std::filesystem::path& programDirectory, double accLin);

    // "CommandPointSequence: initing..."; the next run starts at the first
    // point and prepares its points again.
    void Init() override;
    // "Command point sequence - Pre: %d - Succ: %d %d %d".
    std::string ToString() const override;
    // Reads the attributes, then the file (SavePoints). Attribute errors
    // leave the command invalid with an ERROR line; a missing, oversized or
    // unreadable file throws.
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // One cycle: -1 while points remain, m_Successor1 when done. Throws
    // std::runtime_error when the robot cannot move along x and y, and what
    // the offsets' variables throw; the output is switched off first.
    int InterpolateExternalPath(int cycleMs, float override, DataTypes::RobotState* state) override;
    // Switches the output off, "#path_index" -1, and forgets the run.
    void OnProgramStopped(DataTypes::RobotState* state) override;

    // [setup] The robot's Cartesian maximum velocity: VelMMS is lowered to it.
    void SetCartesianMaxVelocity(double mmPerS);
    // [setup] The clock of the time waits; empty: the steady clock.
    void SetClock(ClockFunction clock) { m_Clock = std::move(clock); }

    // Reads m_File into the file points.
    void SavePoints();
    // The preparation steps one by one, on the whole list (a run does the
    // same a part per cycle): the box filter, the offsets, and the removal
    // of what the robot cannot do (false when it cannot move along x or y).
    void DeletePointsWithArea();
    bool AddOffset();
    bool EliminateNonExistingCoordinates(DataTypes::RobotState* state);

    // ---- Element ----
    double m_AccLin = 1000.0; // mm/s²
    float m_AccPercent = 100.0f; // attribute acc
    int m_OnlyArea = 0;
    DataTypes::Vector3 m_AreaStart{};
    DataTypes::Vector3 m_AreaEnd{};
    std::string m_Frame = "base";
    int m_InputType = PathCommandSupport::kChannelDigital;
    int m_InputChannel = 0; // 0: no wait
    int m_OutputType = PathCommandSupport::kChannelDigital;
    int m_OutputChannel = 0; // 0: no output

    // ---- Run ----
    int m_PointCount = 0;
    DataTypes::Vector3 m_CenterPoint{};
    bool m_ApproachReached = false;
    bool m_AtPoint = false;
    bool m_Retracted = false;
    bool m_Waiting = false;
    bool m_OutputOn = false;
    SteadyTime m_WaitStart{};
    int m_Phase = PHASE_START;
    double m_Step = 0.0; // mm, last cycle
    double m_Velocity = 0.0; // mm/s
    double m_BrakeDistance = 0.0; // mm

private:
    // The quantities of one cycle.
    struct Cycle {
        double dt = 0.0; // s
        double vc = 0.0; // cruise velocity, mm/s
        double a = 0.0; // acceleration, mm/s²
        double vm = 0.0; // the state's Cartesian velocity, mm/s
        double snap = 0.0; // a stop this close to its end ends there, mm
    };
    // What reaching a corner of the way leaves: the next leg starts (On),
    // the tool stays this cycle (Held: waiting at the point, or the
    // finishing cycle to come), or the sequence is done.
    enum class Corner { On, Held, Finished };

    int Step(int cycleMs, float override, DataTypes::RobotState& state);
    bool Prepare(DataTypes::RobotState& state);
    void StartPreparation(DataTypes::RobotState& state);
    bool InArea(const MatPoint& point) const;
    bool WaitMet(const DataTypes::RobotState& state) const;
    double RemainingDistance(const DataTypes::Vector3& tcp) const;
    // This cycle's step length by the profile, the way left up to where it
    // comes to rest.
    double ProfileStep(const Cycle& cycle, double way);
    // The tool stands on a corner of its way: the profile starts afresh.
    void RestAtCorner();
    // The flags move on past the corner the tool reached at `at`; rise:
    // the way the leg had left at the start of the cycle.
    Corner ReachCorner(DataTypes::RobotState& state, const DataTypes::Vector3& at, double rise);
    // ReachCorner for every corner the tool stands on at `at`.
    Corner PassCorners(DataTypes::RobotState& state, const DataTypes::Vector3& at, double rise);
    // How close to the corner ahead counts as on it (mm).
    double CornerTolerance() const;
    // The sequence ends with the tool at `at`, moved there from `from`.
    int Finished(DataTypes::RobotState& state, const DataTypes::Vector3& at, const DataTypes::Vector3& from);
    void WriteOutput(DataTypes::RobotState& state, bool on);
    void Finish();

    // The way ahead, for the look-ahead: from each point's approach above
    // it (stage 0) down to it (1) and up again (2).
    struct RouteOfRun final : PathReach::Route {
        const CommandPointSequence* sequence = nullptr;
        bool NextWaypoint(PathReach::Cursor& cursor, PathReach::Waypoint& waypoint) const override
        {
            return sequence->NextWaypoint(cursor, waypoint);
        }
    };
    bool NextWaypoint(PathReach::Cursor& cursor, PathReach::Waypoint& waypoint) const;
    std::size_t Count() const;
    // The waypoint the tool heads for by the point's flags, and where it is.
    PathReach::Cursor Heading() const;
    DataTypes::Vector3 WaypointAt(const PathReach::Cursor& cursor) const;
    // On to the waypoint the flags now head for: the way's length up to it
    // grows by the legs between (the look-ahead starts anew where the flags
    // skipped more than a few waypoints).
    void HeadOn();
    // Looks ahead from the tool at tcp; the path length still free ahead of
    // it (infinite when nothing looks ahead or the way to the end is
    // taken). Throws the kinematic's refusal once the tool rests before it.
    double LookAhead(const DataTypes::Vector3& tcp, const DataTypes::RobotState& state, const Cycle& cycle);

    enum class Stage { Start, Transform, Done };

    ClockFunction m_Clock;
    Stage m_Stage = Stage::Start;
    PathReach m_Reach;
    // The joints' response to the last step: the profile within every
    // joint's velocity and acceleration.
    PathSpeed m_Joints;
    // This cycle ends on a corner of the way.
    bool m_Cornered = false;
    // The waypoint headed for, the way's length from where the look-ahead
    // started up to it, where this command left the tool last cycle, and
    // how far it moved it then.
    PathReach::Cursor m_Heading;
    double m_HeadingAt = 0.0;
    DataTypes::Vector3 m_Placed{};
    double m_Moved = 0.0;
    // m_Placed holds where this run left the tool.
    bool m_Placing = false;
};

} // namespace Zorvan::Programs
