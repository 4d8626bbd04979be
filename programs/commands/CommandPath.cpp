#include "programs/commands/CommandPath.h"

#include "core/JointStep.h"
#include "core/Log.h"
#include "core/Matrix44.h"
#include "core/XmlUtils.h"
#include "kinematics/RobotKinematic.h"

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
using Support::MoveTowards;
using Support::TurnBetween;

bool Present(const tinyxml2::XMLElement& element, const char* name) { return element.Attribute(name) != nullptr; }

DataTypes::Matrix44 OrientationOf(const PathFile::MatPoint& point)
{
    DataTypes::Matrix44 orientation;
    orientation.SetRotationABCDeg(point.a, point.b, point.c);
    return orientation;
}

// The rotation part of m.
DataTypes::Matrix44 RotationOf(const DataTypes::Matrix44& m)
{
    DataTypes::Matrix44 rotation = m;
    rotation.SetTranslation(0.0f, 0.0f, 0.0f);
    return rotation;
}

} // namespace

CommandPath::CommandPath(const std::filesystem::path& programDirectory)
    : PointFileCommand(programDirectory, kInvalidOffset)
{
    m_TypeName = "CommandPath";
}

void CommandPath::Init()
{
    Log::addInfo("CommandPath: initing...");
    Command::Init();
    ResetRun();
    m_OutputOn = false;
}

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
        m_OffsetText = {};
        if (Present(*element, "Channel") && Present(*element, "OffsetX") && Present(*element, "OffsetY") &&
            Present(*element, "OffsetZ")) {
            const std::string channel = XmlUtils::ReadString(*element, "Channel");
            const int number = Support::ChannelNumber(channel, "invalid channel name in path command");
            const std::string prefix = channel.substr(0, 4);
            m_ChannelIsGlobalSignal = prefix == "GSig" || prefix == "gsig";
            m_Channel = number;
            for (std::size_t i = 0; i < 3; ++i)
                m_OffsetText[i] = ToLowerCase(XmlUtils::ReadString(*element, kPositionOffsets[i]));
        }
        if (Present(*element, "OffsetAlpha") && Present(*element, "OffsetBeta") && Present(*element, "OffsetGamma"))
            for (std::size_t i = 0; i < 3; ++i)
                m_OffsetText[3 + i] = ToLowerCase(XmlUtils::ReadString(*element, kAngleOffsets[i]));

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
    savePoints();
}

void CommandPath::SetCartesianMaxVelocity(double mmPerS)
{
    if (mmPerS > 0.0)
        m_CartMaxVelocity = mmPerS;
    LimitVelocities();
}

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
    ComputeTurns();
    m_FirstCall = true;
    ResetRun();
    // The run's lists are filled on the control cycle: room for them now.
    m_Points.reserve(m_PathFile.m_FilePoints.size());
    m_Remaining.reserve(m_PathFile.m_FilePoints.size());
    m_Speed.Reserve(m_PathFile.m_FilePoints.size());
}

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

double CommandPath::TurnPerCycle(int cycleMs) const
{
    const double perCycle = cycleMs * static_cast<double>(m_VelUnits) / 1000.0;
    return std::isfinite(perCycle) && perCycle > 0.0 ? perCycle : 0.0;
}

double CommandPath::TurnSpeed(std::size_t k, int cycleMs) const
{
    constexpr double none = std::numeric_limits<double>::infinity();
    const float turn = TurnInto(k);
    if (k == 0 || k >= m_Points.size() || !(turn > 0.0f) || cycleMs <= 0)
        return none;
    const double perCycle = TurnPerCycle(cycleMs);
    if (!(perCycle > 0.0))
        return none;
    const double length = Distance(Position(k - 1), Position(k));
    // A turn in place starts from rest.
    if (PathReach::TurnsInPlace(length, turn))
        return 0.0;
    return length * perCycle / turn / (cycleMs / 1000.0);
}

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
    ResetRun();
    m_Speed.SetLimits(m_Limits);
    const double fastest = std::max(static_cast<double>(m_Vel), m_PathVelocity);
    m_Reach.SetTurnLimits(m_Limits, cycleMs / 1000.0, fastest);
    m_Speed.Begin(fastest, cycleMs / 1000.0);
    m_OffsetValue = ResolveOffsets();
    m_Mask = Support::RequireAxisMask(state, false, "CommandPath: Not all axis available - can not use commmand paht",
                                      "Path command can no be used - only one axis ");
    m_ApproachOffset = m_DeltaZOffset;
    m_Mask.Apply(m_ApproachOffset);
    m_Transform = Support::PointTransform(m_PathFile.m_CenterPoint, m_OffsetValue, m_Scaling);
    m_Points.clear();
    m_Remaining.clear();
    m_PrepareNext = 0;
    m_Stage = Stage::Transform;
}

