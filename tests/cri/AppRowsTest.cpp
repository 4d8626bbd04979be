// APP messages against a recorded app link: the list, the keywords by
// role, UI events of every type (short ones refused while the connection
// stays), announcements and changed UI states, dialogs by client version,
// and job results for a client that has gone.

#include "CRITestSupport.h"

#include "cri/CRIAppLink.h"
#include "project/ProjectManager.h"

#include <condition_variable>
#include <map>

namespace ZorvanTest {
namespace {

using Zorvan::CRIAppLink;
using Zorvan::Logging::LogLevel;

// Apps as the test sets them; every operation recorded as a line.
class RecordedAppLink : public CRIAppLink {
public:
    std::vector<ListEntry> ListApps() const override
    {
        std::lock_guard lock(m_Mutex);
        return list;
    }
    bool Exists(const std::string& app) const override
    {
        std::lock_guard lock(m_Mutex);
        return announcements.count(app) != 0;
    }
    std::vector<Announcement> EnabledApps() const override
    {
        std::lock_guard lock(m_Mutex);
        std::vector<Announcement> out;
        for (const auto& [name, announcement] : announcements)
            if (enabled.count(name))
                out.push_back(announcement);
        return out;
    }
    std::vector<Announcement> EnabledApp(const std::string& app) const override
    {
        std::lock_guard lock(m_Mutex);
        if (!enabled.count(app))
            return {};
        return {announcements.at(app)};
    }
    bool IsEnabled(const std::string& app) const override
    {
        std::lock_guard lock(m_Mutex);
        return enabled.count(app) != 0;
    }
    std::vector<UIElementView> UIElements(const std::string& app) const override
    {
        std::lock_guard lock(m_Mutex);
        const auto found = elements.find(app);
        return found == elements.end() ? std::vector<UIElementView>{} : found->second;
    }
    void SaveUIEvent(const std::string& app, const UIEvent& event) override
    {
        static const char* const kinds[] = {"click", "toggle", "number", "text", "clickat"};
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%g %g %g", event.number, event.x, event.y);
        Record("ui " + app + " " + event.element + " " + kinds[static_cast<int>(event.kind)] + " " +
               (event.on ? "1" : "0") + " " + numbers + " [" + event.text + "]");
    }
    void Enable(const std::string& app) override { Record("enable " + app); }
    void Disable(const std::string& app) override { Record("disable " + app); }
    void Remove(const std::string& app) override { Record("remove " + app); }
    void SetSplitScreen(const std::string& app, bool on) override { Record("split " + app + " " + (on ? "1" : "0")); }
    void InstallPackage(const std::string& package, bool update, Done success, Done failure) override
    {
        Record("install " + package + " " + (update ? "1" : "0"));
        std::lock_guard lock(m_Mutex);
        m_Success = std::move(success);
        m_Failure = std::move(failure);
    }
    void Backup(const std::string& app, Done success, Done failure) override
    {
        Record("backup " + app);
        std::lock_guard lock(m_Mutex);
        m_Success = std::move(success);
        m_Failure = std::move(failure);
    }

    // The last job's callbacks (run by the test as the job thread would).
    Done Success()
    {
        std::lock_guard lock(m_Mutex);
        return m_Success;
    }
    Done Failure()
    {
        std::lock_guard lock(m_Mutex);
        return m_Failure;
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Calls, {});
    }

    std::vector<ListEntry> list;
    std::map<std::string, Announcement> announcements;
    std::set<std::string> enabled;
    std::map<std::string, std::vector<UIElementView>> elements;

private:
    void Record(const std::string& line)
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back(line);
    }
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
    Done m_Success, m_Failure;
};

