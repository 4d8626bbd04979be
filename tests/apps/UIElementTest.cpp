// App UI elements: the state read from ui.xml, updates from the app and the
// operators, and their write-back into the in-memory document.

#include "apps/UIElement.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::Apps::UIElement;
using Zorvan::Logging::LogLevel;
using Element = zorvanapp::AppUIElement;
using StateCase = zorvanapp::AppUIElement::AppUIState::StateCase;

// A ui.xml document in memory with its elements looked up by name.
class UIElementTest : public ::testing::Test {
protected:
    // Parses xml into the fixture's document. A parse failure ends this helper but not the test
    // that called it. Parsing again replaces the document's content, so element pointers taken
    // before are no longer valid.
    void Load(const std::string& xml)
    {
        ASSERT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
        // Drops what was logged so far, so that a later drain shows just the lines of the test's
        // own steps.
        DrainRelay();
    }
    // Every element named name, in document order.
    std::deque<tinyxml2::XMLElement*> Named(const std::string& name)
    {
        // The pointers belong to the document and last as long as their elements stay in it. A
        // deque is what ApplyUpdateToXml takes.
        std::deque<tinyxml2::XMLElement*> found;
        // A std::function, because the lambda has to call itself by name.
        const std::function<void(tinyxml2::XMLElement*)> walk = [&](tinyxml2::XMLElement* element) {
            for (; element != nullptr; element = element->NextSiblingElement()) {
                if (const char* n = element->Attribute("name"); n != nullptr && name == n)
                    found.push_back(element);
                // Siblings are handled by the loop and children by this recursion. An element is
                // added before its children are walked, which gives document order; a missing
                // child is null and ends the inner loop at once.
                walk(element->FirstChildElement());
            }
        };
        walk(document.FirstChildElement());
        return found;
    }
    // Builds a new UIElement from the first element of that name, reading the document as it is
    // now. The name must exist, since front() of an empty deque is undefined.
    UIElement Make(const std::string& name) { return UIElement(*Named(name).front(), "Panel", clock.Function()); }
    // What an app or operator change does: state first, then the document.
    void Save(UIElement& element, const Element& update)
    {
        // The order matters: the element first decides whether it takes the update, and the
        // write-back then follows, so that a refused kind leaves the document's value alone.
        element.ApplyUpdate(update);
        element.ApplyUpdateToXml(update, document, Named(update.element_name()));
    }
    // Reads the document itself, not a UIElement's state. "(none)" keeps a missing attribute apart
    // from an empty one, and index picks among elements sharing the name; at() throws when there
    // are too few.
    std::string Attribute(const std::string& name, const char* attribute, std::size_t index = 0)
    {
        const char* value = Named(name).at(index)->Attribute(attribute);
        return value ? value : "(none)";
    }

    tinyxml2::XMLDocument document;
    // Time moves only when a test advances it, so time stamps can be compared exactly.
    FakeClock clock;
};

// Builds an update without visibility. With an empty function the state stays unset, because
// mutable_state() would already create it.
Element Update(const std::string& name, const std::function<void(Element::AppUIState&)>& state)
{
    Element update;
    update.set_element_name(name);
    if (state)
        state(*update.mutable_state());
    return update;
}

