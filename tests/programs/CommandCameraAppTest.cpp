// The camera commands against cameras in the registry (simulated, USB,
// smart camera with its emulator) and the App command against a recorded
// stand-in of the app registry's link.

#include "CommandTestSupport.h"
#include "SourcePaths.h"

#include "programs/ProgramMemory.h"
#include "programs/commands/AppCallLink.h"
#include "programs/commands/CommandApp.h"
#include "programs/commands/CommandCamera.h"

#include "vision/CameraIFMO2D.h"
#include "vision/CameraManager.h"
#include "vision/CameraSimulated.h"
#include "vision/CameraUSB.h"
#include "vision/Cameras.h"

#include "core/Configuration.h"

#include "support/ExpectThrowText.h"
#include "support/PythonScenario.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;

using Zorvan::Camera::CameraIFMO2D;
using Zorvan::Camera::CameraManager;
using Zorvan::Camera::CameraSimulated;
using Zorvan::Programs::AppCall;
using Zorvan::Programs::AppCallLink;
using Zorvan::Programs::CommandApp;
using Zorvan::Programs::CommandCamera;
using Zorvan::Programs::CommandCameraTrigger;

// The registry with the updater stopped: requests apply when the test says.
class CameraCommandTest : public CommandTest {
protected:
    using CommandTest::SetUp;
    // The registry is one instance shared by the tests, so each test starts by removing cameras an
    // earlier one may have left. The updater is stopped first: from then on a queued Clear or Add
    // takes effect when the test calls ApplyPending, and not at some moment in another thread.
    void SetUp() override
    {
        CameraManager::Instance().StopUpdater();
        CameraManager::Instance().Clear();
        CameraManager::Instance().ApplyPending();
    }
    // The registry outlives the fixture, so the cameras go here as well. Clear just queues the
    // request; without ApplyPending the cameras would still be registered when the next test
    // begins.
    void TearDown() override
    {
        CameraManager::Instance().Clear();
        CameraManager::Instance().ApplyPending();
    }
    // Takes a camera made with new, which the tests never delete themselves. ApplyPending runs
    // before the return, so a command may look the camera up right afterwards. The drain at the
    // end keeps the registry's log lines out of the exact comparisons with Errors() and
    // Warnings().
    static void AddCamera(Zorvan::Camera::CameraInterface* camera)
    {
        CameraManager::Instance().Add(camera);
        CameraManager::Instance().ApplyPending();
        // (The registry's own lines: no project manager to save to.)
        DrainRelay();
    }
    // Nobody owns the returned camera until it is passed to AddCamera, so a result that is not
    // handed on would leak.
    static CameraSimulated* Sim(const std::string& name, DataTypes::Vector3 position, DataTypes::Vector3 orientation)
    {
        auto* camera = new CameraSimulated(name);
        camera->m_position = position;
        camera->m_orientation = orientation;
        return camera;
    }
    // Builds a command that is ready to evaluate. The camera name is not looked up while reading,
    // so this also works for cameras that do not exist; that shows up in EvaluateLogic. The
    // variables are written P1 and C1 here but stored as p1 and c1, so each use also covers the
    // lowering of their names.
    std::shared_ptr<CommandCamera> Camera(const std::string& name)
    {
        auto command = SetUp(std::make_shared<CommandCamera>());
        EXPECT_TRUE(Read(*command, "<Camera CameraName=\"" + name + "\" VarTargetPos=\"P1\" VarModelClass=\"C1\"/>"));
        // A return value of 7 from EvaluateLogic therefore means that the command has finished and
        // handed on to its successor.
        command->m_Successor1 = 7;
        return command;
    }
    // P1 at (1, 2, 3) with angles (10, 20, 30), C1 = 5.
    void Variables()
    {
        // The start values differ from what the cameras in these tests deliver and from the zeros
        // and -1 of a failed result. A variable that was left alone can so be told from one that
        // was written.
        DataTypes::RobotState pose;
        pose.tcp.SetTranslation(1, 2, 3);
        pose.SetABC(10, 20, 30);
        SetPosition("p1", pose);
        SetNumber("c1", 5);
    }
    struct Stored {
        DataTypes::Vector3 position;
        DataTypes::Vector3 angles;
        double modelClass;
    };
    Stored StoredValues()
    {
        // The angles come from the a, b and c fields of the stored state and not from its matrix,
        // so these checks say nothing about whether the two agree.
        const auto p1 = Memory().GetVariable("p1");
        return {p1.m_State.tcp.GetTranslation(), {p1.m_State.a, p1.m_State.b, p1.m_State.c}, Number("c1")};
    }
    // Compares component by component, so a failure names the axis that is off. The 1e-3 leaves
    // room for float rounding, for example after an angle was wrapped.
    static void ExpectNear(const DataTypes::Vector3& actual, const DataTypes::Vector3& expected)
    {
        EXPECT_NEAR(actual.x, expected.x, 1e-3);
        EXPECT_NEAR(actual.y, expected.y, 1e-3);
        EXPECT_NEAR(actual.z, expected.z, 1e-3);
    }
};

