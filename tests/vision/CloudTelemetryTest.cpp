// The cloud telemetry and pictures: the error-word translation, the
// collection of the twelve texts from a scripted robot (a simulation
// protocol whose error texts, module texts, temperatures and module counts
// the test sets, and a program list it publishes), the picture state of a
// configured camera, and the whole client against Debian's mosquitto with a
// paho-mqtt subscriber (Pillow opens the pictures), its passes counted on an
// injected clock.

#include "MqttBrokerRig.h"
#include "VisionTestSupport.h"

#include "config/StateSingleton.h"
#include "core/DeviceIdentity.h"
#include "core/Version.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "robot/RobotMaster.h"
#include "vision/CameraManager.h"
#include "vision/CloudRobotBinding.h"
#include "vision/CloudTelemetry.h"
#include "vision/MqttClient.h"

#include "support/FakeClock.h"
#include "support/KnownDeviceIdentity.h"
#include "support/StepSleep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace ZorvanTest {
namespace {

using Zorvan::Cloud::CameraData;
using Zorvan::Cloud::CloudRobotLink;
using Zorvan::Cloud::MqttClient;
using Zorvan::Cloud::ProgramSnapshot;
using Zorvan::Cloud::TelemetryData;
using Zorvan::Cloud::TranslateHwError;
using Zorvan::Hardware::HardwareProtocol;
using Zorvan::Logging::LogLevel;

// A simulation protocol with the texts, temperatures and counts a test sets.
class ScriptedProtocol : public Zorvan::Hardware::HardwareProtocolSimulation {
public:
    ScriptedProtocol() : HardwareProtocolSimulation(0, 0) {}
    // Both texts are copied under the same lock that SetError writes under, so a pass on the
    // updater thread gets a matching long and short text, not half of one change.
    void GetError(std::string& text, std::string& shortText) override
    {
        std::lock_guard lock(m_Mutex);
        text = m_Text;
        shortText = m_Short;
    }
    void GetErrors(ErrorTexts& texts) override
    {
        std::lock_guard lock(m_Mutex);
        // The throw leaves the caller's array untouched. A collection that has already called
        // GetError therefore holds new error texts while its module texts are still the old ones,
        // which the throwing test relies on.
        if (m_ThrowFromErrors)
            throw std::runtime_error("module list changed");
        texts = m_Modules;
    }
    void GetTemperatures(ModuleTemperatures& board, ModuleTemperatures& motor) override
    {
        std::lock_guard lock(m_Mutex);
        board = m_Board;
        // The motor values differ from the board values on purpose: a collection that took the
        // motor array for the PCB temperatures would show 99 instead of the zeros or 25.5 the
        // tests expect.
        motor.fill(99);
    }
    // The axis and module counts end up in the basic data's module count text, as in "R=6 E=2 G=0
    // P=0 IO=3" with two external axes and three IO modules set.
    unsigned GetRobotAxisCount() const override { return 6; }
    unsigned GetExternalAxisCount() const override { return m_External; }
    unsigned GetDigitalIOModuleCount() const override { return m_IO; }

    void SetError(std::string text, std::string shortText)
    {
        std::lock_guard lock(m_Mutex);
        m_Text = std::move(text);
        m_Short = std::move(shortText);
    }

    // Guards the texts, the temperatures and the throw flag where the getters read them. The two
    // counts are read without it, so a test sets them before it enables a client.
    std::mutex m_Mutex;
    std::string m_Text = "Status: no error";
    std::string m_Short = "NoError";
    // Value-initialised, so the module texts start out empty, and an empty text is shown as "n/a"
    // in the error codes.
    ErrorTexts m_Modules{};
    ModuleTemperatures m_Board{};
    bool m_ThrowFromErrors = false;
    unsigned m_External = 0;
    unsigned m_IO = 0;
};

// The robot as the cloud sees it: the protocol, a type, a program state.
class ScriptedRobot : public CloudRobotLink {
public:
    // Handed out without the lock: the tests change what the protocol holds but not which protocol
    // the robot points to.
    std::shared_ptr<HardwareProtocol> GetHardwareProtocol() const override { return protocol; }
    std::string GetRobotType() const override
    {
        std::lock_guard lock(m_Mutex);
        return type;
    }
    // Returns a copy made under the lock. The copy shares the program list through its shared_ptr,
    // which works because Load puts a new list in place and leaves the old one as it was.
    ProgramSnapshot GetProgramState() const override
    {
        std::lock_guard lock(m_Mutex);
        return state;
    }
    // Programs named as given with the given numbers of commands.
    void Load(std::string loaded, const std::vector<std::pair<std::string, int>>& programs, int active, int command)
    {
        // The list is built before the lock is taken and then published together with the loaded
        // name and both indices in one assignment. A reader thus sees either the old state or the
        // new one, and a snapshot taken earlier keeps its own list alive.
        auto list = std::make_shared<Zorvan::Programs::ProgramList>();
        for (const auto& [name, commands] : programs) {
            list->emplace_back(name);
            // The commands are default-made, since the telemetry uses just their number: 12 here
            // gives "of 12" in the current command text.
            list->back().m_Commands.resize(static_cast<std::size_t>(commands));
        }
        std::lock_guard lock(m_Mutex);
        state = {std::move(loaded), list, active, command};
    }