class AppRowsTest : public CRITest {
protected:
    void SetUp() override
    {
        CRITest::SetUp();
        link->announcements["DemoApp"] = {"DemoApp", "<app name=\"DemoApp\"/>", "<ui><checkbox name=\"chk\"/></ui>"};
        link->announcements["Plain"] = {"Plain", "<app name=\"Plain\"/>", ""};
        CRIAppLink::Install(link);
        m_Root.WriteFile("Data/Projects/Apps.prj", "<?xml version=\"1.0\"?>\n<ProjectFile/>\n");
        project = std::make_shared<Zorvan::ProjectManager>((m_Root / "Data/Projects/Apps.prj").string());
        project->SetSleepFunction([](std::chrono::nanoseconds) {});
        m_Project = project;
        active = Open(activeConnection);
        activeConnection->SetActive(true, false);
        passive = Open(passiveConnection, true, nullptr, 2);
        active->Ping();
        passive->Ping();
        DrainRelay();
    }
    void TearDown() override
    {
        CRIAppLink::Install(nullptr);
        CRITest::TearDown();
    }
    static std::vector<std::string> Payloads(const std::vector<Frame>& frames)
    {
        std::vector<std::string> out;
        for (const Frame& frame : frames)
            out.push_back(frame.payload);
        return out;
    }

    std::shared_ptr<RecordedAppLink> link = std::make_shared<RecordedAppLink>();
    std::shared_ptr<Zorvan::ProjectManager> project;
    Zorvan::CRIServer* activeConnection = nullptr;
    Zorvan::CRIServer* passiveConnection = nullptr;
    std::unique_ptr<Client> active, passive;
};

TEST_F(AppRowsTest, ListNamesEveryAppWithItsExecutablesAndVersion)
{
    CRIAppLink::Install(nullptr);
    EXPECT_EQ(AskOne(*passive, 1, "APP List"), "APP List");
    CRIAppLink::Install(link);
    EXPECT_EQ(AskOne(*passive, 2, "APP List"), "APP List");
    CRIAppLink::ListEntry bare;
    bare.name = "Bare";
    CRIAppLink::ListEntry demo;
    demo.name = "DemoApp";
    demo.enabled = demo.running = true;
    demo.executables = {{"/apps/DemoApp/app.py", 1}, {"/apps/DemoApp/we\"ird\\.py", 2}};
    demo.apiMajor = 15;
    demo.apiPatch = 2;
    CRIAppLink::ListEntry old;
    old.name = "Old";
    old.splitScreen = true;
    old.executables = {{"run", 0}};
    old.apiMajor = 16;
    old.apiCompatible = false;
    link->list = {bare, demo, old};
    EXPECT_EQ(AskOne(*passive, 3, "APP List"),
              "APP List APP \"Bare\" 0 0 0 APIVER 0.0.0 1"
              " APP \"DemoApp\" 1 1 0 PROC \"\"/apps/DemoApp/app.py\"\" 1"
              " PROC \"\"/apps/DemoApp/we\\\"ird\\\\.py\"\" 2 APIVER 15.0.2 1"
              " APP \"Old\" 0 0 1 PROC \"\"run\"\" 0 APIVER 16.0.0 0");
}

