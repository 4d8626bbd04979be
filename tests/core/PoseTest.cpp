/*
 * Checks angle wrapping, arithmetic and equality of Pose against fixed values. The results are
 * compared exactly where floats can hold them, and with a tolerance where a multiple of 2 pi is
 * taken off.
 */
#include "core/Pose.h"

#include <gtest/gtest.h>

using DataTypes::Pose;

TEST(Pose, NormalizeAngle)
{
    struct Row {
        float in;
        float out;
    };
    // Inputs several turns out must wrap fully: 20 needs three turns off, 20 - 6 pi = 1.15044408.
    const Row rows[] = {
        {-2.0f, -2.0f},       {3.0f, 3.0f},        {0.0f, 0.0f},         {3.5f, -2.78318531f},
        {-4.0f, 2.28318531f}, {7.0f, 0.71681469f}, {20.0f, 1.15044408f}, {-20.0f, -1.15044408f},
    };
    for (const Row& row : rows)
        EXPECT_NEAR(Pose::NormalizeAngle(row.in), row.out, 1e-6) << row.in;
    EXPECT_EQ(Pose::NormalizeAngle(-2.0f), -2.0f); // in range: unchanged exactly
    EXPECT_EQ(Pose::NormalizeAngle(3.0f), 3.0f);
}

TEST(Pose, Arithmetic)
{
    const Pose d = Pose(1, 2, 0.5f) - Pose(0, 0, 0);
    EXPECT_EQ(d.heading, 0.5f);
    EXPECT_EQ(d.position, (DataTypes::Vector3{1, 2, 0}));
    // The difference drops z.
    const Pose dz = Pose(DataTypes::Vector3{1, 1, 5}, 0) - Pose(DataTypes::Vector3{0, 0, 2}, 0);
    EXPECT_EQ(dz.position.z, 0.0f);

    // Heading takes no part in the distance: 1 and -2 differ, yet the 3-4-5 triangle gives 5.
    EXPECT_DOUBLE_EQ(Pose(0, 0, 1).Distance(Pose(3, 4, -2)), 5.0);

    Pose sum(DataTypes::Vector3{1, 2, 3}, 4);
    sum += Pose(DataTypes::Vector3{1, 1, 1}, 1);
    EXPECT_EQ(sum, Pose(DataTypes::Vector3{2, 3, 4}, 5));
    sum /= 2;
    EXPECT_EQ(sum, Pose(DataTypes::Vector3{1, 1.5f, 2}, 2.5f));
    EXPECT_EQ(sum * 2, Pose(DataTypes::Vector3{2, 3, 4}, 5));
    EXPECT_NE(Pose(0, 0, 0), Pose(0, 0, 0.001f));
    EXPECT_EQ(Pose(), Pose(0, 0, 0));
}