    std::shared_ptr<ScriptedProtocol> protocol = std::make_shared<ScriptedProtocol>();
    // Has a folder so that the type must be shortened before it is shown. The basic data test
    // assigns it directly, without the lock, while its client is switched off.
    std::string type = "Arms/ArmX";
    ProgramSnapshot state;
    mutable std::mutex m_Mutex;
};

// Formats a system variable the way the telemetry does. Indices 0 to 4 are compared with the
// complete, last, enabled and motion up times and the program starts, so the expectations follow
// the current values instead of fixed ones.
std::string Statistic(int index)
{
    return std::to_string(Zorvan::StateSingleton::Instance().GetSystemVar(static_cast<Zorvan::SystemVar>(index)));
}

// Runs each text through both translations, the plain steps and the regular expressions, so a word
// changed in one of them and not in the other fails here.
TEST(CloudTelemetry, ErrorWordsAreTranslatedInTheirOrder)
{
    struct Case {
        std::string text;
        std::string translated;
    };
    // The replaced word takes its underscore with it, while the text around it stays: "A2 _VLAG
    // _LAG velLag" keeps "A2", and its three words become two velocity lags and one position lag.
    // "VLAG" is known with and without the underscore, and an empty text stays empty.
    const Case cases[] = {
        {"Status: no error", "No error"},
        {"_MNE", "Motors not enabled"},
        {"not connected", "Bus not connected"},
        {"VLAG", "Velocity lag"},
        {"_LAG", "Position lag"},
        {"", ""},
        {"Status: No_Error", "No error"},
        {"A1 _COM _BOWD _ENC _OC _CAN _BUS _DEAD",
         "A1 Comm. watchdog Brown out/Watchdog Encoder error Overcurrent "
         "CAN error Bus dead Module dead"},
        {"Remote_disconnected, Ctrl Running", "Remote disconnected, Ctrl running"},
        {"A2 _VLAG _LAG velLag", "A2 Velocity lag Position lag Velocity lag"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TranslateHwError(c.text), c.translated) << c.text;
        // The plain steps give what the regular expressions give.
        EXPECT_EQ(TranslateHwError(c.text), Zorvan::Cloud::TranslateHwErrorByExpressions(c.text)) << c.text;
    }
}

// The cut is after the last separator of either kind, so "a\b/c" and "a/b\c" both give "c". A
// separator at the very end is no cut: "ArmX/" stays whole rather than becoming empty.
TEST(CloudTelemetry, RobotTypesLoseTheirFolders)
{
    const std::pair<const char*, const char*> cases[] = {{"Arms/ArmX", "ArmX"},
                                                         {"Arms\\ArmX", "ArmX"},
                                                         {"ArmX/", "ArmX/"},
                                                         {"ArmX", "ArmX"},
                                                         {"a\\b/c", "c"},
                                                         {"a/b\\c", "c"},
                                                         {"", ""}};
    for (const auto& [type, shown] : cases)
        EXPECT_EQ(Zorvan::Cloud::RobotTypeWithoutFolders(type), shown) << type;
}

// Collects three ways into the same TelemetryData: with nothing set, with a few module values, and
// with a table of program states. Because the object is reused, a text that a collection failed to
// overwrite would show up as the previous case's value.
TEST(CloudTelemetry, TheTwelveTextsFromTheRobot)
{
    ScriptedRobot robot;
    TelemetryData data;
    // Nothing loaded, no module texts, temperatures zero.
    robot.protocol->SetError("_MNE A3", "MNE");
    data.CollectData(&robot);
    std::string sixteen = "n/a";
    // One "n/a" plus fifteen times "-n/a" makes the sixteen module entries, joined by hyphens.
    for (int i = 1; i < 16; ++i)
        sixteen += "-n/a";
    EXPECT_EQ(data.m_lastMessage, "Motors not enabled A3");
    EXPECT_EQ(data.m_errorString, "MNE");
    EXPECT_EQ(data.m_errorCodes, sixteen);
    EXPECT_EQ(data.m_temperaturesPCB, "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(data.m_programRunning, "");
    EXPECT_EQ(data.m_subPrograms, "");
    EXPECT_EQ(data.m_currentCommand, "Cmd 0 of 0 in Prog 0");
    EXPECT_EQ(data.m_upTimeComplete, Statistic(0));
    EXPECT_EQ(data.m_upTimeLast, Statistic(1));
    EXPECT_EQ(data.m_upTimeEnabled, Statistic(2));
    EXPECT_EQ(data.m_upTimeMotion, Statistic(3));
    EXPECT_EQ(data.m_programStarts, Statistic(4));

    robot.protocol->m_Modules[0] = "na";
    // Slot 0 holds "na", which is shown as "n/a" just like an empty text; slot 1 holds a real
    // error word, which the codes pass on untranslated, unlike the last message.
    robot.protocol->m_Modules[1] = "_LAG";
    robot.protocol->m_Board[0] = 25.5f;
    // Chosen to need more than three significant digits: 1234.5 is shown as "1.23e+03", while 25.5
    // fits and stays as it is.
    robot.protocol->m_Board[2] = 1234.5f;
    data.CollectData(&robot);
    // The first seven characters of the default text are "n/a-n/a", the two slots set above.
    // Cutting them off leaves the fourteen untouched entries with their leading hyphen.
    EXPECT_EQ(data.m_errorCodes, "n/a-_LAG" + sixteen.substr(7));
    EXPECT_EQ(data.m_temperaturesPCB.substr(0, 17), "25.5 0 1.23e+03 0");

    struct Case {
        std::string loaded;
        std::vector<std::pair<std::string, int>> programs;
        int active;
        int command;
        std::string running;
        std::string subPrograms;
        std::string current;
    };
    // Long enough to show that the program name is passed on without being shortened.
    const std::string longName(10000, 'p');
    // The command index counts from zero and is shown plus one, so 2 becomes "Cmd 3" and -1
    // becomes "Cmd 0", while the program index is shown as it is. An active index outside the
    // list, -1 or 1 with one program loaded, gives "of 0" commands. The running program loses its
    // folders, so "Demo\" becomes empty; the sub programs start at the second list entry, keep
    // their folders and are joined by semicolons.
    const Case cases[] = {
        {"n/a", {}, 0, -1, "none", "", "Cmd 0 of 0 in Prog 0"},
        {"na", {}, 0, -1, "none", "", "Cmd 0 of 0 in Prog 0"},
        {"Demo/pick.xml", {{"Demo/pick.xml", 4}}, 0, 0, "pick.xml", "", "Cmd 1 of 4 in Prog 0"},
        {"Demo\\", {{"Demo\\", 4}}, 0, 1, "", "", "Cmd 2 of 4 in Prog 0"},
        {"Demo\\a/b.xml", {{"x", 1}}, 0, -1, "b.xml", "", "Cmd 0 of 1 in Prog 0"},
        {"main.xml",
         {{"main.xml", 5}, {"sub/a.xml", 12}, {"b.xml", 2}},
         1,
         2,
         "main.xml",
         "sub/a.xml;b.xml",
         "Cmd 3 of 12 in Prog 1"},
        {"main.xml", {{"main.xml", 5}}, -1, -1, "main.xml", "", "Cmd 0 of 0 in Prog -1"},
        {"main.xml", {{"main.xml", 5}}, 1, 3, "main.xml", "", "Cmd 4 of 0 in Prog 1"},
        {longName, {{longName, 1}}, 0, 0, longName, "", "Cmd 1 of 1 in Prog 0"},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters so that a failure with the 10000 character name stays readable.
        SCOPED_TRACE(c.loaded.substr(0, 40));
        robot.Load(c.loaded, c.programs, c.active, c.command);
        data.CollectData(&robot);
        EXPECT_EQ(data.m_programRunning, c.running);
        EXPECT_EQ(data.m_subPrograms, c.subPrograms);
        EXPECT_EQ(data.m_currentCommand, c.current);
    }
}

// GetErrors throws after GetError has delivered, so the collection stops between the two: last
// message and error string are new, and the fields seeded with "old" must survive. The exception
// is caught inside CollectData and shows up as one error in the log.
TEST(CloudTelemetry, AThrowingProtocolEndsTheCollectionKeepingWhatWasFilled)
{
    ScriptedRobot robot;
    TelemetryData data;
    data.m_errorCodes = data.m_programRunning = data.m_programStarts = "old";
    robot.protocol->SetError("Status: NotConnected", "NotConnected");
    robot.protocol->m_ThrowFromErrors = true;
    // Empties the log first, so that the comparison below sees just the messages of this
    // collection.
    DrainRelay();
    data.CollectData(&robot);
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{"Cloud: Exception while collecting data: module list changed"});
    EXPECT_EQ(data.m_lastMessage, "Bus not connected");
    EXPECT_EQ(data.m_errorString, "NotConnected");
    EXPECT_EQ(data.m_errorCodes, "old");
    EXPECT_EQ(data.m_programRunning, "old");
    EXPECT_EQ(data.m_programStarts, "old");
    // Equality and swap cover all twelve texts.
    TelemetryData other = data;
    EXPECT_TRUE(other == data);
    other.m_programStarts = "new";
    EXPECT_FALSE(other == data);
    other.swap(data);
    EXPECT_EQ(data.m_programStarts, "new");
    EXPECT_EQ(other.m_programStarts, "old");
}

// The robot master's binding: the simulated six-axis arm of the robot-file
// fixture, its type with folders, its simulation protocol and its
// interpreter with nothing loaded.
TEST(CloudTelemetry, TheRobotMastersLinkReadsItsKinematicProtocolAndInterpreter)
{
    // The robot gets a copy of the fixture's data under a temporary root, and the root path must
    // point there before Init is given the robot's type and file.
    TempDir root("root");
    auto& system = Zorvan::StateSingleton::Instance();
    const auto oldRoot = system.m_RootPath;
    system.m_RootPath = root.Path();
    std::filesystem::copy(TestDataPath("robot/Data"), root / "Data", std::filesystem::copy_options::recursive);
    {
        // The inner block lets the robot, its link and the protocol go before the old root path is
        // put back.
        auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        robot->Init("TestRobot", "Arms/ArmX", "Arm6.xml");
        const auto link = Zorvan::Cloud::BindCloudRobot(robot);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->GetRobotType(), "Arms/ArmX");
        const auto protocol = link->GetHardwareProtocol();
        ASSERT_NE(protocol, nullptr);
        EXPECT_EQ(protocol, robot->GetHardwareProtocol());
        EXPECT_EQ(protocol->GetRobotAxisCount(), 6u);
        const ProgramSnapshot state = link->GetProgramState();
        EXPECT_EQ(state.loadedName, robot->GetIPO().GetLoadedProgramName());
        EXPECT_EQ(state.activeProgram, robot->GetIPO().GetActiveProgramIdx());
        TelemetryData data;
        data.CollectData(link.get());
        // The expected texts are asked from the protocol after the collection; this holds because
        // the simulation's error does not change in between.
        std::string text, shortText;
        protocol->GetError(text, shortText);
        EXPECT_EQ(data.m_lastMessage, TranslateHwError(text));
        EXPECT_EQ(data.m_errorString, shortText);
        EXPECT_EQ(data.m_currentCommand, "Cmd 0 of 0 in Prog " + std::to_string(state.activeProgram));
    }
    // Binding no robot gives no link, not a link that fails when it is used.
    EXPECT_EQ(Zorvan::Cloud::BindCloudRobot(nullptr), nullptr);
    system.m_RootPath = oldRoot;
}

