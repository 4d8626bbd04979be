#include "programs/commands/CommandPointSequence.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Zorvan::Programs {

using Logging::LogLevel;
namespace Support = PathCommandSupport;

namespace {

constexpr const char* kInvalidOffset = "Invalid Offset Command Point Sequence";

using Support::Distance;
using Support::Length;

// 0.0001 mm, or a few float steps where the coordinates are so large
// that float cannot come closer (a position computed back from joints).
double ArrivalTolerance(const DataTypes::Vector3& p)
{
    const float largest = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
    const double ulp = static_cast<double>(std::nextafter(largest, std::numeric_limits<float>::infinity()) - largest);
    return std::max(1e-4, 4.0 * ulp);
}

// step mm from `from` towards `to`, onto it where the step reaches it (a
// stop's last step may be a fraction of a micrometre).
DataTypes::Vector3 Toward(const DataTypes::Vector3& from, const DataTypes::Vector3& to, double step)
{
    const double distance = Distance(from, to);
    if (distance <= step)
        return to;
    if (!(step > 0.0))
        return from;
    const double f = step / distance;
    return {static_cast<float>(from.x + (static_cast<double>(to.x) - from.x) * f),
            static_cast<float>(from.y + (static_cast<double>(to.y) - from.y) * f),
            static_cast<float>(from.z + (static_cast<double>(to.z) - from.z) * f)};
}

int ChannelKind(const std::string& prefix, int current, bool input)
{
    if (prefix == "GSig" || prefix == "gsig")
        return Support::kChannelGlobalSignal;
    if (input && (prefix == "D_In" || prefix == "d_in"))
        return Support::kChannelDigital;
    if (input && (prefix == "Wait" || prefix == "wait"))
        return Support::kChannelTime;
    if (!input && (prefix == "DOut" || prefix == "dout"))
        return Support::kChannelDigital;
    return current;
}

} // namespace

CommandPointSequence::CommandPointSequence(const std::filesystem::path& programDirectory, double accLin)
    : PointFileCommand(programDirectory, kInvalidOffset), m_AccLin(accLin)
{
    m_TypeName = "CommandPointSequence";
}

void CommandPointSequence::Init()
{
    Log::addInfo("CommandPointSequence: initing...");
    Command::Init();
    m_PointIndex = 0;
    m_ApproachReached = false;
    m_AtPoint = false;
    m_Retracted = false;
    m_Prepared = false;
    m_Stage = Stage::Start;
    m_BrakeDistance = 0.0;
    m_Velocity = 0.0;
    m_Phase = PHASE_START;
    m_OutputOn = false;
    m_Reach.Forget();
    m_Moved = 0.0;
    m_Cornered = false;
    m_Placing = false;
}

std::string CommandPointSequence::ToString() const
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "Command point sequence - Pre: %d - Succ: %d %d %d", m_Predecessor,
                  m_Successor1, m_Successor2, m_Successor3);
    return buffer;
}

