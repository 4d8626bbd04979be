// The memory shared as in the running system: a control cycle writing
// "#position" at 1 kHz, three front-end threads setting, converting and
// reading variables, evaluating conditions and using pallet definitions,
// one thread swapping the kinematic clone, and a listener that reads back
// from the memory. Built with -DZORVAN_TSAN=ON this runs for seconds and
// shows races; in the normal suite it runs briefly and shows deadlocks.

#include "programs/BooleanLogicParser.h"

#include "ProgramsTestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

using namespace ZorvanTest;
using Zorvan::Programs::MakeMatrixDefinition;
using Zorvan::Programs::MatrixDefinition;
using Zorvan::Programs::MatrixGridPoint;
using Zorvan::Programs::SYSTEM_VARIABLE_PATH_INDEX;
using Zorvan::Programs::SYSTEM_VARIABLE_POSITION_NAME;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kRunTime{4000};
#else
constexpr std::chrono::milliseconds kRunTime{400};
#endif

using Joints = std::array<float, 9>;
const Joints kCentre = {12.0f, 25.0f, -35.0f, 20.0f, 40.0f, -15.0f, 0, 0, 0};

// Waits for a thread's end; a thread that does not end in time is a
// deadlock, and the process cannot end cleanly any more.
void JoinOrAbort(std::future<void>& done, const char* what)
{
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s did not finish\n", what);
        std::abort();
    }
    done.get();
}

TEST_F(ProgramMemoryTest, CycleFrontEndsAndKinematicSwapsShareTheMemory)
{
    const auto master = SixAxisArm();
    InitializeWith(master->clone());
    DataTypes::Matrix44 pose;
    {
        auto arm = master->clone();
        arm->SetJoints(kCentre, false);
        pose = arm->m_Tcp;
    }
    float poseA, poseB, poseC;
    pose.GetABCDeg(&poseA, &poseB, &poseC);

    std::atomic<long> reports{0};
    std::atomic<long> readBacks{0};
    Memory().SetVariableChangedCallback([this, &reports, &readBacks](std::shared_ptr<const MemoryPosition> v) {
        reports.fetch_add(1);
        MemoryPosition now;
        if (Memory().TryGetVariable(v->m_Name, now))
            readBacks.fetch_add(1);
    });

    std::atomic<bool> stop{false};
    std::atomic<long> cycles{0};
    Joints lastCycleJoints{};

    auto cycle = std::async(std::launch::async, [&] {
        DataTypes::RobotState state;
        state.tcp = pose;
        state.UpdateABC();
        const MemoryPosition pathIndex(SYSTEM_VARIABLE_PATH_INDEX, -1.0, true);
        auto next = std::chrono::steady_clock::now();
        for (long n = 0; !stop.load(); ++n) {
            state.targetJointPos = kCentre;
            state.targetJointPos[0] += static_cast<float>(n % 200) * 0.005f;
            Memory().SetVariablePos(SYSTEM_VARIABLE_POSITION_NAME, state, true, StoreContentType::Both, false);
            Memory().SetVariable(pathIndex, StoreContentType::Unchanged, true);
            lastCycleJoints = state.targetJointPos;
            cycles.fetch_add(1);
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    });

    auto frontEnd = [&](int id) {
        const std::string own = "w" + std::to_string(id);
        Zorvan::BooleanLogicParser::BooleanLogicParserFrontend condition;
        condition.SetExpression("shared >= 0 and #position.a1 > 0 or " + own + "_n < 0");
        DataTypes::RobotState cycleCopy;
        const MatrixDefinition pallet = MakeMatrixDefinition(DataTypes::RobotState(), cycleCopy, cycleCopy, 3, 2);
        for (long k = 0; !stop.load(); ++k) {
            // Cleared before this pass writes, so "shared" stands at the end.
            if (id == 0 && k % 50 == 49)
                Memory().Clear();
            Memory().SetVariableSingle("shared", static_cast<double>(k), true, false);
            Memory().SetVariableSingle(own + "_n", static_cast<double>(k % 7), true, k % 3 == 0);
            Memory().SetVariablePosJoint(own + "_j", true, kCentre[0] + id, kCentre[1], kCentre[2], kCentre[3],
                                         kCentre[4], kCentre[5], 0, 0, 0);
            Memory().SetVariablePosCart(own + "_c", true, pose(0, 3), pose(1, 3), pose(2, 3), poseA, poseB, poseC, 0, 0,
                                        0);
            Memory().ChangeNumVariable(own + "_n", static_cast<double>(k % 5));
            EXPECT_EQ(Memory().GetVariableType("#position"), MemoryPosition::TypePosition);
            try {
                condition.GetCurrentResult(&Memory(), &cycleCopy);
            } catch (const std::invalid_argument&) {
                // Another front end's Clear removed the thread's own number.
            }
            Memory().SetMatrixDefinition(k % 2 == 0 ? "Pallet" : "pallet" + own, pallet, id == 0);
            try {
                MatrixGridPoint(cycleCopy, Memory().GetMatrixDefinition("PALLET"), 1, 1);
            } catch (const ProgramMemory::MatrixNotDefined&) {
                // Cleared by another front end (only front end 0 stores for the logic interpreter).
            }
            if (Memory().HasVariable(own + "_c"))
                Memory().SetVariable(MemoryPosition(own + "_copy", Memory().GetVariable("#position").m_State, false),
                                     StoreContentType::Cartesian, true);
            (void)Memory().GetVariableNames();
            if (id == 1 && k % 40 == 39)
                Memory().SetModbusVariablesEnabled(k % 80 == 39);
            if (id == 2 && k % 30 == 29) {
                Memory().AddNewPersistentVariable("Number");
                Memory().OnProgramRunStateChanged(k % 60 == 29);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    std::future<void> frontEnds[3] = {std::async(std::launch::async, frontEnd, 0),
                                      std::async(std::launch::async, frontEnd, 1),
                                      std::async(std::launch::async, frontEnd, 2)};

    std::atomic<long> swaps{0};
    auto swapper = std::async(std::launch::async, [&] {
        while (!stop.load()) {
            Memory().SetKinematics(master->clone());
            swaps.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::this_thread::sleep_for(kRunTime);
    stop.store(true);
    JoinOrAbort(cycle, "the cycle");
    for (std::future<void>& done : frontEnds)
        JoinOrAbort(done, "a front end");
    JoinOrAbort(swapper, "the kinematic swapper");

    // The cycle kept its pace (a slow machine still manages one in five).
    EXPECT_GT(cycles.load(), kRunTime.count() / 5);
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(reports.load(), 0);
    EXPECT_GT(readBacks.load(), 0); // the listener read back without a deadlock
    EXPECT_EQ(Memory().GetVariable("#position").m_State.targetJointPos, lastCycleJoints);
    const std::vector<std::string> names = Memory().GetVariableNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "#position"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "shared"), 1);
}

} // namespace
