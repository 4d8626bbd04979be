/*
 * Turns the texts, file points and robot state of the path commands into values a cycle can work
 * with. At the start of a run the offset texts become six numbers, these feed a PointTransform,
 * and the axis mask settles which coordinates survive. A point is transformed first and masked
 * after, because the shift would otherwise put a value back into a zeroed coordinate. Signals are
 * addressed by kind and 1-based number, and one range check guards both reading and writing. Only
 * PointTransform and PathIndexVariable keep values between calls.
 */
#include "programs/commands/CommandPathSupport.h"

#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "programs/commands/Command.h"

#include "core/Log.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Zorvan::Programs::PathCommandSupport {

int ChannelNumber(const std::string& text, const char* tooShortText)
{
    if (text.size() < 5)
        throw std::invalid_argument(tooShortText);
    // "DOut12" gives 12. Parsing stops at the first character that is no digit, and a sign is
    // accepted, so the caller still has to check the range.
    return std::stoi(text.substr(4));
}

bool SignalInRange(int kind, int number)
{
    if (kind == kChannelDigital)
        return number >= 1 && number <= kDigitalSignals;
    if (kind == kChannelGlobalSignal)
        return number >= 1 && number <= kGlobalSignals;
    // A time channel ends here too, so it can neither be written nor read as a signal.
    return false;
}

void WriteSignal(DataTypes::RobotState& state, int kind, int number, bool on)
{
    if (!SignalInRange(kind, number))
        return;
    // Signal 1 is element 0 and digital signal 64 is element 63. The range check has to come
    // first: number 0 would wrap to a huge index.
    const auto at = static_cast<std::size_t>(number - 1);
    if (kind == kChannelGlobalSignal)
        state.gSigs[at] = on;
    else
        state.dOuts[at] = on;
}

bool ReadSignal(const DataTypes::RobotState& state, int kind, int number)
{
    if (!SignalInRange(kind, number))
        return false;
    const auto at = static_cast<std::size_t>(number - 1);
    // The digital kind reads the outputs here, not dIns, although the point sequence uses the same
    // kind for its digital inputs.
    return kind == kChannelGlobalSignal ? state.gSigs[at] : state.dOuts[at];
}

double ResolveOffset(const Command& command, const std::string& text, const char* invalidText)
{
    if (text.empty())
        return 0.0;
    // Only the characters are tested, not their order: "1.2.3" is read as 1.2, while "-" passes
    // the test and makes std::stof throw.
    if (text.find_first_not_of("0123456789.-") == std::string::npos)
        return std::stof(text);
    if (text.find('.') == std::string::npos && command.m_ProgramMemory != nullptr &&
        command.m_ProgramMemory->GetVariableType(text) == MemoryPosition::TypeNumber)
        return command.GetVariableNumberValue(text);
    const std::vector<std::string> parts = PathFile::SplitString(text, ".");
    // A name without a dot that is no number variable also ends here, as it has no second part.
    // Parts after the second are ignored.
    if (parts.size() < 2 || PositionElementSlot(parts[1]) < 0) {
        Log::addError(invalidText);
        return 0.0;
    }
    return command.GetVariablePositionElement(parts[0], parts[1]);
}

PointTransform::PointTransform(const DataTypes::Vector3& centre, const std::array<double, 6>& offsets, float scaling)
    : m_Scaling(scaling)
{
    constexpr double kPi = 3.14159265359;
    m_Centre[0] = centre.x;
    m_Centre[1] = centre.y;
    m_Centre[2] = centre.z;
    for (int i = 0; i < 3; ++i) {
        m_Shift[i] = offsets[static_cast<std::size_t>(i)];
        // The negative divisor turns degrees into radians and reverses the sense: an offset of 90
        // gives -pi/2, so cosine 0 and sine -1.
        const double angle = offsets[static_cast<std::size_t>(3 + i)] * kPi / -180.0;
        m_Cos[i] = std::cos(angle);
        m_Sin[i] = std::sin(angle);
    }
}

void PointTransform::Apply(PathFile::MatPoint& point) const
{
    // The arithmetic of PathFile::Transform, in the same order.
    const double* c = m_Centre;
    double p[3] = {point.x - c[0], point.y - c[1], point.z - c[2]};
    // The turns run about x, then y, then z, and their order changes the result. p and q take
    // turns as source and target, so no turn reads a coordinate it has already overwritten.
    double q[3] = {p[0], m_Cos[0] * p[1] - m_Sin[0] * p[2], m_Sin[0] * p[1] + m_Cos[0] * p[2]};
    p[0] = m_Cos[1] * q[0] + m_Sin[1] * q[2];
    p[1] = q[1];
    p[2] = -m_Sin[1] * q[0] + m_Cos[1] * q[2];
    q[0] = m_Cos[2] * p[0] - m_Sin[2] * p[1];
    q[1] = m_Sin[2] * p[0] + m_Cos[2] * p[1];
    q[2] = p[2];
    // The centre is added back before scaling, so the centre itself moves when scaled: with centre
    // 10, scaling 2 and shift 5, a point on the centre lands at 2 * (0 + 10) + 5 = 25.
    point.x = static_cast<float>(m_Scaling * (q[0] + c[0]) + m_Shift[0]);
    point.y = static_cast<float>(m_Scaling * (q[1] + c[1]) + m_Shift[1]);
    point.z = static_cast<float>(m_Scaling * (q[2] + c[2]) + m_Shift[2]);
}