void CommandPointSequence::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    m_Valid = false;
    try {
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        (void)XmlUtils::QueryString(*element, "Descr", "");
        m_File = XmlUtils::ReadString(*element, "File");
        m_Vel = XmlUtils::QueryFloat(*element, "VelMMS", m_Vel);
        m_AccPercent = XmlUtils::QueryFloat(*element, "acc", 100.0f);
        m_Scaling = XmlUtils::QueryFloat(*element, "Scaling", m_Scaling);
        m_DeltaZOffset = {0.0f, 0.0f, XmlUtils::QueryFloat(*element, "DeltaZ", m_DeltaZOffset.z)};
        m_AreaStart = {XmlUtils::QueryFloat(*element, "StartX", m_AreaStart.x),
                       XmlUtils::QueryFloat(*element, "StartY", m_AreaStart.y),
                       XmlUtils::QueryFloat(*element, "StartZ", m_AreaStart.z)};
        m_AreaEnd = {XmlUtils::QueryFloat(*element, "EndX", m_AreaEnd.x),
                     XmlUtils::QueryFloat(*element, "EndY", m_AreaEnd.y),
                     XmlUtils::QueryFloat(*element, "EndZ", m_AreaEnd.z)};
        m_OnlyArea = XmlUtils::QueryInt(*element, "OnlyArea", m_OnlyArea);

        static const char* const kPositionOffsets[] = {"OffsetX", "OffsetY", "OffsetZ"};
        static const char* const kAngleOffsets[] = {"OffsetAlpha", "OffsetBeta", "OffsetGamma"};
        for (std::size_t i = 0; i < 3; ++i)
            m_OffsetText[i] = ToLowerCase(XmlUtils::ReadString(*element, kPositionOffsets[i]));
        m_Frame = ToLowerCase(XmlUtils::ReadString(*element, "Frame"));

        if (const char* input = element->Attribute("InputChannel")) {
            const std::string text = input;
            const int number = Support::ChannelNumber(text, "invalid channel name in Point Sequence command");
            m_InputType = ChannelKind(text.substr(0, 4), m_InputType, true);
            const bool valid =
                m_InputType == Support::kChannelTime ? number >= 0 : Support::SignalInRange(m_InputType, number);
            if (!valid)
                throw std::invalid_argument("input channel out of range in Point Sequence command: " + text);
            m_InputChannel = number;
        }
        if (const char* output = element->Attribute("OutputChannel")) {
            const std::string text = output;
            const int number = Support::ChannelNumber(text, "invalid channel name in point sequence command");
            m_OutputType = ChannelKind(text.substr(0, 4), m_OutputType, false);
            if (!Support::SignalInRange(m_OutputType, number))
                throw std::invalid_argument("output channel out of range in point sequence command: " + text);
            m_OutputChannel = number;
        }
        m_OffsetText[3] = m_OffsetText[4] = m_OffsetText[5] = "";
        if (element->Attribute("OffsetAlpha") && element->Attribute("OffsetBeta") && element->Attribute("OffsetGamma"))
            for (std::size_t i = 0; i < 3; ++i)
                m_OffsetText[3 + i] = ToLowerCase(XmlUtils::ReadString(*element, kAngleOffsets[i]));

        if (!(m_Vel > 0.0f) || !std::isfinite(m_Vel))
            throw std::invalid_argument("VelMMS must be above 0 mm/s");
        SetCartesianMaxVelocity(m_CartMaxVelocity);

        if (!quiet) {
            Log::instance()->addInternal(
                LogLevel::INFO,
                "   Nr. %d: PointSequence %s with vel %.1f mm/s acc %.0f %% Offset x %.1f mm Offset y %.1f mm "
                "Offset z %.1f mm Alpha %.1f Beta %.1f Gamma %.1f Smoothing %.1f mm Output %i %i Input %i %i",
                nr, m_File.c_str(), static_cast<double>(m_Vel), static_cast<double>(m_AccPercent), m_OffsetValue[0],
                m_OffsetValue[1], m_OffsetValue[2], m_OffsetValue[3], m_OffsetValue[4], m_OffsetValue[5], 0.0,
                m_OutputType, m_OutputChannel, m_InputType, m_InputChannel);
        }
        m_Valid = true;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "CommandPointSequence: Could not read point sequence command: %s",
                                     e.what());
    }
    m_Prepared = false;
    SavePoints();
}

void CommandPointSequence::SetCartesianMaxVelocity(double mmPerS)
{
    if (mmPerS > 0.0)
        m_CartMaxVelocity = mmPerS;
    if (static_cast<double>(m_Vel) > m_CartMaxVelocity) {
        Log::instance()->addInternal(LogLevel::WARN,
                                     "CommandPointSequence: velocity lowered to the robot's maximum of %.1f mm/s",
                                     m_CartMaxVelocity);
        m_Vel = static_cast<float>(m_CartMaxVelocity);
    }
}