TEST_F(CameraCommandTest, ReadingCameraElements)
{
    // Each row leaves out one of the three required attributes. The error text is the same for all
    // of them, so it does not tell which one was missing.
    const struct {
        std::string xml;
        bool valid;
        std::string error;
    } rows[] = {
        {"<Camera VarTargetPos=\"p\" VarModelClass=\"c\"/>", false,
         "Could not read CommandCamera, incomplete arguments"},
        {"<Camera CameraName=\"cam\" VarModelClass=\"c\"/>", false,
         "Could not read CommandCamera, incomplete arguments"},
        {"<Camera CameraName=\"cam\" VarTargetPos=\"p\"/>", false,
         "Could not read CommandCamera, incomplete arguments"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.xml);
        CommandCamera command;
        EXPECT_EQ(Read(command, row.xml), row.valid);
        // Comparing the whole list also proves that the refusal logs exactly one error.
        EXPECT_EQ(Errors(), std::vector<std::string>{row.error});
    }
    CommandCamera camera;
    EXPECT_TRUE(Read(camera, "<Camera Nr=\"3\" CameraName=\"cam1\" VarTargetPos=\"P1\" VarModelClass=\"C1\"/>", true));
    // The names of both variables arrive in lower case, while the camera name keeps its spelling
    // here and is matched without regard to case when the command runs.
    EXPECT_EQ(Infos(), std::vector<std::string>{"   Nr. 3: Camera: cam1 PosVariable: p1 ClassVariable: c1"});
    camera.m_Predecessor = 2;
    camera.m_Successor1 = 4;
    // The second and third successor are taken from the command itself, as the test sets neither
    // of them and does not want to fix their defaults.
    EXPECT_EQ(camera.ToString(),
              "Command Camera cam1 PosVariable: p1 ClassVariable: c1 - Pre: 2 - Succ: 4 " +
                  std::to_string(camera.m_Successor2) + " " + std::to_string(camera.m_Successor3));
    EXPECT_TRUE(camera.IsCombinable());

    CommandCameraTrigger trigger;
    EXPECT_FALSE(Read(trigger, "<CameraTrigger Nr=\"2\"/>"));
    // The trigger's line names the camera command.
    EXPECT_EQ(Errors(), std::vector<std::string>{"Could not read CommandCamera, incomplete arguments"});
    EXPECT_TRUE(Read(trigger, "<CameraTrigger Nr=\"2\" CameraName=\"Cam1\"/>"));
    EXPECT_EQ(Infos(), std::vector<std::string>{"   Nr. 2: CameraTrigger: Cam1"});
    // rfind with position 0 tests whether the text starts this way. What follows are the links,
    // which this test leaves open.
    EXPECT_EQ(trigger.ToString().rfind("Command CameraTrigger Cam1 - Pre: ", 0), 0u);
    EXPECT_TRUE(trigger.IsCombinable());
    // A camera name of any length: the text stays within 255 characters.
    EXPECT_TRUE(Read(trigger, "<CameraTrigger CameraName=\"" + std::string(400, 'n') + "\"/>"));
    // The text before the name, "Command CameraTrigger ", takes 22 characters, so 233 of the 400
    // letters fit and the links behind the name are cut off completely.
    EXPECT_EQ(trigger.ToString().size(), 255u);
}

