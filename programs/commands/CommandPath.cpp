// The Path command's element, the loading of its file, the preparation of
// a run's points, its output and the lift rules; the tick's travel is in
// CommandPathStep.cpp, the turn of the tool in CommandPathTurn.cpp.
#include "programs/commands/CommandPath.h"

#include "core/Log.h"
#include "core/Matrix44.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Zorvan::Programs {

using Logging::LogLevel;
namespace Support = PathCommandSupport;

namespace {

constexpr const char* kInvalidOffset = "Invalid Offset Command Path";

using Support::Distance;
using Support::Length;
using Support::OrientationOf;
using Support::TurnBetween;

// Tells an absent attribute from one that merely equals its default, which the value returned by a
// query cannot show.
bool Present(const tinyxml2::XMLElement& element, const char* name) { return element.Attribute(name) != nullptr; }

} // namespace

CommandPath::CommandPath(const std::filesystem::path& programDirectory)
    : PointFileCommand(programDirectory, kInvalidOffset)
{
    m_TypeName = "CommandPath";
}

// m_OutputOn is cleared here because ResetRun leaves it alone; StartPreparation also calls
// ResetRun and so keeps the output's last state.
void CommandPath::Init()
{
    Log::addInfo("CommandPath: initing...");
    Command::Init();
    ResetRun();
    m_OutputOn = false;
}

// Puts the run's progress back to the start but keeps the loaded file and the point lists. With
// m_Stage at Start, the next Prepare begins a new preparation, which empties and refills those
// lists.
void CommandPath::ResetRun()
{
    m_PointIndex = 0;
    m_Prepared = false;
    m_Stage = Stage::Start;
    m_ApproachReached = false;
    m_EndLiftDone = false;
    m_Lifted = false;
    m_TravelledLength = 0.0;
    m_TurnRate = 0.0;
    m_TurnJointsKnown = false;
    m_RotationFailureLogged = false;
    m_Rejoining = false;
    m_OrientationHeld = false;
    m_PastTurnCorner = 0;
    m_RunJointsKnown = false;
    m_Stalled = false;
    m_Speed.Rest();
    m_Reach.Forget();
}

std::string CommandPath::ToString() const
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "Command Path - Pre: %d - Succ: %d %d %d", m_Predecessor, m_Successor1,
                  m_Successor2, m_Successor3);
    return buffer;
}

