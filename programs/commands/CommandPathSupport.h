#pragma once
// What the Path and PointSequence commands share besides the path-file
// readers: their signal channels, the offsets that may name program
// variables, the transformation of the file points, the Cartesian axes the
// robot can be commanded along, and the "#path_index" variable.
//
// Threads: channel parsing [setup]; offsets are resolved on the first
// cycle of a run ([tick], they read the program memory); the rest is
// [tick] and allocates nothing.

#include "programs/MemoryPosition.h"
#include "programs/commands/PathFile.h"

#include "core/Matrix44.h"
#include "core/RobotState.h"
#include "core/Vector3.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Zorvan::Programs {

class Command;
class ProgramMemory;

namespace PathCommandSupport {

inline constexpr int kDigitalSignals = 64; // dIns, dOuts
inline constexpr int kGlobalSignals = 100; // gSigs

// Kinds of a channel: outputs are digital outputs or global signals,
// the point sequence's inputs digital inputs, global signals or a time.
inline constexpr int kChannelDigital = 0;
inline constexpr int kChannelGlobalSignal = 1;
inline constexpr int kChannelTime = 2;

// The number after the four-character prefix of a channel text, read as
// std::stoi reads it (std::invalid_argument / std::out_of_range "stoi").
// A text of fewer than five characters throws std::invalid_argument with
// tooShortText.
int ChannelNumber(const std::string& text, const char* tooShortText);

// Whether number is a signal of that kind (digital 1..64, global 1..100).
bool SignalInRange(int kind, int number);

// Writes one digital output or global signal (1-based); numbers outside
// the signal range write nothing.
void WriteSignal(DataTypes::RobotState& state, int kind, int number, bool on);
// The signal WriteSignal writes (false outside the signal range).
bool ReadSignal(const DataTypes::RobotState& state, int kind, int number);

// The value of one offset text (lower case): "" is 0; a text of the
// characters "0123456789.-" is read as std::stof reads it (throws "stof");
// a name without '.' of a number variable gives its value; "name.element"
// gives an element (x y z a b c a1..a6 e1..e3) of a position variable
// (a missing variable throws from the program memory). Any other text
// logs invalidText at ERROR and gives 0.
double ResolveOffset(const Command& command, const std::string& text, const char* invalidText);

// The six offsets (x, y, z, alpha, beta, gamma) of a run, each as
// ResolveOffset reads it.
std::array<double, 6> ResolveOffsets(const Command& command, const std::array<std::string, 6>& texts,
                                     const char* invalidText);

// Loads file of the program's folder into pathFile; an empty root means the
// state object's working directory.
void LoadPathFile(PathFile& pathFile, const std::filesystem::path& root, const std::filesystem::path& programDirectory,
                  const std::string& file);

// Rotation about a centre by alpha, beta, gamma, scaling about the origin
// and the shift of the offsets: PathFile::Transform with its sines and
// cosines computed once, so that a run prepares many points per cycle.
// Results are those of PathFile::Transform, bit for bit.
class PointTransform {
public:
    PointTransform() = default;
    PointTransform(const DataTypes::Vector3& centre, const std::array<double, 6>& offsets, float scaling);
    void Apply(PathFile::MatPoint& point) const;

private:
    double m_Centre[3] = {0.0, 0.0, 0.0};
    double m_Shift[3] = {0.0, 0.0, 0.0};
    double m_Cos[3] = {1.0, 1.0, 1.0};
    double m_Sin[3] = {0.0, 0.0, 0.0};
    float m_Scaling = 1.0f;
};

// Which coordinates of the points and of the lift a robot keeps, from the
// state's cartesianAxisAvailable flags and its tool angle C. Empty when
// the robot cannot move along x or y: neither command can run then. With
// x, y and z every coordinate stays. With x and y but no z: a tool turned
// half round (|C| = 180) drops y (the path command) or y and z (the point
// sequence); any other C drops z, which flattens the path and its lift.
struct AxisMask {
    std::array<bool, 3> keep{true, true, true};
    void Apply(float& x, float& y, float& z) const
    {
        if (!keep[0])
            x = 0.0f;
        if (!keep[1])
            y = 0.0f;
        if (!keep[2])
            z = 0.0f;
    }
    void Apply(DataTypes::Vector3& v) const { Apply(v.x, v.y, v.z); }
};
std::optional<AxisMask> AxisMaskFor(const DataTypes::RobotState& state, bool pointSequence);
// AxisMaskFor at the start of a run: without x or y, logs notAvailable at
// INFO and throws std::runtime_error with refusal.
AxisMask RequireAxisMask(const DataTypes::RobotState& state, bool pointSequence, const char* notAvailable,
                         const char* refusal);
// The mask applied to every point.
void ApplyMask(const AxisMask& mask, std::vector<PathFile::MatPoint>& points);
// |C| is 180 within 1e-3 degrees (the angle as the cycle computes it).
bool IsHalfTurn(float c);

// Whether two positions print the same with one decimal per axis, as
// Vector3::ToString prints them, without building the texts.
bool SamePrinted(const DataTypes::Vector3& a, const DataTypes::Vector3& b);

// "#path_index", written as the system number variable it is; nothing
// without a program memory. Allocates nothing once the variable exists.
class PathIndexVariable {
public:
    PathIndexVariable();
    void Write(ProgramMemory* memory, int index);

private:
    MemoryPosition m_Variable;
};

// The translation of a point.
inline DataTypes::Vector3 PointPosition(const PathFile::MatPoint& p) { return {p.x, p.y, p.z}; }

// A step of the given length from towards to (distance: from their
// distance); to itself when the step reaches it, so that the tool lands on
// a point exactly however far from the origin it lies.
DataTypes::Vector3 MoveTowards(const DataTypes::Vector3& from, const DataTypes::Vector3& to, double distance,
                               double step);

// The turn that takes from to to (both rotations only): to = Rot(axis,
// degrees) · from, the axis in the base frame; 0 degrees where it has no
// axis.
void TurnBetween(const DataTypes::Matrix44& from, const DataTypes::Matrix44& to, DataTypes::Vector3& axis,
                 float& degrees);

// The orientation a point carries (its A, B, C in degrees) as a rotation.
DataTypes::Matrix44 OrientationOf(const PathFile::MatPoint& point);
// The rotation part of m.
DataTypes::Matrix44 RotationOf(const DataTypes::Matrix44& m);

// Distances in double: points far from the origin differ by float steps.
double Distance(const DataTypes::Vector3& a, const DataTypes::Vector3& b);
inline double Length(const DataTypes::Vector3& v) { return Distance(v, DataTypes::Vector3{}); }

} // namespace PathCommandSupport
} // namespace Zorvan::Programs