TEST_F(CameraCommandTest, CameraStoresWhatTheCameraDelivers)
{
    // The angles are picked to show one single turn of wrapping: 270 - 360 = -90, -200 + 360 =
    // 160, and 600 - 360 = 240. The last one stays above 180 because no second turn is taken off.
    AddCamera(Sim("cam1", {10, 20, 30}, {270, -200, 600}));
    // This camera is registered without an address and without being set active, so it has no
    // result to hand over when the command asks.
    AddCamera(new CameraIFMO2D("smart"));
    AddCamera(new Zorvan::Camera::CameraUSB("usb", 0));
    const struct {
        const char* camera;
        Stored stored;
    } rows[] = {
        // Letter case does not matter; each angle wrapped once.
        {"CAM1", {{10, 20, 30}, {-90, 160, 240}, 1}},
        // No result yet: zeros and -1.
        {"smart", {{0, 0, 0}, {0, 0, 0}, -1}},
        // Nothing to report: the pose as read, -1.
        {"usb", {{1, 2, 3}, {10, 20, 30}, -1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.camera);
        // Sets both variables again for each row. Otherwise the USB row, which expects the pose to
        // stay as it was, would find what the previous camera had stored.
        Variables();
        auto command = Camera(row.camera);
        // All three cameras let the program go on, even those without a result. A program has to
        // look at the class variable to notice the -1.
        EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), 7);
        const Stored stored = StoredValues();
        ExpectNear(stored.position, row.stored.position);
        ExpectNear(stored.angles, row.stored.angles);
        EXPECT_EQ(stored.modelClass, row.stored.modelClass);
        // The class variable must still be a number after the command wrote to it, in the failed
        // cases too.
        EXPECT_EQ(Memory().GetVariable("c1").m_Type, Zorvan::Programs::MemoryPosition::TypeNumber);
    }
}

// Whatever a camera hands over, a number that is not finite never reaches
// a position variable: the result counts as failed (zeros, class -1) and
// the program goes on.
TEST_F(CameraCommandTest, ANumberThatIsNotFiniteIsAFailedResult)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each of the three cameras has a single bad component: an angle, a coordinate, and a negative
    // infinity in the last angle. One is enough to discard the whole result, including the good
    // values beside it.
    AddCamera(Sim("angle", {10, 20, 30}, {inf, 0, 0}));
    AddCamera(Sim("nan", {nan, 20, 30}, {0, 0, 0}));
    AddCamera(Sim("down", {10, 20, 30}, {0, 0, -inf}));
    for (const char* name : {"angle", "nan", "down"}) {
        SCOPED_TRACE(name);
        Variables();
        // The return value is the successor: such a result neither throws nor keeps the program
        // waiting on the command.
        EXPECT_EQ(Camera(name)->EvaluateLogic(kCycleMs, &m_Cycle), 7);
        const Stored stored = StoredValues();
        ExpectNear(stored.position, {0, 0, 0});
        ExpectNear(stored.angles, {0, 0, 0});
        EXPECT_EQ(stored.modelClass, -1);
        // One warning for one evaluation, naming the camera. It is logged as a warning and not as
        // an error because the program goes on.
        EXPECT_EQ(Warnings(),
                  std::vector<std::string>{"CommandCamera: Camera " + std::string(name) +
                                           " gave a number that is not finite: no result"});
    }
}