CommandPath::MatPoint CommandPath::WorkingPoint(std::size_t i) const
{
    MatPoint point = FilePoints()[i];
    m_Transform.Apply(point);
    m_Mask.Apply(point.x, point.y, point.z);
    return point;
}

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
        m_Stage = Stage::Lengths;
    }
    if (m_Stage == Stage::Lengths) {
        // Backwards: each point's length builds on the next one's.
        const std::size_t begin = m_PrepareNext > budget ? m_PrepareNext - budget : 0;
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
    WriteOutput(*state, m_OutputOn);
    if (m_PointIndex >= m_Points.size())
        return;
    const MatPoint& point = m_Points[m_PointIndex];
    const DataTypes::Vector3 p = Position(m_PointIndex);
    const double lift = Length(m_ApproachOffset);
    // Length still to go down to the point, the descent from above it included.
    const auto approach = [&](bool direct) {
        return direct ? Distance(tcp, p) : Distance(tcp, p + m_ApproachOffset) + lift;
    };
    switch (point.type) {
    case PathFile::TypeFirst: {
        const double remaining = approach(m_PointIndex == 0 || m_ApproachReached);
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
            m_OutputOn = false;
        } else {
            const double remaining = approach(m_ApproachReached);
            m_OutputOn = remaining <= m_StartDist + 0.0001 && remaining > m_EndDist + 0.0001;
        }
        break;
    }
    default: {
        const double remaining = Distance(tcp, p) + m_Remaining[m_PointIndex];
        m_OutputOn = !(remaining <= m_EndDist + 0.0001);
        break;
    }
    }
}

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
        if (Distance(tcp, end) < Length(lift)) {
            const DataTypes::Vector3 above = end + lift;
            if (Distance(above, tcp) > m_StepLength)
                return {above, false, false};
        }
        m_Lifted = true;
    }
    if (!startsAnew)
        return {p, true, false};

    if (!m_ApproachReached) {
        const DataTypes::Vector3 above = p + lift;
        if (Distance(above, tcp) > m_StepLength)
            return {above, false, false};
        m_ApproachReached = true;
    }
    if (point.type == PathFile::TypeFirst)
        return {p, true, false};
    // An isolated point: down, touch, and up again unless it is the last.
    if (!m_EndLiftDone) {
        const bool done = i + 1 >= m_Points.size() || Length(lift) == 0.0;
        return {p, done, !done};
    }
    return {p + lift, true, false};
}

DataTypes::Matrix44 CommandPath::CurrentOrientation(const DataTypes::RobotState& state) const
{
    return m_OrientationHeld ? m_Orientation : RotationOf(state.tcp);
}

void CommandPath::ComputeRotation(const MatPoint& point, const DataTypes::Matrix44& current)
{
    m_RotationAngle = 0.0f;
    m_RotationAxis = {};
    if (!point.hasOrientation)
        return;
    try {
        DataTypes::Vector3 axis;
        float degrees = 0.0f;
        TurnBetween(current, OrientationOf(point), axis, degrees);
        // The rounding of an orientation kept is no turn.
        if (degrees >= kTurnResolutionDeg) {
            m_RotationAxis = axis;
            m_RotationAngle = degrees;
        }
    } catch (const std::exception&) {
        // Once per run: the tick goes on straight towards its target.
        if (!m_RotationFailureLogged)
            Log::addError("CommandPath: Can not calculate path command");
        m_RotationFailureLogged = true;
    }
}

CommandPath::TurnLimits CommandPath::InPlaceTurnLimits(float override) const
{
    const DataTypes::MotionLimits& limits = m_Speed.Limits();
    TurnLimits most;
    most.rate = static_cast<double>(m_VelUnits) * override / 100.0;
    most.change = limits.oriAcc > 0.0 ? limits.oriAcc : std::numeric_limits<double>::infinity();
    // Each joint by its response to the turn ahead, with the shares of its
    // limits the path's travel keeps.
    const std::array<double, 9>& response = m_Reach.TurnResponse();
    const std::array<double, 9>& bend = m_Reach.TurnBend();
    for (std::size_t j = 0; j < response.size(); ++j) {
        if (bend[j] > 0.0 && limits.jointAcc[j] > 0.0)
            most.rate = std::min(most.rate, std::sqrt(PathSpeed::kJointBendShare * limits.jointAcc[j] / bend[j]));
        if (!(response[j] > 0.0))
            continue;
        if (limits.jointVel[j] > 0.0)
            most.rate = std::min(most.rate, PathSpeed::kJointVelocityShare * limits.jointVel[j] / response[j]);
        if (limits.jointAcc[j] > 0.0)
            most.change = std::min(most.change, PathSpeed::kJointAccelerationShare * limits.jointAcc[j] / response[j]);
    }
    if (!(most.rate > 0.0) || !std::isfinite(most.rate))
        most.rate = 0.0;
    if (!(most.change > 0.0) || !std::isfinite(most.change))
        most.change = 0.0;
    return most;
}

double CommandPath::TurnStoppingWay(double rate, float override, int cycleMs) const
{
    const double change = InPlaceTurnLimits(override).change;
    if (!(rate > 0.0) || !(change > 0.0))
        return 0.0;
    return (rate * rate / (2.0 * change) + 2.0 * rate * cycleMs / 1000.0) * PathReach::kMmPerDeg;
}

