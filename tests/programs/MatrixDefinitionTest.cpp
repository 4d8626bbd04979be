// Pallet definitions: the stored entries of the program memory (names,
// replacement, Clear) and the grid rule (indices, interpolation, a single
// row).

#include "ProgramsTestSupport.h"

#include "support/ExpectThrowText.h"

#include <cmath>

using namespace ZorvanTest;
using Zorvan::Programs::MakeMatrixDefinition;
using Zorvan::Programs::MatrixDefinition;
using Zorvan::Programs::MatrixGridCoordinates;
using Zorvan::Programs::MatrixGridPoint;

namespace {

// B differs from this base corner in each coordinate and angle, so an interpolation that drops one
// component shows up.
DataTypes::RobotState PointA() { return PositionState(100, 0, 50, 10, 0, 170, {0, 10, 20, 30, 40, 50, 60, 70, 80}); }
DataTypes::RobotState PointB() { return PositionState(300, 40, 70, 30, 10, 150, {10, 30, 60, 10, 0, 90, 100, 70, 40}); }
DataTypes::RobotState PointC()
{
    return PositionState(100, 200, 50, 10, 0, 170, {-20, 10, 20, 30, 40, 50, 60, 70, 80});
}

// A is the point at index (0, 0), B the far end along X and C the far end along Y. The counts
// include both ends: with countX 3 the points along X are A, the halfway point and B.
MatrixDefinition Pallet(int countX, int countY)
{
    return MakeMatrixDefinition(PointA(), PointB(), PointC(), countX, countY);
}

TEST_F(ProgramMemoryTest, MatrixNamesDifferingInLetterCaseAreOneEntry)
{
    Memory().SetMatrixDefinition("Pallet1", Pallet(3, 2), false);
    // Differs from the first store in spelling, both counts and the flag, so the reads below can
    // tell a replaced entry from a kept one.
    Memory().SetMatrixDefinition("PALLET1", Pallet(4, 5), true);
    EXPECT_TRUE(Memory().HasMatrixDefinition("pallet1"));
    const MatrixDefinition stored = Memory().GetMatrixDefinition("pallet1");
    EXPECT_EQ(stored.countX, 4);
    EXPECT_EQ(stored.countY, 5);
    // The second store replaced the flag too: the entry survives a clear.
    Memory().Clear();
    EXPECT_TRUE(Memory().HasMatrixDefinition("Pallet1"));
}

TEST_F(ProgramMemoryTest, AMissingMatrixIsNamedAsSpelled)
{
    ExpectThrowText<ProgramMemory::MatrixNotDefined>([&] { Memory().GetMatrixDefinition("Foo"); },
                                                     "Matrix name \"Foo\" not defined!");
    // The check above proves the throw and its text; this second call catches the exception to
    // read the name it carries.
    try {
        Memory().GetMatrixDefinition("Foo");
    } catch (const ProgramMemory::MatrixNotDefined& e) {
        EXPECT_EQ(e.GetName(), "Foo");
    }
    // Asked after two failed lookups: looking a name up must not create an entry.
    EXPECT_FALSE(Memory().HasMatrixDefinition("foo"));
}

TEST_F(ProgramMemoryTest, ClearKeepsOnlyTheLogicInterpretersMatrices)
{
    Memory().SetMatrixDefinition("FromMotion", Pallet(3, 2), false);
    Memory().SetMatrixDefinition("FromLogic", Pallet(3, 2), true);
    Memory().Clear();
    EXPECT_FALSE(Memory().HasMatrixDefinition("frommotion"));
    EXPECT_TRUE(Memory().HasMatrixDefinition("fromlogic"));
}

// The expected x and y are compared when inside is true; in the outside rows they are fillers.
struct IndexCase {
    long long index;
    bool inside;
    int x;
    int y;
};

TEST(MatrixGridTest, IndicesRunAlongXFirst)
{
    // countX 3, countY 2.
    for (const IndexCase& row :
         {IndexCase{0, true, 0, 0}, IndexCase{2, true, 2, 0}, IndexCase{3, true, 0, 1}, IndexCase{4, true, 1, 1},
          IndexCase{5, true, 2, 1}, IndexCase{6, false, 0, 0}, IndexCase{-1, false, 0, 0}}) {
        // -7 is no grid coordinate, so a refused call that writes x is noticed. Index 4 with
        // countX 3 gives y = 4 / 3 = 1 and x = 4 - 3 = 1; index 6 = 3 * 2 is the first one past
        // the grid.
        int x = -7, y = -7;
        EXPECT_EQ(MatrixGridCoordinates(row.index, 3, 2, x, y), row.inside) << row.index;
        if (row.inside) {
            EXPECT_EQ(x, row.x) << row.index;
            EXPECT_EQ(y, row.y) << row.index;
        } else {
            EXPECT_EQ(x, -7) << row.index;
        }
    }
    int x = 0, y = 0;
    EXPECT_FALSE(MatrixGridCoordinates(0, 0, 2, x, y)); // no division by zero
    EXPECT_FALSE(MatrixGridCoordinates(0, -3, 2, x, y));
    EXPECT_FALSE(MatrixGridCoordinates(0, 3, 0, x, y));
}

TEST(MatrixGridTest, APointHalfwayTakesEverythingElseFromTheBase)
{
    // The fields a grid point must take over get recognizable values, while tcp and targetJointPos
    // get values that must be overwritten.
    DataTypes::RobotState base;
    base.actualJointPos = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    base.dIns[5] = true;
    base.targetToolAxes[0] = 42.0f;
    base.tcp.SetTranslation(-1, -1, -1);
    base.targetJointPos.fill(-99.0f);

    // With countX 3, x = 1 is 1 / (3 - 1), half of the way from A to B: the X position becomes
    // (100 + 300) / 2 = 200 and the angle c (170 + 150) / 2 = 160.
    const DataTypes::RobotState half = MatrixGridPoint(base, Pallet(3, 2), 1, 0);
    const DataTypes::RobotState a = PointA();
    const DataTypes::RobotState b = PointB();
    for (int k = 0; k < 3; ++k)
        EXPECT_FLOAT_EQ(half.tcp(k, 3), (a.tcp(k, 3) + b.tcp(k, 3)) / 2) << k;
    EXPECT_FLOAT_EQ(half.a, (a.a + b.a) / 2);
    EXPECT_FLOAT_EQ(half.b, (a.b + b.b) / 2);
    EXPECT_FLOAT_EQ(half.c, (a.c + b.c) / 2);
    for (std::size_t j = 0; j < 9; ++j)
        EXPECT_FLOAT_EQ(half.targetJointPos[j], (a.targetJointPos[j] + b.targetJointPos[j]) / 2) << j;
    // The rotation follows the angles.
    DataTypes::Matrix44 rotation;
    // Rebuilds the pose from the interpolated angles; averaging two rotation matrices entry by
    // entry does not in general give a rotation.
    rotation.SetRotationABCDeg(half.a, half.b, half.c);
    rotation.SetTranslation(half.tcp.GetTranslation());
    EXPECT_TRUE(half.tcp.Equals(rotation, 1e-6f));
    EXPECT_EQ(half.actualJointPos, base.actualJointPos);
    EXPECT_TRUE(half.dIns[5]);
    EXPECT_EQ(half.targetToolAxes[0], 42.0f);

    // The far corners are B and C.
    const DataTypes::RobotState corner = MatrixGridPoint(base, Pallet(3, 2), 2, 0);
    EXPECT_TRUE(corner.tcp.Equals(b.tcp, 1e-4f));
    EXPECT_EQ(corner.targetJointPos, b.targetJointPos);
    const DataTypes::RobotState far = MatrixGridPoint(base, Pallet(3, 2), 0, 1);
    EXPECT_TRUE(far.tcp.Equals(PointC().tcp, 1e-4f));
}

TEST(MatrixGridTest, AnglesCrossingHalfTurnInterpolateThroughZero)
{
    const DataTypes::RobotState a = PositionState(0, 0, 0, 179, 0, -170, {});
    const DataTypes::RobotState b = PositionState(100, 0, 0, -179, 0, 170, {});
    const MatrixDefinition d = MakeMatrixDefinition(a, b, a, 3, 1);
    // The delta is the plain difference -179 - 179 = -358, not the short way of +2 degrees, so the
    // halfway angle is 179 - 179 = 0. The angle c runs from -170 by 340 / 2 to 0 likewise.
    EXPECT_FLOAT_EQ(d.deltaOriX[0], -358.0f);
    const DataTypes::RobotState middle = MatrixGridPoint(DataTypes::RobotState(), d, 1, 0);
    EXPECT_NEAR(middle.a, 0.0f, 1e-4);
    EXPECT_NEAR(middle.c, 0.0f, 1e-4);
}

TEST(MatrixGridTest, ASingleRowHasNoNaNPoints)
{
    for (auto [countX, countY] : {std::pair{1, 3}, std::pair{3, 1}, std::pair{1, 1}}) {
        const MatrixDefinition d = Pallet(countX, countY);
        // With a count of 1 the divisor count - 1 would be 0, so the factor itself has to be 0.
        // For larger counts the conditional yields 0.0 and nothing is checked.
        EXPECT_EQ(countX == 1 ? d.factorX : 0.0, 0.0);
        EXPECT_EQ(countY == 1 ? d.factorY : 0.0, 0.0);
        for (int y = 0; y < countY; ++y) {
            for (int x = 0; x < countX; ++x) {
                const DataTypes::RobotState point = MatrixGridPoint(DataTypes::RobotState(), d, x, y);
                for (int k = 0; k < 3; ++k)
                    EXPECT_TRUE(std::isfinite(point.tcp(k, 3))) << countX << "x" << countY;
                for (float joint : point.targetJointPos)
                    EXPECT_TRUE(std::isfinite(joint));
                EXPECT_TRUE(std::isfinite(point.a));
            }
        }
    }
    // One column of three: the middle point lies halfway between A and C.
    const DataTypes::RobotState middle = MatrixGridPoint(DataTypes::RobotState(), Pallet(1, 3), 0, 1);
    // A has Y 0 and C has Y 200, so row 1 of 3 lies at 200 * 1 / (3 - 1) = 100.
    EXPECT_FLOAT_EQ(middle.tcp(1, 3), 100.0f);
}

} // namespace