TEST_F(CameraCommandTest, MissingCameraOrVariableEndsTheProgramAndStoresNothing)
{
    AddCamera(Sim("cam1", {10, 20, 30}, {0, 0, 0}));
    Variables();
    // Reading the element succeeded, so the missing camera is found when the command runs. The
    // same text is both thrown and logged.
    ExpectThrowText<std::invalid_argument>([&] { Camera("x")->EvaluateLogic(kCycleMs, &m_Cycle); },
                                           "CommandCamera: Camera x does not exist");
    EXPECT_EQ(Errors(), std::vector<std::string>{"CommandCamera: Camera x does not exist"});
    // A long name is cut: the text stays within 128 characters.
    try {
        Camera(std::string(300, 'y'))->EvaluateLogic(kCycleMs, &m_Cycle);
        // Reached when nothing was thrown; without it the test would pass silently in that case.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // "CommandCamera: Camera " has 22 characters. With 127 characters for the whole text, 105
        // of the 300 letters remain.
        EXPECT_EQ(std::string(e.what()), "CommandCamera: Camera " + std::string(127 - 22, 'y'));
    }

    // After the second Clear the memory is empty again, and just p1 is stored below. The class
    // variable c1 is then the one thing the command cannot find.
    Memory().Clear();
    Variables();
    Memory().Clear();
    DataTypes::RobotState pose;
    pose.tcp.SetTranslation(1, 2, 3);
    SetPosition("p1", pose);
    auto command = Camera("cam1");
    ExpectThrowText<std::invalid_argument>([&] { command->EvaluateLogic(kCycleMs, &m_Cycle); },
                                           "Command: Could not find variable \"c1\"!");
    // The camera would have delivered (10, 20, 30). That p1 still holds (1, 2, 3) shows that a
    // missing class variable is noticed before the position is written, so no half result is left
    // behind.
    ExpectNear(Memory().GetVariable("p1").m_State.tcp.GetTranslation(), {1, 2, 3});

    auto trigger = SetUp(std::make_shared<CommandCameraTrigger>());
    ASSERT_TRUE(Read(*trigger, "<CameraTrigger CameraName=\"x\"/>"));
    ExpectThrowText<std::invalid_argument>([&] { trigger->EvaluateLogic(kCycleMs, &m_Cycle); },
                                           "CommandCameraTrigger: Camera x does not exist");
    // On a camera without recognition the trigger just hands on.
    ASSERT_TRUE(Read(*trigger, "<CameraTrigger CameraName=\"CAM1\"/>"));
    trigger->m_Successor1 = 4;
    // The same command object was read a second time with another camera, and the new name is the
    // one that counts.
    EXPECT_EQ(trigger->EvaluateLogic(kCycleMs, &m_Cycle), 4);
}