// ---- Pictures ----------------------------------------------------------------------------------

std::shared_ptr<const Zorvan::Imaging::Image> Picture(std::time_t created, unsigned char shade = 100)
{
    // One even shade for 640 x 480 pixels of three bytes, 921600 bytes in all. What the tests vary
    // is mostly the creation time, because that decides whether a picture counts as new.
    const std::vector<unsigned char> pixels(640 * 480 * 3, shade);
    return std::make_shared<const Zorvan::Imaging::ImageRGB24>(pixels.data(), static_cast<std::uint32_t>(pixels.size()),
                                                               640, 480, created);
}

// Puts a stub camera named "cloudcam" into the process-wide camera registry and takes it out
// again. The camera is created with new and handed over to the registry, so a test must not use
// the pointer once the removal has been applied; a test that needs the name again adds a new stub.
class CloudPictureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With the registry's own updater stopped, additions and removals take effect when the
        // test calls ApplyPending, and not at some moment in the middle of it.
        registry.StopUpdater();
        camera = new StubCamera("cloudcam");
        registry.Add(camera);
        registry.ApplyPending();
        DrainRelay();
    }
    void TearDown() override
    {
        // A test may have removed the camera already, so this also runs for a name that is no
        // longer registered.
        registry.Remove("cloudcam");
        registry.ApplyPending();
    }
    Zorvan::Camera::CameraManager& registry = Zorvan::Camera::CameraManager::Instance();
    StubCamera* camera = nullptr;
};

