/*
 * Hands a command's members to the PathCommandSupport helpers: LoadFile reads the points into
 * m_PathFile, while MaskPoints and Position work on m_Points, which must be filled before either
 * is called.
 */
#include "programs/commands/PointFileCommand.h"

#include <optional>

namespace Zorvan::Programs {

namespace Support = PathCommandSupport;

PointFileCommand::PointFileCommand(const std::filesystem::path& programDirectory, const char* invalidOffset)
    : m_ProgramDirectory(programDirectory), m_PathFile(PathFileOptions{}), m_InvalidOffset(invalidOffset)
{
}

int PointFileCommand::EvaluateAbortCondition(int, DataTypes::RobotState* state)
{
    return m_AbortEvaluator.Evaluate(m_AbortCondition, m_ProgramMemory, state) ? m_Successor1 : STAY;
}

void PointFileCommand::LoadFile(const PathFileOptions& options)
{
    // The constructor's PathFile has default options, so a new one with the caller's options
    // replaces it before the load.
    m_PathFile = PathFile(options);
    Support::LoadPathFile(m_PathFile, m_RootPath, m_ProgramDirectory, m_File);
}

std::array<double, 6> PointFileCommand::ResolveOffsets() const
{
    return Support::ResolveOffsets(*this, m_OffsetText, m_InvalidOffset);
}

bool PointFileCommand::MaskPoints(const DataTypes::RobotState& state, bool pointSequence)
{
    const std::optional<Support::AxisMask> mask = Support::AxisMaskFor(state, pointSequence);
    if (!mask)
        return false;
    m_Mask = *mask;
    Support::ApplyMask(m_Mask, m_Points);
    // Starts again from the lift as read, so the mask of an earlier run is not carried into this
    // one.
    m_ApproachOffset = m_DeltaZOffset;
    m_Mask.Apply(m_ApproachOffset);
    return true;
}

DataTypes::Vector3 PointFileCommand::Position(std::size_t i) const { return Support::PointPosition(m_Points[i]); }

} // namespace Zorvan::Programs