double CommandPath::TurnInPlace(double free, float override, int cycleMs)
{
    const double dt = cycleMs / 1000.0;
    const TurnLimits most = InPlaceTurnLimits(override);
    double left = m_RotationAngle;
    if (std::isfinite(free))
        left = std::min(left, free / PathReach::kMmPerDeg);
    left = std::max(left, 0.0);
    double rate = 0.0;
    if (most.change > 0.0) {
        const double a = most.change;
        // The highest rate from which the turn still comes to rest within
        // left, braking by a each cycle (this cycle's step included).
        const double brakeable = a * (std::sqrt(dt * dt / 4.0 + 2.0 * left / a) - dt / 2.0);
        rate = std::min({most.rate, m_TurnRate + a * dt, brakeable});
        rate = std::max({rate, m_TurnRate - a * dt, 0.0});
    }
    const double step = std::min(rate * dt, left);
    m_TurnRate = dt > 0.0 ? step / dt : 0.0;
    return step;
}

void CommandPath::TakeOverTurn(const DataTypes::RobotState& state, int cycleMs)
{
    if (!std::exchange(m_TurnJointsKnown, false) || m_CycleKinematic == nullptr)
        return;
    // The float rounding of the kinematic's answers is no move.
    constexpr double kSameJoint = 1e-3;
    const double dt = cycleMs / 1000.0;
    const DataTypes::MotionLimits& limits = m_Speed.Limits();
    const std::array<double, 9>& response = m_Reach.TurnResponse();
    bool moved = false;
    double slowest = 0.0, rate = 0.0;
    for (std::size_t j = 0; j < m_TurnJoints.size(); ++j) {
        const double braked = std::fabs(double(state.targetJointPos[j]) - double(m_TurnJoints[j]));
        moved = moved || braked > kSameJoint;
        if (!(response[j] > 0.0) || !(limits.jointAcc[j] > 0.0) || !(dt > 0.0))
            continue;
        const double perAcc = response[j] / limits.jointAcc[j];
        if (!(perAcc > slowest))
            continue;
        slowest = perAcc;
        // The joint's step now: the brake shrank the last step the turn
        // took cycle by cycle by the joint's acceleration (as the robot
        // master brakes) over the way it went since.
        const double change = m_CycleKinematic->StepLimit(j, dt).change;
        double step = m_TurnStep[j], way = 0.0;
        for (int c = 0; c < kTakeOverCycles && step != 0.0; ++c) {
            const double next = Motion::BrakingStep(step, change);
            if (way + std::fabs(next) > braked + kSameJoint)
                break;
            way += std::fabs(next);
            step = next;
        }
        rate = std::fabs(step) / dt / response[j];
    }
    if (!moved)
        return;
    m_TurnRate = std::min(m_TurnRate, rate);
    m_OrientationHeld = false;
    m_Reach.Forget();
}

CommandPath::RunMark CommandPath::MarkRun(const DataTypes::RobotState& state) const
{
    RunMark mark;
    mark.pointIndex = m_PointIndex;
    mark.approachReached = m_ApproachReached;
    mark.endLiftDone = m_EndLiftDone;
    mark.lifted = m_Lifted;
    mark.outputOn = m_OutputOn;
    mark.orientationHeld = m_OrientationHeld;
    mark.signal =
        Support::ReadSignal(state, m_ChannelIsGlobalSignal ? Support::kChannelGlobalSignal : Support::kChannelDigital,
                            m_Channel);
    mark.legFrom = m_LegFrom;
    mark.travelled = m_TravelledLength;
    mark.rotationAngle = m_RotationAngle;
    mark.orientation = m_Orientation;
    mark.tcp = state.tcp;
    mark.a = state.a;
    mark.b = state.b;
    mark.c = state.c;
    return mark;
}

void CommandPath::ReturnTo(const RunMark& mark, DataTypes::RobotState& state)
{
    m_PointIndex = mark.pointIndex;
    m_ApproachReached = mark.approachReached;
    m_EndLiftDone = mark.endLiftDone;
    m_Lifted = mark.lifted;
    m_OutputOn = mark.outputOn;
    m_OrientationHeld = mark.orientationHeld;
    WriteOutput(state, mark.signal);
    m_LegFrom = mark.legFrom;
    m_TravelledLength = mark.travelled;
    m_RotationAngle = mark.rotationAngle;
    m_Orientation = mark.orientation;
    state.tcp = mark.tcp;
    state.a = mark.a;
    state.b = mark.b;
    state.c = mark.c;
}