// Walks one CameraData through its changes, where true from CollectData means there is something
// to publish, be it a picture or an empty one. The calls build on each other, since the object
// remembers its name, whether it had an image and the creation time of the last one.
TEST_F(CloudPictureTest, NamesImagesAndRemovalChangeThePictureState)
{
    CameraData data;
    EXPECT_TRUE(data.CollectData()) << "no name yet: one empty picture";
    EXPECT_FALSE(data.m_hasImage);
    EXPECT_FALSE(data.CollectData());
    data.SetCameraName("cloudcam");
    EXPECT_TRUE(data.CollectData()) << "renamed";
    EXPECT_FALSE(data.CollectData()) << "no image";
    camera->SetImage(Picture(1000));
    EXPECT_TRUE(data.CollectData());
    EXPECT_TRUE(data.m_hasImage);
    // FF D8 is the marker a JPEG stream starts with; the size is checked first so that an empty
    // buffer is not indexed.
    EXPECT_EQ(data.m_data.size() > 2 && data.m_data[0] == 0xFF && data.m_data[1] == 0xD8, true) << "a JPEG";
    EXPECT_FALSE(data.CollectData()) << "the same image";
    // The shade differs but the creation time is again 1000: the time decides, the pixels are not
    // compared.
    camera->SetImage(Picture(1000, 50));
    EXPECT_FALSE(data.CollectData()) << "not newer";
    camera->SetImage(Picture(1001));
    EXPECT_TRUE(data.CollectData());
    data.SetCameraName("cloudcam");
    EXPECT_FALSE(data.CollectData()) << "an equal name changes nothing";
    // Removed from the registry: one change (no image), then nothing.
    registry.Remove("cloudcam");
    registry.ApplyPending();
    EXPECT_TRUE(data.CollectData());
    EXPECT_FALSE(data.m_hasImage);
    EXPECT_FALSE(data.CollectData());
    camera = new StubCamera("cloudcam");
    registry.Add(camera);
    registry.ApplyPending();
    // The last creation time outlives the camera. The new stub's image has the same time, 1001, as
    // the last one delivered, so it is not taken although the camera object is another one.
    camera->SetImage(Picture(1001));
    EXPECT_FALSE(data.CollectData()) << "not newer than the one sent";
    data.SetCameraName("");
    EXPECT_TRUE(data.CollectData());
    EXPECT_FALSE(data.CollectData());
}

