// The dynamics check with its three threads at once: the cycle evaluating,
// the project reader re-reading the robot file (which restarts the writer
// thread and truncates the file), a front end switching force control.
// Short here; run under ThreadSanitizer (-DZORVAN_TSAN=ON) for races.

#include "core/StringUtils.h"

#include "DynamicsTestSupport.h"

#include <atomic>
#include <thread>

namespace ZorvanTest {
namespace {

class DynamicControlStressTest : public DynamicsTest {};

TEST_F(DynamicControlStressTest, CycleReinitialisationAndFrontEndTogether)
{
    const std::string axes = "<DynamicAxis AxisIndex=\"0\" JogEnabled=\"1\" StopEnabled=\"1\" StopForce=\"1e9\"/>"
                             "<DynamicAxis AxisIndex=\"1\" JogEnabled=\"1\"/>";
    const std::vector<std::string> files = {
        WriteRobotFile("<Dynamic DynamicType=\"3Axis\" StartDelay=\"0\" LogInterval=\"0.02\" LogIntervalFile=\"0\">"
                       "<Lagrangian3Axes Mass1=\"2\"/>" +
                       axes + "</Dynamic>"),
        WriteRobotFile("<Dynamic DynamicType=\"1Axis\" StartDelay=\"0\" LogInterval=\"-1\" LogIntervalFile=\"0\" "
                       "NumSamplesInput=\"3\"><Lagrangian1Axis/>" +
                       axes + "</Dynamic>"),
        WriteRobotFile("<Dynamic DynamicType=\"3Axis\" StartDelay=\"0\" LogInterval=\"-1\" LogIntervalFile=\"-1\">"
                       "<Lagrangian3Axes/>" +
                       axes + "</Dynamic>"),
    };
    DynamicControl dynamics;
    DataTypes::RobotState setupState;
    dynamics.Initialize(files[0], setupState);

    std::atomic<bool> done{false};
    std::atomic<int> stops{0};
    std::thread cycle([&] {
        DataTypes::RobotState state;
        state.hardwareStateString = "NoError";
        std::array<float, 9> jog{};
        for (int tick = 0; tick < 3000; ++tick) {
            state.targetJointPos[1] = static_cast<float>(tick % 200) * 0.05f;
            state.jointCurrents[0] = tick % 11;
            if (!dynamics.Update(state, jog, 10s))
                ++stops;
            for (float value : jog)
                if (value < -100.0f || value > 100.0f)
                    ++stops;
        }
        done = true;
    });
    std::thread frontEnd([&] {
        for (bool on = false; !done; on = !on) {
            dynamics.m_ForceControlOn.store(on);
            (void)dynamics.m_ForceControlConfigured.load();
            std::this_thread::yield();
        }
    });
    for (std::size_t n = 1; !done; ++n) {
        dynamics.Initialize(files[n % files.size()], setupState);
        std::this_thread::sleep_for(2ms);
    }
    cycle.join();
    frontEnd.join();
    EXPECT_EQ(stops.load(), 0);

    // The file of the last reading with file rows is whole: its header and
    // rows of one or three joints.
    dynamics.Initialize(files[0], setupState);
    DataTypes::RobotState state;
    state.hardwareStateString = "NoError";
    std::array<float, 9> jog{};
    for (int tick = 0; tick < 10; ++tick)
        dynamics.Update(state, jog, 10s);
    dynamics.WaitForLogWriter();
    const std::vector<std::string> lines = FileLines("dynamics.csv");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], Zorvan::Dynamics::DynamicsLogWriter::HeaderLine());
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t fields = StringUtils::Split(lines[i], ';').size();
        EXPECT_EQ(fields, 19u) << lines[i];
    }
}

} // namespace
} // namespace ZorvanTest