bool IsHalfTurn(float c) { return std::fabs(std::fabs(c) - 180.0f) <= 1e-3f; }

std::optional<AxisMask> AxisMaskFor(const DataTypes::RobotState& state, bool pointSequence)
{
    const auto& available = state.cartesianAxisAvailable;
    if (!available[0] || !available[1])
        return std::nullopt;
    AxisMask mask;
    if (available[2])
        return mask;
    if (IsHalfTurn(state.c)) {
        mask.keep[1] = false;
        mask.keep[2] = !pointSequence;
    } else {
        mask.keep[2] = false;
    }
    return mask;
}

bool SamePrinted(const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    char left[64];
    char right[64];
    for (unsigned i = 0; i < 3; ++i) {
        // This compares rounded values, not a distance: 0.96 and 1.04 both print "1.0" and match,
        // while 1.04 and 1.06 differ. The largest float needs about 42 characters, so 64 are
        // enough.
        std::snprintf(left, sizeof left, "%.1lf", static_cast<double>(a[i]));
        std::snprintf(right, sizeof right, "%.1lf", static_cast<double>(b[i]));
        if (std::strcmp(left, right) != 0)
            return false;
    }
    return true;
}

PathIndexVariable::PathIndexVariable() : m_Variable(SYSTEM_VARIABLE_PATH_INDEX, -1.0, true) {}

void PathIndexVariable::Write(ProgramMemory* memory, int index)
{
    if (memory == nullptr)
        return;
    // Only the value of the kept variable changes, so its name and type are not built again for
    // each write.
    m_Variable.m_Value = index;
    memory->SetVariable(m_Variable, StoreContentType::Unchanged, true);
}

void TurnBetween(const DataTypes::Matrix44& from, const DataTypes::Matrix44& to, DataTypes::Vector3& axis,
                 float& degrees)
{
    // from⁻¹ · to in the product's order: to · from⁻¹.
    const DataTypes::Matrix44 relative = from.Inverse() * to;
    relative.GetAxisAngle(&axis, &degrees);
    // Only the angle is reset, so callers must test degrees before they use the axis.
    if (!std::isfinite(degrees) || !axis.Normalized())
        degrees = 0.0f;
}

double Distance(const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    // Widening before the subtraction keeps the difference from being rounded to float.
    const double dx = static_cast<double>(a.x) - b.x;
    const double dy = static_cast<double>(a.y) - b.y;
    const double dz = static_cast<double>(a.z) - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::array<double, 6> ResolveOffsets(const Command& command, const std::array<std::string, 6>& texts,
                                     const char* invalidText)
{
    std::array<double, 6> values{};
    // An invalid text counts as 0 and the remaining offsets are still read; an exception from one
    // abandons all six.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = ResolveOffset(command, texts[i], invalidText);
    return values;
}

void LoadPathFile(PathFile& pathFile, const std::filesystem::path& root, const std::filesystem::path& programDirectory,
                  const std::string& file)
{
    if (root.empty())
        pathFile.Load(programDirectory, file);
    else
        pathFile.Load(root, programDirectory, file);
}

AxisMask RequireAxisMask(const DataTypes::RobotState& state, bool pointSequence, const char* notAvailable,
                         const char* refusal)
{
    const std::optional<AxisMask> mask = AxisMaskFor(state, pointSequence);
    if (!mask) {
        Log::addInfo(notAvailable);
        throw std::runtime_error(refusal);
    }
    return *mask;
}

void ApplyMask(const AxisMask& mask, std::vector<PathFile::MatPoint>& points)
{
    for (PathFile::MatPoint& point : points)
        mask.Apply(point.x, point.y, point.z);
}

DataTypes::Vector3 MoveTowards(const DataTypes::Vector3& from, const DataTypes::Vector3& to, double distance,
                               double step)
{
    // This test comes first so that equal points with step 0 return the target instead of reaching
    // the division below.
    if (distance <= step)
        return to;
    if (distance <= 1e-4)
        return from;
    // With distance 10 and step 4, f is 0.4 and the result lies four tenths of the way along.
    const double f = step / distance;
    return {static_cast<float>(from.x + (static_cast<double>(to.x) - from.x) * f),
            static_cast<float>(from.y + (static_cast<double>(to.y) - from.y) * f),
            static_cast<float>(from.z + (static_cast<double>(to.z) - from.z) * f)};
}

DataTypes::Matrix44 OrientationOf(const PathFile::MatPoint& point)
{
    DataTypes::Matrix44 orientation;
    orientation.SetRotationABCDeg(point.a, point.b, point.c);
    return orientation;
}

DataTypes::Matrix44 RotationOf(const DataTypes::Matrix44& m)
{
    DataTypes::Matrix44 rotation = m;
    rotation.SetTranslation(0.0f, 0.0f, 0.0f);
    return rotation;
}

} // namespace Zorvan::Programs::PathCommandSupport