void CommandPath::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    // Cleared first and set only at the end of the try block, so an exception on the way leaves
    // the command invalid.
    m_Valid = false;
    try {
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        const std::string description = XmlUtils::QueryString(*element, "Descr", "");
        (void)description;
        m_File = XmlUtils::QueryString(*element, "File", "");
        m_Vel = XmlUtils::QueryFloat(*element, "VelMMS", m_Vel);
        m_Smoothing = XmlUtils::QueryFloat(*element, "Smoothing", 0.0f);
        m_Scaling = XmlUtils::QueryFloat(*element, "Scaling", 1.0f);
        m_StartDist = XmlUtils::QueryDouble(*element, "StartDist", 0.0);
        m_EndDist = XmlUtils::QueryDouble(*element, "EndDist", 0.0);
        m_DeltaZOffset = {0.0f, 0.0f, XmlUtils::QueryFloat(*element, "DeltaZ", 0.0f)};
        m_AutomElementOrder = XmlUtils::QueryBool(*element, "AutomElementOrder", true);
        m_UsePointElements = XmlUtils::QueryBool(*element, "UsePointElements", true);
        if (Present(*element, "AngleResolution")) {
            // A resolution not above 0 would never end an arc; the reader
            // refuses it with its ERROR line and the default stays.
            const double resolution = XmlUtils::QueryDouble(*element, "AngleResolution", m_AngleResolution);
            // A throwaway options object applies the same test that the options in savePoints will
            // apply, so only an accepted resolution reaches the member.
            PathFileOptions probe;
            probe.user = PathFileUser::Path;
            if (probe.SetAngleResolution(resolution))
                m_AngleResolution = resolution;
        }
        m_PathVelocity = XmlUtils::QueryDouble(*element, "PathVelocity", -1.0);

        // The offsets of the position only with a channel, as the element
        // always had them.
        static const char* const kPositionOffsets[] = {"OffsetX", "OffsetY", "OffsetZ"};
        static const char* const kAngleOffsets[] = {"OffsetAlpha", "OffsetBeta", "OffsetGamma"};
        // Emptied before reading, so that offsets from an earlier element do not survive when this
        // one leaves them out.
        m_OffsetText = {};
        if (Present(*element, "Channel") && Present(*element, "OffsetX") && Present(*element, "OffsetY") &&
            Present(*element, "OffsetZ")) {
            const std::string channel = XmlUtils::ReadString(*element, "Channel");
            const int number = Support::ChannelNumber(channel, "invalid channel name in path command");
            const std::string prefix = channel.substr(0, 4);
            // Only these two spellings select a global signal; a channel starting with "GSIG" is
            // written as a digital one. A name shorter than four characters is compared whole, as
            // substr does not throw here.
            m_ChannelIsGlobalSignal = prefix == "GSig" || prefix == "gsig";
            m_Channel = number;
            for (std::size_t i = 0; i < 3; ++i)
                m_OffsetText[i] = ToLowerCase(XmlUtils::ReadString(*element, kPositionOffsets[i]));
        }
        // The angles need no channel, but the three must be present together. They take slots 3 to
        // 5, behind the position offsets.
        if (Present(*element, "OffsetAlpha") && Present(*element, "OffsetBeta") && Present(*element, "OffsetGamma"))
            for (std::size_t i = 0; i < 3; ++i)
                m_OffsetText[3 + i] = ToLowerCase(XmlUtils::ReadString(*element, kAngleOffsets[i]));

        // The negated comparison also catches NaN, and isfinite catches infinity. The throw ends
        // in the handler below, so the command stays invalid.
        if (!(m_Vel > 0.0f) || !std::isfinite(m_Vel))
            throw std::invalid_argument("VelMMS must be above 0 mm/s");
        if (Present(*element, "PathVelocity") && !(m_PathVelocity > 0.0)) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "CommandPath: PathVelocity %.1f is not above 0 mm/s, VelMMS is used",
                                         m_PathVelocity);
        }
        LimitVelocities();

        if (!quiet) {
            Log::instance()->addInternal(
                LogLevel::INFO,
                "   Nr. %d: Path %s with vel %.1lf mm/s Offset x %.1f mm Offset y %.1f mm  Offset z %.1f mm  Alpha "
                "%.1f Beta %.1f Gamma %.1f AutomElementOrder %i Smoothing %.1f mm StartDist %.1f VelocityOffPath "
                "%.1f angularStep %.1f EndDist %.1f Channel %i %i usePoints %i ",
                nr, m_File.c_str(), static_cast<double>(m_Vel), m_OffsetValue[0], m_OffsetValue[1], m_OffsetValue[2],
                m_OffsetValue[3], m_OffsetValue[4], m_OffsetValue[5], m_AutomElementOrder ? 1 : 0,
                static_cast<double>(m_Smoothing), m_StartDist, m_PathVelocity, m_AngleResolution, m_EndDist, m_Channel,
                m_ChannelIsGlobalSignal ? 1 : 0, m_UsePointElements ? 1 : 0);
        }
        m_Valid = true;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "CommandPath: Could not read Path command: %s", e.what());
    }
    m_Prepared = false;
    // Reached after a refused element as well; the points are then loaded with the values the
    // members hold at that moment.
    savePoints();
}

// A maximum that is zero, negative or NaN leaves the earlier one in force. Velocities are only
// ever lowered: 500 mm/s under a maximum of 250 becomes 250 and stays there when the maximum later
// rises to 1000.
void CommandPath::SetCartesianMaxVelocity(double mmPerS)
{
    if (mmPerS > 0.0)
        m_CartMaxVelocity = mmPerS;
    LimitVelocities();
}

// An unusable path velocity is replaced before the limit is applied, so the substitute is limited
// as well. With VelMMS 300, PathVelocity -1 and a maximum of 250, the path velocity first becomes
// 300 and then both end at 250.
void CommandPath::LimitVelocities()
{
    if (!(m_PathVelocity > 0.0) || !std::isfinite(m_PathVelocity))
        m_PathVelocity = m_Vel;
    const double limit = m_CartMaxVelocity;
    if (static_cast<double>(m_Vel) > limit || m_PathVelocity > limit) {
        Log::instance()->addInternal(LogLevel::WARN,
                                     "CommandPath: velocity lowered to the robot's maximum of %.1f mm/s", limit);
        m_Vel = static_cast<float>(std::min(static_cast<double>(m_Vel), limit));
        m_PathVelocity = std::min(m_PathVelocity, limit);
    }
}

