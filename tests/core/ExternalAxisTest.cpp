/*
 * Checks how an external axis converts its settings to and from text, derives its controller type
 * from a temperature scale, and compares with another axis. The tests share no state: they call
 * static conversions or set the fields of a fresh axis directly. Expected texts are compared
 * whole, so a change in wording or number format shows up here.
 */
#include "core/ExternalAxis.h"

#include <gtest/gtest.h>

using Zorvan::Hardware::ExternalAxis;

TEST(ExternalAxis, TextConversions)
{
    EXPECT_EQ(ExternalAxis::KinematicFromString("INDEPENDENT"), ExternalAxis::Independent);
    // Text that names no kinematic falls back to Dependent instead of failing.
    EXPECT_EQ(ExternalAxis::KinematicFromString(""), ExternalAxis::Dependent);
    EXPECT_EQ(ExternalAxis::KinematicToString(ExternalAxis::Dependent), "Dependent");
    EXPECT_EQ(ExternalAxis::KinematicToString(ExternalAxis::Independent), "Independent");

    EXPECT_EQ(ExternalAxis::MotionModeFromString("Torque"), 10);
    EXPECT_EQ(ExternalAxis::MotionModeFromString("VELOCITY"), 2);
    // "speed" is not another word for velocity here: it gives 4, while "VELOCITY" gives 2.
    EXPECT_EQ(ExternalAxis::MotionModeFromString("speed"), 4);
    EXPECT_EQ(ExternalAxis::MotionModeToString(3), "Position");
    EXPECT_EQ(ExternalAxis::MotionModeToString(2), "Velocity");
    EXPECT_EQ(ExternalAxis::MotionModeToString(10), "Torque");

    EXPECT_EQ(ExternalAxis::ControllerTypeFromString("BLDC"), ExternalAxis::BLDC);
    EXPECT_EQ(ExternalAxis::ControllerTypeFromString("Stepper"), ExternalAxis::Stepper);
    EXPECT_EQ(ExternalAxis::ControllerTypeFromString("servo"), ExternalAxis::Other);
    EXPECT_EQ(ExternalAxis::ControllerTypeToString(1), "BLDC");
    // Numbers without a type of their own are written as "Other", just as unknown names are read.
    EXPECT_EQ(ExternalAxis::ControllerTypeToString(7), "Other");
}

TEST(ExternalAxis, DetectControllerTypeFromTemperatureScale)
{
    struct Row {
        float scale;
        ExternalAxis::ControllerType expected;
    };
    // The match allows a small deviation: 0.31 still counts as 0.3125, while 0.012 is already too
    // far from the BLDC value.
    const Row rows[] = {{0.3125f, ExternalAxis::Stepper},
                        {0.31f, ExternalAxis::Stepper},
                        {0.0105f, ExternalAxis::BLDC},
                        {0.012f, ExternalAxis::Other},
                        {1.0f, ExternalAxis::Other}};
    for (const Row& row : rows) {
        ExternalAxis axis;
        axis.m_TempScale = row.scale;
        axis.DetectControllerType();
        EXPECT_EQ(axis.m_ControllerType, row.expected) << row.scale;
    }
}

TEST(ExternalAxis, ToStringByMotionMode)
{
    ExternalAxis axis;
    axis.m_Number = 1;
    axis.m_CanId = 64;
    // Everything after the CAN-ID comes from the defaults of a new axis.
    EXPECT_EQ(axis.ToString(), "ID=1, CAN-ID=64, Mode=Position, Type=Dependent, Min=-1000, Max=1000");
    axis.m_Min = -12.5;
    axis.m_Kinematic = ExternalAxis::Independent;
    EXPECT_EQ(axis.ToString(), "ID=1, CAN-ID=64, Mode=Position, Type=Independent, Min=-12.5, Max=1000");
    axis.m_MotionMode = ExternalAxis::Velocity;
    // The limits and the kinematic are still set, but they are printed in position mode only.
    EXPECT_EQ(axis.ToString(), "ID=1, CAN-ID=64, Mode=Velocity");
    axis.m_MotionMode = ExternalAxis::Torque;
    EXPECT_EQ(axis.ToString(), "ID=1, CAN-ID=64");
}

TEST(ExternalAxis, EqualityComparesEveryField)
{
    ExternalAxis a;
    ExternalAxis b;
    EXPECT_TRUE(a == b);
    b.m_Name = "x";
    EXPECT_FALSE(a == b);
    // Copying first makes the two equal again, so the offset is the only difference left.
    b = a;
    b.m_Offset = 0.5;
    EXPECT_FALSE(a == b);
}