// ---- Against the broker ------------------------------------------------------------------------

// A subscriber (to the blank-separated patterns) printing
// "leaf|payload|qos|retain" for texts and
// "leaf|WxH JPEG|qos|retain" or "leaf|<empty>|qos|retain" for pictures.
class CloudWatcher {
public:
    // Topics are cut to what follows the robot's base, so the expected lines start with "/Basics",
    // "/Status", "/Statistics" or "/Pictures". Subscribing with QoS 1 keeps the publisher's level
    // visible, because a broker delivers at the lower of the two: a message sent with 0 prints 0,
    // one sent with 1 prints 1.
    CloudWatcher(const MqttBroker& broker, const std::string& patterns)
        : m_Scenario("",
                     "import io, ssl, sys\n"
                     "import paho.mqtt.client as mqtt\n"
                     "from PIL import Image\n"
                     "base = 'user/" +
                         std::string(MqttBroker::User) +
                         "/robot/robot-7'\n"
                         "def on_connect(c, u, f, rc):\n"
                         "    c.subscribe([(p, 1) for p in '" +
                         patterns +
                         "'.split()])\n"
                         "def on_subscribe(c, u, m, q):\n"
                         "    print('subscribed', flush=True)\n"
                         "def on_message(c, u, m):\n"
                         "    leaf = m.topic[len(base):]\n"
                         "    if leaf.startswith('/Pictures/'):\n"
                         "        if not m.payload:\n"
                         "            body = '<empty>'\n"
                         "        else:\n"
                         "            i = Image.open(io.BytesIO(m.payload))\n"
                         "            body = '%dx%d %s' % (i.size[0], i.size[1], i.format)\n"
                         "    else:\n"
                         "        body = m.payload.decode('utf-8', 'replace')\n"
                         "    print('%s|%s|%d|%d' % (leaf, body, m.qos, m.retain), flush=True)\n"
                         "c = mqtt.Client(client_id='')\n"
                         "c.username_pw_set('" +
                         MqttBroker::User + "', '" + MqttBroker::Password +
                         "')\n"
                         "c.tls_set(ca_certs='" +
                         broker.CA().string() +
                         "')\n"
                         "c.on_connect = on_connect\n"
                         "c.on_subscribe = on_subscribe\n"
                         "c.on_message = on_message\n"
                         "c.connect('localhost', " +
                         std::to_string(broker.Port()) +
                         ")\n"
                         "c.loop_forever()\n")
    {
        // The script prints this once the broker has acknowledged the subscription. Waiting for it
        // here means that whatever is published after the constructor returns reaches the watcher;
        // a client enabled earlier could get ahead of it.
        EXPECT_EQ(m_Scenario.ReadLine(), "subscribed");
    }
    // The script loops forever, so it has to be ended from outside.
    ~CloudWatcher() { m_Scenario.Process().Terminate(); }
    std::string Next(std::chrono::milliseconds timeout = 20000ms) { return m_Scenario.ReadLine(timeout); }
    // The timeout of 20 s applies to each line by itself: if all seven basic lines were missing,
    // this could take up to 140 s before the comparison fails.
    std::vector<std::string> Next(int count)
    {
        std::vector<std::string> lines;
        for (int i = 0; i < count; ++i)
            lines.push_back(Next());
        return lines;
    }

private:
    PythonScenario m_Scenario;
};

