/*
 * Turns the joint values of a linear-axis gantry into a TCP pose and back, with m_Form choosing
 * between four axis arrangements. ReadIniFile supplies the axis directions and
 * BuildDirectionMatrices inverts them; ForwardPose uses the directions themselves and SetPosition
 * the inverse, so the matrices must be rebuilt whenever a direction changes. SetJoints and
 * SetPosition run their checks first and end in Commit, which replaces joints and TCP as a pair.
 * That pair is the reference for the next box check and the starting point of the next solution.
 */
#include "kinematics/RobotKinematicCartesian.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "kinematics/ArmMath.h"
#include "kinematics/RobotFile.h"
#include "kinematics/tools/Tool.h"

#include <tinyxml2.h>

#include <cmath>
#include <stdexcept>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;
using Logging::LogLevel;
using namespace ArmMath;

namespace {

Vec3 ToVec3(const Vector3& v) { return Vec3(v.x, v.y, v.z); }

// Flange orientation at a rotary-axis angle: the tool turns about its own
// z axis, which points down (Rz(-angle)·Rx(180°)) or up (Rz(angle)).
Mat3 GantryRotation(bool toolDown, double angleDeg)
{
    if (!toolDown)
        return RotZ(angleDeg);
    // The diagonal is Rx(180°). It leaves the x column of Rz(-angle) untouched, which lets
    // SetPosition read the angle back from the flange's x axis: at 30 degrees that axis has a
    // heading of -30.
    return RotZ(-angleDeg) * Vec3(1.0, -1.0, -1.0).asDiagonal();
}

// An axis direction "x y z" of the Kinematic element: one whose components
// are not all finite numbers (the scan reads "nan", "inf" and overflows)
// keeps the direction it had, with a warning.
void ScanDirection(const tinyxml2::XMLElement& kinematic, const char* name, Vector3& direction)
{
    // Scanned into a copy, so that a rejected value cannot leave the direction half overwritten.
    // Only finiteness is judged here; whether the directions are independent shows in
    // BuildDirectionMatrices, once all of them are known.
    Vector3 scanned = direction;
    ScanVector(kinematic, name, scanned);
    if (std::isfinite(scanned.x) && std::isfinite(scanned.y) && std::isfinite(scanned.z)) {
        direction = scanned;
        return;
    }
    Log::addWarn(StringUtils::Format("XML: attribute '%s' of element %s (line %d) is not three finite numbers: \"%s\"; "
                                     "the previous value stays",
                                     name, kinematic.Name(), kinematic.GetLineNum(), kinematic.Attribute(name)));
}

} // namespace

RobotKinematicCartesianGantry::RobotKinematicCartesianGantry(Form form, const char* kinematicType) : m_Form(form)
{
    const bool twoAxis = form == Form::Line || form == Form::Plane;
    SetUpParallel(kinematicType, twoAxis ? 2 : 3);
    SetTravelLimits();
    if (!twoAxis)
        baseOffset = {-195.0f, -250.0f, 130.0f};
    // Type 1 marks the joints CheckRollover watches for jumps of more than 90 degrees; it passes
    // over types 0 and 2. The one-axis gantry starts without a type 1 slot and gets it in
    // ReadIniFile.
    switch (form) {
    case Form::ThreeAxis: m_JointType = {2, 2, 2, 1, 0, 0, 0, 0, 0}; break;
    case Form::OneAxis: m_JointType = {2, 0, 0, 0, 0, 0, 0, 0, 0}; break;
    default: m_JointType = {2, 2, 1, 0, 0, 0, 0, 0, 0}; break;
    }
    // Forward and inverse agree from the start (the robot master uses a
    // gantry before any robot file is read). The line gantry's default
    // directions span no x-z plane: it needs its robot file.
    if (form != Form::Line)
        BuildDirectionMatrices();
}

RobotKinematicCartesianGantry::~RobotKinematicCartesianGantry() = default;

void RobotKinematicCartesianGantry::BuildDirectionMatrices()
{
    // The two-axis gantries get the unit vector across their plane as third column, since two
    // directions alone give no invertible matrix. For the line gantry that is y, which is also the
    // default dirA2, hence two equal columns until its file is read.
    const Vector3 third = m_Form == Form::Line ? Vector3{0.0f, 1.0f, 0.0f}
        : m_Form == Form::Plane                ? Vector3{0.0f, 0.0f, 1.0f}
                                               : dirA3;
    const Matrix44 directions(dirA1, dirA2, third, Vector3{});
    try {
        // The inverse comes first because it is the step that can throw; directionMatrix is
        // assigned only after it succeeded, so the two always belong together.
        directionMatrixInverse = directions.Inverse();
    } catch (const std::exception& e) {
        throw std::runtime_error(StringUtils::Format(
            "%s: the axis directions %s, %s and %s are linearly dependent, no position can be solved (%s)",
            m_KinematicType.c_str(), dirA1.ToString().c_str(), dirA2.ToString().c_str(), third.ToString().c_str(),
            e.what()));
    }
    directionMatrix = directions;
}

