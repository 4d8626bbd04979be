// An app's UI document (ui.xml) as the app brings it: loaded by its app and
// printed for the operators; every named element (the first few names) is
// built from it and changed by an update of each kind, then hidden, the
// changes written back into the document, collected for an action stream
// and the document printed again. A printed document that does not parse
// again is a finding (abort): operators get it as the app's definition.

#include "FuzzTarget.h"

#include "apps/App.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using Zorvan::Apps::App;

// The names the document's elements carry, at most MaxNames, in document
// order; the document as tinyxml2 parses it, independently of the app.
std::vector<std::string> ElementNames(const std::string& text)
{
    constexpr std::size_t MaxNames = 6;
    std::vector<std::string> names;
    tinyxml2::XMLDocument document;
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
        return names;
    std::set<std::string> seen;
    std::vector<const tinyxml2::XMLElement*> stack;
    for (const tinyxml2::XMLElement* e = document.FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        stack.push_back(e);
    while (!stack.empty() && names.size() < MaxNames) {
        const tinyxml2::XMLElement* element = stack.back();
        stack.pop_back();
        if (const char* name = element->Attribute("name"); name != nullptr && seen.insert(name).second)
            names.emplace_back(name);
        for (const tinyxml2::XMLElement* e = element->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
            stack.push_back(e);
    }
    return names;
}

// One update of every kind for the element, then its visibility, then an
// update without state or visibility (refused).
std::vector<zorvanapp::AppUIElement> Updates(const std::string& name)
{
    std::vector<zorvanapp::AppUIElement> updates(9);
    for (auto& update : updates)
        update.set_element_name(name);
    updates[0].mutable_state()->set_button_state(zorvanapp::CLICKED);
    updates[1].mutable_state()->set_checkbox_state(zorvanapp::CHECKED);
    auto* dropdown = updates[2].mutable_state()->mutable_dropdown_state();
    dropdown->add_options("first");
    dropdown->add_options("<second & \"third\">");
    dropdown->set_selected_option("<second & \"third\">");
    updates[3].mutable_state()->mutable_textfield_state()->set_current_text("first");
    updates[4].mutable_state()->mutable_textfield_state()->set_current_text("a <b> & \"c\" 'd'\t\n]]>");
    updates[5].mutable_state()->mutable_numberfield_state()->set_current_number(std::nan(""));
    auto* image = updates[6].mutable_state()->mutable_image_state();
    image->mutable_image_data()->set_data(std::string("\xff\xd8\0\x01", 4));
    image->mutable_image_data()->set_width(4);
    image->mutable_image_data()->set_height(1);
    image->mutable_clicked_at()->set_x(0.5);
    updates[7].set_is_visible(false);
    return updates;
}

void CheckParses(const std::string& printed)
{
    if (printed.empty())
        return;
    tinyxml2::XMLDocument document;
    if (document.Parse(printed.data(), printed.size()) != tinyxml2::XML_SUCCESS)
        std::abort();
}

} // namespace

ZORVAN_FUZZ_ENTRY(app_ui)
{
    const auto file = ZorvanFuzz::WriteInput("ui/ui.xml", data, size);
    App app("Fuzz", file.parent_path());
    app.LoadUi(file);
    CheckParses(app.GetXmlUIDefinition());

    std::vector<std::string> names = ElementNames(ZorvanFuzz::Text(data, size));
    names.emplace_back("no such element");
    zorvanapp::AppAction action;
    App::SentTimes sentTimes;
    for (const std::string& name : names) {
        try {
            (void)app.GetAppUIElementFromXML(name);
        } catch (const std::exception&) {
        }
        for (const zorvanapp::AppUIElement& update : Updates(name))
            app.SaveUIChange(update);
        action.add_request_ui_state(name);
    }
    zorvanapp::Event event;
    app.AddUpdatedUIElements(event, sentTimes);
    for (const std::string& name : names)
        app.MarkUIChangeSeen(name, sentTimes);
    app.AddRequestedUIElements(event, sentTimes, action);
    app.ForEachSavedUIElement(
        [](const std::string&, const Zorvan::Apps::UIElement& element) { (void)element.m_State.ByteSizeLong(); });
    CheckParses(app.GetXmlUIDefinition());
    return 0;
}