void CommandPointSequence::SavePoints()
{
    m_Points.clear();
    m_PointCount = 0;
    PathFileOptions options;
    options.user = PathFileUser::PointSequence;
    LoadFile(options);
    m_CenterPoint = m_PathFile.m_CenterPoint;
    m_FirstCall = true;
    m_PointIndex = 0;
    m_Prepared = false;
    m_Stage = Stage::Start;
    m_ApproachReached = m_AtPoint = m_Retracted = false;
    // What the points look like before a run: the box of a drawing, the
    // scaled list of a CSV file. Each run builds them afresh.
    m_Points.reserve(FilePoints().size());
    m_PointCount = static_cast<int>(FilePoints().size());
    if (PathFile::KindOf(m_File) == PathFileKind::Dxf) {
        DeletePointsWithArea();
    } else {
        for (MatPoint point : FilePoints()) {
            point.x *= m_Scaling;
            point.y *= m_Scaling;
            point.z *= m_Scaling;
            m_Points.push_back(point);
        }
    }
}

bool CommandPointSequence::InArea(const MatPoint& p) const
{
    return m_AreaStart.x <= p.x && p.x <= m_AreaEnd.x && m_AreaStart.y <= p.y && p.y <= m_AreaEnd.y &&
        m_AreaStart.z <= p.z && p.z <= m_AreaEnd.z;
}

void CommandPointSequence::DeletePointsWithArea()
{
    if (m_OnlyArea == 0)
        return;
    if (m_Points.empty()) {
        for (const MatPoint& point : FilePoints())
            if (InArea(point))
                m_Points.push_back(point);
    } else {
        m_Points.erase(std::remove_if(m_Points.begin(), m_Points.end(),
                                      [this](const MatPoint& point) { return !InArea(point); }),
                       m_Points.end());
    }
    m_PointCount = static_cast<int>(m_Points.size());
}

bool CommandPointSequence::AddOffset()
{
    m_OffsetValue = ResolveOffsets();
    m_Transform = Support::PointTransform(m_CenterPoint, m_OffsetValue, m_Scaling);
    if (m_Points.empty())
        m_Points = FilePoints();
    for (MatPoint& point : m_Points)
        m_Transform.Apply(point);
    return true;
}

bool CommandPointSequence::EliminateNonExistingCoordinates(DataTypes::RobotState* state)
{
    return MaskPoints(*state, true);
}

void CommandPointSequence::StartPreparation(DataTypes::RobotState& state)
{
    m_OffsetValue = ResolveOffsets();
    m_Mask = Support::RequireAxisMask(state, true,
                                      "CommandPointSequence: Not all axis available - can not use commmand paht",
                                      "Point Sequence command can no be used - only one axis ");
    m_ApproachOffset = m_DeltaZOffset;
    m_Mask.Apply(m_ApproachOffset);
    m_Joints.SetLimits(m_Limits);
    m_Joints.SetStraights();
    m_Joints.Rest();
    m_Transform = Support::PointTransform(m_CenterPoint, m_OffsetValue, m_Scaling);
    m_Points.clear();
    m_PrepareNext = 0;
    m_Stage = Stage::Transform;
}

bool CommandPointSequence::Prepare(DataTypes::RobotState& state)
{
    if (m_Stage == Stage::Start)
        StartPreparation(state);
    const std::vector<MatPoint>& file = FilePoints();
    const std::size_t end = std::min(file.size(), m_PrepareNext + kPreparePointsPerCycle);
    // With the box in robot coordinates the transformed points are
    // filtered, else the file's.
    const bool robotFrame = m_Frame == "robot frame";
    for (std::size_t i = m_PrepareNext; i < end; ++i) {
        MatPoint point = file[i];
        if (m_OnlyArea != 0 && !robotFrame && !InArea(point))
            continue;
        m_Transform.Apply(point);
        if (m_OnlyArea != 0 && robotFrame && !InArea(point))
            continue;
        m_Mask.Apply(point.x, point.y, point.z);
        m_Points.push_back(point);
    }
    m_PrepareNext = end;
    if (end < file.size())
        return false;
    m_Stage = Stage::Done;
    m_PointCount = static_cast<int>(m_Points.size());
    m_Prepared = true;
    return true;
}