int RobotKinematicCartesianGantry::RotarySlot() const
{
    if (!FourthAxis)
        return -1;
    return m_Form == Form::Line || m_Form == Form::Plane ? 2 : 3;
}

// Both ReadLimits and WriteJointLimits take this count, so a file is written back with the same
// joints it was read with.
int RobotKinematicCartesianGantry::FileJoints() const { return m_Form == Form::Plane ? 3 : m_NumRobotJoints; }

void RobotKinematicCartesianGantry::ReadIniFile(const std::string& path)
{
    RobotFile file(m_KinematicType.c_str());
    const tinyxml2::XMLElement* robot = nullptr;
    // The line gantry's line of a missing file has always named the family.
    const tinyxml2::XMLElement* kinematic =
        file.OpenKinematic(path, robot, {.notFoundPrefix = m_Form == Form::Line ? "RobotKinematicCartesian" : nullptr});
    if (kinematic == nullptr)
        return;
    // Has to precede ReadLimits: it is handed m_NumRobotJoints, from which FileJoints takes the
    // number of limits to read. The slot assignment relies on FourthAxis being set by now, as
    // RotarySlot gives -1 otherwise.
    if (ReadFourthAxis(*kinematic, FourthAxis, m_NumRobotJoints, m_Form == Form::Line || m_Form == Form::Plane ? 3 : 4))
        m_JointType[RotarySlot()] = 1;
    ReadFloatAttributes(*kinematic,
                        {{"lx", &lx},
                         {"ly", &ly},
                         {"lz", &lz},
                         {"xOffset", &baseOffset.x},
                         {"yOffset", &baseOffset.y},
                         {"zOffset", &baseOffset.z}});
    ScanDirection(*kinematic, "dirA1", dirA1);
    ScanDirection(*kinematic, "dirA2", dirA2);
    if (m_Form == Form::ThreeAxis || m_Form == Form::OneAxis)
        ScanDirection(*kinematic, "dirA3", dirA3);

    if (file.ReadLimits(*this, *robot, FileJoints(), "55 Robot Ini not complete"))
        ReadIniFileVelocities(robot);
}

void RobotKinematicCartesianGantry::Init(const std::string& robotName, const std::string& robotType,
                                         const std::string& robotFile, int velocitySetting)
{
    const bool twoAxis = m_Form == Form::Line || m_Form == Form::Plane;
    BeginArmInit(m_Form == Form::Plane ? "RKCartesianFlat" : "RKCartesian", robotName, robotType, robotFile,
                 velocitySetting);
    ReadIniFile(robotFile);

    // ReadIniFile returns nothing, so Init gets here after a failed read too, with the directions
    // as they then stand. Without this step SetPosition would solve with the inverse of the
    // constructor's directions while ForwardPose uses the new ones.
    BuildDirectionMatrices();

    const auto logAxis = [](int axis, const Vector3& dir, float length) {
        Log::instance()->addInternal(LogLevel::INFO, "   Linear Axis %d:  Dir %.1lf, %.1lf, %.1lf   Length: %.1lf",
                                     axis, static_cast<double>(dir.x), static_cast<double>(dir.y),
                                     static_cast<double>(dir.z), static_cast<double>(length));
    };
    logAxis(1, dirA1, lx);
    logAxis(2, dirA2, ly);
    if (!twoAxis) {
        logAxis(3, dirA3, lz);
        Log::instance()->addInternal(LogLevel::INFO, "   Offset: %.1lf, %.1lf, %.1lf",
                                     static_cast<double>(baseOffset.x), static_cast<double>(baseOffset.y),
                                     static_cast<double>(baseOffset.z));
    }
    Log::addInfo(FourthAxis ? "Fourth Axis is available" : "Fourth Axis is NOT available");
    m_HasOrientation = FourthAxis;

    LogJointData(JointLines::Parallel);
    SetMinMaxValues(m_MinMax);
    Log::addInfo(" ");
}

