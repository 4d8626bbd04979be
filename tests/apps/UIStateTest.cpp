// An app's UI state: changes saved from either side, the updates each
// action stream has not had yet, requested states, and the definition
// printed after changes.

#include "apps/App.h"

#include "core/Process.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::Apps::App;
using Zorvan::Logging::LogLevel;

// Each test starts with a loaded document and an emptied log, so the lines it drains later come
// from its own calls. Changes go in through SaveUIChange and are observed in three ways: as
// updates added to an event, as the names of saved elements, and as the printed XML.
class UIStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The document covers a name used twice with different values, a checkbox without a value
        // attribute, and a value holding an escaped ampersand.
        std::ofstream(dir.Path() / "ui.xml") << R"(<?xml version="1.0"?>
<ui>
  <row><checkbox name="x" value="false"/><checkbox name="x" value="true"/></row>
  <checkbox name="door"/>
  <textbox name="note" value="a &amp; b"/>
</ui>
)";
        app.LoadUi(dir.Path() / "ui.xml");
        // Time moves only when a test advances the clock, so the times of changes can be compared
        // exactly.
        app.SetUiClock(clock.Function());
        DrainRelay();
    }
    static zorvanapp::AppUIElement Check(const std::string& name, bool on)
    {
        zorvanapp::AppUIElement update;
        update.set_element_name(name);
        update.mutable_state()->set_checkbox_state(on ? zorvanapp::CHECKED : zorvanapp::UNCHECKED);
        return update;
    }
    std::vector<std::string> Saved() const
    {
        std::vector<std::string> names;
        app.ForEachSavedUIElement(
            [&](const std::string& name, const Zorvan::Apps::UIElement&) { names.push_back(name); });
        return names;
    }

    // Declaration order matters: app is built from the path of dir, and members are destroyed in
    // reverse, so app goes before the directory and the clock its UI uses.
    TempDir dir;
    FakeClock clock;
    App app{"Panel", dir.Path()};
};

TEST_F(UIStateTest, ChangesAreSavedForKnownElementsOnly)
{
    // Two elements x: the later one of the two gives the state.
    app.SaveUIChange(Check("door", true));
    // This update carries visibility but no checkbox state, so the CHECKED expected below can only
    // come from the document, where the second x has the value true.
    zorvanapp::AppUIElement show;
    show.set_element_name("x");
    show.set_is_visible(true);
    app.SaveUIChange(show);
    auto entries = DrainRelay();
    EXPECT_EQ(TextsOf(entries, LogLevel::WARN),
              std::vector<std::string>{"UI element name collision in app \"Panel\", element name \"x\""});
    zorvanapp::Event event;
    Zorvan::Apps::App::SentTimes none;
    zorvanapp::AppAction ask;
    ask.add_request_ui_state("x");
    ask.add_request_ui_state("note"); // not saved yet
    app.AddRequestedUIElements(event, none, ask);
    ASSERT_EQ(event.ui_updates_size(), 1);
    EXPECT_EQ(event.ui_updates(0).state().checkbox_state(), zorvanapp::CHECKED);
    // Answering an explicit request leaves the stream's sent times untouched.
    EXPECT_TRUE(none.empty());

    app.SaveUIChange(Check("missing", true));
    zorvanapp::AppUIElement empty;
    // The name is known, but with neither a state nor a visibility there is nothing to save.
    empty.set_element_name("door");
    app.SaveUIChange(empty);
    entries = DrainRelay();
    EXPECT_EQ(TextsOf(entries, LogLevel::ERROR),
              (std::vector<std::string>{"Could not update UI element \"missing\" for app \"Panel\"",
                                        "Received empty ui change (element \"door\")!  app: \"Panel\""}));
    EXPECT_EQ(Saved(), (std::vector<std::string>{"door", "x"}));
}

TEST_F(UIStateTest, EachStreamGetsAnUpdateOnce)
{
    clock.Advance(1ms);
    app.SaveUIChange(Check("door", true));
    App::SentTimes first;
    zorvanapp::Event event;
    app.AddUpdatedUIElements(event, first);
    ASSERT_EQ(event.ui_updates_size(), 1);
    EXPECT_EQ(event.ui_updates(0).element_name(), "door");
    // The clock has not moved since the save, so the recorded time equals the time of the change.
    EXPECT_EQ(first.at("door"), clock.Now());

    // A map holding the change's time gets nothing; a new stream gets it once.
    event.Clear();
    app.AddUpdatedUIElements(event, first);
    EXPECT_EQ(event.ui_updates_size(), 0);
    App::SentTimes second;
    // The event is not cleared between these two calls, so a total of 1 means the first added the
    // update and the second added nothing.
    app.AddUpdatedUIElements(event, second);
    app.AddUpdatedUIElements(event, second);
    EXPECT_EQ(event.ui_updates_size(), 1);

    // A later change reaches the first stream again.
    clock.Advance(1ms);
    // The clock had to move first: the stream's map holds the earlier change's time, and a change
    // at that same time would count as already sent.
    app.SaveUIChange(Check("door", false));
    event.Clear();
    app.AddUpdatedUIElements(event, first);
    ASSERT_EQ(event.ui_updates_size(), 1);
    EXPECT_EQ(event.ui_updates(0).state().checkbox_state(), zorvanapp::UNCHECKED);
}

TEST_F(UIStateTest, PrintedDefinitionStaysWellFormed)
{
    app.SaveUIChange(Check("door", true));
    zorvanapp::AppUIElement text;
    text.set_element_name("note");
    // The text mixes angle brackets, both kinds of quote and an ampersand, which would break the
    // XML if printed unescaped.
    text.mutable_state()->mutable_textfield_state()->set_current_text("<b> \"quoted\" & 'more'");
    app.SaveUIChange(text);
    const std::string definition = app.GetXmlUIDefinition();
    EXPECT_NE(definition.find("name=\"door\" value=\"true\""), std::string::npos) << definition;
    const auto file = dir.Path() / "printed.xml";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xmllint reads it.
    std::ofstream(file) << definition;
    System::Process lint;
    System::ProcessOptions options;
    options.pipeStderr = true;
    // The argument list starts with the program's own name. With --noout the tool only parses, and
    // its exit code tells whether the file is well formed.
    lint.Start("xmllint", {"xmllint", "--noout", file.string()}, options);
    std::string out, err;
    ASSERT_TRUE(lint.Wait(30s, &out, &err));
    EXPECT_EQ(lint.ExitCode(), 0) << err << definition;
}

TEST(UIStateWithoutDocumentTest, ChangesAreIgnored)
{
    TempDir dir;
    App app("Bare", dir.Path());
    // The directory is new and holds no ui.xml, so the app ends up without a document.
    app.LoadUi(dir.Path() / "ui.xml");
    DrainRelay();
    zorvanapp::AppUIElement update;
    update.set_element_name("door");
    // With a document loaded, an update without content logs an error. Here neither this one nor
    // the next, which sets visibility, may log anything.
    app.SaveUIChange(update);
    update.set_is_visible(false);
    app.SaveUIChange(update);
    EXPECT_TRUE(DrainRelay().empty());
    EXPECT_EQ(app.GetXmlUIDefinition(), "");
    int saved = 0;
    app.ForEachSavedUIElement([&](const std::string&, const Zorvan::Apps::UIElement&) { ++saved; });
    EXPECT_EQ(saved, 0);
}

} // namespace
} // namespace ZorvanTest