void CommandPath::savePoints()
{
    m_Points.clear();
    m_Remaining.clear();
    m_TravelledLength = 0.0;
    PathFileOptions options;
    options.user = PathFileUser::Path;
    options.automElementOrder = m_AutomElementOrder;
    options.usePointElements = m_UsePointElements;
    options.SetAngleResolution(m_AngleResolution);
    LoadFile(options);
    // Works on the file's points, so it has to follow LoadFile.
    ComputeTurns();
    m_FirstCall = true;
    ResetRun();
    // The run's lists are filled on the control cycle: room for them now.
    m_Points.reserve(m_PathFile.m_FilePoints.size());
    m_Remaining.reserve(m_PathFile.m_FilePoints.size());
    m_Speed.Reserve(m_PathFile.m_FilePoints.size());
}

// Entry k holds the turn in degrees from point k-1 to point k. It stays 0 for the first point and
// wherever one of the two has no orientation: headings of 0, 30, none and 50 degrees about one
// axis give 0, 30, 0, 0. The previous matrix is read only when the point before has an
// orientation, so it never stems from an older one.
void CommandPath::ComputeTurns()
{
    const std::vector<MatPoint>& points = FilePoints();
    m_TurnDeg.assign(points.size(), 0.0f);
    DataTypes::Matrix44 previous;
    for (std::size_t k = 0; k < points.size(); ++k) {
        if (!points[k].hasOrientation)
            continue;
        const DataTypes::Matrix44 orientation = OrientationOf(points[k]);
        if (k > 0 && points[k - 1].hasOrientation) {
            DataTypes::Vector3 axis;
            float degrees = 0.0f;
            TurnBetween(previous, orientation, axis, degrees);
            m_TurnDeg[k] = degrees;
        }
        previous = orientation;
    }
}

// Does the transformation of the whole list in one call, where Prepare spreads it over cycles.
// Each point is copied before it is changed, so the file's points stay as loaded and a repeated
// call does not add the offsets twice.
bool CommandPath::addOffset()
{
    m_OffsetValue = ResolveOffsets();
    m_Transform = Support::PointTransform(m_PathFile.m_CenterPoint, m_OffsetValue, m_Scaling);
    m_Points.clear();
    for (MatPoint point : FilePoints()) {
        m_Transform.Apply(point);
        m_Points.push_back(point);
    }
    return true;
}

// The lengths are measured after masking, so they describe the way between the points as they are
// then held. Returns false without touching the lengths when the masking fails.
bool CommandPath::EliminateNonExistingCoordinates(DataTypes::RobotState* state)
{
    if (!MaskPoints(*state, false))
        return false;
    m_Remaining.assign(m_Points.size(), 0.0);
    ComputeRemainingLengths(0, m_Points.size());
    return true;
}

void CommandPath::StartPreparation(DataTypes::RobotState& state, int cycleMs)
{
    // Has to come before the speed and reach set-up below, because it also puts m_Speed to rest
    // and makes m_Reach forget its state.
    ResetRun();
    m_Speed.SetLimits(m_Limits);
    const double fastest = std::max(static_cast<double>(m_Vel), m_PathVelocity);
    m_Reach.SetTurnLimits(m_Limits, cycleMs / 1000.0, fastest);
    m_Speed.Begin(fastest, cycleMs / 1000.0);
    m_OffsetValue = ResolveOffsets();
    m_Mask = Support::RequireAxisMask(state, false, "CommandPath: Not all axis available - can not use commmand paht",
                                      "Path command can no be used - only one axis ");
    // Taken afresh from m_DeltaZOffset for each run, so the mask changes the copy and the
    // configured lift survives for a robot state with other axes.
    m_ApproachOffset = m_DeltaZOffset;
    m_Mask.Apply(m_ApproachOffset);
    m_Transform = Support::PointTransform(m_PathFile.m_CenterPoint, m_OffsetValue, m_Scaling);
    // Clearing a vector keeps its capacity, so the room reserved in savePoints serves the
    // push_backs on the control cycle.
    m_Points.clear();
    m_Remaining.clear();
    m_PrepareNext = 0;
    m_Stage = Stage::Transform;
}

// The mask comes after the transformation, because offsets applied later could give a masked
// coordinate a value again.
CommandPath::MatPoint CommandPath::WorkingPoint(std::size_t i) const
{
    MatPoint point = FilePoints()[i];
    m_Transform.Apply(point);
    m_Mask.Apply(point.x, point.y, point.z);
    return point;
}