bool CommandPointSequence::WaitMet(const DataTypes::RobotState& state) const
{
    // Channel 0 (no InputChannel) waits for nothing.
    switch (m_InputType) {
    case Support::kChannelTime: {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(ClockNow(m_Clock) - m_WaitStart).count();
        return elapsed >= m_InputChannel;
    }
    case Support::kChannelGlobalSignal:
        return !Support::SignalInRange(m_InputType, m_InputChannel) ||
            state.gSigs[static_cast<std::size_t>(m_InputChannel - 1)];
    default:
        return !Support::SignalInRange(Support::kChannelDigital, m_InputChannel) ||
            state.dIns[static_cast<std::size_t>(m_InputChannel - 1)];
    }
}

double CommandPointSequence::RemainingDistance(const DataTypes::Vector3& t) const
{
    const DataTypes::Vector3 p = Position(m_PointIndex);
    const DataTypes::Vector3& o = m_ApproachOffset;
    const DataTypes::Vector3 above = p + o;
    // The way ends at the next corner (above the point, at it, above it
    // again): the tool comes to rest there before it turns.
    if (!m_ApproachReached && !m_AtPoint && !m_Retracted)
        return Distance(above, t);
    if (m_ApproachReached && !m_AtPoint && !m_Retracted)
        return Distance(p, t);
    if (m_ApproachReached && m_AtPoint && !m_Retracted)
        return Distance(above, t);
    return 0.0;
}

double CommandPointSequence::ProfileStep(const Cycle& c, double way)
{
    // The fastest motion over this cycle from the speed now to rest at the
    // end of the way: up at a to the cruise velocity, on at it, and down at
    // a so as to stop exactly there, each switch where it falls within the
    // cycle. The acceleration stays within a throughout, so every change of
    // step from one cycle to the next stays within a·dt², the stop included
    // (its last step is at most a·dt²/2, and so is the first from rest).
    double v = m_Velocity;
    double step = 0.0;
    double t = 0.0;
    bool up = false, down = false;
    for (int i = 0; i < 8 && t < c.dt; ++i) {
        const double rest = way - step;
        const double h = c.dt - t;
        if (!(rest > 0.0)) {
            v = 0.0;
            break;
        }
        const double braking = v * v / (2.0 * c.a);
        if (braking >= rest * (1.0 - 1e-9)) {
            // On the braking curve: down so as to stop at the end of the
            // way (at a; harder only where the rate fell since).
            down = true;
            // A stop that runs into the next cycle by a rounding's length
            // ends in this one.
            const double stop = 2.0 * rest / v;
            const double over = stop - h;
            if (stop <= h || v * over * over / (2.0 * stop) <= c.snap) {
                step = way;
                v = 0.0;
                break;
            }
            const double deceleration = v * v / (2.0 * rest);
            step += v * h - deceleration * h * h / 2.0;
            v -= deceleration * h;
            break;
        }
        double tau = 0.0;
        if (v > c.vc) {
            // Down to a lowered cruise velocity.
            down = true;
            tau = std::min(h, (v - c.vc) / c.a);
            step += v * tau - c.a * tau * tau / 2.0;
            v = tau < h ? c.vc : v - c.a * tau;
        } else if (v < c.vc) {
            // Up until the cruise velocity or the braking curve, whichever
            // comes first: a·τ² + 2vτ + v²/(2a) = rest at the curve.
            up = true;
            const double curve = (-v + std::sqrt(v * v / 2.0 + c.a * rest)) / c.a;
            tau = std::min({h, (c.vc - v) / c.a, curve});
            step += v * tau + c.a * tau * tau / 2.0;
            v = tau == (c.vc - v) / c.a ? c.vc : v + c.a * tau;
        } else {
            tau = std::min(h, (rest - braking) / v);
            step += v * tau;
        }
        t += tau;
    }
    step = std::min(step, way);
    m_Velocity = std::max(0.0, v);
    m_BrakeDistance = m_Velocity * m_Velocity / (2.0 * c.a);
    m_Phase = down ? PHASE_DECELERATE : (up && m_Velocity < c.vc ? PHASE_ACCELERATE : PHASE_CRUISE);
    return step;
}

void CommandPointSequence::RestAtCorner()
{
    m_Cornered = true;
    m_Phase = PHASE_START;
    m_Velocity = 0.0;
}

