#pragma once
// What the Path and PointSequence commands share: the points of a DXF or
// CSV file in the program's folder, the offsets that may name program
// variables, the lift, the robot's Cartesian maximum, the abort condition
// and the "#path_index" variable. Each command walks the points its own
// way (CommandPath.h, CommandPointSequence.h).
//
// Threads: [setup] construction, ReadXML, the setters, LoadFile; [tick] the
// rest.

#include "programs/commands/Command.h"
#include "programs/commands/CommandCondition.h"
#include "programs/commands/CommandPathSupport.h"
#include "programs/commands/PathFile.h"

#include "core/Vector3.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace Zorvan::Programs {

class PointFileCommand : public ExternalMotionCommand {
public:
    using MatPoint = PathFile::MatPoint;

    // Points prepared per cycle at the start of a run.
    static constexpr std::size_t kPreparePointsPerCycle = 32768;

    int GetMotionType() const override { return 1; }
    // [tick] m_Successor1 while the abort condition holds, else STAY.
    int EvaluateAbortCondition(int cycleMs, DataTypes::RobotState* state) override;

    // [setup] The folder that holds Data/Programs; empty (default): the
    // state object's working directory.
    void SetRootPath(const std::filesystem::path& root) { m_RootPath = root; }
    const std::vector<MatPoint>& FilePoints() const { return m_PathFile.m_FilePoints; }

    // ---- Element ----
    std::string m_File;
    std::filesystem::path m_ProgramDirectory;
    std::string m_AbortCondition = "false";
    std::array<std::string, 6> m_OffsetText; // x, y, z, alpha, beta, gamma (lower case)
    std::array<double, 6> m_OffsetValue{}; // resolved at the start of a run
    float m_Scaling = 1.0f;
    DataTypes::Vector3 m_DeltaZOffset{}; // (0, 0, DeltaZ) as read
    double m_CartMaxVelocity = std::numeric_limits<double>::infinity();

    // ---- Run ----
    std::vector<MatPoint> m_Points; // the working points
    DataTypes::Vector3 m_ApproachOffset{}; // the lift of this run
    bool m_Prepared = false;
    std::size_t m_PointIndex = 0;

protected:
    // programDirectory: the program file's folder, relative to the programs
    // folder; invalidOffset: the ERROR line of an offset that is neither a
    // number nor a variable.
    PointFileCommand(const std::filesystem::path& programDirectory, const char* invalidOffset);

    // [setup] Reads m_File of the program's folder with options.
    void LoadFile(const PathFileOptions& options);
    // The offsets as they are now (they may name program variables).
    std::array<double, 6> ResolveOffsets() const;
    // The robot's mask on the working points and on the lift; false,
    // nothing changed, when the robot cannot move along x or y.
    bool MaskPoints(const DataTypes::RobotState& state, bool pointSequence);
    // Translation of working point i.
    DataTypes::Vector3 Position(std::size_t i) const;

    PathFile m_PathFile;
    std::filesystem::path m_RootPath;
    CommandCondition m_AbortEvaluator;
    PathCommandSupport::PathIndexVariable m_PathIndex;
    PathCommandSupport::PointTransform m_Transform;
    PathCommandSupport::AxisMask m_Mask;
    std::size_t m_PrepareNext = 0;

private:
    const char* m_InvalidOffset;
};

} // namespace Zorvan::Programs