bool RobotKinematicCartesianGantry::ForwardPose(const JointArray& q, Matrix44& tcp)
{
    // Flange position first, then the tool on top. With the three-axis defaults, joints 100, 50,
    // 20 give (-195+100, -250+50, 130-20) = (-95, -200, 110); an unrotated tool offset of 100
    // along z points down and puts the TCP at z = 10.
    Vec3 p = ToVec3(baseOffset) + static_cast<double>(q[0]) * ToVec3(dirA1) + static_cast<double>(q[1]) * ToVec3(dirA2);
    if (m_Form == Form::ThreeAxis || m_Form == Form::OneAxis)
        p += static_cast<double>(q[2]) * ToVec3(dirA3);
    const int rotary = RotarySlot();
    const Transform flange{GantryRotation(ToolPointsDown(), rotary >= 0 ? q[rotary] : 0.0), p};
    tcp = ToMatrix(flange * FromMatrix(m_Tool->m_ToolMatrix));
    return true;
}

Matrix44 RobotKinematicCartesianGantry::Forward(const JointArray& q)
{
    Matrix44 tcp;
    ForwardPose(q, tcp);
    // The one-axis gantry takes no part in the linear-axis shift. SetPosition has the same
    // condition where it subtracts the shift and where it adds it again; all three must agree.
    if (m_Form != Form::OneAxis)
        AddLinearAxisPositionOffset(q, tcp);
    return tcp;
}

void RobotKinematicCartesianGantry::Commit(const JointArray& q, const Matrix44& tcp)
{
    CommitJoints(q, m_NumRobotJoints);
    m_Tcp = tcp;
}

void RobotKinematicCartesianGantry::SetJoints(const JointArray& joints, bool check)
{
    JointArray q;
    UserToInternal(joints, q);
    if (check)
        CheckJoints(q);
    const Matrix44 tcp = Forward(q);
    // Measured from the committed TCP, so only outward motion is refused: with a maximum x of 500
    // and the TCP at 510, a move to 505 passes and one to 515 throws.
    if (check)
        CheckVirtualBox(tcp.GetTranslation(), m_Tcp.GetTranslation());
    Commit(q, tcp);
}

void RobotKinematicCartesianGantry::SetPosition(const Matrix44& target, const JointArray& joints)
{
    CheckVirtualBox(target.GetTranslation(), m_Tcp.GetTranslation());
    Matrix44 shifted = target;
    // Slots the solution does not fill, such as the rotary one without FourthAxis, keep their
    // committed values. The external slots 6 to 8 are not solved either: they come from the
    // caller, or are 0 for the one-axis gantry.
    JointArray q = m_Joints;
    for (int i = 6; i < 9; ++i)
        q[i] = 0.0f;
    if (m_Form != Form::OneAxis) {
        // Leaves the target relative to the gantry itself. The shift added back before Commit uses
        // q, whose external slots are these same joints.
        SubtractLinearAxisPositionOffset(joints, shifted);
        for (int i = 6; i < 9; ++i)
            q[i] = joints[i];
    }

    const Transform tcp = FromMatrix(shifted);
    const Transform tool = FromMatrix(m_Tool->m_ToolMatrix);
    const int rotary = RotarySlot();
    double angle = 0.0;
    if (rotary >= 0) {
        // The flange's heading: its x axis projected into the horizontal.
        const Mat3 flange = tcp.R * tool.R.transpose();
        const double heading = std::atan2(flange(1, 0), flange(0, 0)) * kRadToDeg;
        angle = ToolPointsDown() ? -heading : heading;
    }
    // The tool offset as the gantry's own orientation carries it.
    Vec3 v = tcp.t - GantryRotation(ToolPointsDown(), angle) * tool.t - ToVec3(baseOffset);
    // The component across the plane is replaced by a fixed value. As long as both directions lie
    // in the plane it reaches only s.z, which the two-axis gantries do not store.
    if (m_Form == Form::Line)
        v.y() = -static_cast<double>(baseOffset.y);
    else if (m_Form == Form::Plane)
        v.z() = -static_cast<double>(baseOffset.z);
    // A full inverse rather than a transpose, because directions may be skewed or of any length:
    // with dirA1 = (2, 0, 0) a distance of 200 mm gives 100 on the first axis.
    const Mat3 inverse = FromMatrix(directionMatrixInverse).R;
    const Vec3 s = inverse * v;
    q[0] = static_cast<float>(s.x());
    q[1] = static_cast<float>(s.y());
    if (m_Form == Form::ThreeAxis || m_Form == Form::OneAxis)
        q[2] = static_cast<float>(s.z());
    // atan2 yields only -180 to 180 degrees. A joint going from 179 to 181 would come out as -179,
    // a jump of 358 that CheckRollover refuses, so the turn has to be chosen.
    if (rotary >= 0)
        q[rotary] = static_cast<float>(NearestBranchInLimits(rotary, angle));

    // The gantry keeps the TCP position along the directions it moves; the
    // others (y of the line gantry, z of the plane gantry) are its own.
    Matrix44 reached;
    ForwardPose(q, reached);
    // Starting from the reached pose makes orientation and unmoved components agree by
    // construction; only the translations copied from the target can differ. They come from the
    // shifted target, as the reached pose has no linear-axis shift yet.
    Matrix44 accepted = reached;
    for (int r = 0; r < 3; ++r)
        if (!(m_Form == Form::Line && r == 1) && !(m_Form == Form::Plane && r == 2))
            accepted(r, 3) = shifted(r, 3);
    CheckPoseReaches(reached, accepted, ReachCheck::Position);
    CheckJoints(q);
    // The pose it commits is Forward(q), from the forward pose it has.
    if (m_Form != Form::OneAxis)
        AddLinearAxisPositionOffset(q, reached);
    Commit(q, reached);
}