TEST_F(CameraCommandTest, TriggerReachesTheSmartCameraAndCameraFetchesItsResult)
{
    // The port is chosen first because both sides need it: the emulator listens on it and the
    // camera connects to it.
    const int port = FreeLoopbackPort();
    // The emulator has one result prepared. The checks at the end find its values again: class 3,
    // position 12.5, -30.25 and 40, and the 190 as an angle of -170.
    PythonScenario emulator("import sys\nsys.path.insert(0, '" ZORVAN_SOURCE_DIR
                            "/tests/vision')\nfrom smart_camera_emulator import SmartCamera\n",
                            "SmartCamera(" + std::to_string(port) +
                                ", results=[b'0000startM3#1O12.5#-30.25#40#190#stop\\r\\n']).serve()\n");
    // The camera must not be registered before the emulator listens, or its first attempt to
    // connect could be refused.
    ASSERT_EQ(emulator.ReadLine(), "LISTENING");
    auto* camera = new CameraIFMO2D("smart");
    // Everything is configured before the camera is added, because the connection is made once it
    // is registered. From then on the test no longer uses this pointer and asks the registry for
    // the camera.
    camera->m_active = true;
    camera->m_ip = "127.0.0.1";
    camera->m_port = port;
    camera->m_coordinateType = 1;
    camera->m_up = {1, 0, 0};
    camera->m_look = {0, 0, -1};
    camera->m_zDistance = 700;
    camera->SetModel(CameraIFMO2D::MODEL_O2D500);
    AddCamera(camera);
    ASSERT_EQ(emulator.ReadLine(), "CONNECTED");
    // The pointer from the registry is kept in a local for the rest of the test, so that the plain
    // pointer taken from it stays valid.
    const auto registered = CameraManager::Instance().Get("smart");
    const auto* smart = dynamic_cast<const CameraIFMO2D*>(registered.get());
    ASSERT_TRUE(smart);
    // The emulator may report the connection a moment before the camera has noted it on its own
    // side. The trigger below needs a connected camera, so the test polls for it, for 30 seconds
    // at most.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!smart->IsConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);

    auto trigger = SetUp(std::make_shared<CommandCameraTrigger>());
    ASSERT_TRUE(Read(*trigger, "<CameraTrigger CameraName=\"Smart\"/>"));
    trigger->m_Successor1 = 1;
    // The trigger hands on at once. It sends the request and does not wait for the camera's
    // answer.
    EXPECT_EQ(trigger->EvaluateLogic(kCycleMs, &m_Cycle), 1);
    std::string raw;
    // Skips other lines the emulator prints until one with received bytes comes. The text "<no
    // line>" also ends the loop, so a missing request fails the comparison below and does not hang
    // the test.
    do
        raw = emulator.ReadLine();
    while (raw != "<no line>" && raw.rfind("RAW ", 0) != 0);
    // The framed trigger request, 23 bytes.
    EXPECT_EQ(raw, "RAW 313030304c3030303030303030370d0a31303030740d0a");

    // Sets the class variable to 5, so the 3 the loop waits for can come from nothing but the
    // camera's result.
    Variables();
    auto command = Camera("smart");
    // The camera command never waits: until the result has arrived it
    // stores -1.
    Stored stored{};
    const auto resultDeadline = std::chrono::steady_clock::now() + 30s;
    // Evaluates the same command again and again as a looping program would. Each pass overwrites
    // both variables, with -1 for the class until the result is there; the deadline turns a result
    // that never comes into a failed check.
    do {
        command->EvaluateLogic(kCycleMs, &m_Cycle);
        stored = StoredValues();
    } while (stored.modelClass != 3 && std::chrono::steady_clock::now() < resultDeadline);
    EXPECT_EQ(stored.modelClass, 3);
    ExpectNear(stored.position, {12.5f, -30.25f, 40});
    // The emulator sent 190, and one turn is taken off: 190 - 360 = -170.
    EXPECT_NEAR(stored.angles.x, -170, 1e-3);
}

// ---- The App command ---------------------------------------------------------------------------

// The app registry's link, recorded: apps by state, calls started, writes
// the "app" queued.
class RecordingAppLink : public AppCallLink {
public:
    // Stands in for the lookup done while a command is read. An app that is not in the map is
    // reported missing whatever outcome the test has set. The call is filled in for Ready alone
    // and stays empty for the refusals, so a command must look at the outcome before it uses the
    // call.
    Prepared PrepareCall(const std::string& app,
                         const std::shared_ptr<Zorvan::Configuration::Configuration>& element) override
    {
        Prepared prepared;
        prepared.outcome = apps.count(app) ? preparation : Preparation::AppMissing;
        prepared.detail = detail;
        if (prepared.outcome == Preparation::Ready) {
            auto call = std::make_shared<AppCall>();
            call->m_App = app;
            // The function name comes from the element, while the parameter list is fixed. The
            // "count=3" in the command's info line comes from this list and not from the attribute
            // Param_count.
            call->m_Function = element->GetParameter<std::string>("Name");
            call->m_Parameters = {{"count", "3"}};
            prepared.call = call;
        }
        return prepared;
    }
    AppState GetAppState(const std::string& app) const override
    {
        const auto found = apps.find(app);
        return found == apps.end() ? AppState::Missing : found->second;
    }
    // Keeps the completion and does not call it, so the test decides when a call ends and in what
    // order. The position in the list is the order in which the calls were started. A refused
    // start throws before anything is recorded.
    void StartCall(const AppCall& call, Completion completion) override
    {
        if (!connected)
            throw std::runtime_error("app \"" + call.m_App + "\" is not connected");
        completions.push_back(std::move(completion));
    }
    // With busyWrites at 1 the first call returns false and leaves memory and queue untouched; the
    // second applies the writes and returns true. The queue is emptied afterwards so that a later
    // call does not write old values again.
    bool ApplyQueuedWrites(Zorvan::Programs::ProgramMemory& memory) override
    {
        if (busyWrites > 0) {
            --busyWrites;
            return false;
        }
        for (const auto& [name, value] : queued)
            memory.SetVariableSingle(name, value, true, false);
        queued.clear();
        return true;
    }