void CommandPointSequence::WriteOutput(DataTypes::RobotState& state, bool on)
{
    m_OutputOn = on;
    Support::WriteSignal(state, m_OutputType, m_OutputChannel, on);
}

void CommandPointSequence::Finish()
{
    m_ApproachReached = false;
    m_AtPoint = false;
    m_Retracted = false;
    m_Prepared = false;
    m_Stage = Stage::Start;
    m_PointIndex = 0;
    m_Phase = PHASE_START;
    m_PathIndex.Write(m_ProgramMemory, -1);
    m_Reach.Forget();
    m_Moved = 0.0;
    m_Cornered = false;
    m_Placing = false;
}

std::size_t CommandPointSequence::Count() const
{
    return std::min(m_Points.size(), static_cast<std::size_t>(std::max(m_PointCount, 0)));
}

bool CommandPointSequence::NextWaypoint(PathReach::Cursor& cursor, PathReach::Waypoint& waypoint) const
{
    const std::size_t n = Count();
    waypoint.oriented = false; // the orientation stays as the state carries it
    while (cursor.point < n) {
        const std::size_t k = cursor.point;
        const int stage = cursor.stage++;
        if (stage <= 2) {
            waypoint.position = WaypointAt({k, stage});
            return true;
        }
        ++cursor.point;
        cursor.stage = 0;
    }
    return false;
}

DataTypes::Vector3 CommandPointSequence::WaypointAt(const PathReach::Cursor& cursor) const
{
    const DataTypes::Vector3 p = Position(cursor.point);
    return cursor.stage == 1 ? p : p + m_ApproachOffset;
}

PathReach::Cursor CommandPointSequence::Heading() const
{
    const int stage = !m_ApproachReached ? 0 : (!m_AtPoint || m_Waiting) ? 1 : 2;
    return {m_PointIndex, stage};
}

void CommandPointSequence::HeadOn()
{
    const PathReach::Cursor now = Heading();
    if (now.point == m_Heading.point && now.stage == m_Heading.stage)
        return;
    if (!m_Reach.Active() || now.point >= Count())
        return;
    // Along the way from the waypoint headed for before: a point visited
    // goes through its three waypoints, a point skipped (the tool already
    // there) through its own as well.
    constexpr int kWaypointsAhead = 16;
    PathReach::Cursor cursor = m_Heading;
    PathReach::Waypoint waypoint;
    DataTypes::Vector3 at = WaypointAt(m_Heading);
    double length = m_HeadingAt;
    (void)NextWaypoint(cursor, waypoint); // the one headed for before
    for (int i = 0; i < kWaypointsAhead && NextWaypoint(cursor, waypoint); ++i) {
        length += Distance(at, waypoint.position);
        at = waypoint.position;
        if (cursor.point == now.point && cursor.stage - 1 == now.stage) {
            m_Heading = now;
            m_HeadingAt = length;
            return;
        }
    }
    m_Reach.Forget();
}

double CommandPointSequence::LookAhead(const DataTypes::Vector3& tcp, const DataTypes::RobotState& state,
                                       const Cycle& cycle)
{
    constexpr double none = std::numeric_limits<double>::infinity();
    if (m_CycleKinematic == nullptr || Count() == 0) {
        m_Reach.Forget();
        return none;
    }
    // A new run, or the tool is not where this command left it (a pause's
    // brake): the way starts anew from the tool.
    constexpr double kSameTcpMm = 1e-3;
    if (!m_Reach.Active() || Distance(tcp, m_Placed) > kSameTcpMm) {
        m_Heading = Heading();
        m_HeadingAt = Distance(tcp, WaypointAt(m_Heading));
        m_Reach.Restart(tcp, state.tcp, state.targetJointPos, 0.0, m_Heading);
    }
    const double travelled = m_HeadingAt - Distance(tcp, WaypointAt(m_Heading));
    // Far enough ahead to come to rest from the fastest speed the run may
    // take, with room for the next cycles' steps.
    const double fastest = std::max({cycle.vc, m_Velocity, cycle.vm});
    const double stopping = fastest * fastest / (2.0 * cycle.a) + 2.0 * fastest * cycle.dt;
    const double horizon = travelled + 1.5 * stopping + 4.0 * PathReach::kSpacingMm;
    RouteOfRun route;
    route.sequence = this;
    const double free = m_Reach.Free(*m_CycleKinematic, route, travelled, horizon, state.targetJointPos);
    // At rest before a refused pose: the program stops there with the
    // kinematic's error.
    m_Reach.StopAtRefusal(free, m_Moved <= kSameTcpMm);
    return free;
}

