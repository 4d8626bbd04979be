/*
 * Steers the platform by laser scan until a marker appears at a configured offset, then passes the
 * mission on. Each new scan yields a measured marker pose; its difference from the expected pose
 * runs through three averaging filters, and the averages choose the sign of the forward and
 * lateral set-points and the moment to finish. The first call prepares the run and later calls do
 * the work, so the exits rearm m_FirstCall. They also give collision avoidance back, which the run
 * holds off through the interpreter.
 */
#include "missions/CommandPltfTargetAlignment.h"

#include "core/Log.h"
#include "core/RobotState.h"
#include "missions/IPOPltf.h"
#include "missions/MissionNavigation.h"
#include "missions/PlanningWorker.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <tinyxml2.h>

namespace Zorvan::ProgramsPltf {

using Logging::LogLevel;

namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 3.14159265358979323846 / 180.0;
constexpr double kPositionTolerance = 0.02; // m
constexpr double kHeadingTolerance = 0.03490658503988659; // rad, 2 degrees

// Throws on NaN or infinity, which ReadXMLSpecific catches to mark the command invalid. A NaN let
// through would fail the tolerance comparisons, and the alignment would never count as reached.
float Finite(const tinyxml2::XMLElement& element, const char* name)
{
    const float value = CommandPltf::ReadFloat(element, name);
    if (!std::isfinite(value))
        throw std::invalid_argument(std::string(name) + " is not a finite number");
    return value;
}

void LogDefault(const char* name)
{
    Log::instance()->addInternal(LogLevel::INFO,
                                 "\"%s\"-Attribute in TargetAlingment command missing. Using default value.", name);
}

} // namespace

CommandPltfTargetAlignment::CommandPltfTargetAlignment() : CommandPltf(TARGET), m_ScanTime(WallClock::now())
{
    m_Name = "CommandPltfTargetAlignment";
}

CommandPltfTargetAlignment::CommandPltfTargetAlignment(DataTypes::Pose targetOffset) : CommandPltfTargetAlignment()
{
    m_TargetOffset = targetOffset;
}