    std::map<std::string, AppState> apps;
    // Counts for apps in the map; the others get AppMissing.
    Preparation preparation = Preparation::Ready;
    std::string detail;
    bool connected = true;
    int busyWrites = 0;
    std::map<std::string, double> queued;
    // The link never removes an entry, not even after it was called. A test that counts the calls
    // of one run has to clear the list first.
    std::vector<Completion> completions;
};

class AppCommandTest : public CommandTest {
protected:
    // The link member has its initializer, so it exists before this body runs. The link is
    // registered for the whole program, which is why the destructor takes it out again.
    AppCommandTest()
    {
        link->apps["DemoApp"] = AppCallLink::AppState::Running;
        Zorvan::Programs::SetAppCallLink(link);
    }
    ~AppCommandTest() override { Zorvan::Programs::SetAppCallLink(nullptr); }
    // Calls ReadXML directly, so a refusal reaches the test as an exception. The method has the
    // name of the command base class; Command::STAY still works in the tests, because a name
    // before :: is not looked up among functions.
    std::shared_ptr<CommandApp> Command(const std::string& attributes = "App=\"DemoApp\" Name=\"pick\"")
    {
        auto command = SetUp(std::make_shared<CommandApp>());
        Element element("<App Nr=\"1\" " + attributes + " Param_count=\"3\"/>");
        command->ReadXML(element.get(), false);
        command->m_Successor1 = 9;
        return command;
    }
    // Evaluates one cycle and gives the text of the exception. Exceptions of a type other than
    // runtime_error are not caught and fail the test.
    std::string Throws(CommandApp& command)
    {
        try {
            command.EvaluateLogic(kCycleMs, &m_Cycle);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no exception";
    }
    std::shared_ptr<RecordingAppLink> link = std::make_shared<RecordingAppLink>();
};

TEST_F(AppCommandTest, ReadingTurnsEveryRefusalIntoItsTexts)
{
    using P = AppCallLink::Preparation;
    // The first two rows are refused for an empty attribute although the link would answer Ready.
    // "Nobody" is missing because the link's map does not hold it. In the other rows the link
    // refuses, and its detail is worked into the texts: a bare name in some, a whole sentence in
    // the row for the function parameter.
    const struct {
        std::string attributes;
        P preparation;
        std::string detail;
        std::string thrown;
        std::string error;
    } rows[] = {
        {"App=\"\" Name=\"pick\"", P::Ready, "", "Could not load app function: no app defined",
         "Could not read CommandApp program entry, no app specified"},
        {"App=\"DemoApp\" Name=\"\"", P::Ready, "", "Could not load app function: no function defined",
         "Could not read CommandApp program entry, no function specified"},
        {"App=\"Nobody\" Name=\"pick\"", P::Ready, "", "App \"Nobody\" is not installed",
         "Could not read command app, app Nobody is not installed or enabled"},
        {"App=\"DemoApp\" Name=\"pick\"", P::NoCall, "", "Could not load app function 'pick' of app 'DemoApp'",
         "Could not read command app program entry for app 'DemoApp': could not load function 'pick'"},
        {"App=\"DemoApp\" Name=\"pick\"", P::ConfigurationParameterMissing, "Name",
         "Parameter \"Name\" of app \"DemoApp\" is missing in program command",
         "Could not read command app program entry for app 'DemoApp': No parameter 'Name' was found!"},
        {"App=\"DemoApp\" Name=\"pick\"", P::FunctionParameterMissing,
         "Parameter 'count' is missing (expected type : 'int64').",
         "Parameter \"count\" of app \"DemoApp\" is missing in program command or has wrong type",
         "Could not read command app program entry for app 'DemoApp': Parameter 'count' is missing (expected type : "
         "'int64')."},
        {"App=\"DemoApp\" Name=\"pick\"", P::FunctionNotDefined, "pick",
         "App \"DemoApp\" has no function named \"pick\"",
         "Could not read command app program entry for app 'DemoApp': No function definition with name 'pick'!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.thrown);
        link->preparation = row.preparation;
        link->detail = row.detail;
        CommandApp command;
        Element element("<App Nr=\"1\" " + row.attributes + "/>");
        ExpectThrowText<std::runtime_error>([&] { command.ReadXML(element.get(), false); }, row.thrown.c_str());
        // A command that threw while being read must not look usable to whoever still holds it.
        EXPECT_FALSE(command.m_Valid);
        // The logged text differs from the thrown one, so the two are compared separately.
        EXPECT_EQ(Errors(), std::vector<std::string>{row.error});
    }
    // Without "Nr" the element is invalid and nothing is thrown.
    CommandApp numberless;
    EXPECT_FALSE(Read(numberless, "<App App=\"DemoApp\" Name=\"pick\"/>"));
    // The wording after the fixed start is left open; the checks just want the name of the missing
    // attribute to appear in it.
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("IPO: Could not read app command: ", 0), 0u);
    EXPECT_NE(errors[0].find("Nr"), std::string::npos);

    // The last row left the link refusing, so it is set back before a valid command is read.
    link->preparation = P::Ready;
    auto good = Command();
    EXPECT_TRUE(good->m_Valid);
    EXPECT_EQ(Infos(), std::vector<std::string>{"   Nr. 1: App function \"pick\" count=3"});
    EXPECT_EQ(good->ToString(),
              "CommandApp - App: \"DemoApp\", Function \"pick\" - Pre: " + std::to_string(good->m_Predecessor) +
                  " - Succ: 9");
    EXPECT_TRUE(good->IsCombinable());
}

TEST_F(AppCommandTest, EndsOfACall)
{
    using S = AppCallLink::AppState;
    // Result -1 marks the rows that fail in the first cycle, before there is a call to answer. The
    // others give the answer's code and message: 1 is an abort, 2 a failure with or without a
    // message.
    const struct {
        S state;
        bool connected;
        // -1: no answer.
        int result;
        std::string message;
        std::string thrown;
    } rows[] = {
        {S::Stopped, true, -1, "", "app \"DemoApp\" is not running"},
        {S::Missing, true, -1, "", "app \"DemoApp\" is not installed"},
        {S::Running, false, -1, "", "app \"DemoApp\" is not connected"},
        {S::Running, true, 2, "gripper empty", "app \"DemoApp\" function \"pick\" failed: gripper empty"},
        {S::Running, true, 2, "", "app \"DemoApp\" function \"pick\" failed, check the log for more information"},
        {S::Running, true, 1, "", "app \"DemoApp\" function \"pick\" got aborted, check the log for more information"},
        {S::Running, true, 7, "", "app \"DemoApp\" function \"pick\" failed, check the log for more information"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.thrown);
        // In the second row the app is still a key of the map, so reading succeeds, and its state
        // then says Missing. That is an app that disappears between loading the program and
        // running it.
        link->apps["DemoApp"] = row.state;
        link->connected = row.connected;
        // The link is shared by the rows; leftover completions would spoil the count below.
        link->completions.clear();
        auto command = Command();
        command->Init();
        if (row.result < 0) {
            EXPECT_EQ(Throws(*command), row.thrown);
            continue;
        }
        // -1 while the call runs; it is started once.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), Command::STAY);
        // Three cycles and one entry: while a call is pending, further cycles must not start
        // another.
        ASSERT_EQ(link->completions.size(), 1u);
        // Drops the lines logged so far, so that the last row finds nothing but the error caused
        // by its answer.
        DrainRelay();
        link->completions.front()(row.result, row.message);
        // The answer itself throws nothing. The failure comes out in the next cycle, in the thread
        // that runs the program.
        EXPECT_EQ(Throws(*command), row.thrown);
        // After a failed call the command is back at Idle and could start a new one.
        EXPECT_EQ(command->GetStatus(), CommandApp::Idle);
        // A code the command does not know is treated as a failure and logged in addition.
        if (row.result == 7) {
            EXPECT_EQ(Errors(), std::vector<std::string>{"Unknown app function result type"});
        }
    }
    // After a not-connected start the call counts as running until the next
    // start of the program.
    link->connected = false;
    auto command = Command();
    EXPECT_EQ(Throws(*command), "app \"DemoApp\" is not connected");
    // The exception from StartCall leaves the status at Running, so here it is Init that brings
    // the command back to Idle.
    EXPECT_EQ(command->GetStatus(), CommandApp::Running);
    command->Init();
    EXPECT_EQ(command->GetStatus(), CommandApp::Idle);
}

TEST_F(AppCommandTest, DoneAppliesQueuedWritesBeforeTheProgramGoesOn)
{
    SetNumber("result", 0);
    auto command = Command();
    command->Init();
    EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), Command::STAY);
    // The app queues its write while the call is still running; the value must not show before the
    // call has ended.
    link->queued["result"] = 42;
    link->busyWrites = 1;
    link->completions.front()(0, "");
    // The queue is busy: one more cycle on the command.
    EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), Command::STAY);
    // The busy queue wrote nothing, and the command did not go on either. The next command can
    // therefore never see the old value.
    EXPECT_EQ(Number("result"), 0);
    EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), 9);
    // The value is in memory by the time the successor is returned.
    EXPECT_EQ(Number("result"), 42);
    // Run again (a loop): a new call.
    EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), Command::STAY);
    // No Init was needed in between: finishing a call already made the command ready for the next.
    EXPECT_EQ(link->completions.size(), 2u);
}