// Adds a real broker and a client whose updater runs in lockstep with the test. The client's clock
// is fake and its sleep is a StepSleep, so the updater stops at the end of a pass until the test
// grants the next one, and the intervals of 2 s and 5 s are crossed by moving the clock instead of
// waiting.
class CloudBrokerTest : public CloudPictureTest {
protected:
    void SetUp() override
    {
        CloudPictureTest::SetUp();
        m_OldBinary = Zorvan::StateSingleton::Instance().m_BinaryPath;
        Zorvan::StateSingleton::Instance().m_BinaryPath = m_Bin.Path();
        m_Broker.Start();
        // The broker's own CA is placed in the temporary binary path under this name, so that the
        // client's TLS connection to the local broker can be verified.
        std::filesystem::copy_file(m_Broker.CA(), m_Bin / "ISRG_Root_X1.pem");
    }
    void TearDown() override
    {
        // The updater may be waiting in its sleep, and switching the client off joins it, so it
        // must be released first. The client then goes before the broker, the binary path and the
        // camera it uses. The null check is for tests that make no client.
        passes.ReleaseAll();
        if (client)
            client->SetEnabled(false);
        client.reset();
        m_Broker.Stop();
        Zorvan::StateSingleton::Instance().m_BinaryPath = m_OldBinary;
        CloudPictureTest::TearDown();
    }
    // A client for the scripted robot on the fake clock, its passes counted.
    void MakeClient()
    {
        // Leaves the client switched off, so that a test can still set camera names or robot data
        // before the first connection.
        client = std::make_unique<MqttClient>(nullptr);
        client->SetRobotLink(robot);
        client->SetServerURI("ssl://localhost:" + std::to_string(m_Broker.Port()));
        client->SetClientId("robot-7");
        client->SetCredentials(MqttBroker::User, MqttBroker::Password);
        client->SetRobotName("Rex");
        client->SetRobotOwner("Ann");
        client->SetClock(clock.Function());
        // Looks up the fixture's StepSleep at each call. A test that has released it for good
        // gives the client another one through SetSleep while the client is off.
        client->SetSleep([this](std::chrono::milliseconds duration) { passes.Function()(duration); });
    }
    // Polls on real time, as the connection is made over a real socket and the fake clock does not
    // move by itself. After 30 s it gives up and returns false.
    bool WaitConnected(bool connected = true)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (client->IsConnected() != connected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return client->IsConnected() == connected;
    }
    // One more updater pass after the clock moved step.
    void Pass(std::chrono::nanoseconds step = 0ns)
    {
        // The clock moves before the grant, so the pass sees the new time. The count is read
        // before the grant too: read afterwards, it could already include the sleep that ends this
        // pass, and the wait would be for one pass too many.
        clock.Advance(step);
        const int entered = passes.Entered();
        passes.Grant();
        ASSERT_TRUE(passes.WaitForEntered(entered + 1));
    }
    // The twelve lines of one telemetry publication, in their order.
    std::vector<std::string> Telemetry(const TelemetryData& t)
    {
        // The order is part of the expectation, as the watcher's lines are compared one by one.
        // Telemetry goes out with QoS 0, unlike the basic data with QoS 1.
        return {"/Status/CurrentCommand|" + t.m_currentCommand + "|0|0",
                "/Status/ErrorCodes|" + t.m_errorCodes + "|0|0",
                "/Status/ErrorString|" + t.m_errorString + "|0|0",
                "/Status/LastMessage|" + t.m_lastMessage + "|0|0",
                "/Status/ProgramRunning|" + t.m_programRunning + "|0|0",
                "/Status/SubPrograms|" + t.m_subPrograms + "|0|0",
                "/Status/TemperaturesPCB|" + t.m_temperaturesPCB + "|0|0",
                "/Statistics/ProgramStarts|" + t.m_programStarts + "|0|0",
                "/Statistics/UpTimeComplete|" + t.m_upTimeComplete + "|0|0",
                "/Statistics/UpTimeEnabled|" + t.m_upTimeEnabled + "|0|0",
                "/Statistics/UpTimeLast|" + t.m_upTimeLast + "|0|0",
                "/Statistics/UpTimeMotion|" + t.m_upTimeMotion + "|0|0"};
    }
    // A fresh collection from the robot as it is now, so it has to be taken before the test
    // changes the robot again.
    TelemetryData Expected()
    {
        TelemetryData t;
        t.CollectData(robot.get());
        return t;
    }

    TempDir m_Bin{"bin"};
    std::filesystem::path m_OldBinary;
    // The published device id is the fixture host's.
    KnownDeviceIdentity m_Identity;
    // Declared ahead of the broker, which is built from it.
    TempDir m_Folder{"mqtt"};
    MqttBroker m_Broker{m_Folder};
    FakeClock clock;
    StepSleep passes;
    std::shared_ptr<ScriptedRobot> robot = std::make_shared<ScriptedRobot>();
    // Declared last and so destroyed first: its clock and sleep functions refer to the members
    // above.
    std::unique_ptr<MqttClient> client;
};

// Connects twice with the same client. The robot's type is changed in between, so the second round
// shows that the basic data is collected anew for a connection and not kept from the first.
TEST_F(CloudBrokerTest, BasicDataOnEachConnectionInItsOrder)
{
    robot->type = "Arms\\ArmX";
    robot->protocol->m_External = 2;
    robot->protocol->m_IO = 3;
    // An empty id would let the DeviceID line match without proving anything.
    ASSERT_FALSE(Zorvan::DeviceIdentity::Instance()->GetDeviceID().empty());
    CloudWatcher watcher(m_Broker, "user/+/robot/+/Basics/#");
    MakeClient();
    for (int connection = 0; connection < 2; ++connection) {
        client->SetEnabled(true);
        ASSERT_TRUE(WaitConnected());
        const std::vector<std::string> expected = {"/Basics/RobotName|Rex|1|0",
                                                   "/Basics/RobotOwner|Ann|1|0",
                                                   "/Basics/ConnectionStatus|Connected|1|0",
                                                   "/Basics/SWVersion|Zorvan " + Zorvan::Version::GetVersionSemVer() +
                                                       "|1|0",
                                                   "/Basics/DeviceID|" +
                                                       Zorvan::DeviceIdentity::Instance()->GetDeviceID() + "|1|0",
                                                   connection == 0 ? "/Basics/Type|ArmX|1|0" : "/Basics/Type|ArmX/|1|0",
                                                   "/Basics/ModuleCount|R=6 E=2 G=0 P=0 IO=3|1|0"};
        EXPECT_EQ(watcher.Next(7), expected);
        // Lets the updater out of its sleep, since SetEnabled(false) waits for it to end. The
        // "Disconnected" status still reaches the broker before the connection closes.
        passes.ReleaseAll();
        client->SetEnabled(false);
        EXPECT_EQ(watcher.Next(), "/Basics/ConnectionStatus|Disconnected|1|0");
        robot->type = "ArmX/";
    }
    const std::vector<std::string> infos = TextsOf(DrainRelay(), LogLevel::INFO);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "MQTT Client: Basic data published"), 2);
}

