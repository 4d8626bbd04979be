#pragma once
// The six-axis arm of the tests (Arm6.xml: joints 45/60 deg/s, 300/400
// deg/s²; TCP 250 mm/s, 800 mm/s²; 4 ms cycle) with a path generator of
// its own: lines at 250 mm/s round a 200 mm square standing in the y-z
// plane from the home pose (joints 0, -20, 30, 0, 45, 0), every corner
// blended over 100 mm, the tool held at the home pose's orientation
// (A, B, C about 180, 35, 180) all the way: a square in Cartesian position
// only, inverse kinematics along every line and blend.

#include "programs/PathGenerator_02Linear.h"
#include "programs/commands/CommandLinear.h"

#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include <memory>
#include <string>

namespace ZorvanBench {

class ArmCorners {
public:
    // A generator planning `corners` blended corners (look-ahead corners + 1).
    explicit ArmCorners(int corners)
    {
        auto arm = std::make_unique<Zorvan::Kinematic::RobotKinematicArticulatedArm6Axis>();
        arm->Init("Bench", "Arm6", ZORVAN_ARM6_ROBOT_FILE, 0);
        arm->m_CycleTimeMs = 4.0;
        arm->SetJoints(Home(), false);
        DataTypes::RobotState home;
        arm->GetPosition(home);
        // The arm kinematics leave A, B, C at 0: taken as the commands'
        // orientation, the first leg would also turn the tool 145 deg.
        home.UpdateABC();
        m_Start.tcp = home.tcp;
        m_Start.a = home.a;
        m_Start.b = home.b;
        m_Start.c = home.c;
        m_Start.targetJointPos = Home();
        const DataTypes::MotionLimits limits = arm->m_Limits;

        m_Generator = std::make_unique<Zorvan::Programs::PathGenerator_02Linear>(100.0f, 10.0f, corners + 1);
        m_Generator->Init(true, 50, true);
        m_Generator->InitVelAcc(limits);
        m_Generator->SetKinematics(std::move(arm));
        const DataTypes::Vector3 origin = home.tcp.GetTranslation();
        static const float offsets[4][2] = {{200, 0}, {200, -200}, {0, -200}, {0, 0}};
        for (int i = 0; i <= corners; ++i) {
            const DataTypes::Vector3 target{origin.x, origin.y + offsets[i % 4][0], origin.z + offsets[i % 4][1]};
            auto command = std::make_shared<Zorvan::Programs::CommandLinear>(nullptr, nullptr, target,
                                                                             DataTypes::Vector3{home.a, home.b, home.c},
                                                                             std::array<float, 3>{}, "#base", nullptr);
            command->m_Vel = 250;
            command->m_Smooth = 100;
            command->m_Acc = 100;
            if (i == 0)
                m_Generator->SetFirstCmd(command, &m_Start, 0, 1);
            else
                m_Generator->SetNextCmd(command, i, i + 1);
        }
    }

    static std::array<float, 9> Home() { return {0, -20, 30, 0, 45, 0, 0, 0, 0}; }
    // Back at the start, as SetFirstCmd leaves the generator's kinematic.
    void Rewind()
    {
        std::lock_guard lock(m_Generator->m_KinematicMutex);
        m_Generator->m_Kinematic->SetJoints(Home(), false);
        m_Generator->m_CurrentElement = 0;
    }

    Zorvan::Programs::PathGenerator_02Linear& Generator() { return *m_Generator; }
    const DataTypes::RobotState& Start() const { return m_Start; }

private:
    DataTypes::RobotState m_Start;
    std::unique_ptr<Zorvan::Programs::PathGenerator_02Linear> m_Generator;
};

} // namespace ZorvanBench
