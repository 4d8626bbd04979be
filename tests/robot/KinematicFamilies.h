#pragma once
// The kinematic families of the test data (tests/data/robot/Data/Robots):
// each robot file with the joints it starts at, for the motion tests'
// rig (KinematicFamilyRig.h) and the path benchmarks alike.

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace ZorvanTest {

// One robot of the test data.
struct KinematicFamily {
    const char* name; // in test names
    const char* file; // below Data/Robots
    // Joints (user units) where the robot starts: clear of singularities,
    // with room for small moves in every direction.
    std::array<double, 9> home;
    // Appended to the robot file before Init.
    const char* extra = "";
    // The TCP moves in the base x-z plane only: the rig takes an offset
    // along y along z instead (Linear, Circular, InPlane).
    bool planeXZ = false;
};

// Arm6.xml has no PathGeneration of its own (its tests add what they
// need); the rig gives it the same as the other files.
inline const std::vector<KinematicFamily>& KinematicFamilies()
{
    static const std::vector<KinematicFamily> families = {
        {"Arm6",
         "Arm6.xml",
         {0, -20, 30, 0, 45, 0, 0, 0, 0},
         "<PathGeneration Optimize=\"true\" SlicingMS=\"50\" LookAhead=\"8\" GeneratorType=\"02Linear\" "
         "SmoothDistCart=\"50\" SmoothDistJoint=\"10\"/>"},
        {"ScaraTool", "ScaraTool.xml", {-100, 30, -90, 0, 0, 0, 0, 0, 0}},
        {"DeltaRot", "DeltaRot.xml", {30, 30, 30, 0, 0, 0, 0, 0, 0}},
        {"Arm5", "Arm5.xml", {0, 20, 10, 60, 0, 0, 0, 0, 0}},
        {"Arm4", "Arm4.xml", {0, 20, 90, 70, 0, 0, 0, 0, 0}},
        {"Gantry3", "Gantry3.xml", {400, 300, 150, 0, 0, 0, 0, 0, 0}},
        {"ScaraPlain", "ScaraPlain.xml", {-60, 30, -90, 0, 0, 0, 0, 0, 0}},
        {"Plane3", "Plane3.xml", {20, 90, 20, 0, 0, 0, 0, 0, 0}, "", true},
        {"DeltaLin", "DeltaLin.xml", {150, 150, 150, 0, 0, 0, 0, 0, 0}},
        {"Delta2Lin", "Delta2Lin.xml", {150, 150, 0, 0, 0, 0, 0, 0, 0}, "", true},
        // Elbow bent, tool pointing down, the wrist well off its straight line.
        {"Numeric6", "Numeric6.xml", {0, -30, 50, 0, -70, 0, 0, 0, 0}},
    };
    return families;
}

// The family of that name (test set-up fails on an unknown one).
inline const KinematicFamily& FamilyNamed(const std::string& name)
{
    for (const KinematicFamily& family : KinematicFamilies())
        if (family.name == name)
            return family;
    throw std::invalid_argument("no kinematic family " + name);
}

} // namespace ZorvanTest
