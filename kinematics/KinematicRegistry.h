#pragma once
// The robot types: one table of the robot file's kinematic keywords and the
// factory of each. A new robot type is one header/source pair in this
// folder and one row here.
//
// Threads: [any] the table is constant.

#include <memory>
#include <span>
#include <string_view>

namespace Zorvan::Kinematic {

class RobotKinematic;

using KinematicFactory = std::unique_ptr<RobotKinematic> (*)();

struct KinematicType {
    // The keyword of the robot file's Kinematic Type, compared exactly.
    const char* name;
    // Null for a known keyword that has no model of its own: the robot keeps
    // the kinematic it has.
    KinematicFactory make;
};

// Every known keyword, aliases included, in the order of the table.
std::span<const KinematicType> KinematicTypes();
// The row of keyword; null for an unknown keyword.
const KinematicType* FindKinematicType(std::string_view keyword);

} // namespace Zorvan::Kinematic