// Changing keywords are the active client's: a passive Install names an
// app "Install", its other commands are unknown; UIEvent is anyone's.
TEST_F(AppRowsTest, KeywordsByRole)
{
    const struct {
        bool fromActive;
        const char* body;
        std::vector<std::string> calls;
        std::vector<std::string> errors;
    } rows[] = {
        {false, "APP Install pkg.zip", {}, {"App \"Install\" unknown!"}},
        {false, "APP Update pkg.zip", {}, {"App \"Update\" unknown!"}},
        {true, "APP Install pkg.zip", {"install pkg.zip 0"}, {}},
        {true, "APP Update My\\ Apps/pkg.zip", {"install My Apps/pkg.zip 1"}, {}},
        {false, "APP DemoApp Enable", {}, {"App command \"Enable\" unknown!"}},
        {false, "APP DemoApp Backup", {}, {"App command \"Backup\" unknown!"}},
        {true, "APP DemoApp Enable", {"enable DemoApp"}, {}},
        {true, "APP DemoApp Disable", {"disable DemoApp"}, {}},
        {true, "APP DemoApp Remove", {"remove DemoApp"}, {}},
        {true, "APP DemoApp Backup", {"backup DemoApp"}, {}},
        {true, "APP DemoApp SplitScreen TRUE", {"split DemoApp 1"}, {}},
        {true, "APP Ghost Enable", {}, {"App \"Ghost\" unknown!"}},
        {true, "APP DemoApp Dance", {}, {"App command \"Dance\" unknown!"}},
        {false, "APP DemoApp UIEvent btn click true", {"ui DemoApp btn click 1 0 0 0 []"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        const std::vector<Frame> replies = Ask(row.fromActive ? *active : *passive, 5, row.body);
        EXPECT_TRUE(replies.empty()) << "APP keywords other than List answer nothing";
        EXPECT_EQ(link->Calls(), row.calls);
        EXPECT_EQ(Logged(LogLevel::ERROR), row.errors);
    }
}

// SplitScreen without a value changes no flag but still queues the
// project save.
TEST_F(AppRowsTest, SplitScreenWithoutValueStillSaves)
{
    EXPECT_FALSE(project->IsSavePending());
    Ask(*active, 1, "APP DemoApp SplitScreen");
    EXPECT_TRUE(link->Calls().empty());
    EXPECT_TRUE(project->IsSavePending());
}

// Every type of UI event; one too short for its type logs an ERROR line
// and the connection goes on.
TEST_F(AppRowsTest, UIEventsOfEveryType)
{
    const struct {
        const char* body;
        std::string call; // "" when nothing is saved
        std::string error; // a part of the ERROR line, "" when none
    } rows[] = {
        {"APP DemoApp UIEvent btn click TRUE", "ui DemoApp btn click 1 0 0 0 []", ""},
        {"APP DemoApp UIEvent btn click", "ui DemoApp btn click 0 0 0 0 []", ""},
        {"APP DemoApp UIEvent chk toggle true", "ui DemoApp chk toggle 1 0 0 0 []", ""},
        {"APP DemoApp UIEvent chk toggle no", "ui DemoApp chk toggle 0 0 0 0 []", ""},
        {"APP DemoApp UIEvent num number -2.5e1", "ui DemoApp num number 0 -25 0 0 []", ""},
        {"APP DemoApp UIEvent txt text \"a b  &quot;c&quot; &amp; d\"", "ui DemoApp txt text 0 0 0 0 [a b  \"c\" & d]",
         ""},
        {"APP DemoApp UIEvent txt text \"\"", "ui DemoApp txt text 0 0 0 0 []", ""},
        {"APP DemoApp UIEvent img clickat true 12.5 7", "ui DemoApp img clickat 1 0 12.5 7 []", ""},
        {"APP DemoApp UIEvent img slide 3", "", "App command \"UIEvent\" element type \"slide\" unknown!"},
        {"APP DemoApp UIEvent btn", "", "APP UIEvent needs an element, a type and a value"},
        // The frame end counts as a part: it reads as y 0.
        {"APP DemoApp UIEvent img clickat true 12.5", "ui DemoApp img clickat 1 0 12.5 0 []", ""},
        {"APP DemoApp UIEvent img clickat true", "", "APP UIEvent clickat needs a value and two coordinates"},
        {"APP DemoApp UIEvent txt text plain", "", "APP UIEvent text without a double-quoted value"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        EXPECT_TRUE(Ask(*passive, 7, row.body).empty());
        const std::vector<std::string> calls = link->Calls();
        EXPECT_EQ(calls, row.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.call});
        const std::vector<std::string> errors = Logged(LogLevel::ERROR);
        if (row.error.empty()) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(row.error), std::string::npos) << errors[0];
        }
    }
    EXPECT_FALSE(passive->WaitForEof(50ms)) << "the connection stays";
}