TEST_F(AppCommandTest, AnEarlierRunsCompletionNeverEndsTheNewCall)
{
    auto command = Command();
    command->Init();
    EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), Command::STAY);
    link->completions.front()(1, "");
    EXPECT_EQ(Throws(*command), "app \"DemoApp\" function \"pick\" got aborted, check the log for more information");

    // Stopped while a call is pending, then started again: the old call's
    // late "done" does not let the new run go on.
    command->Init();
    EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), Command::STAY);
    // Init during a pending call gives that call up. The link still holds its completion and may
    // call it at any later time.
    command->Init();
    EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), Command::STAY);
    // Entry 0 is the aborted call, entry 1 the one given up by Init, and entry 2 the one the
    // command now waits for.
    ASSERT_EQ(link->completions.size(), 3u);
    link->completions[1](0, "");
    // The late "done" of entry 1 is ignored. If it counted, the program would go on while the app
    // is still working on the new call.
    EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), Command::STAY);
    link->completions[2](0, "");
    EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), 9);

    // A completion arriving after the program was reloaded (the command
    // destroyed) touches nothing of it.
    EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), Command::STAY);
    // A copy, as the app's side would hold it, that stays callable after the command is gone.
    auto late = link->completions.back();
    command.reset();
    // Nothing is compared afterwards; the point is that the call does not reach into the destroyed
    // command. A completion must therefore not rely on a bare pointer to it.
    late(2, "too late");
}

} // namespace
} // namespace ZorvanTest