double CommandPath::JointExcess(const DataTypes::Matrix44& pose, const std::array<float, 9>& from, int cycleMs,
                                std::array<double, 9>& steps)
{
    std::array<float, 9> joints = from;
    // A share of the step tried is a question, as a pose ahead is: the
    // cycle's own solve of the step taken logs a refusal.
    const Kinematic::RobotKinematic::QuietProbe quiet(*m_CycleKinematic);
    try {
        m_CycleKinematic->SetJoints(from, false);
        m_CycleKinematic->SetPosition(pose, from);
        m_CycleKinematic->GetJoints(joints);
    } catch (const std::exception&) {
        steps.fill(0.0);
        return -1.0;
    }
    const std::array<double, 9>& arm = *m_CycleArmStep;
    const double dt = cycleMs / 1000.0;
    double worst = 0.0;
    for (std::size_t j = 0; j < joints.size(); ++j) {
        steps[j] = double(joints[j]) - double(from[j]);
        const Motion::JointStepLimit limit = m_CycleKinematic->StepLimit(j, dt);
        if (!(limit.change > 0.0))
            continue;
        const double step = steps[j];
        worst = std::max(worst, std::fabs(step - arm[j]) / limit.change);
        if (limit.most > 0.0)
            worst = std::max(worst, std::fabs(step) / limit.most);
        if (limit.hasRange) {
            // Where the joint comes to rest braking from this step.
            const double rest = double(joints[j]) + Motion::BrakingDistance(step, limit.change);
            if (step > 0.0 && rest > limit.max)
                worst = std::max(worst, 1.0 + (rest - limit.max) / limit.change);
            if (step < 0.0 && rest < limit.min)
                worst = std::max(worst, 1.0 + (limit.min - rest) / limit.change);
        }
    }
    return worst;
}

template <typename Take>
double CommandPath::GuardStep(const DataTypes::RobotState& state, int cycleMs, Take&& take)
{
    if (m_CycleKinematic == nullptr || m_CycleArmStep == nullptr || cycleMs <= 0) {
        take(1.0);
        return 1.0;
    }
    // take writes into state: the cycle's joints as they stand.
    const std::array<float, 9> from = state.targetJointPos;
    const std::array<double, 9>& arm = *m_CycleArmStep;
    const double dt = cycleMs / 1000.0;
    std::array<double, 9> steps{};
    const double whole = JointExcess(take(1.0), from, cycleMs, steps);
    double share = 1.0;
    if (whole > 1.0) {
        double best = 1.0, bestExcess = whole;
        // No step at all: only the arm's step before counts.
        double standing = 0.0;
        for (std::size_t j = 0; j < arm.size(); ++j) {
            const double change = m_CycleKinematic->StepLimit(j, dt).change;
            if (change > 0.0)
                standing = std::max(standing, std::fabs(arm[j]) / change);
        }
        double good = standing <= 1.0 ? 0.0 : -1.0;
        if (standing < bestExcess) {
            best = 0.0;
            bestExcess = standing;
        }
        // Each joint's step taken as growing in proportion to the share:
        // the shares that keep every joint's change of step.
        double lo = 0.0, hi = 1.0;
        bool fits = true;
        for (std::size_t j = 0; j < steps.size(); ++j) {
            const double change = m_CycleKinematic->StepLimit(j, dt).change;
            if (!(change > 0.0))
                continue;
            if (steps[j] == 0.0) {
                fits = fits && std::fabs(arm[j]) <= change;
                continue;
            }
            const double a = (arm[j] - change) / steps[j];
            const double b = (arm[j] + change) / steps[j];
            lo = std::max(lo, std::min(a, b));
            hi = std::min(hi, std::max(a, b));
        }
        const auto keeps = [&](double s) {
            const double e = JointExcess(take(s), from, cycleMs, steps);
            if (e >= 0.0 && e < bestExcess) {
                best = s;
                bestExcess = e;
            }
            return e >= 0.0 && e <= 1.0;
        };
        double bad = 1.0;
        if (fits && lo <= hi && hi < 1.0) {
            if (keeps(hi)) {
                good = hi;
            } else {
                bad = hi;
                if (good < 0.0 && keeps((lo + hi) / 2.0))
                    good = (lo + hi) / 2.0;
            }
        }
        for (int trial = 0; trial < kGuardTrials && good >= 0.0 && bad - good > 1e-3; ++trial) {
            const double middle = (good + bad) / 2.0;
            if (keeps(middle))
                good = middle;
            else
                bad = middle;
        }
        share = good >= 0.0 ? good : best;
        take(share);
    }
    try {
        m_CycleKinematic->SetJoints(from, false);
    } catch (const std::exception&) {
        // The interpreter set the same joints before this cycle's step.
    }
    return share;
}

void CommandPath::RecordTurnJoints(const DataTypes::RobotState& state)
{
    if (m_CycleKinematic == nullptr)
        return;
    const Kinematic::RobotKinematic::QuietProbe quiet(*m_CycleKinematic);
    try {
        m_CycleKinematic->SetPosition(state.tcp, state.targetJointPos);
        m_CycleKinematic->GetJoints(m_TurnJoints);
        for (std::size_t j = 0; j < m_TurnJoints.size(); ++j)
            m_TurnStep[j] = double(m_TurnJoints[j]) - double(state.targetJointPos[j]);
        m_TurnJointsKnown = true;
    } catch (const std::exception&) {
        // Refused: the interpreter stops the program with the refusal.
    }
    try {
        m_CycleKinematic->SetJoints(state.targetJointPos, false);
    } catch (const std::exception&) {
        // The interpreter set the same joints before this cycle's step.
    }
}