// Announcements, then UI states only when they changed since the last
// send to this client; a visibility change alone sends only its line; a
// button state is never sent; after Unregister and Register the states
// go again only once they change.
TEST_F(AppRowsTest, AnnouncementsAndChangedUIStates)
{
    using View = CRIAppLink::UIElementView;
    const Zorvan::SteadyTime t0{};
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    View chk{"chk", at(1), {}, "chk boolean true", true, false, false};
    View btn{"btn", at(1), {}, "", true, false, false};
    link->enabled = {"DemoApp", "Plain"};
    link->elements["DemoApp"] = {btn, chk};
    activeConnection->PublishApps();
    EXPECT_EQ(Payloads(active->Ping()),
              (std::vector<std::string>{"APP DemoApp Register <app name=\"DemoApp\"/>",
                                        "APP DemoApp UIRegister <ui><checkbox name=\"chk\"/></ui>",
                                        "APP Plain Register <app name=\"Plain\"/>",
                                        "APP DemoApp UIUpdate chk boolean true"}));
    activeConnection->PublishAppUIElements();
    EXPECT_TRUE(active->Ping().empty());

    chk.hasVisibility = true;
    chk.visibilityChanged = at(2);
    link->elements["DemoApp"] = {btn, chk};
    activeConnection->PublishAppUIElements();
    EXPECT_EQ(Payloads(active->Ping()), std::vector<std::string>{"APP DemoApp UIUpdate chk visible false"});

    activeConnection->UnregisterApp("DemoApp");
    activeConnection->RegisterApp("Ghost");
    activeConnection->RegisterApp("DemoApp");
    activeConnection->PublishAppUIElements();
    EXPECT_EQ(Payloads(active->Ping()),
              (std::vector<std::string>{"APP DemoApp Unregister", "APP DemoApp Register <app name=\"DemoApp\"/>",
                                        "APP DemoApp UIRegister <ui><checkbox name=\"chk\"/></ui>"}));
    chk.stateText = "chk boolean false";
    chk.stateChanged = at(3);
    link->elements["DemoApp"] = {btn, chk};
    activeConnection->PublishAppUIElements();
    EXPECT_EQ(Payloads(active->Ping()), std::vector<std::string>{"APP DemoApp UIUpdate chk boolean false"});
    // Never announced to the passive client: nothing of the app's UI.
    passiveConnection->PublishAppUIElements();
    EXPECT_TRUE(passive->Ping().empty());
}

