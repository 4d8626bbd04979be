#pragma once
// The tool mounted on the robot's flange, as far as the kinematics need it:
// the fixed transform from the flange to the tool centre point (TCP) and its
// inverse. A kinematic and all its clones share one tool object and only
// read these two matrices; whoever installs a tool sets both together.

#include "core/Matrix44.h"

#include <string>

namespace Zorvan::Kinematic::Tool {

class Tool {
public:
    virtual ~Tool();

    // Tool file name, relative to the tools folder; empty without a file.
    std::string m_Filename;
    // Flange to TCP.
    DataTypes::Matrix44 m_ToolMatrix;
    // TCP to flange: the inverse of m_ToolMatrix.
    DataTypes::Matrix44 m_ToolMatrixInverse;

protected:
    Tool() = default;
    Tool(const Tool&) = default;
    Tool& operator=(const Tool&) = default;
};

// The bare flange: no tool file, identity transform.
class ToolNone : public Tool {
public:
    ToolNone() = default;
};

} // namespace Zorvan::Kinematic::Tool
