// The panel jogs with the dead band of the robot file read last: the
// start-up's robot master reads the bundled demo's robot file, whose
// DisplayPort names a panel played on a pseudo-terminal, the start-up
// connects the process's status display to it, and the display's own
// reader decodes the panel's jog bytes with the file's JogBias, also after
// the robot file was read again with another one.

#include "DemoData.h"
#include "PanelTestSupport.h"

#include "app/Display4DS.h"
#include "app/ProcessGlobals.h"
#include "app/StartUpRobotBinding.h"
#include "config/StartupConfig.h"
#include "project/ProjectManager.h"
#include "robot/RobotMaster.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>

#include <fstream>
#include <regex>

namespace ZorvanTest {
namespace {

using Zorvan::Display4DS;
using Zorvan::Logging::LogLevel;

const char* const RobotFile = "Data/Robots/Arms/C6/C6.xml";

class PanelJogBiasTest : public DemoDataTest {
protected:
    void TearDown() override
    {
        Zorvan::Display().StopUpdater();
        Zorvan::Display().SetClock({});
        Display4DS::jogBias = 30;
        Zorvan::RobotMaster::SetMissionInterpreterFactory({});
        DemoDataTest::TearDown();
    }

    // The robot file's Zorvan line with the panel's port and the given
    // JogBias attribute (empty: none).
    void WriteZorvanLine(const std::string& port, const std::string& jogBias)
    {
        std::string text = ReadWholeFile(RobotFile);
        const std::string line = "<Zorvan DebugMode=\"false\" DisplayPort=\"" + port + "\" " + jogBias +
            " FunctionButtonRefAll=\"refall\" IgnoreConsistencyCheck=\"false\"/>";
        text = std::regex_replace(text, std::regex("<Zorvan [^>]*/>"), line);
        std::ofstream(RobotFile) << text;
    }

    // The jog value 1 the process's display decoded from a panel frame
    // whose first stick byte is 150 (22 steps off centre, jog mode 0); the
    // frame's override key tells when the reader has taken it.
    float JogOf(PtyPanel& panel)
    {
        ++m_Frame;
        panel.SendNoWait(InputFrame(0, m_Frame, {150, 128, 128, 128, 128, 128, 128, 128, 128}, 60));
        int code = 0;
        int parameter = 0;
        float value = 0.0f;
        const bool taken = WaitFor([&] {
            panel.Discard(); // the writer's frames
            Zorvan::Display().GetCommand(code, parameter, value);
            return code == Zorvan::OperatorCommand::SetOverride && value == static_cast<float>(m_Frame);
        });
        EXPECT_TRUE(taken) << "the display's reader never took frame " << m_Frame;
        return Zorvan::Display().GetJogValues()[0];
    }

    FakeClock m_Clock;
    int m_Frame = 0;
};

TEST_F(PanelJogBiasTest, ThePanelJogsWithTheJogBiasOfTheRobotFileReadLast)
{
    PtyPanel panel;
    WriteZorvanLine(panel.Path(), "JogBias=\"0\"");
    Zorvan::Configuration::StartupConfig settings;
    settings.simulation = true;
    Zorvan::StartUpRobot robot(settings);
    Zorvan::ProjectManager project("Data/Projects/Corvane.prj");
    ASSERT_EQ(robot.ReadProject(project), 0) << Reason();

    // The frames age only when the test moves this clock.
    Zorvan::Display().SetClock(m_Clock.Function());
    Zorvan::Display().SetPortSleep([](std::chrono::milliseconds) {});
    panel.Send({0xFF, 0x00});
    robot.ConnectDisplay();
    ASSERT_TRUE(Zorvan::Display().IsConnected());

    // 22 steps off centre: 11 without a dead band, nothing inside the
    // default one of 30; the first stick's value is negated.
    EXPECT_EQ(JogOf(panel), -11.0f) << "JogBias=\"0\"";

    // The robot file read again with other values while the panel jogs.
    const struct {
        const char* attribute;
        float jog;
        const char* warning;
    } reads[] = {
        {"JogBias=\"12\"", -5.0f, nullptr},
        {"JogBias=\"abc\"", -5.0f, "RobotMaster: Could not parse JogBias value"}, // the one before stays
        {"", -5.0f, nullptr}, // none given: the one before stays
        {"JogBias=\"30\"", 0.0f, nullptr},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.attribute);
        WriteZorvanLine(panel.Path(), read.attribute);
        DrainRelay();
        Zorvan::ProjectManager again("Data/Projects/Corvane.prj");
        ASSERT_EQ(robot.ReadProject(again), 0) << Reason();
        const auto warnings = TextsOf(DrainRelay(), LogLevel::WARN);
        if (read.warning != nullptr) {
            EXPECT_THAT(warnings, testing::Contains(read.warning));
        }
        EXPECT_EQ(JogOf(panel), read.jog);
    }
}

} // namespace
} // namespace ZorvanTest
