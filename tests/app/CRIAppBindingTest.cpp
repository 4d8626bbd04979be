// The APP messages' view of the real app registry: the list with its
// executables (found, missing), announcements only of enabled apps, UI
// events of every kind saved as the app's element states, and the element
// views the publication sends (an image only with its picture).

#include "app/CRIAppBinding.h"
#include "apps/AppManager.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace ZorvanTest {
namespace {

using Zorvan::CRIAppLink;

// Each test works on a demo app that SetUp writes into a temporary folder and the AppManager
// singleton loads from there. The tests act through the binding and compare its answers with the
// manager's own state and with the disk, so both sides must see the same registry. The working
// directory and the manager belong to the whole process, so SetUp replaces both and TearDown puts
// them back. The binding is built with the fixture, before SetUp resets the manager and loads the
// app.
class CRIAppBindingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Old = std::filesystem::current_path();
        std::filesystem::current_path(m_Root.Path());
        const std::filesystem::path folder = m_Root.Path() / "Data/Apps/demo";
        std::filesystem::create_directories(folder);
        // The stream is a temporary, closed and flushed at the end of the statement, so LoadApps
        // reads a complete file. gone.py is declared here but never written, which gives the list
        // its missing executable.
        std::ofstream(folder / "zvapp.xml") << "<?xml version=\"1.0\"?>\n<App name=\"DemoApp\" version=\"1.0\">\n"
                                               "  <executable path=\"app.py\"/>\n"
                                               "  <executable path=\"gone.py\"/>\n</App>\n";
        std::ofstream(folder / "app.py") << "print('hi')\n";
        std::ofstream(folder / "ui.xml")
            << "<?xml version=\"1.0\"?>\n<ui><button name=\"btn\"/><checkbox name=\"chk\"/><textbox name=\"txt\"/>"
               "<numberbox name=\"num\"/><image name=\"img\"/></ui>\n";
        Zorvan::Apps::AppManager::ResetInstance();
        Zorvan::Apps::AppManager::Instance()->LoadApps();
        m_Folder = folder;
    }
    void TearDown() override
    {
        // Runs after every test, including those that never enabled the app or have removed it.
        Zorvan::Apps::AppManager::Instance()->DisableApp("DemoApp");
        Zorvan::Apps::AppManager::ResetInstance();
        // Leaves the temporary folder before m_Root, destroyed after TearDown, goes away.
        std::filesystem::current_path(m_Old);
    }

    TempDir m_Root{"binding"};
    std::filesystem::path m_Old;
    std::filesystem::path m_Folder;
    Zorvan::CRIAppBinding binding;
};

TEST_F(CRIAppBindingTest, ListAndAnnouncements)
{
    ASSERT_TRUE(binding.Exists("DemoApp"));
    EXPECT_FALSE(binding.Exists("Ghost"));
    const auto list = binding.ListApps();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "DemoApp");
    EXPECT_FALSE(list[0].enabled);
    ASSERT_EQ(list[0].executables.size(), 2u);
    // In path order: app.py found (0), gone.py missing (2).
    EXPECT_EQ(list[0].executables[0].path, (std::filesystem::absolute(m_Folder) / "app.py").string());
    EXPECT_EQ(list[0].executables[0].state, 0);
    EXPECT_EQ(list[0].executables[1].state, 2);
    EXPECT_TRUE(list[0].apiCompatible);
    // Loading does not enable: the app is in the list, yet neither query announces it.
    EXPECT_TRUE(binding.EnabledApps().empty());
    EXPECT_TRUE(binding.EnabledApp("DemoApp").empty());

    Zorvan::Apps::AppManager::Instance()->EnableApp("DemoApp");
    const auto announced = binding.EnabledApp("DemoApp");
    ASSERT_EQ(announced.size(), 1u);
    // The missing gone.py neither keeps the app from being enabled nor drops out of the
    // description.
    EXPECT_NE(announced[0].description.find("<executable path=\"gone.py\"/>"), std::string::npos);
    EXPECT_NE(announced[0].ui.find("<checkbox name=\"chk\""), std::string::npos);
    EXPECT_EQ(binding.EnabledApps().size(), 1u);
    EXPECT_TRUE(binding.IsEnabled("DemoApp"));
}

