// The App program command against the real app registry: reading elements
// through the link the app manager installs, the app's state on the cycle,
// and the writes apps queued reaching the program memory.

#include "AppsFolderSupport.h"

#include "apps/AppCommandLink.h"

#include "programs/ProgramMemory.h"
#include "programs/commands/CommandApp.h"

#include "support/ExpectThrowText.h"

#include <tinyxml2.h>

#include <functional>

namespace ZorvanTest {
namespace {

using Zorvan::Programs::Command;
using Zorvan::Programs::CommandApp;

// Fixture with one loaded app, DemoApp, whose function pick takes an int64 count and a bool fast.
// The app is loaded but not enabled; tests that need it running enable it themselves.
class AppCommandLinkTest : public AppsFolderTest {
protected:
    void SetUp() override
    {
        // The base class comes first because it provides the manager that the app is loaded into
        // and the link is built on. The final drain removes the log lines of loading, so tests can
        // compare complete lists of lines.
        AppsFolderTest::SetUp();
        const auto folder = WriteApp("demo", "DemoApp",
                                     "<function name=\"pick\"><parameter name=\"count\" type=\"int64\"/>"
                                     "<parameter name=\"fast\" type=\"bool\"/></function>\n");
        ASSERT_TRUE(manager->LoadApp(folder, false));
        Zorvan::Apps::InstallAppCallLink(*manager);
        DrainRelay();
    }
    void TearDown() override
    {
        // The link refers to the manager, so it is removed before the base class tears down.
        Zorvan::Apps::RemoveAppCallLink();
        AppsFolderTest::TearDown();
    }
    // The exception text of reading the element ("" when it reads).
    static std::string ReadText(CommandApp& command, const std::string& xml)
    {
        // The document ends with this call while the command lives on, so later steps rely on what
        // the command took over while reading. Exceptions other than runtime_error pass through
        // and fail the test.
        tinyxml2::XMLDocument document;
        document.Parse(xml.c_str());
        try {
            command.ReadXML(document.RootElement(), false);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(AppCommandLinkTest, ReadingAgainstTheRegistry)
{
    // Each failure has two texts: the one thrown to the caller and the one logged as an error,
    // which are worded differently.
    const struct {
        std::string attributes;
        std::string thrown;
        std::string error;
    } rows[] = {
        {"App=\"Nobody\" Name=\"pick\"", "App \"Nobody\" is not installed",
         "Could not read command app, app Nobody is not installed or enabled"},
        {"App=\"DemoApp\" Name=\"place\"", "App \"DemoApp\" has no function named \"place\"",
         "Could not read command app program entry for app 'DemoApp': No function definition with name 'place'!"},
        {"App=\"DemoApp\" Name=\"pick\" Param_fast=\"1\"",
         "Parameter \"count\" of app \"DemoApp\" is missing in program command or has wrong type",
         "Could not read command app program entry for app 'DemoApp': Parameter 'count' is missing (expected type : "
         "'int64')."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.thrown);
        CommandApp command;
        EXPECT_EQ(ReadText(command, "<App Nr=\"1\" " + row.attributes + "/>"), row.thrown);
        EXPECT_FALSE(command.m_Valid);
        // Compares the whole list, so a row must log exactly one error, with nothing left over
        // from the row before.
        EXPECT_EQ(Lines(LogLevel::ERROR), std::vector<std::string>{row.error});
    }
    CommandApp good;
    EXPECT_EQ(ReadText(good, "<App Nr=\"1\" App=\"DemoApp\" Name=\"pick\" Param_count=\"3\" Param_fast=\"true\"/>"),
              "");
    EXPECT_TRUE(good.m_Valid);
    // The bool given as "true" is logged as true, and the parameters appear in the order count,
    // fast.
    EXPECT_EQ(Lines(LogLevel::INFO), std::vector<std::string>{"   Nr. 1: App function \"pick\" count=3 fast=true"});
}

TEST_F(AppCommandLinkTest, AtRunTimeTheAppMustRunAndBeConnected)
{
    CommandApp command;
    // Reading succeeds although the app isn't running: it needs only the loaded definition.
    // Whether the app runs is checked when the command is evaluated.
    ASSERT_EQ(ReadText(command, "<App Nr=\"1\" App=\"DemoApp\" Name=\"pick\" Param_count=\"3\" Param_fast=\"0\"/>"),
              "");
    command.Init();
    DataTypes::RobotState state;
    ExpectThrowText<std::runtime_error>([&] { command.EvaluateLogic(4, &state); }, "app \"DemoApp\" is not running");
    // The same command is evaluated again without a new Init, so a failed start must leave it able
    // to try once more and get as far as the connection check.
    manager->EnableApp("DemoApp");
    // No action stream is connected: the start fails with its text.
    ExpectThrowText<std::runtime_error>([&] { command.EvaluateLogic(4, &state); }, "app \"DemoApp\" is not connected");
    manager->DisableApp("DemoApp");
}

// With an action stream open the call reaches the app as an event with
// its id, and the app's answer ends the command: done goes on, failed and
// aborted stop the program with the app's text.
TEST_F(AppCommandLinkTest, AConnectedAppAnswersTheCall)
{
    manager->EnableApp("DemoApp");
    const std::shared_ptr<Zorvan::Apps::App> app = manager->GetApp("DemoApp");
    ASSERT_TRUE(app);
    // Stands in for an open action stream; without it the start below would throw "is not
    // connected".
    app->m_ConnectionCount.store(1);
    const struct {
        const char* name;
        std::function<void(std::int64_t)> answer;
        std::string thrown; // "" when the command goes on
    } rows[] = {
        {"done", [&](std::int64_t id) { app->FunctionIsDone(id); }, ""},
        {"failed", [&](std::int64_t id) { app->FunctionIsFailed(id, "gripper empty"); },
         "app \"DemoApp\" function \"pick\" failed: gripper empty"},
        {"aborted", [&](std::int64_t) { app->AbortRunningFunctions(); },
         "app \"DemoApp\" function \"pick\" got aborted"},
    };
    // One element per row, used only for its address, so every row takes events as a stream of its
    // own. A fourth row would need a larger array.
    char streams[3] = {};
    int stream = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CommandApp command;
        ASSERT_EQ(ReadText(command, "<App Nr=\"1\" App=\"DemoApp\" Name=\"pick\" Param_count=\"3\" Param_fast=\"0\"/>"),
                  "");
        command.Init();
        DataTypes::RobotState state;
        // The first evaluation starts the call and stays. Its event has to be taken before
        // answering, since the call id is known only from there.
        EXPECT_EQ(command.EvaluateLogic(4, &state), Command::STAY);
        std::vector<zorvanapp::Event> events;
        app->TakeNewEvents(&streams[stream++], events);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].function().name(), "pick");
        EXPECT_EQ(command.EvaluateLogic(4, &state), Command::STAY) << "no answer yet";
        // The id ties the answer to this call; the aborted row ignores it because aborting ends
        // whatever is running.
        row.answer(events[0].function().call_id());
        if (row.thrown.empty()) {
            EXPECT_NE(command.EvaluateLogic(4, &state), Command::STAY);
        } else {
            try {
                command.EvaluateLogic(4, &state);
                // Reached only if nothing was thrown. It records a failure and doesn't throw a
                // runtime_error, so the handler below isn't entered for it.
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                // rfind starting at position 0 can match only at the beginning, so this is a
                // prefix check: the message may go on after the expected text.
                EXPECT_EQ(std::string(e.what()).rfind(row.thrown, 0), 0u) << e.what();
            }
        }
    }
    manager->DisableApp("DemoApp");
}

TEST_F(AppCommandLinkTest, QueuedWritesReachTheProgramMemory)
{
    Zorvan::StateSingleton state;
    TempDir root("root");
    state.m_RootPath = root.Path();
    Zorvan::Programs::ProgramMemory memory(state);
    // Starts at 1 so that the 5 read at the end can only come from the queued write.
    memory.SetVariableSingle("count", 1, true, false);
    zorvanapp::ProgramVariable write;
    write.set_name("count");
    write.set_number(5);
    // SetVariable isn't given the memory, so the value waits in the manager until
    // ApplyQueuedWrites is called with it.
    ASSERT_TRUE(manager->SetVariable(write));
    // Fetched the way the program side gets it, which also shows that the installed link leads to
    // this fixture's manager.
    const auto link = Zorvan::Programs::GetAppCallLink();
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->ApplyQueuedWrites(memory));
    EXPECT_EQ(memory.GetVariable("count").m_Value, 5);
}

} // namespace
} // namespace ZorvanTest