void CommandPath::ComputeAngleStep(const MatPoint& point, double distance, int cycleMs, double free, float override)
{
    m_AngleStep = 0.0f;
    const bool wasTurningInPlace = std::exchange(m_TurningInPlace, false);
    // An orientation already reached takes no step.
    if (!point.hasOrientation || !(m_RotationAngle > 0.0f)) {
        m_TurnRate = 0.0;
        return;
    }
    const double perCycle = TurnPerCycle(cycleMs);
    // On a point (or as good as: the TCP computed back from the joints
    // lies float steps off it) that the way into it did not move to, the
    // tool turns in place.
    if (PathReach::TurnsInPlace(distance, m_RotationAngle) &&
        (wasTurningInPlace || PathReach::TurnsInPlace(Distance(m_LegFrom, Position(m_PointIndex)), m_RotationAngle))) {
        m_AngleStep = static_cast<float>(TurnInPlace(free, override, cycleMs));
        // What is left of the way goes along with the turn.
        m_StepLength = distance * std::min(1.0, double(m_AngleStep) / double(m_RotationAngle));
        m_TurningInPlace = true;
        return;
    }
    m_TurnRate = 0.0;
    // In proportion to the way; where that would turn faster than the
    // orientation velocity, the way is shortened to what the turn allows.
    const double share = std::min(1.0, m_StepLength / distance);
    double step = m_RotationAngle * share;
    if (perCycle > 0.0 && step > perCycle) {
        m_StepLength = distance * perCycle / m_RotationAngle;
        step = perCycle;
    }
    m_AngleStep = static_cast<float>(step);
}