TEST_F(CloudBrokerTest, TelemetryWhenItChangesOrAfterFiveSeconds)
{
    CloudWatcher watcher(m_Broker, "user/+/robot/+/Status/# user/+/robot/+/Statistics/#");
    MakeClient();
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(passes.WaitForEntered(1));
    // The sleep entered first may end a pass that ran before the connection was up, so one more is
    // needed to be sure that the set has gone out.
    Pass(); // surely a pass while connected
    // The first pass of the connection published the whole set.
    EXPECT_EQ(watcher.Next(12), Telemetry(Expected()));
    // Unchanged: not at 5 s, at more than 5 s. A pass that published
    // nothing is shown by the next publication being the change's.
    Pass(5s);
    // The pass before this moved the clock by exactly 5 s, which is not yet more than 5 s. Had it
    // published all the same, the next twelve lines would carry the old text and not this one.
    robot->protocol->SetError("Status: _VLAG A2", "VLAG");
    Pass(); // changed: at the next pass
    EXPECT_EQ(watcher.Next(12), Telemetry(Expected()));
    EXPECT_EQ(Expected().m_lastMessage, "Velocity lag A2");
    Pass(5s);
    // Adds up to 6 s since the last publication, so now the unchanged set is due.
    Pass(1s);
    EXPECT_EQ(watcher.Next(12), Telemetry(Expected()));
    // One changed text republishes all twelve.
    robot->Load("Demo/pick.xml", {{"Demo/pick.xml", 12}, {"sub.xml", 3}}, 0, 2);
    Pass();
    EXPECT_EQ(watcher.Next(12), Telemetry(Expected()));

    // After a reconnection an unchanged set waits for the 5 s.
    passes.ReleaseAll();
    client->SetEnabled(false);
    ASSERT_TRUE(WaitConnected(false));
    // The first StepSleep was released for good and no longer stops the updater, so stepping goes
    // on with a new one, set while the client is off.
    StepSleep again;
    client->SetSleep([&again](std::chrono::milliseconds duration) { again.Function()(duration); });
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(again.WaitForEntered(1));
    again.Grant(); // a pass while connected, the set unchanged
    ASSERT_TRUE(again.WaitForEntered(2));
    robot->protocol->SetError("_DEAD", "DEAD");
    // Stays below the 5 s, so it is the changed text that makes the next pass publish and not the
    // elapsed time.
    clock.Advance(1s);
    again.Grant();
    ASSERT_TRUE(again.WaitForEntered(3));
    EXPECT_EQ(watcher.Next(12), Telemetry(Expected())) << "the change, not the unchanged set before it";
    again.ReleaseAll();
    client->SetEnabled(false); // joins the updater before its sleep goes
}

// Follows two cameras on one clock, where a picture goes out when it is new and more than 2 s have
// passed since that camera's last message. A pass that should publish nothing is not waited for; a
// wrong message would turn up as the next line read.
TEST_F(CloudBrokerTest, PicturesOncePerImageAtMostEveryTwoSecondsPerCamera)
{
    auto* workarea = new StubCamera("workcam");
    registry.Add(workarea);
    registry.ApplyPending();
    camera->SetImage(Picture(5000));
    CloudWatcher watcher(m_Broker, "user/+/robot/+/Pictures/#");
    MakeClient();
    client->SetCameraEnvironment("cloudcam");
    client->SetCameraWorkarea("workcam");
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(passes.WaitForEntered(1));
    Pass(); // surely a pass while connected
    // The first pass: the environment picture, and the work area's empty one.
    EXPECT_EQ(watcher.Next(2),
              (std::vector<std::string>{"/Pictures/2DEnvironment|640x480 JPEG|0|0",
                                        "/Pictures/2DWorkarea|<empty>|0|0"}));
    camera->SetImage(Picture(5001));
    workarea->SetImage(Picture(7000));
    // Both cameras have newer images, but exactly 2 s have passed; the extra second in the next
    // pass makes it 3 s and releases both pictures.
    Pass(2s); // not more than 2 s: nothing
    Pass(1s);
    EXPECT_EQ(watcher.Next(2),
              (std::vector<std::string>{"/Pictures/2DEnvironment|640x480 JPEG|0|0",
                                        "/Pictures/2DWorkarea|640x480 JPEG|0|0"}));
    Pass(3s); // the same images: nothing
    // A rename is checked at once when due: the new camera has no image.
    client->SetCameraWorkarea("nocam");
    // No time is added here. The pass 3 s earlier on the clock's way found nothing to send, and
    // the rename still goes out at once, so the interval counts from the last message sent and not
    // from the last check.
    Pass();
    EXPECT_EQ(watcher.Next(), "/Pictures/2DWorkarea|<empty>|0|0");
    // A camera removed from the registry: one empty message, then nothing
    // (each "nothing" shown by the next line being the next event's).
    registry.Remove("cloudcam");
    registry.ApplyPending();
    Pass(3s);
    EXPECT_EQ(watcher.Next(), "/Pictures/2DEnvironment|<empty>|0|0");
    Pass(3s);
    // An empty name: one empty message, then nothing.
    client->SetCameraWorkarea("");
    Pass(3s);
    EXPECT_EQ(watcher.Next(), "/Pictures/2DWorkarea|<empty>|0|0");
    Pass(3s);
    // Back to a camera with a newer image than the one last sent (an image
    // not newer is not sent again, whatever the name did in between).
    workarea->SetImage(Picture(7001));
    client->SetCameraWorkarea("workcam");
    Pass(3s);
    EXPECT_EQ(watcher.Next(), "/Pictures/2DWorkarea|640x480 JPEG|0|0");
    // TearDown knows just "cloudcam", so the second stub has to leave the registry here.
    registry.Remove("workcam");
    registry.ApplyPending();
}