void CommandPltfTargetAlignment::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        if (element->Attribute("Nr") == nullptr) {
            Log::addError("Could not read TargetAlignment Cmd! Nr Attribute missing!");
            return;
        }
        const int nr = ReadInt(*element, "Nr");
        struct Required {
            const char* name;
            const char* line;
        };
        // Checked before the first value is stored, so a missing offset attribute leaves
        // m_TargetOffset as it was.
        const Required required[] = {
            {"dx", "Could not read TargetAlignment Cmd! \"dx\"-Attribute missing!"},
            {"dy", "Could not read TargetAlignmet Cmd! \"dy\"-Attribute missing!"},
            {"dr", "Could not read TargetAlignment Cmd! \"dr\"-Attribute missing!"},
        };
        for (const Required& r : required)
            if (element->Attribute(r.name) == nullptr) {
                Log::addError(r.line);
                return;
            }
        const float dx = Finite(*element, "dx");
        const float dy = Finite(*element, "dy");
        const float dr = Finite(*element, "dr");
        // The file gives degrees while poses hold radians: dr = 90 is stored as about 1.5708.
        m_TargetOffset = DataTypes::Pose(dx, dy, static_cast<float>(static_cast<double>(dr) * kRadPerDeg));

        // The known pose counts only when complete. With one of the three attributes missing, the
        // others are ignored and m_HasKnownPose keeps its value.
        if (element->Attribute("knownX") != nullptr && element->Attribute("knownY") != nullptr &&
            element->Attribute("knownHeading") != nullptr) {
            const float x = Finite(*element, "knownX");
            const float y = Finite(*element, "knownY");
            const float heading = Finite(*element, "knownHeading");
            m_KnownPose = DataTypes::Pose(x, y, static_cast<float>(static_cast<double>(heading) * kRadPerDeg));
            m_HasKnownPose = true;
            Log::instance()->addInternal(LogLevel::INFO,
                                         "CommandPltfTargetAlignment: Found definition for groundtruth-markerpose. "
                                         "Pose (%0.1f,%0.1f)@%0.1f\xC2\xB0 will be used for Loop closure!",
                                         static_cast<double>(x), static_cast<double>(y), static_cast<double>(heading));
        }

        if (element->Attribute("FilterSize") != nullptr)
            m_FilterSize = ReadInt(*element, "FilterSize");
        else
            LogDefault("FilterSize");
        // Applied for the default size too, so the three filters average over the same number of
        // samples.
        m_FilterX.SetFilterSize(m_FilterSize);
        m_FilterY.SetFilterSize(m_FilterSize);
        m_FilterHeading.SetFilterSize(m_FilterSize);

        // Each speed falls back on the one read before it.
        float speed = 0.1f;
        float* const speeds[] = {&m_VelForward, &m_VelLateral, &m_VelRotational};
        const char* const names[] = {"vel_forward", "vel_lateral", "vel_rotational"};
        // With vel_forward = 5, no vel_lateral and vel_rotational = 3 the speeds become 5, 5 and
        // 3. With none given, all three are 0.1 percent.
        for (int i = 0; i < 3; ++i) {
            if (element->Attribute(names[i]) != nullptr)
                speed = Finite(*element, names[i]);
            else
                LogDefault(names[i]);
            *speeds[i] = speed;
        }

        // Set after the last read that can throw, so a bad value in any attribute ends in the
        // catch below with the command invalid.
        m_Valid = true;
        if (!quiet)
            Log::instance()
                ->addInternal(LogLevel::INFO,
                              "   Nr. %d: TargetAlignment: Target distance: (%0.1f m, %0.1f m)@%0.1f\xC2\xB0", nr,
                              static_cast<double>(dx), static_cast<double>(dy), static_cast<double>(dr));
    } catch (const std::exception&) {
        m_Valid = false;
        Log::addError("ERROR - IPOpltf: Could not read TargetAlignment command");
    }
}

// Needs m_Ipo, which Interpolate has checked. Rearms the command and gives collision avoidance
// back before the interpreter is stopped; the caller returns the MISSION_END it gets.
int CommandPltfTargetAlignment::Abort(const char* line)
{
    Log::addError(line);
    m_FirstCall = true;
    m_Ipo->SetMissionIgnoresCollision(false);
    m_Ipo->Stop(MissionInterpreter::ALIGNMENT_ABORT, line);
    return MISSION_END;
}