int CommandPointSequence::InterpolateExternalPath(int cycleMs, float override, DataTypes::RobotState* state)
{
    if (state == nullptr)
        throw std::invalid_argument("CommandPointSequence: no robot state");
    try {
        return Step(cycleMs, override, *state);
    } catch (...) {
        WriteOutput(*state, false);
        throw;
    }
}

CommandPointSequence::Corner CommandPointSequence::ReachCorner(DataTypes::RobotState& state,
                                                               const DataTypes::Vector3& at, double rise)
{
    // On a corner at rest: the next leg starts from there.
    RestAtCorner();
    if (!m_ApproachReached) {
        m_ApproachReached = true;
        return Corner::On;
    }
    if (!m_AtPoint) {
        // Arrival: the output goes on and the wait starts with the cycle
        // that brings the tool onto the point.
        m_AtPoint = true;
        m_Waiting = true;
        m_WaitStart = ClockNow(m_Clock);
        WriteOutput(state, true);
        return Corner::Held;
    }
    // Back above the point: on to the next one.
    m_Retracted = true;
    WriteOutput(state, false);
    const std::size_t count = Count();
    ++m_PointIndex;
    while (m_PointIndex < count) {
        m_ApproachReached = m_AtPoint = m_Retracted = false;
        // A point where the tool already is, visited once.
        if (!Support::SamePrinted(Position(m_PointIndex), at))
            return Corner::On;
        ++m_PointIndex;
    }
    if (rise >= 0.01) {
        // A rise that began 0.01 mm or more from its end finishes in the
        // next cycle.
        m_PointIndex = count - 1;
        m_ApproachReached = m_AtPoint = m_Retracted = true;
        return Corner::Held;
    }
    return Corner::Finished;
}

double CommandPointSequence::CornerTolerance() const
{
    const DataTypes::Vector3 p = Position(m_PointIndex);
    return ArrivalTolerance(m_ApproachReached && !m_AtPoint ? p : p + m_ApproachOffset);
}

CommandPointSequence::Corner CommandPointSequence::PassCorners(DataTypes::RobotState& state,
                                                               const DataTypes::Vector3& at, double rise)
{
    // A corner per leg; a point's legs and its skipped repeats pass in one go.
    for (int i = 0; i < 8; ++i) {
        // The finishing cycle after a rise that ended the sequence.
        if (m_ApproachReached && m_AtPoint && m_Retracted)
            return Corner::Finished;
        if (m_Waiting)
            return Corner::Held;
        if (RemainingDistance(at) > CornerTolerance())
            return Corner::On;
        const Corner corner = ReachCorner(state, at, rise);
        if (corner != Corner::On)
            return corner;
        rise = 0.0;
    }
    return Corner::On;
}

int CommandPointSequence::Finished(DataTypes::RobotState& state, const DataTypes::Vector3& at,
                                   const DataTypes::Vector3& from)
{
    state.tcp.SetTranslation(at);
    m_Moved = Distance(at, from);
    Finish();
    Log::addDebug("CommandPointSequence: Finished");
    return m_Successor1;
}