// Clients above 14.3 get every dialog as an INFO line; older ones (no
// Hello) only ERROR dialogs, as a server message.
TEST_F(AppRowsTest, DialogsByClientVersion)
{
    Ask(*active, 1, "INFO Hello \"Operator\" V902-15-0 2026-12-14");
    DrainRelay();
    activeConnection->RequestShowDialog("Gripper \"open\"", "Check", 1, "DemoApp");
    activeConnection->RequestShowDialog("Halt", "Stop", 2, "DemoApp");
    activeConnection->RequestShowDialog("Note", "Hint", 7, "DemoApp");
    EXPECT_EQ(Payloads(active->Ping()),
              (std::vector<std::string>{"INFO ShowDialog WARNING \"DemoApp\" \"Check\" \"Gripper \\\"open\\\"\"",
                                        "INFO ShowDialog ERROR \"DemoApp\" \"Stop\" \"Halt\"",
                                        "INFO ShowDialog INFO \"DemoApp\" \"Hint\" \"Note\""}));

    passiveConnection->RequestShowDialog("Careful", "Check", 1, "DemoApp");
    passiveConnection->RequestShowDialog("Halt", "Stop", 2, "DemoApp");
    passiveConnection->RequestShowDialog("Halt", "Stop", 2, "");
    EXPECT_TRUE(passive->Ping().empty()) << "an old client gets no INFO ShowDialog line";
    passiveConnection->SendServerMessage();
    // The server message carries CR LF pairs: read the raw bytes.
    std::string raw;
    ASSERT_TRUE(WaitFor([&] {
        char chunk[4096];
        pollfd descriptor{passive->Fd(), POLLIN, 0};
        if (::poll(&descriptor, 1, 10) == 1) {
            const ssize_t got = ::recv(passive->Fd(), chunk, sizeof chunk, 0);
            if (got > 0)
                raw.append(chunk, static_cast<std::size_t>(got));
        }
        const std::size_t first = raw.find("Halt CRIEND\n");
        return first != std::string::npos && raw.find("Halt CRIEND\n", first + 1) != std::string::npos;
    }));
    EXPECT_NE(raw.find("MESSAGE ErrorMsg [DemoApp] Stop\r\n\r\nHalt CRIEND"), std::string::npos) << raw;
    EXPECT_NE(raw.find("MESSAGE ErrorMsg Stop\r\n\r\nHalt CRIEND"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("Careful"), std::string::npos) << raw;
}

// A job that ends after its client is no longer registered only logs the
// WARN line of its outcome (these connections never were registered with
// the server manager).
TEST_F(AppRowsTest, JobResultsForAClientThatLeft)
{
    const struct {
        const char* body;
        bool success;
        std::string text;
        std::string warning;
    } rows[] = {
        {"APP Install pkg.zip", true, "",
         "CRI-Server: Got app installation success response but CRI server was closed"},
        {"APP Update pkg.zip", false, "bad zip",
         "CRI-Server: Got app installation failure response (bad zip) but CRI server was closed"},
        {"APP DemoApp Backup", true, "Apps/Temp/x/DemoApp.zip",
         "CRI-Server: Got app backup success response but CRI server was closed"},
        {"APP DemoApp Backup", false, "disk full",
         "CRI-Server: Got app backup failure response (disk full) but CRI server was closed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        Ask(*active, 1, row.body);
        link->Calls();
        (row.success ? link->Success() : link->Failure())(row.text);
        EXPECT_TRUE(active->Ping().empty());
        EXPECT_EQ(Logged(LogLevel::WARN), std::vector<std::string>{row.warning});
    }
}

// The app manager's threads register and unregister the app and ask for
// dialogs while the main loop publishes UI states and the client sends UI
// events: the connection's app sets stay consistent (the ThreadSanitizer
// build checks the locking), every frame and every UI event arrives, and
// the connection stays. The client reads as it goes and the floods keep at
// most a window of their frames unread, as a client that keeps up would see
// them, however fast the build runs; a client that stops reading is closed
// at the send queue's cap (CRIConnectionTest, CRIStressTest).
TEST_F(AppRowsTest, RegisteringPublishingAndUIEventsAtOnce)
{
    using View = CRIAppLink::UIElementView;
    link->enabled = {"DemoApp"};
    link->elements["DemoApp"] = {View{"chk", {}, {}, "chk boolean true", true, true, true}};
    Ask(*active, 1, "INFO Hello \"Operator\" V902-15-0 2026-12-14");
    constexpr int kRounds = 400;
    constexpr int kEvents = 200;
    // A few hundred short frames: far below the send queue's cap.
    constexpr std::size_t kWindow = 256;
    std::mutex mutex;
    std::condition_variable readMore;
    std::size_t announced = 0; // frames the floods are about to send
    std::size_t read = 0;
    bool stop = false;
    // Waits until count more frames fit in the window; false once the test stops.
    const auto announce = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        readMore.wait(lock, [&] { return stop || announced + count <= read + kWindow; });
        announced += count;
        return !stop;
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // Register, UIRegister, Unregister.
        for (int i = 0; i < kRounds && announce(3); ++i) {
            activeConnection->RegisterApp("DemoApp");
            activeConnection->UnregisterApp("DemoApp");
        }
    });
    threads.emplace_back([&] {
        // The dialog; the UI state goes once only and is not counted.
        for (int i = 0; i < kRounds && announce(1); ++i) {
            activeConnection->PublishAppUIElements();
            activeConnection->RequestShowDialog("Halt", "Stop", 2, "DemoApp");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i)
            active->SendFrame(3, "APP DemoApp UIEvent txt text \"n " + std::to_string(i) + "\"");
    });
    std::map<std::string, int> seen;
    const auto tally = [&seen](const Frame& frame) {
        for (const char* kind :
             {"APP DemoApp Register ", "APP DemoApp UIRegister ", "APP DemoApp Unregister", "INFO ShowDialog "})
            if (frame.payload.rfind(kind, 0) == 0)
                ++seen[kind];
    };
    const std::size_t expected = 4 * kRounds;
    std::size_t frames = 0;
    while (frames < expected) {
        const std::optional<Frame> frame = active->Read(10000ms);
        if (!frame)
            break;
        tally(*frame);
        ++frames;
        {
            std::lock_guard lock(mutex);
            ++read;
        }
        readMore.notify_all();
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    readMore.notify_all();
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(frames, expected) << "the frames stopped: the connection closed or one was lost";
    // The reply to a ping comes after everything sent before it.
    for (const Frame& frame : active->Ping())
        tally(frame);
    EXPECT_EQ(seen["APP DemoApp Register "], kRounds);
    EXPECT_EQ(seen["APP DemoApp UIRegister "], kRounds);
    EXPECT_EQ(seen["APP DemoApp Unregister"], kRounds);
    EXPECT_EQ(seen["INFO ShowDialog "], kRounds);
    std::size_t events = 0;
    EXPECT_TRUE(WaitFor([&] { return (events += link->Calls().size()) == kEvents; }, 30000ms)) << events;
    EXPECT_FALSE(active->WaitForEof(50ms)) << "the connection stays";
}

} // namespace
} // namespace ZorvanTest