int CommandPltfTargetAlignment::Interpolate(int cycleMs, float, DataTypes::RobotState* state)
{
    // The rest of the cycle, Abort included, uses m_Ipo without asking again.
    if (m_Ipo == nullptr)
        throw std::logic_error("TargetAlignment without a mission interpreter");
    // This cycle only prepares and leaves the velocity set-points alone. The filters are emptied
    // so that errors of an earlier run do not enter the new averages, and the blind time starts at
    // zero.
    if (m_FirstCall) {
        m_FilterX.ResetFilter();
        m_FilterY.ResetFilter();
        m_FilterHeading.ResetFilter();
        m_FirstCall = false;
        m_SinceScanMs = 0;
        m_Detection.SetAiO(m_TargetOffset);
        m_Ipo->SetMissionIgnoresCollision(true);
        return CONTINUE;
    }
    // A resumed mission switches it off again (a pause switched it on).
    m_Ipo->SetMissionIgnoresCollision(true);

    if (!m_Ipo->GetNavigation().GetContour(m_Scan, m_ScanTime)) {
        // The platform keeps its last motion until the next scan, but not
        // blind for long.
        m_SinceScanMs += cycleMs;
        // The longer limit is tested first, because a time past it also exceeds the hold limit. At
        // 10 ms per cycle the 50th cycle in a row without a scan zeroes the set-points and the
        // 200th ends the mission.
        if (m_SinceScanMs >= kStopAfterMs)
            return Abort("CommandPltfTargetAlignment: No new scan for 2 s. Stopping the alignment.");
        if (m_SinceScanMs >= kHoldAfterMs)
            state->platformVelocity = {0.0f, 0.0f, 0.0f};
        return CONTINUE;
    }
    m_SinceScanMs = 0;

    const double quality = m_Detection.ComputeErrorPose(m_Scan, m_TargetOffset, m_MeasuredPose);
    // Written as a negation so that a NaN quality is rejected as well as zero or less. The test
    // runs on each new scan, so losing the marker halfway also ends the alignment.
    if (!(quality > 0))
        return Abort("Initial Position invalid for Scan Matching.");

    // Expected minus measured, fed once per new scan and not once per cycle, so the filter size
    // counts scans. A marker expected at 0.50 m and measured at 0.60 m contributes -0.10.
    const float ex = m_FilterX.GetNewAverage(m_TargetOffset.position.x - m_MeasuredPose.position.x);
    const float ey = m_FilterY.GetNewAverage(m_TargetOffset.position.y - m_MeasuredPose.position.y);
    const float eh = m_FilterHeading.GetNewAverage(m_TargetOffset.heading - m_MeasuredPose.heading);

    // The averages are judged, not the single measurement, and all three must be within tolerance
    // on the same scan.
    if (std::fabs(static_cast<double>(ex)) <= kPositionTolerance &&
        std::fabs(static_cast<double>(ey)) <= kPositionTolerance &&
        std::fabs(static_cast<double>(eh)) <= kHeadingTolerance) {
        // Set-points persist between cycles, so without this the last alignment speed would be
        // carried into the next command.
        state->platformVelocity = {0.0f, 0.0f, 0.0f};
        m_FirstCall = true;
        m_Ipo->SetMissionIgnoresCollision(false);
        // The loop closure waits for the navigation thread's locks: on the
        // worker, never in the cycle. Its result is not used.
        PlanningWorker::Job job;
        job.kind = PlanningWorker::Job::LoopClosure;
        job.navigation = &m_Ipo->GetNavigation();
        job.pose = m_MeasuredPose;
        job.known = m_KnownPose;
        job.hasKnown = m_HasKnownPose;
        // A refused job costs the loop closure but not the mission: it is logged and the successor
        // still runs.
        if (!m_Ipo->GetPlanningWorker().Post(job))
            Log::addError("CommandPltfTargetAlignment: Loop closure skipped, the mission worker is busy.");
        return m_Successors[0];
    }

    // The sign opposes the error: ex = -0.10 gives +1, so the platform drives forward to a marker
    // that is too far away. The percentage becomes a fraction, 5 giving 0.05. An axis within 0.02
    // m stands still while the others go on.
    state->platformVelocity[0] = std::fabs(ex) > 0.02f ? (ex > 0 ? -1.0f : 1.0f) * m_VelForward / 100.0f : 0.0f;
    state->platformVelocity[1] = std::fabs(ey) > 0.02f ? (ey > 0 ? -1.0f : 1.0f) * m_VelLateral / 100.0f : 0.0f;
    // Degrees for the comparison with 2 below: an average of 0.05 rad is about 2.9 degrees, so the
    // platform still turns.
    const auto ehDeg = static_cast<float>(static_cast<double>(eh) * kDegPerRad);
    const auto measuredDeg = static_cast<float>(static_cast<double>(m_MeasuredPose.heading) * kDegPerRad);
    state->platformVelocity[2] =
        std::fabs(ehDeg) > 2.0f ? (measuredDeg > 0 ? 1.0f : -1.0f) * m_VelRotational / 100.0f : 0.0f;
    return CONTINUE;
}

std::string CommandPltfTargetAlignment::ToString() const
{
    char text[256];
    // Bounded by the buffer size, so the text is always terminated.
    std::snprintf(text, sizeof text, "CommandPltf TargetAlignment - Pre: %d - Succ: %d %d %d", m_Predecessor,
                  m_Successors[0], m_Successors[1], m_Successors[2]);
    return text;
}

} // namespace Zorvan::ProgramsPltf