void CommandPath::TurnTool(std::size_t heading, const DataTypes::Matrix44& current, const DataTypes::Vector3& tcp,
                           DataTypes::RobotState& state)
{
    const std::size_t n = m_Points.size();
    DataTypes::Matrix44 orientation = current;
    if (m_PointIndex == heading) {
        if (heading >= n || !m_Points[heading].hasOrientation)
            return;
        const float turn = std::min(m_RotationAngle, m_AngleStep);
        if (turn > 0.0f && m_RotationAxis.Normalized()) {
            orientation.RotateAxisAngle(m_RotationAxis, turn);
            // Each cycle turns the orientation of the cycle before: a slow
            // turn's thousands of float steps would carry it off a rotation,
            // until the kinematic's solution misses it and is refused.
            orientation.Orthonormalize();
            m_RotationAngle -= turn;
        }
    } else {
        // Past the point it headed for, whose orientation it reached: along
        // the way from the last point passed to the next.
        const std::size_t passed = m_PointIndex - 1;
        if (passed >= n || !m_Points[passed].hasOrientation)
            return;
        orientation = OrientationOf(m_Points[passed]);
        const std::size_t next = m_PointIndex;
        if (next < n && m_Points[next].hasOrientation && TurnInto(next) > 0.0f) {
            const double length = Distance(Position(passed), Position(next));
            const double share =
                length > 0.0 ? std::clamp(1.0 - Distance(tcp, Position(next)) / length, 0.0, 1.0) : 0.0;
            DataTypes::Vector3 axis;
            float degrees = 0.0f;
            TurnBetween(orientation, OrientationOf(m_Points[next]), axis, degrees);
            if (degrees > 0.0f)
                orientation.RotateAxisAngle(axis, static_cast<float>(degrees * share));
        }
        m_RotationAngle = 0.0f;
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            state.tcp(r, c) = orientation(r, c);
    state.UpdateABC();
    m_Orientation = orientation;
    m_OrientationHeld = true;
}

float CommandPath::TurnInto(std::size_t k) const
{
    return k < m_TurnDeg.size() && m_TurnDeg[k] >= kTurnResolutionDeg ? m_TurnDeg[k] : 0.0f;
}

void CommandPath::Advance(const DataTypes::Vector3& tcp, DataTypes::RobotState& state)
{
    setDIOatStartandEnd(tcp, &state);
    m_LegFrom = tcp;
    ++m_PointIndex;
    m_ApproachReached = false;
    m_EndLiftDone = false;
    m_Lifted = false;
}

int CommandPath::InterpolateExternalPath(int cycleMs, float override, DataTypes::RobotState* state)
{
    if (state == nullptr)
        throw std::invalid_argument("CommandPath: no robot state");
    try {
        return Step(cycleMs, override, *state);
    } catch (...) {
        // The program stops with this error: glue or laser must not stay on.
        m_OutputOn = false;
        WriteOutput(*state, false);
        throw;
    }
}

void CommandPath::SkipPassedPoints(const DataTypes::Vector3& tcp, DataTypes::RobotState& state)
{
    // A pause brakes the arm along its last step, past the point the path
    // was heading for: it goes on to the first point still ahead instead of
    // turning back. Only within a sub-path, whose output stays as it is.
    const std::size_t n = m_Points.size();
    while (m_PointIndex + 1 < n) {
        const MatPoint& point = m_Points[m_PointIndex];
        const int next = m_Points[m_PointIndex + 1].type;
        if (point.type != PathFile::TypeIntermediate || next == PathFile::TypeFirst || next == PathFile::TypeIsolated)
            return;
        const DataTypes::Vector3 p = Position(m_PointIndex);
        if ((p - tcp) * (Position(m_PointIndex + 1) - p) > 0.0f)
            return;
        Advance(tcp, state);
    }
}

double CommandPath::SpeedLimit(const Goal& goal, double distance, int cycleMs) const
{
    // A lift's corner is taken from rest, a point at its cap; so is the
    // point where a run taken over comes back onto the path.
    const bool capped = goal.completes && !m_Rejoining;
    double limit = m_Speed.Approach(capped ? m_PointIndex : m_Points.size(), distance);
    // No faster than the turn to the point's orientation lets the tool
    // arrive (along the way between points of a steady turn, the speed of
    // the cap of the point it heads for).
    const MatPoint& point = m_Points[m_PointIndex];
    const double perCycle = TurnPerCycle(cycleMs);
    if (point.hasOrientation && m_RotationAngle > 0.0f && perCycle > 0.0 && distance > 0.0)
        limit = std::min(limit, distance * perCycle / m_RotationAngle / (cycleMs / 1000.0));
    return limit;
}

CommandPath::Goal CommandPath::Travel(DataTypes::Vector3& tcp, double length, int cycleMs, DataTypes::RobotState& state)
{
    const std::size_t n = m_Points.size();
    const MatPoint& first = m_Points[m_PointIndex];
    // The point's orientation is reached before the tool goes on past it.
    const bool turning = first.hasOrientation && m_AngleStep < m_RotationAngle;
    // What the cycle may still turn the tool past the point headed for
    // (none: no orientation velocity, no bound).
    const double perCycle = TurnPerCycle(cycleMs);
    double turnLeft = perCycle > 0.0 ? std::max(0.0, perCycle - m_AngleStep) : std::numeric_limits<double>::infinity();
    bool passed = false;
    double left = length;
    Goal goal{tcp, false, false};
    for (std::size_t legs = 0; legs < n + 8 && m_PointIndex < n; ++legs) {
        m_StepLength = left;
        goal = Target(tcp);
        const double distance = Distance(goal.position, tcp);
        // Past it, the way into a point turns the tool in proportion by the
        // turn between the points (TurnTool): no farther than the cycle's
        // turn has left, so that a turn spreads over the points ahead.
        double allowed = left;
        bool held = false;
        const float between = TurnInto(m_PointIndex);
        if (passed && goal.completes && between > 0.0f) {
            const double span = Distance(Position(m_PointIndex - 1), Position(m_PointIndex));
            const double wayTurn = between * (span > 0.0 ? std::min(1.0, distance / span) : 1.0);
            const double need = distance > 0.0 ? wayTurn * std::min(1.0, left / distance) : wayTurn;
            if (need > turnLeft) {
                allowed = distance > 0.0 ? distance * turnLeft / wayTurn : 0.0;
                held = true;
            }
            turnLeft -= std::min(need, turnLeft);
        }
        const double moved = std::min(distance, allowed);
        tcp = MoveTowards(tcp, goal.position, distance, allowed);
        m_TravelledLength += moved;
        const bool arrived = !held && distance <= allowed;
        // A turn in place passed on the way counts as the look-ahead
        // counts it.
        if (arrived && passed && goal.completes && between > 0.0f && PathReach::TurnsInPlace(distance, between))
            m_TravelledLength += between * PathReach::kMmPerDeg;
        left -= moved;
        if (!arrived)
            break;
        if (goal.touch) {
            // The tool rests on an isolated point before it rises again.
            m_EndLiftDone = true;
            break;
        }
        if (!goal.completes)
            continue; // a lift's corner: on to the next target
        if (legs == 0 && turning)
            break;
        Advance(tcp, state);
        passed = true;
        if (m_PointIndex >= n)
            break;
        if (!(left > 0.0)) {
            // Points where the tool already is (the doubled end of an arc).
            while (m_PointIndex < n && Support::SamePrinted(Position(m_PointIndex), tcp) &&
                   !(TurnInto(m_PointIndex) > 0.0f))
                Advance(tcp, state);
            break;
        }
    }
    m_StepLength = length;
    return goal;
}

bool CommandPath::NextWaypoint(PathReach::Cursor& cursor, PathReach::Waypoint& waypoint) const
{
    const std::size_t n = m_Points.size();
    const DataTypes::Vector3& lift = m_ApproachOffset;
    while (cursor.point < n) {
        const std::size_t k = cursor.point;
        const MatPoint& point = m_Points[k];
        const bool startsAnew = point.type == PathFile::TypeFirst || point.type == PathFile::TypeIsolated;
        const int stage = cursor.stage++;
        waypoint.oriented = point.hasOrientation;
        if (point.hasOrientation)
            waypoint.orientation = OrientationOf(point);
        // The stages of Target: up above the end of the sub-path before,
        // above the point, the point, and up again from an isolated point.
        switch (stage) {
        case 0:
            if (!startsAnew || k == 0 || m_Points[k - 1].type != PathFile::TypeLast)
                continue;
            waypoint.position = Position(k - 1) + lift;
            return true;
        case 1:
            if (!startsAnew)
                continue;
            waypoint.position = Position(k) + lift;
            return true;
        case 2: waypoint.position = Position(k); return true;
        case 3:
            if (point.type != PathFile::TypeIsolated || k + 1 >= n || !(Length(lift) > 0.0))
                continue;
            waypoint.position = Position(k) + lift;
            return true;
        default:
            ++cursor.point;
            cursor.stage = 0;
            continue;
        }
    }
    return false;
}

PathReach::Cursor CommandPath::WayOn(const DataTypes::Vector3& tcp) const
{
    const std::size_t i = m_PointIndex;
    const MatPoint& point = m_Points[i];
    PathReach::Cursor cursor{i, 2};
    if (point.type != PathFile::TypeFirst && point.type != PathFile::TypeIsolated)
        return cursor;
    if (m_ApproachReached) {
        cursor.stage = point.type == PathFile::TypeIsolated && m_EndLiftDone ? 3 : 2;
        return cursor;
    }
    const bool rising = !m_Lifted && i > 0 && m_Points[i - 1].type == PathFile::TypeLast &&
        Distance(tcp, Position(i - 1)) < Length(m_ApproachOffset);
    cursor.stage = rising ? 0 : 1;
    return cursor;
}

double CommandPath::LookAhead(const DataTypes::Vector3& tcp, const DataTypes::Matrix44& orientation,
                              const DataTypes::RobotState& state, double wanted, float override, int cycleMs)
{
    constexpr double none = std::numeric_limits<double>::infinity();
    if (m_CycleKinematic == nullptr) {
        m_Reach.Forget();
        return none;
    }
    if (m_Speed.TookOver() || !m_Reach.Active())
        m_Reach.Restart(tcp, orientation, state.targetJointPos, m_TravelledLength, WayOn(tcp));
    // Far enough ahead to come to rest from the fastest speed the run may
    // take, with room for the next cycles' steps.
    // A turn in place the same from its fastest rate.
    const double fastest = std::max(wanted, m_Speed.Current());
    const double fastestTurn = std::max(m_TurnRate, InPlaceTurnLimits(override).rate);
    const double stopping =
        std::max(m_Speed.StoppingDistance(fastest), TurnStoppingWay(fastestTurn, override, cycleMs));
    const double horizon = m_TravelledLength + 1.5 * stopping + 4.0 * PathReach::kSpacingMm;
    RouteOfRun route;
    route.path = this;
    const double left = m_Reach.Free(*m_CycleKinematic, route, m_TravelledLength, horizon, state.targetJointPos);
    // At rest before a refused pose: the program stops there with the
    // kinematic's error.
    m_Reach.StopAtRefusal(left, !(m_Speed.Current() > 0.0) && !(m_TurnRate > 0.0));
    return left;
}

int CommandPath::Step(int cycleMs, float override, DataTypes::RobotState& state)
{
    if (!m_Prepared && !Prepare(state, cycleMs))
        return STAY;
    const std::size_t n = m_Points.size();
    if (m_PointIndex >= n) {
        m_PathIndex.Write(m_ProgramMemory, -1);
        ResetRun();
        return m_Successor1;
    }

    const DataTypes::Vector3 start = state.tcp.GetTranslation();
    setDIOatStartandEnd(start, &state);
    if (cycleMs <= 0) {
        m_StepLength = 0.0;
        m_PathIndex.Write(m_ProgramMemory, static_cast<int>(m_PointIndex));
        return STAY;
    }
    const double cycleS = cycleMs / 1000.0;
    // The steps across a corner of the turn see the joints' response jump
    // by what the corner's speed was planned for: no bend to slow for.
    if (m_PastTurnCorner > 0) {
        m_Speed.PassedPlannedCorner();
        --m_PastTurnCorner;
    }
    m_Speed.Start(start, state, cycleS);
    TakeOverTurn(state, cycleMs);
    if (m_Speed.TookOver()) {
        m_LegFrom = start;
        SkipPassedPoints(start, state);
        m_Rejoining = true;
        m_OrientationHeld = false;
    }
    const double velocity = m_OutputOn ? static_cast<double>(m_Vel) : m_PathVelocity;
    // Override 0 is an operator's setting: the tool comes to rest and holds.
    double wanted = override / 100.0 * velocity;
    if (!(wanted > 0.0) || !std::isfinite(wanted))
        wanted = 0.0;

    const MatPoint point = m_Points[m_PointIndex];
    const DataTypes::Matrix44 orientation = CurrentOrientation(state);
    ComputeRotation(point, orientation);
    m_StepLengthOnPath = cycleS * static_cast<double>(m_Vel);
    m_StepLength = cycleS * m_Speed.Current();
    const Goal goal = Target(start);
    const double distance = Distance(goal.position, start);
    // The way ahead that the kinematic takes: the tool comes to rest
    // before its end.
    const double free = LookAhead(start, orientation, state, wanted, override, cycleMs);
    double limit = SpeedLimit(goal, distance, cycleMs);
    if (std::isfinite(free))
        limit = std::min(limit, m_Speed.Approach(n, free));
    // A corner of the turn ahead: the speed comes down to it, and on the
    // way into it changes no faster than the tool and the joints turn along.
    double cornerSpeed = std::numeric_limits<double>::infinity();
    double rise = cornerSpeed;
    double cornerAt = cornerSpeed;
    if (const PathReach::TurnCorner* corner = m_Reach.NextTurnCorner(m_TravelledLength)) {
        cornerAt = corner->at;
        // This cycle's step lands where the run can still slow down to the
        // corner's speed, braking at the rate of the way into it; a step
        // that passes the corner passes it at that speed.
        const double a = corner->rate, v = corner->speed;
        const double way = std::max(0.0, corner->at - m_TravelledLength);
        if (std::isfinite(a)) {
            cornerSpeed = std::max(v, std::sqrt(a * cycleS * a * cycleS + v * v + 2.0 * a * way) - a * cycleS);
            rise = a * cycleS;
        } else if (!(way > v * cycleS)) {
            cornerSpeed = v;
        }
        limit = std::min(limit, cornerSpeed);
    }
    // Above 0 at a corner: the run always passes it.
    const double speed = std::min({m_Speed.Next(wanted, limit), cornerSpeed, m_Speed.Current() + rise});
    m_StepLength = std::min(speed * cycleS, free);
    ComputeAngleStep(point, distance, cycleMs, free, override);
    // A turn in place takes the arm over as its joints stand: the TCP's
    // drift under a pause's brake is no travel to turn.
    if (m_TurningInPlace && m_Speed.Turning())
        (void)m_Speed.Turn(goal.position - start, 0.0);
    if (m_Speed.Turning() && !m_TurningInPlace) {
        // Off the way the look-ahead took: it starts anew next cycle.
        m_Reach.Forget();
        // The arm still moves from a pause's brake: its velocity turns
        // towards the path before the path's own steps go on.
        const DataTypes::Vector3 step = m_Speed.Turn(goal.position - start, speed);
        const double share = GuardStep(state, cycleMs, [&](double s) -> const DataTypes::Matrix44& {
            state.tcp.SetTranslation(start + step * static_cast<float>(s));
            return state.tcp;
        });
        if (share < 1.0)
            m_Speed.ShortenTurn(share);
        const DataTypes::Vector3 tcp = state.tcp.GetTranslation();
        m_Speed.Moved(tcp, Length(step) * share);
        m_PathIndex.Write(m_ProgramMemory, static_cast<int>(m_PointIndex));
        return STAY;
    }
    if (!(wanted > 0.0) && !(m_StepLength > 0.0) && !(m_AngleStep > 0.0f)) {
        m_Speed.Moved(start, 0.0);
        m_PathIndex.Write(m_ProgramMemory, static_cast<int>(m_PointIndex));
        return STAY;
    }

    const double travelledBefore = m_TravelledLength;
    const std::size_t heading = m_PointIndex;
    // The step along the points, taken again shorter where the joints
    // cannot take it whole.
    const RunMark mark = MarkRun(state);
    const double wholeLength = m_StepLength;
    const double wholeAngle = m_AngleStep;
    DataTypes::Vector3 tcp = start;
    Goal last{};
    const double share = GuardStep(state, cycleMs, [&](double s) -> const DataTypes::Matrix44& {
        ReturnTo(mark, state);
        m_StepLength = wholeLength * s;
        m_AngleStep = static_cast<float>(wholeAngle * s);
        tcp = start;
        last = Travel(tcp, m_StepLength, cycleMs, state);
        state.tcp.SetTranslation(tcp);
        TurnTool(heading, orientation, tcp, state);
        return state.tcp;
    });
    if (m_TurningInPlace)
        m_TurnRate *= share;
    if (m_TravelledLength >= cornerAt)
        m_PastTurnCorner = 2;
    // A turn in place tells nothing of the joints' response to travel; the
    // look-ahead's measure goes on by it.
    m_Speed.Moved(tcp, m_TurningInPlace ? 0.0 : m_TravelledLength - travelledBefore);
    if (m_TurningInPlace) {
        m_TravelledLength = travelledBefore + m_AngleStep * PathReach::kMmPerDeg;
        RecordTurnJoints(state);
    }
    if (m_PointIndex != heading)
        m_Rejoining = false;

    if (m_PointIndex >= n) {
        if (Distance(last.position, tcp) < 0.01) {
            // The path is done: its last step is written above, its output goes off.
            m_OutputOn = false;
            WriteOutput(state, false);
            m_PathIndex.Write(m_ProgramMemory, -1);
            ResetRun();
            return m_Successor1;
        }
        m_PointIndex = n - 1;
    }
    m_PathIndex.Write(m_ProgramMemory, static_cast<int>(m_PointIndex));
    return STAY;
}

void CommandPath::OnProgramStopped(DataTypes::RobotState* state)
{
    m_OutputOn = false;
    if (state != nullptr)
        WriteOutput(*state, false);
    m_PathIndex.Write(m_ProgramMemory, -1);
    ResetRun();
}

} // namespace Zorvan::Programs