TEST_F(CRIAppBindingTest, UIEventsBecomeElementStates)
{
    using Kind = CRIAppLink::UIEvent::Kind;
    // Each row fills the field its kind uses: Number carries -2.5 and gives "num number -2.5",
    // ClickAt carries the position 3, 4. Quotes inside a text come out escaped with a backslash.
    const struct {
        CRIAppLink::UIEvent event;
        std::string text; // the element's state as published ("" when none is sent)
    } rows[] = {
        {{"btn", Kind::Click, true, 0, 0, 0, ""}, ""},
        {{"chk", Kind::Toggle, true, 0, 0, 0, ""}, "chk boolean true"},
        {{"num", Kind::Number, false, -2.5, 0, 0, ""}, "num number -2.5"},
        {{"txt", Kind::Text, false, 0, 0, 0, "a \"b\""}, "txt text \"a \\\"b\\\"\""},
        {{"img", Kind::ClickAt, true, 0, 3, 4, ""}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.event.element);
        binding.SaveUIEvent("DemoApp", row.event);
        const auto views = binding.UIElements("DemoApp");
        const auto found = std::find_if(views.begin(), views.end(), [&](const CRIAppLink::UIElementView& v) {
            return v.name == row.event.element;
        });
        ASSERT_NE(found, views.end());
        // A state is saved for the clicks too, whose text is empty, so hasState and stateText are
        // checked apart.
        EXPECT_TRUE(found->hasState);
        EXPECT_EQ(found->stateText, row.text);
    }
    // The view gives no text for the image's click, so its position is read from the saved
    // element. If img were not visited, clicked would stay empty and the comparison fail.
    const auto app = Zorvan::Apps::AppManager::Instance()->GetApp("DemoApp");
    std::string clicked;
    app->ForEachSavedUIElement([&](const std::string& name, const Zorvan::Apps::UIElement& element) {
        if (name == "img") {
            const auto& at = element.m_State.state().image_state().clicked_at();
            clicked = std::to_string(at.is_clicked()) + " " + std::to_string(static_cast<int>(at.x())) + " " +
                std::to_string(static_cast<int>(at.y()));
        }
    });
    EXPECT_EQ(clicked, "1 3 4");
    EXPECT_TRUE(binding.UIElements("Ghost").empty());
}

// A client's APP Remove returns at once: the removal (the folder's deletion,
// the disk's flush) runs on a thread of the app manager, never on the
// client's reader, which must go on reading its ALIVEJOG.
TEST_F(CRIAppBindingTest, RemoveRunsOffTheCallersThread)
{
    std::mutex mutex;
    std::condition_variable removing;
    std::optional<std::thread::id> remover;
    Zorvan::Apps::AppManager::Instance()->SetSwapStepHook([&](std::string_view step) {
        if (step != "removing")
            return;
        std::lock_guard lock(mutex);
        remover = std::this_thread::get_id();
        removing.notify_all();
    });
    // Called without holding the mutex: a removal on this thread would then pass through the hook
    // and show up as equal ids below, instead of blocking on the lock.
    binding.Remove("DemoApp");
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a removal that reached the step before this wait began.
        ASSERT_TRUE(removing.wait_for(lock, std::chrono::seconds(30), [&] { return remover.has_value(); }));
        EXPECT_NE(*remover, std::this_thread::get_id());
    }
    // The hook marks only the removing step, so the end is polled for; past the deadline the
    // checks below fail rather than the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (binding.Exists("DemoApp") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The loop waits only for the app to leave the registry, so the folder has to be gone by then.
    EXPECT_FALSE(std::filesystem::exists(m_Folder));
    EXPECT_FALSE(binding.Exists("DemoApp"));
    Zorvan::Apps::AppManager::Instance()->SetSwapStepHook({});
}

} // namespace
} // namespace ZorvanTest