// Call once per cycle until it returns true. Points are transformed forwards, then lengths and
// speed caps are worked out backwards, with one budget shared by both stages in a call. With a
// budget of 100 and 250 points, the third call transforms the last 50 and measures 50, and the
// fifth returns true. A file without points is ready at once, and further calls after completion
// return true without work.
bool CommandPath::Prepare(DataTypes::RobotState& state, int cycleMs)
{
    if (m_Stage == Stage::Start)
        StartPreparation(state, cycleMs);
    const std::size_t n = FilePoints().size();
    std::size_t budget = kPreparePointsPerCycle;
    if (m_Stage == Stage::Transform) {
        const std::size_t end = std::min(n, m_PrepareNext + budget);
        for (std::size_t i = m_PrepareNext; i < end; ++i) {
            m_Points.push_back(WorkingPoint(i));
            m_Remaining.push_back(0.0);
            m_Speed.Add(Position(i));
        }
        budget -= end - m_PrepareNext;
        m_PrepareNext = end;
        if (end < n)
            return false;
        // m_PrepareNext now equals the number of points and becomes the upper end of the backward
        // pass, which moves it down to 0.
        m_Stage = Stage::Lengths;
    }
    if (m_Stage == Stage::Lengths) {
        // Backwards: each point's length builds on the next one's.
        const std::size_t begin = m_PrepareNext > budget ? m_PrepareNext - budget : 0;
        // The slices run from the end of the list, so the length at m_PrepareNext, on which this
        // slice builds, was filled by the call before.
        ComputeRemainingLengths(begin, m_PrepareNext);
        // A point where the tool turns is passed no faster than it turns
        // in time on the ways on either side of it.
        for (std::size_t k = m_PrepareNext; k-- > begin;)
            m_Speed.CapPoint(k, StopsAt(k), std::min(TurnSpeed(k, cycleMs), TurnSpeed(k + 1, cycleMs)));
        m_PrepareNext = begin;
        if (begin > 0)
            return false;
        m_Stage = Stage::Done;
    }
    m_Prepared = true;
    return true;
}

// Fills the way left from each point to the end of its sub-path. Points of one sub-path at 0, 10
// and 25 mm get 25, 15 and 0. The entry at end must already be filled unless end is the size of
// the list. The loop compares before it decrements, so the unsigned index also works with begin at
// 0. Testing k + 1 against n first keeps the reads of the next point inside the list.
void CommandPath::ComputeRemainingLengths(std::size_t begin, std::size_t end)
{
    const std::size_t n = m_Points.size();
    for (std::size_t k = end; k-- > begin;) {
        const int type = m_Points[k].type;
        // A sub-path ends at its point of type 2 (or where the next one starts).
        if (k + 1 >= n || type == PathFile::TypeLast || type == PathFile::TypeIsolated ||
            m_Points[k + 1].type == PathFile::TypeFirst || m_Points[k + 1].type == PathFile::TypeIsolated) {
            m_Remaining[k] = 0.0;
            continue;
        }
        m_Remaining[k] = Distance(Position(k), Position(k + 1)) + m_Remaining[k + 1];
    }
}

// True where the tool turns aside for the lift: at isolated points, at the start of a later
// sub-path and at the end of one that has a successor. The first and last points of the whole path
// do not count unless isolated, and without a lift nothing does.
bool CommandPath::StopsAt(std::size_t k) const
{
    if (!(Length(m_ApproachOffset) > 0.0))
        return false;
    const int type = m_Points[k].type;
    return type == PathFile::TypeIsolated || (type == PathFile::TypeFirst && k > 0) ||
        (type == PathFile::TypeLast && k + 1 < m_Points.size());
}

void CommandPath::WriteOutput(DataTypes::RobotState& state, bool on) const
{
    Support::WriteSignal(state, m_ChannelIsGlobalSignal ? Support::kChannelGlobalSignal : Support::kChannelDigital,
                         m_Channel, on);
}

