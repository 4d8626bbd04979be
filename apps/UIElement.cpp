/*
 * Builds a typed protobuf state from an XML element's tag and attributes, then applies updates to
 * that state and, separately, to the XML. The constructor picks one member of the state's oneof
 * from the tag, and that case is the element's kind from then on. ApplyUpdate dispatches on the
 * kind to one of the Update methods, which compare, store and report whether anything changed, and
 * it stamps the change times. ApplyUpdateToXml reads only the tag and the kind, which ApplyUpdate
 * leaves alone, so it does not depend on that call having changed anything. Its gate is Accepts,
 * whose table has to agree with what the Update methods take.
 */
#include "apps/UIElement.h"

#include "core/Base64.h"
#include "core/Log.h"

#include <google/protobuf/util/message_differencer.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

namespace Zorvan::Apps {

using Logging::LogLevel;
using State = zorvanapp::AppUIElement::AppUIState;
using google::protobuf::util::MessageDifferencer;

namespace {

// A state message that is present but has no kind chosen counts as no state, so such an update can
// still change the visibility without being refused.
bool HasState(const zorvanapp::AppUIElement& update)
{
    return update.has_state() && update.state().state_case() != State::STATE_NOT_SET;
}

// Like the C conversion %g: six significant digits.
std::string FormatNumber(double value)
{
    char text[64];
    // 0.1 + 0.2 gives "0.3" and 1234567 gives "1.23457e+06"; the longest results stay far below 64
    // characters.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Whether node lies below ancestor.
bool IsInside(const tinyxml2::XMLNode* node, const tinyxml2::XMLNode* ancestor)
{
    // The walk starts at the parent, so a node is not inside itself; ApplyUpdateToXml relies on
    // this to keep the element whose children it deletes.
    for (const tinyxml2::XMLNode* parent = node->Parent(); parent != nullptr; parent = parent->Parent())
        if (parent == ancestor)
            return true;
    return false;
}

std::string Attribute(const tinyxml2::XMLElement& element, const char* name)
{
    // Absent and empty attributes come out alike; code that must tell them apart asks the element
    // directly, as the "text" branch of the constructor does.
    const char* value = element.Attribute(name);
    return value ? value : "";
}

} // namespace

bool ParseBool(const char* text, bool defaultValue)
{
    if (text == nullptr)
        return defaultValue;
    std::string lower(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The whole text has to match: "TRUE" is true, but "1" or " true" falls through to the
    // default.
    if (lower == "true")
        return true;
    if (lower == "false")
        return false;
    return defaultValue;
}

UIElement::UIElement(const tinyxml2::XMLElement& element, std::string appName, ClockFunction clock)
    : m_Type(element.Name()), m_AppName(std::move(appName)), m_Clock(std::move(clock))
{
    m_State.set_element_name(Attribute(element, "name"));
    // Without the attribute the field stays unset rather than true, which ApplyUpdate later tells
    // apart. A present but unrecognised text such as "yes" counts as visible.
    if (const char* visible = element.Attribute("visible"))
        m_State.set_is_visible(ParseBool(visible, true));
    // Each branch below touches its oneof member even when the attributes are missing, because
    // that is what gives the element its kind.
    State& state = *m_State.mutable_state();
    if (m_Type == "image") {
        auto* data = state.mutable_image_state()->mutable_image_data();
        data->set_encoding(zorvanapp::ImageState::ImageData::JPEG);
        const auto dimension = [&](const char* name) {
            const char* text = element.Attribute(name);
            // Parsing stops at the first non-digit: "640px" gives 640, "abc" gives 0, and "-5" is
            // raised to 0 by the clamp.
            const long value = text ? std::strtol(text, nullptr, 10) : 0;
            // The message holds an unsigned 32-bit size.
            return static_cast<std::uint32_t>(std::clamp<long>(value, 0, std::numeric_limits<std::uint32_t>::max()));
        };
        data->set_width(dimension("width"));
        data->set_height(dimension("height"));
        if (const char* value = element.Attribute("value")) {
            // The attribute holds Base64 text and the state holds the raw bytes; ApplyUpdateToXml
            // encodes them again on the way back.
            const std::vector<unsigned char> bytes = Base64::Decode(value);
            data->set_data(std::string(bytes.begin(), bytes.end()));
        }
    } else if (m_Type == "textbox") {
        state.mutable_textfield_state()->set_current_text(Attribute(element, "value"));
    } else if (m_Type == "text") {
        const char* value = element.Attribute("value");
        // The label stands in only when there is no value attribute at all; value="" stays an
        // empty text.
        state.mutable_textfield_state()->set_current_text(value ? value : Attribute(element, "label"));
    } else if (m_Type == "numberbox") {
        const char* value = element.Attribute("value");
        state.mutable_numberfield_state()->set_current_number(value ? std::strtod(value, nullptr) : 0.0);
    } else if (m_Type == "button") {
        state.set_button_state(zorvanapp::NOT_CLICKED);
    } else if (m_Type == "checkbox" || m_Type == "toggle") {
        state.set_checkbox_state(ParseBool(element.Attribute("value"), false) ? zorvanapp::CHECKED
                                                                              : zorvanapp::UNCHECKED);
    } else if (m_Type == "combobox") {
        auto* dropdown = state.mutable_dropdown_state();
        dropdown->set_selected_option(Attribute(element, "value"));
        for (const tinyxml2::XMLElement* item = element.FirstChildElement("item"); item != nullptr;
             item = item->NextSiblingElement("item")) {
            // GetText gives null for an item without text, so empty items add no option.
            if (const char* text = item->GetText(); text != nullptr && *text != '\0')
                dropdown->add_options(text);
        }
    } else {
        // mutable_state above already created the message; clearing it leaves a tag without a kind
        // with no state at all, which ApplyUpdateToXml treats as kindless.
        m_State.clear_state();
    }
}

// Rows are the element's kind, the argument is the update's. Two rows take a second kind: a
// dropdown takes a text as its selection, and a text field takes a number, formatted. The reverse
// does not hold, so a text sent to a number field gives false.
bool UIElement::Accepts(State::StateCase kind) const
{
    switch (m_State.state().state_case()) {
    case State::kButtonState: return kind == State::kButtonState;
    case State::kCheckboxState: return kind == State::kCheckboxState;
    case State::kDropdownState: return kind == State::kDropdownState || kind == State::kTextfieldState;
    case State::kTextfieldState: return kind == State::kTextfieldState || kind == State::kNumberfieldState;
    case State::kNumberfieldState: return kind == State::kNumberfieldState;
    case State::kImageState: return kind == State::kImageState;
    case State::STATE_NOT_SET: break;
    }
    return false;
}

// Returns false so that an Update method can log and report "unchanged" in one return statement.
// kindWord names the element's kind, not the kind that was sent.
bool UIElement::Refuse(const char* kindWord) const
{
    Log::instance()->addInternal(LogLevel::ERROR, "Invalid update for app UI element of type \"%s\" in app \"%s\"",
                                 kindWord, m_AppName.c_str());
    return false;
}

// The switch goes by the element's own kind, so a mismatched update reaches the method that
// refuses it. The visibility part runs even after a refusal.
void UIElement::ApplyUpdate(const zorvanapp::AppUIElement& update)
{
    if (HasState(update)) {
        bool changed = false;
        switch (m_State.state().state_case()) {
        case State::kButtonState: changed = UpdateButton(update); break;
        case State::kCheckboxState: changed = UpdateCheckbox(update); break;
        case State::kDropdownState: changed = UpdateDropdown(update); break;
        case State::kTextfieldState: changed = UpdateTextfield(update); break;
        case State::kNumberfieldState: changed = UpdateNumberfield(update); break;
        case State::kImageState: changed = UpdateImage(update); break;
        case State::STATE_NOT_SET: break;
        }
        if (changed) {
            // The whole message is kept, but only when the state changed; an update that changes
            // just the visibility moves m_VisibilityChangeTime and leaves these two alone.
            m_LastUpdate.CopyFrom(update);
            m_LastUpdateTime = ClockNow(m_Clock);
        }
    }
    // The first explicit visibility counts as a change whatever its value, since the field was
    // unset until then; after that only a different value does.
    if (update.has_is_visible() && (!m_State.has_is_visible() || m_State.is_visible() != update.is_visible())) {
        m_State.set_is_visible(update.is_visible());
        m_VisibilityChangeTime = ClockNow(m_Clock);
    }
}

bool UIElement::UpdateButton(const zorvanapp::AppUIElement& update)
{
    // ApplyUpdate has tested this already; for a direct call, an update without state is a quiet
    // "unchanged" and not a refusal.
    if (!HasState(update))
        return false;
    if (update.state().state_case() != State::kButtonState)
        return Refuse("button");
    // A click is news even when the value is the same.
    m_State.mutable_state()->set_button_state(update.state().button_state());
    return true;
}

bool UIElement::UpdateCheckbox(const zorvanapp::AppUIElement& update)
{
    if (!HasState(update))
        return false;
    // The kind is tested before the value is read, because the getter of an inactive oneof member
    // returns a default that would pass for a real checkbox state.
    if (update.state().state_case() != State::kCheckboxState)
        return Refuse("checkbox");
    if (m_State.state().checkbox_state() == update.state().checkbox_state())
        return false;
    m_State.mutable_state()->set_checkbox_state(update.state().checkbox_state());
    return true;
}

bool UIElement::UpdateDropdown(const zorvanapp::AppUIElement& update)
{
    if (!HasState(update))
        return false;
    // The element must already be a dropdown: on another kind this mutable accessor would switch
    // the oneof and discard the state held. The text, number and image methods have the same
    // precondition.
    zorvanapp::DropdownState& current = *m_State.mutable_state()->mutable_dropdown_state();
    if (update.state().state_case() == State::kDropdownState) {
        if (MessageDifferencer::Equals(current, update.state().dropdown_state()))
            return false;
        // Replaces the options along with the selection.
        current.CopyFrom(update.state().dropdown_state());
        return true;
    }
    if (update.state().state_case() == State::kTextfieldState) {
        const std::string& text = update.state().textfield_state().current_text();
        const bool known =
            std::find(current.options().begin(), current.options().end(), text) != current.options().end();
        // A text that is not an option clears the selection. With options A and B and A selected,
        // "C" selects "" and reports a change; a second "C" finds "" already there and reports
        // none.
        const std::string selection = known ? text : std::string();
        if (selection == current.selected_option())
            return false;
        current.set_selected_option(selection);
        return true;
    }
    return Refuse("dropdown");
}

bool UIElement::UpdateTextfield(const zorvanapp::AppUIElement& update)
{
    if (!HasState(update))
        return false;
    zorvanapp::TextfieldState& current = *m_State.mutable_state()->mutable_textfield_state();
    if (update.state().state_case() == State::kTextfieldState) {
        if (MessageDifferencer::Equals(current, update.state().textfield_state()))
            return false;
        current.CopyFrom(update.state().textfield_state());
        return true;
    }
    if (update.state().state_case() == State::kNumberfieldState) {
        // The comparison is between texts, so numbers that agree to six digits are no change:
        // 0.1234567 and 0.1234568 both read "0.123457". A current text "1.0" does change to "1"
        // when 1 arrives.
        const std::string text = FormatNumber(update.state().numberfield_state().current_number());
        if (text == current.current_text())
            return false;
        current.set_current_text(text);
        return true;
    }
    return Refuse("textfield");
}

bool UIElement::UpdateNumberfield(const zorvanapp::AppUIElement& update)
{
    if (!HasState(update))
        return false;
    if (update.state().state_case() != State::kNumberfieldState)
        return Refuse("numberfield");
    zorvanapp::NumberfieldState& current = *m_State.mutable_state()->mutable_numberfield_state();
    // Compares the stored number itself, not its formatted text, so here a difference in the
    // seventh digit is a change.
    if (MessageDifferencer::Equals(current, update.state().numberfield_state()))
        return false;
    current.CopyFrom(update.state().numberfield_state());
    return true;
}

bool UIElement::UpdateImage(const zorvanapp::AppUIElement& update)
{
    if (!HasState(update))
        return false;
    if (update.state().state_case() != State::kImageState)
        return Refuse("image");
    const zorvanapp::ImageState& incoming = update.state().image_state();
    zorvanapp::ImageState& current = *m_State.mutable_state()->mutable_image_state();
    bool changed = false;
    // Picture and click time are merged separately, so a click sent without image data keeps the
    // current picture. Copying the whole image state would drop it.
    if (incoming.has_image_data() && !MessageDifferencer::Equals(incoming.image_data(), current.image_data())) {
        current.mutable_image_data()->CopyFrom(incoming.image_data());
        changed = true;
    }
    if (incoming.has_clicked_at() && !MessageDifferencer::Equals(incoming.clicked_at(), current.clicked_at())) {
        current.mutable_clicked_at()->CopyFrom(incoming.clicked_at());
        changed = true;
    }
    return changed;
}

void UIElement::ApplyUpdateToXml(const zorvanapp::AppUIElement& update, tinyxml2::XMLDocument& document,
                                 const std::deque<tinyxml2::XMLElement*>& elements) const
{
    try {
        // A working copy, because entries are removed below, by tag and when their parent's
        // children are deleted.
        std::deque<tinyxml2::XMLElement*> targets = elements;
        if (targets.empty())
            return;
        if (HasState(update)) {
            const State& state = update.state();
            // Elements of another tag may share the name. They drop out here for the visibility
            // write below too; an update without state sets the visibility on all of them.
            std::erase_if(targets, [this](const tinyxml2::XMLElement* element) { return m_Type != element->Name(); });
            // A kind the element refuses writes no value: a checkbox must not
            // read "abc" in the definition operators get. An element without
            // a kind keeps what it is sent.
            const bool kindless = m_State.state().state_case() == State::STATE_NOT_SET;
            const bool writeValue = kindless || Accepts(state.state_case());
            std::string value;
            switch (state.state_case()) {
            case State::kCheckboxState: value = state.checkbox_state() == zorvanapp::CHECKED ? "true" : "false"; break;
            case State::kDropdownState: value = state.dropdown_state().selected_option(); break;
            case State::kTextfieldState: value = state.textfield_state().current_text(); break;
            case State::kNumberfieldState: value = FormatNumber(state.numberfield_state().current_number()); break;
            case State::kImageState:
                if (state.image_state().has_image_data()) {
                    const std::string& data = state.image_state().image_data().data();
                    value = Base64::Encode(data.data(), data.size());
                }
                break;
            case State::kButtonState:
            case State::STATE_NOT_SET: break;
            }
            // Indexed because the erase in the body shortens the deque and would invalidate
            // iterators. It removes only entries after i, so no element is skipped.
            for (std::size_t i = 0; i < targets.size(); ++i) {
                tinyxml2::XMLElement* element = targets[i];
                // A click leaves no trace in the XML: Accepts allows the kind, but value is empty
                // and must not be written.
                if (m_Type == "button") {
                } else if (m_Type == "image") {
                    // An image update may carry only a click time; writing then would replace the
                    // stored picture with an empty value.
                    if (writeValue && state.image_state().has_image_data())
                        element->SetAttribute("value", value.c_str());
                } else if (writeValue) {
                    element->SetAttribute("value", value.c_str());
                }
                // The constructor gives a "dropdown" tag no kind, so it gets here as kindless,
                // while a "combobox" passes through Accepts. A text update sets just the value and
                // keeps the items.
                const bool listsItems = m_Type == "combobox" || m_Type == "dropdown";
                if (writeValue && listsItems && state.state_case() == State::kDropdownState) {
                    // Elements of the same name inside this one go with its
                    // children: none of them may be touched afterwards. They
                    // come after it (the list is depth first).
                    std::erase_if(targets,
                                  [element](const tinyxml2::XMLElement* other) { return IsInside(other, element); });
                    element->DeleteChildren();
                    for (const std::string& option : state.dropdown_state().options()) {
                        // A tinyxml2 node can only be inserted into the document that created it,
                        // so document has to be the one holding the elements; once inserted, the
                        // item is freed with the tree.
                        tinyxml2::XMLElement* item = document.NewElement("item");
                        item->SetText(option.c_str());
                        element->InsertEndChild(item);
                    }
                }
            }
        }
        // Runs after the item rebuild, on the reduced list, so no pointer to a deleted child is
        // used.
        if (update.has_is_visible()) {
            for (tinyxml2::XMLElement* element : targets)
                element->SetAttribute("visible", update.is_visible() ? "true" : "false");
        }
    } catch (const std::exception&) {
        // Nothing is rolled back: attributes written before the exception stay in the document.
        Log::instance()->addInternal(
            LogLevel::DEBUG,
            "AppManager: update of UI element \"%s\" XML requested but element was not found in definition",
            update.element_name().c_str());
    }
}

} // namespace Zorvan::Apps
