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
using Support::MoveTowards;

// 0.0001 mm, or a few float steps where the coordinates are so large
// that float cannot come closer (a position computed back from joints).
double ArrivalTolerance(const DataTypes::Vector3& p)
{
    const float largest = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
    const double ulp = static_cast<double>(std::nextafter(largest, std::numeric_limits<float>::infinity()) - largest);
    return std::max(1e-4, 4.0 * ulp);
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

double CommandPointSequence::Cycle::Clamp(double x) const { return std::min(sMax, std::max(sMin, x)); }

double CommandPointSequence::Accelerate(const Cycle& c, double vStart)
{
    m_Velocity = std::min(c.vc, vStart + c.a * c.dt);
    m_BrakeDistance = m_Velocity * m_Velocity / (2.0 * c.a) + 2.0 * m_Velocity * c.dt;
    return c.Clamp(std::min(c.sMax, vStart * c.dt + c.sMin));
}

double CommandPointSequence::Decelerate(const Cycle& c, double d)
{
    // The deceleration that stops within d over whole cycles, at most a.
    double deceleration = c.a;
    const double stopTime = c.vm / c.a;
    if (stopTime > 0.0) {
        const double cycles = std::max(1.0, std::ceil(stopTime / c.dt - 1e-9));
        const double duration = cycles * c.dt;
        deceleration = std::min(std::fabs(2.0 * (duration * c.vm - d)) / (duration * duration), c.a);
    }
    const double v = m_Velocity;
    m_Velocity = std::max(0.0, v - deceleration * c.dt);
    const double x = v * c.dt - deceleration * c.dt * c.dt / 2.0;
    return x > 0.0 ? c.Clamp(x) : std::min(c.sMax, c.sMin);
}

double CommandPointSequence::Slow(const Cycle& c)
{
    const double v = m_Velocity;
    m_Velocity = std::max(c.vc, v - c.a * c.dt);
    m_BrakeDistance = m_Velocity * m_Velocity / (2.0 * c.a) + 2.0 * m_Velocity * c.dt;
    return (v + m_Velocity) / 2.0 * c.dt;
}

double CommandPointSequence::ProfileStep(const Cycle& c, double d)
{
    // The cruise velocity fell below the speed (a joint nearer its velocity
    // limit on the way): down to it along the ramp, unless the corner ahead
    // asks for the braking anyway.
    if ((m_Phase == PHASE_ACCELERATE || m_Phase == PHASE_CRUISE) && m_Velocity > c.vc) {
        const double braking = m_Velocity * m_Velocity / (2.0 * c.a) + 2.0 * m_Velocity * c.dt;
        if (d > braking + m_Step) {
            m_Phase = PHASE_CRUISE;
            return Slow(c);
        }
    }
    switch (m_Phase) {
    case PHASE_START:
        if (d < 0.0001)
            return c.Clamp(m_Step);
        m_Phase = PHASE_ACCELERATE;
        m_Velocity = 0.0;
        return Accelerate(c, 0.0);
    case PHASE_ACCELERATE:
        if (c.vm < c.vc - 0.001 || d <= m_BrakeDistance) {
            if (d > m_BrakeDistance + m_Step)
                return Accelerate(c, c.vm != 0.0 ? m_Velocity : 0.0);
            m_Phase = PHASE_DECELERATE;
            return Decelerate(c, d);
        }
        m_Phase = PHASE_CRUISE;
        if (d > m_BrakeDistance + m_Step)
            return c.Clamp(c.vc * c.dt);
        m_Phase = PHASE_DECELERATE;
        return Decelerate(c, d);
    case PHASE_CRUISE:
        // The joints may brake slower here than where the cruise began.
        m_BrakeDistance = m_Velocity * m_Velocity / (2.0 * c.a) + 2.0 * m_Velocity * c.dt;
        if (m_BrakeDistance < d) {
            // Up again along the ramp where the cruise velocity rose.
            if (m_Velocity < c.vc - 0.001) {
                m_Phase = PHASE_ACCELERATE;
                return Accelerate(c, m_Velocity);
            }
            return c.Clamp(c.vc * c.dt);
        }
        m_Phase = PHASE_DECELERATE;
        return Decelerate(c, d);
    default:
        if (d <= 0.0001) {
            m_Phase = PHASE_START;
            return c.Clamp(m_Step);
        }
        return Decelerate(c, d);
    }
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
    // A speed above a lowered cruise velocity comes down along the ramp.
    c.sMax = std::max(c.vc, m_Velocity) * c.dt;
    c.sMin = c.a * c.dt * c.dt / 2.0;
    c.vm = state.cartesianVelocity;

    const DataTypes::Vector3 p = Position(m_PointIndex);
    const DataTypes::Vector3& o = m_ApproachOffset;
    const DataTypes::Vector3 above = p + o;
    const double d = RemainingDistance(t);
    // The profile brakes to rest before a pose ahead that the kinematic
    // refuses.
    const double free = LookAhead(t, state, c);
    const double left = std::min(d, free);
    const double s = ProfileStep(c, left);
    m_Step = s;

    // Target and output by the phase of the point.
    DataTypes::Vector3 goal = above;
    if (!m_ApproachReached) {
        if (Distance(above, t) <= s + 0.0001) {
            // This cycle ends on the corner; down from there from rest.
            m_ApproachReached = true;
            RestAtCorner();
        }
        WriteOutput(state, false);
    } else if (!m_AtPoint) {
        goal = p;
        if (Distance(p, t) <= ArrivalTolerance(p)) {
            m_AtPoint = true;
            m_Waiting = true;
            m_WaitStart = ClockNow(m_Clock);
            m_BrakeDistance = Length(o) / 2.0;
            RestAtCorner();
            WriteOutput(state, true);
        } else {
            WriteOutput(state, false);
        }
    } else if (m_Waiting) {
        goal = p;
        WriteOutput(state, true);
    } else {
        goal = above;
        WriteOutput(state, false);
        if (!m_Retracted && Distance(above, t) <= s + 0.0001) {
            m_Retracted = true;
            RestAtCorner();
        }
    }

    // Move: never past the corner ahead.
    const double step = std::min(s, left);
    const DataTypes::Vector3 next = MoveTowards(t, goal, Distance(goal, t), step);

    if (m_ApproachReached && m_AtPoint && m_Retracted) {
        WriteOutput(state, false);
        ++m_PointIndex;
        while (m_PointIndex < count) {
            m_ApproachReached = m_AtPoint = m_Retracted = false;
            // A point where the tool already is, visited once.
            if (!Support::SamePrinted(Position(m_PointIndex), next))
                break;
            ++m_PointIndex;
        }
        if (m_PointIndex >= count) {
            if (d >= 0.01) {
                // The rise is not complete: the next cycle finishes it.
                m_PointIndex = count - 1;
                m_ApproachReached = m_AtPoint = m_Retracted = true;
            } else {
                state.tcp.SetTranslation(next);
                m_Moved = Distance(next, t);
                Finish();
                Log::addDebug("CommandPointSequence: Finished");
                return m_Successor1;
            }
        }
    }

    m_PathIndex.Write(m_ProgramMemory, static_cast<int>(m_PointIndex));
    state.tcp.SetTranslation(next);
    m_Placed = next;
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