int CommandPointSequence::Step(int cycleMs, float override, DataTypes::RobotState& state)
{
    if (!m_Prepared && !Prepare(state))
        return STAY;
    if (m_Waiting && WaitMet(state))
        m_Waiting = false;
    const std::size_t count = Count();
    if (m_PointIndex >= count) {
        m_PathIndex.Write(m_ProgramMemory, -1);
        m_Prepared = false;
        m_Stage = Stage::Start;
        return m_Successor1;
    }

    Cycle c;
    c.dt = cycleMs / 1000.0;
    c.vc = static_cast<double>(m_Vel) * override / 100.0;
    c.a = m_AccLin * (override / 100.0) * (m_AccPercent / 100.0);
    // Override 0 is an operator's setting, velocity or acceleration 0 a
    // robot that cannot move: hold the position.
    if (!(c.dt > 0.0) || !(c.vc > 0.0) || !(c.a > 0.0) || !std::isfinite(c.vc) || !std::isfinite(c.a)) {
        m_Moved = 0.0;
        WriteOutput(state, m_OutputOn);
        m_PathIndex.Write(m_ProgramMemory, static_cast<int>(m_PointIndex));
        return STAY;
    }
    const DataTypes::Vector3 t = state.tcp.GetTranslation();
    // The tool is not where this run left it (a pause's brake moved it off
    // the leg): the profile goes on from the speed the cycle measures, the
    // joints' response along the way from there found out afresh.
    constexpr double kSameTcpMm = 1e-3;
    if (m_Placing && Distance(t, m_Placed) > kSameTcpMm) {
        const double measured = state.cartesianVelocity;
        m_Velocity = std::isfinite(measured) ? std::clamp(measured, 0.0, m_Velocity) : 0.0;
        m_Joints.Rest();
    }
    // The profile within every joint's velocity and acceleration by the
    // joints' response to the last step; until a step tells it (a run's
    // start, a corner's new direction) a crawl finds it out.
    m_Joints.Start(t, state, c.dt);
    if (m_Joints.JointsKnown()) {
        c.a = m_Joints.AlongStraight(c.a);
        if (m_Joints.JointCap() > 0.0)
            c.vc = std::min(c.vc, m_Joints.JointCap());
    } else {
        c.a *= PathSpeed::kCrawlShare;
    }
    c.vm = state.cartesianVelocity;

    // Corners the tool stands on at rest pass before it moves (legs of no
    // length); a tool still moving lands on its corner with a step.
    const Corner standing = m_Velocity > 0.0 ? Corner::On : PassCorners(state, t, 0.0);
    if (standing == Corner::Finished)
        return Finished(state, t, t);

    // Along the leg to its corner, braking to rest exactly there, or
    // before a pose ahead that the kinematic refuses.
    const DataTypes::Vector3 p = Position(m_PointIndex);
    const DataTypes::Vector3 above = p + m_ApproachOffset;
    const bool moving = standing == Corner::On;
    const double d = moving ? RemainingDistance(t) : 0.0;
    const double free = LookAhead(t, state, c);
    const double left = std::min(d, free);
    const DataTypes::Vector3 goal = m_ApproachReached && !m_AtPoint ? p : above;
    c.snap = std::min(c.a * c.dt * c.dt / 20.0, ArrivalTolerance(goal) / 10.0);
    const double s = moving ? ProfileStep(c, left) : 0.0;
    m_Step = s;
    const DataTypes::Vector3 next = Toward(t, goal, s);
    if (moving && s >= d) {
        Corner corner = ReachCorner(state, next, d);
        if (corner == Corner::On)
            corner = PassCorners(state, next, 0.0);
        if (corner == Corner::Finished)
            return Finished(state, next, t);
    }
    WriteOutput(state, m_AtPoint && m_Waiting);

    m_PathIndex.Write(m_ProgramMemory, static_cast<int>(m_PointIndex));
    state.tcp.SetTranslation(next);
    m_Placed = next;
    m_Placing = true;
    m_Moved = Distance(next, t);
    m_Joints.Moved(next, m_Moved);
    // At a corner the way turns: the response of the way before tells
    // nothing of the next.
    if (std::exchange(m_Cornered, false))
        m_Joints.Rest();
    HeadOn();
    return STAY;
}

void CommandPointSequence::OnProgramStopped(DataTypes::RobotState* state)
{
    if (state != nullptr)
        WriteOutput(*state, false);
    m_OutputOn = false;
    m_Waiting = false;
    Finish();
}

} // namespace Zorvan::Programs