// The link goes while a pass publishes: what the library refused never
// reached the broker, so it goes out at the first pass of the next
// connection rather than up to 5 s (2 s for a picture) later.
TEST_F(CloudBrokerTest, ValuesRefusedWhileTheLinkIsDownGoOutOnReconnecting)
{
    camera->SetImage(Picture(5000));
    MakeClient();
    client->SetCameraEnvironment("cloudcam");
    client->SetEnabled(true);
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(passes.WaitForEntered(1));
    Pass(); // surely a pass while connected: the set and the picture sent
    // Makes the new picture due, so that the refused publish is down to the lost link and not to
    // the 2 s interval.
    clock.Advance(3s);
    robot->protocol->SetError("_DEAD", "DEAD");
    camera->SetImage(Picture(5001));
    m_Broker.Stop();
    ASSERT_TRUE(WaitConnected(false));
    // The pass under way when the link went, run here while the updater
    // waits in its sleep: every publish is refused.
    client->SendData();

    passes.ReleaseAll();
    // Drops what was logged while the link broke; the check below is about switching off alone.
    DrainRelay();
    client->SetEnabled(false);
    // Switched off with the link gone: nothing failed.
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR), std::vector<std::string>{});
    // The client keeps the address it got in MakeClient, so the broker has to come back on the
    // same port.
    m_Broker.Start();
    CloudWatcher watcher(m_Broker, "user/+/robot/+/Status/# user/+/robot/+/Statistics/# user/+/robot/+/Pictures/#");
    StepSleep again;
    client->SetSleep([&again](std::chrono::milliseconds duration) { again.Function()(duration); });
    // The updater let go and ended, whatever fails below.
    struct Ending {
        StepSleep& sleep;
        MqttClient& client;
        ~Ending()
        {
            // Released before switching off, as the updater would otherwise wait in its sleep
            // while SetEnabled waits for the updater. Being declared after the StepSleep, this
            // object is destroyed before it, also when an ASSERT leaves the test early.
            sleep.ReleaseAll();
            client.SetEnabled(false);
        }
    } ending{again, *client};
    client->SetEnabled(true); // connects at once, the clock standing still
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(again.WaitForEntered(1));
    // The clock has not moved since the refused publishes, so neither the 5 s nor the 2 s can be
    // the reason for what this pass sends.
    again.Grant(); // the first pass while connected
    ASSERT_TRUE(again.WaitForEntered(2));
    // A later change shows, by coming next, that nothing else was due.
    const TelemetryData refused = Expected();
    // The expected set was taken just before this line, while the robot still had the refused
    // error text.
    robot->protocol->SetError("_OC", "OC");
    again.Grant();
    ASSERT_TRUE(again.WaitForEntered(3));
    ASSERT_EQ(watcher.Next(12), Telemetry(refused));
    EXPECT_EQ(watcher.Next(), "/Pictures/2DEnvironment|640x480 JPEG|0|0");
    EXPECT_EQ(watcher.Next(12), Telemetry(Expected()));
}

// Calls CameraData directly, without a client. The rename alone makes CollectData return true, and
// the failed encoding must leave it without an image, which amounts to an empty picture.
TEST_F(CloudBrokerTest, AnImageWhoseEncodingThrowsIsLogged)
{
    class Throwing : public Zorvan::Imaging::Image {
    public:
        Throwing() : Image(1, 1, 9000) {}
        void EncodeCRI(std::vector<char>&, bool) const override {}
        // Throws where a picture would be turned into the bytes for the cloud, so the exception
        // must be caught and logged inside CollectData.
        void EncodeCloud(std::vector<unsigned char>&) const override { throw std::runtime_error("no encoder"); }
    };
    camera->SetImage(std::make_shared<const Throwing>());
    CameraData data;
    data.SetCameraName("cloudcam");
    DrainRelay();
    EXPECT_TRUE(data.CollectData()) << "the name's change stands";
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{"Cloud: Exception while converting camera image: no encoder"});
    EXPECT_FALSE(data.m_hasImage);
}

} // namespace
} // namespace ZorvanTest