TEST_F(UIElementTest, ConstructionReadsTagsAndAttributes)
{
    // "AQID" is the Base64 text of the bytes 1, 2, 3.
    Load(R"(<ui>
  <checkbox name="hidden" visible="FALSE"/>
  <checkbox name="shown" visible="no"/>
  <checkbox name="plain"/>
  <toggle name="on" value="True"/>
  <toggle name="one" value="1"/>
  <text name="label" label="Hello"/>
  <textbox name="box" label="Hello"/>
  <combobox name="combo" value="B"><item>A</item><item/><other>X</other><item>B</item></combobox>
  <image name="picture" width="12px" height="x" value="AQID"/>
  <numberbox name="number" value="2.5mm"/>
  <slider name="other" visible="true"/>
</ui>)");
    // "FALSE" counts in any case, "no" is not a recognised word and leaves the element visible,
    // and without the attribute the field stays unset rather than becoming true.
    EXPECT_FALSE(Make("hidden").m_State.is_visible());
    EXPECT_TRUE(Make("shown").m_State.is_visible());
    EXPECT_FALSE(Make("plain").m_State.has_is_visible());
    EXPECT_EQ(Make("on").m_State.state().checkbox_state(), zorvanapp::CHECKED);
    // "1" is no true value here: a box is checked by the word "true" in any case.
    EXPECT_EQ(Make("one").m_State.state().checkbox_state(), zorvanapp::UNCHECKED);
    EXPECT_EQ(Make("label").m_State.state().textfield_state().current_text(), "Hello");
    // A "textbox" gets a text state like a "text", but its label is not taken as its text.
    const UIElement box = Make("box");
    EXPECT_EQ(box.m_State.state().state_case(), StateCase::kTextfieldState);
    EXPECT_EQ(box.m_State.state().textfield_state().current_text(), "");

    // Kept in a variable because dropdown below refers into its state; a temporary from Make would
    // be gone by the next line.
    const UIElement combo = Make("combo");
    const auto& dropdown = combo.m_State.state().dropdown_state();
    // The empty item and the element with another tag are skipped, so four children give two
    // options.
    EXPECT_EQ(std::vector<std::string>(dropdown.options().begin(), dropdown.options().end()),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(dropdown.selected_option(), "B");

    const UIElement picture = Make("picture");
    const auto& image = picture.m_State.state().image_state().image_data();
    // Sizes take the leading digits: "12px" gives 12, and "x" has none and gives 0. The number box
    // below likewise reads "2.5mm" as 2.5.
    EXPECT_EQ(image.width(), 12u);
    EXPECT_EQ(image.height(), 0u);
    EXPECT_EQ(image.data(), std::string("\x01\x02\x03"));
    EXPECT_EQ(Make("number").m_State.state().numberfield_state().current_number(), 2.5);

    const UIElement other = Make("other");
    // A tag without a state kind of its own still yields an element with its name and type, just
    // with no state set.
    EXPECT_EQ(other.m_State.state().state_case(), StateCase::STATE_NOT_SET);
    EXPECT_EQ(other.m_State.element_name(), "other");
    EXPECT_EQ(other.m_Type, "slider");
    // Reading the document is no update, so the time stays at its default until the first accepted
    // change.
    EXPECT_EQ(Make("label").m_LastUpdateTime, Zorvan::SteadyTime{});
}

// One row: an update sent to an element in the state the previous rows
// left, whether it reported a change, and the element's state text after.
TEST_F(UIElementTest, UpdatesChangeTheStateTheirKindAllows)
{
    Load(R"(<ui>
  <button name="go"/>
  <textbox name="box"/>
  <combobox name="combo" value="A"><item>A</item><item>B</item></combobox>
  <numberbox name="number"/>
  <checkbox name="check"/>
</ui>)");
    // These five live through the whole table, so a row depends on the ones before it and can't be
    // moved freely.
    UIElement go = Make("go");
    UIElement box = Make("box");
    UIElement combo = Make("combo");
    UIElement number = Make("number");
    UIElement check = Make("check");
    // The text is captured by value, since the returned function is called after this one has
    // ended.
    const auto text = [](const std::string& t) {
        return [t](Element::AppUIState& s) { s.mutable_textfield_state()->set_current_text(t); };
    };
    const auto num = [](double n) {
        return [n](Element::AppUIState& s) { s.mutable_numberfield_state()->set_current_number(n); };
    };
    const auto selection = [&] { return combo.m_State.state().dropdown_state().selected_option(); };
    const auto boxText = [&] { return box.m_State.state().textfield_state().current_text(); };
    // The function after returns an empty string when the state is as expected and otherwise the
    // text found, which then shows in the failure message. Left empty, it checks nothing.
    struct Row {
        UIElement* element;
        Element update;
        bool changes;
        std::function<std::string()> after;
    };
    const auto clicked = [](Element::AppUIState& s) { s.set_button_state(zorvanapp::CLICKED); };
    // A click counts as a change each time, while a repeated value does not. A number sent to the
    // text box becomes text of six significant digits: 1234567 gives "1.23457e+06", and sending it
    // again changes nothing. Text sent to the combo box selects an option that matches exactly:
    // "C" and "a" are not in the list and clear the selection, so the second "C" finds it already
    // empty. The check box refuses text, and an update without a state is no change.
    const std::vector<Row> rows = {
        {&go, Update("go", clicked), true, {}},
        {&go, Update("go", clicked), true, {}},
        {&box, Update("box", num(2.5)), true, [&] { return boxText() == "2.5" ? "" : boxText(); }},
        {&box, Update("box", num(1234567)), true, [&] { return boxText() == "1.23457e+06" ? "" : boxText(); }},
        {&box, Update("box", num(1234567)), false, {}},
        {&combo, Update("combo", text("C")), true, [&] { return selection(); }},
        {&combo, Update("combo", text("C")), false, [&] { return selection(); }},
        {&combo, Update("combo", text("A")), true, [&] { return selection() == "A" ? "" : selection(); }},
        {&combo, Update("combo", text("a")), true, [&] { return selection(); }},
        {&number, Update("number", num(0.1)), true, {}},
        {&number, Update("number", num(0.1)), false, {}},
        {&check, Update("check", [](Element::AppUIState& s) { s.set_checkbox_state(zorvanapp::CHECKED); }), true, {}},
        {&check, Update("check", [](Element::AppUIState& s) { s.set_checkbox_state(zorvanapp::CHECKED); }), false, {}},
        {&check, Update("check", text("abc")), false, {}},
        {&go, Update("go", {}), false, {}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Without this step an accepted update could get the same time as the one before and look
        // like no change.
        clock.Advance(1ms);
        const Zorvan::SteadyTime before = row.element->m_LastUpdateTime;
        row.element->ApplyUpdate(row.update);
        EXPECT_EQ(row.element->m_LastUpdateTime != before, row.changes) << "row " << i;
        if (row.changes) {
            EXPECT_EQ(row.element->m_LastUpdateTime, clock.Now()) << "row " << i;
            // The update is kept as it was sent, not as it took effect: after "C" the selection is
            // empty, yet the stored update still holds "C".
            EXPECT_EQ(row.element->m_LastUpdate.SerializeAsString(), row.update.SerializeAsString()) << "row " << i;
        }
        // Calling an empty std::function would throw, so rows without a check are left out.
        if (row.after) {
            EXPECT_EQ(row.after(), "") << "row " << i;
        }
    }
    EXPECT_EQ(check.m_State.state().checkbox_state(), zorvanapp::CHECKED);
    // One entry for the whole table: the text sent to the check box. The repeated values and the
    // update without a state log no error.
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{"Invalid update for app UI element of type \"checkbox\" in app \"Panel\""});
}

// Visibility has a time of its own, so showing or hiding an element doesn't pass for a change of
// its value.
TEST_F(UIElementTest, VisibilityChangesApartFromTheState)
{
    Load(R"(<ui><checkbox name="c"/></ui>)");
    UIElement c = Make("c");
    Element hide;
    hide.set_element_name("c");
    hide.set_is_visible(false);
    clock.Advance(1ms);
    c.ApplyUpdate(hide);
    EXPECT_FALSE(c.m_State.is_visible());
    EXPECT_EQ(c.m_VisibilityChangeTime, clock.Now());
    EXPECT_EQ(c.m_LastUpdateTime, Zorvan::SteadyTime{});
    // A visibility-only update isn't stored as the last update either.
    EXPECT_FALSE(c.m_LastUpdate.has_is_visible());
    const Zorvan::SteadyTime first = c.m_VisibilityChangeTime;
    // With the clock moved on, a repeated hide would show up as a later time if it counted as a
    // change.
    clock.Advance(1ms);
    c.ApplyUpdate(hide);
    EXPECT_EQ(c.m_VisibilityChangeTime, first);

    // A refused state still carries its visibility.
    Element refused = Update("c", [](Element::AppUIState& s) { s.set_button_state(zorvanapp::CLICKED); });
    refused.set_is_visible(true);
    c.ApplyUpdate(refused);
    EXPECT_TRUE(c.m_State.is_visible());
    EXPECT_EQ(c.m_LastUpdateTime, Zorvan::SteadyTime{});
}

TEST_F(UIElementTest, WriteBackIntoTheDocument)
{
    // "shared" names a button and a text on purpose: the tag then decides which of the two a state
    // is written to.
    Load(R"(<ui>
  <button name="shared" visible="true"/>
  <text name="shared" label="Old"/>
  <numberbox name="number" value="1"/>
  <image name="picture" value="AQID" width="4"/>
  <checkbox name="check" value="false"/>
  <combobox name="combo"><item>A</item></combobox>
  <dropdown name="drop"><item>A</item></dropdown>
</ui>)");
    // A visibility-only update reaches every element of the name.
    UIElement button = Make("shared");
    Element hide;
    hide.set_element_name("shared");
    hide.set_is_visible(false);
    Save(button, hide);
    EXPECT_EQ(Attribute("shared", "visible", 0), "false");
    EXPECT_EQ(Attribute("shared", "visible", 1), "false");

    // With a state, only the elements of the element's own tag; a button
    // writes nothing but the visibility.
    Element click = Update("shared", [](Element::AppUIState& s) { s.set_button_state(zorvanapp::CLICKED); });
    click.set_is_visible(true);
    Save(button, click);
    EXPECT_EQ(Attribute("shared", "visible", 0), "true");
    EXPECT_EQ(Attribute("shared", "value", 0), "(none)");
    EXPECT_EQ(Attribute("shared", "visible", 1), "false");

    // A "text" gets its value; its label stays.
    const std::deque<tinyxml2::XMLElement*> shared = Named("shared");
    // Built from the second element directly, as Make would take the button that comes first.
    UIElement text(*shared[1], "Panel", clock.Function());
    Save(text, Update("shared", [](Element::AppUIState& s) { s.mutable_textfield_state()->set_current_text("New"); }));
    EXPECT_EQ(Attribute("shared", "value", 1), "New");
    EXPECT_EQ(Attribute("shared", "label", 1), "Old");
    EXPECT_EQ(Attribute("shared", "value", 0), "(none)");

    UIElement number = Make("number");
    const auto num = [](double n) {
        return [n](Element::AppUIState& s) { s.mutable_numberfield_state()->set_current_number(n); };
    };
    Save(number, Update("number", num(0.1)));
    // Numbers are written with up to six significant digits: 0.1 stays "0.1", while 123456789
    // becomes "1.23457e+08", from which the full number can't be read back.
    EXPECT_EQ(Attribute("number", "value"), "0.1");
    Save(number, Update("number", num(123456789)));
    EXPECT_EQ(Attribute("number", "value"), "1.23457e+08");

    // Only a click: the picture and its attribute stay.
    UIElement picture = Make("picture");
    Save(picture, Update("picture", [](Element::AppUIState& s) {
             auto* at = s.mutable_image_state()->mutable_clicked_at();
             at->set_is_clicked(zorvanapp::CLICKED);
             at->set_x(3);
         }));
    EXPECT_EQ(Attribute("picture", "value"), "AQID");
    EXPECT_EQ(picture.m_State.state().image_state().image_data().data(), std::string("\x01\x02\x03"));
    // The click is merged into the image state: the position is new and the picture's bytes from
    // the document are still there.
    EXPECT_EQ(picture.m_State.state().image_state().clicked_at().x(), 3.0);
    Save(picture, Update("picture", [](Element::AppUIState& s) {
             s.mutable_image_state()->mutable_image_data()->set_data(std::string("\x04\x05\x06"));
         }));
    // The bytes 4, 5, 6 are "BAUG" in Base64. The update carries no width, so the attribute keeps
    // its 4.
    EXPECT_EQ(Attribute("picture", "value"), "BAUG");
    EXPECT_EQ(Attribute("picture", "width"), "4");

    // A kind the checkbox refuses writes no value.
    UIElement check = Make("check");
    Save(check, Update("check", [](Element::AppUIState& s) { s.mutable_textfield_state()->set_current_text("abc"); }));
    EXPECT_EQ(Attribute("check", "value"), "false");
    Save(check, Update("check", [](Element::AppUIState& s) { s.set_checkbox_state(zorvanapp::CHECKED); }));
    // The earlier refusal leaves nothing behind: the same element takes and writes the next valid
    // update.
    EXPECT_EQ(Attribute("check", "value"), "true");

    // A new option list replaces the items of a combobox and of a dropdown.
    const auto options = [](Element::AppUIState& s) {
        auto* d = s.mutable_dropdown_state();
        d->add_options("X");
        d->add_options("Y");
        d->set_selected_option("Y");
    };
    // Both tags have to behave alike, and each starts with the single item A, which must be gone
    // afterwards.
    for (const char* name : {"combo", "drop"}) {
        UIElement element = Make(name);
        Save(element, Update(name, options));
        std::vector<std::string> items;
        for (auto* item = Named(name).front()->FirstChildElement(); item; item = item->NextSiblingElement())
            items.push_back(std::string(item->Name()) + "=" + (item->GetText() ? item->GetText() : ""));
        EXPECT_EQ(items, (std::vector<std::string>{"item=X", "item=Y"})) << name;
        EXPECT_EQ(Attribute(name, "value"), "Y") << name;
    }

    // No element of the name: nothing written, nothing logged.
    DrainRelay();
    // The list passed in decides what is written, not a lookup by name: the document still has
    // elements named "shared", as hide says, but the list is empty.
    check.ApplyUpdateToXml(hide, document, {});
    EXPECT_TRUE(DrainRelay().empty());
}

// Whatever isn't one of the two words, null and the empty string included, gives the fallback.
TEST(ParseBoolTest, OnlyTrueAndFalseInAnyCase)
{
    struct Row {
        const char* text;
        bool fallback;
        bool expected;
    };
    // The accepted words stand with the opposite fallback, so returning the fallback would fail
    // them. Near misses have the fallback that a looser reading would contradict: " true" with
    // false shows that blanks aren't trimmed, "falsey" with true that a matching beginning isn't
    // enough, and "1" with false and "0" with true that digits aren't read.
    const std::vector<Row> rows = {
        {nullptr, true, true},   {nullptr, false, false}, {"true", false, true},  {"TRUE", false, true},
        {"False", true, false},  {"1", false, false},     {"0", true, true},      {"yes", false, false},
        {" true", false, false}, {"", true, true},        {"falsey", true, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Zorvan::Apps::ParseBool(row.text, row.fallback), row.expected)
            << (row.text ? row.text : "(null)") << " default " << row.fallback;
}

} // namespace
} // namespace ZorvanTest