void RobotKinematicCartesianGantry::UpdateConfigurationFile(tinyxml2::XMLDocument*, tinyxml2::XMLElement* robot)
{
    tinyxml2::XMLElement* minMax = robot != nullptr ? robot->FirstChildElement("SoftwareMinMax") : nullptr;
    if (minMax == nullptr) {
        Log::instance()->addInternal(LogLevel::ERROR, "%s: line SoftwareMinMax not found in robot configuration file!",
                                     m_KinematicType.c_str());
        return;
    }
    // GetMinMaxValues supplies the limits in user terms, the form CheckUserJointsWithinLimits
    // compares with, so the internal values of m_MinMax are not what the file receives.
    JointLimits limits = m_MinMax;
    GetMinMaxValues(limits);
    WriteJointLimits(*minMax, limits, FileJoints());
}

// The components are the diagonal of GantryRotation at 0 degrees and have to change with it.
Vector3 RobotKinematicCartesianGantry::GetDefaultOrientation() const
{
    if (m_Form == Form::Plane)
        return {1.0f, 1.0f, 1.0f};
    return {1.0f, -1.0f, -1.0f};
}

// The entries stand for x, y and z; nullptr marks a direction without a name, so callers must test
// each one. The one-axis gantry has none at all.
std::array<const char*, 3> RobotKinematicCartesianGantry::VariableJointNames() const
{
    switch (m_Form) {
    case Form::ThreeAxis: return {"LengthX0", "LengthY0", "LengthZ3"};
    case Form::Line: return {"LengthX0", nullptr, "LengthZ2"};
    case Form::Plane: return {"LengthX0", "LengthY0", nullptr};
    case Form::OneAxis: break;
    }
    return {nullptr, nullptr, nullptr};
}

// Matches the components SetPosition demands of the reached pose. The one-axis gantry reports all
// three, since it is solved with three directions.
void RobotKinematicCartesianGantry::GetMoveDirections(bool& x, bool& y, bool& z) const
{
    x = true;
    y = m_Form != Form::Line;
    z = m_Form != Form::Plane;
}

RobotKinematicCartesian3Axis::RobotKinematicCartesian3Axis()
    : RobotKinematicCartesianGantry(Form::ThreeAxis, KIN_TYPE_CONSTANT)
{
}

// Copies the concrete class, so the clone has the directions and their matrices without another
// Init.
std::unique_ptr<RobotKinematic> RobotKinematicCartesian3Axis::clone() const
{
    return std::make_unique<RobotKinematicCartesian3Axis>(*this);
}

RobotKinematicCartesian2AxisLine::RobotKinematicCartesian2AxisLine()
    : RobotKinematicCartesianGantry(Form::Line, KIN_TYPE_CONSTANT)
{
}

std::unique_ptr<RobotKinematic> RobotKinematicCartesian2AxisLine::clone() const
{
    return std::make_unique<RobotKinematicCartesian2AxisLine>(*this);
}

RobotKinematicCartesian2AxisPlane::RobotKinematicCartesian2AxisPlane()
    : RobotKinematicCartesianGantry(Form::Plane, KIN_TYPE_CONSTANT)
{
}

std::unique_ptr<RobotKinematic> RobotKinematicCartesian2AxisPlane::clone() const
{
    return std::make_unique<RobotKinematicCartesian2AxisPlane>(*this);
}

RobotKinematicCartesian1Axis::RobotKinematicCartesian1Axis()
    : RobotKinematicCartesianGantry(Form::OneAxis, KIN_TYPE_CONSTANT)
{
}

std::unique_ptr<RobotKinematic> RobotKinematicCartesian1Axis::clone() const
{
    return std::make_unique<RobotKinematicCartesian1Axis>(*this);
}

} // namespace Zorvan::Kinematic