void CommandPath::setDIOatStartandEnd(const DataTypes::Vector3& tcp, DataTypes::RobotState* state)
{
    // Writes what the previous call decided, also after the last point, where the function then
    // returns. Decisions made below go out with the next call, except switching on at the start of
    // a sub-path, which is written at once.
    WriteOutput(*state, m_OutputOn);
    if (m_PointIndex >= m_Points.size())
        return;
    const MatPoint& point = m_Points[m_PointIndex];
    const DataTypes::Vector3 p = Position(m_PointIndex);
    const double lift = Length(m_ApproachOffset);
    // Length still to go down to the point, the descent from above it included.
    const auto approach = [&](bool direct) {
        // With a lift of 10 mm and the tool 30 mm to the side at the lifted height, the way over
        // the point is 30 + 10 = 40 mm, while the direct one is about 31.6 mm.
        return direct ? Distance(tcp, p) : Distance(tcp, p + m_ApproachOffset) + lift;
    };
    switch (point.type) {
    case PathFile::TypeFirst: {
        const double remaining = approach(m_PointIndex == 0 || m_ApproachReached);
        // The small margin absorbs rounding, so a StartDist of 0 can still switch on at the point
        // itself.
        if (remaining <= m_StartDist + 0.0001) {
            m_OutputOn = true;
            WriteOutput(*state, true);
        } else {
            m_OutputOn = false;
        }
        break;
    }
    case PathFile::TypeIsolated: {
        // A sub-path of one point: on while the remaining approach lies
        // between EndDist and StartDist, off once the point is touched.
        if (m_StartDist <= m_EndDist + m_StepLength + 0.001 || m_EndLiftDone) {
            // The stretch between the two distances must be longer than m_StepLength, or a step
            // could pass over it. StartDist 5, EndDist 4 and a step of 2 keep the output off,
            // since 5 is not above 6.001.
            m_OutputOn = false;
        } else {
            const double remaining = approach(m_ApproachReached);
            m_OutputOn = remaining <= m_StartDist + 0.0001 && remaining > m_EndDist + 0.0001;
        }
        break;
    }
    default: {
        // Counts the way to the current point plus the rest of its sub-path. With EndDist 5 and 4
        // mm beyond the point, the output is on at 3 mm before it (7 mm left) and off at 1 mm
        // before it (5 mm left).
        const double remaining = Distance(tcp, p) + m_Remaining[m_PointIndex];
        m_OutputOn = !(remaining <= m_EndDist + 0.0001);
        break;
    }
    }
}

// Picks where to travel next for the current point and records the stages passed, so calling it
// changes the run. The goal's second value is false for the waypoints above a point, and the third
// is true only for a touch that is followed by a rise.
CommandPath::Goal CommandPath::Target(const DataTypes::Vector3& tcp)
{
    const std::size_t i = m_PointIndex;
    const MatPoint& point = m_Points[i];
    const DataTypes::Vector3 p = Position(i);
    const DataTypes::Vector3& lift = m_ApproachOffset;
    const bool startsAnew = point.type == PathFile::TypeFirst || point.type == PathFile::TypeIsolated;

    // Rise above the end of the sub-path before travelling on.
    if (startsAnew && i > 0 && m_Points[i - 1].type == PathFile::TypeLast && !m_Lifted && !m_ApproachReached) {
        const DataTypes::Vector3 end = Position(i - 1);
        // Rises only while the tool is closer to the old end point than the lift is long. With no
        // lift the comparison is false and the rise is skipped.
        if (Distance(tcp, end) < Length(lift)) {
            const DataTypes::Vector3 above = end + lift;
            if (Distance(above, tcp) > m_StepLength)
                return {above, false, false};
        }
        // Remembered, so that later calls do not send the tool back over the old end point while
        // it travels on.
        m_Lifted = true;
    }
    if (!startsAnew)
        return {p, true, false};

    if (!m_ApproachReached) {
        const DataTypes::Vector3 above = p + lift;
        if (Distance(above, tcp) > m_StepLength)
            return {above, false, false};
        // Kept for the rest of this point; otherwise the descent would move the tool away from the
        // waypoint and the next call would send it up again.
        m_ApproachReached = true;
    }
    if (point.type == PathFile::TypeFirst)
        return {p, true, false};
    // An isolated point: down, touch, and up again unless it is the last.
    if (!m_EndLiftDone) {
        // The touch completes the point when none follows or there is no lift to rise by;
        // otherwise the rise completes it.
        const bool done = i + 1 >= m_Points.size() || Length(lift) == 0.0;
        return {p, done, !done};
    }
    return {p + lift, true, false};
}

// The output flag is cleared even without a state, while the signal itself is written only when
// one is given. The stored path index becomes -1, and ResetRun makes the next run prepare from the
// beginning with the points already loaded.
void CommandPath::OnProgramStopped(DataTypes::RobotState* state)
{
    m_OutputOn = false;
    if (state != nullptr)
        WriteOutput(*state, false);
    m_PathIndex.Write(m_ProgramMemory, -1);
    ResetRun();
}

} // namespace Zorvan::Programs
