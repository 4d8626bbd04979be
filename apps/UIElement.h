#pragma once
// One named element of an app's UI document (ui.xml): its current state as
// the interface's AppUIElement, the last update that changed it and the
// times of the last state and visibility changes. Changes come from the app
// and from operators; each is applied to the state (ApplyUpdate) and written
// back into the in-memory document (ApplyUpdateToXml), which is never saved.
//
// Threads: none of its own; every call and every read of the members happens
// under the owning app's UI lock, which also guards the document.

#include "apps/proto/zorvanapp.pb.h"

#include "core/Clock.h"

#include <deque>
#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Zorvan::Apps {

class UIElement {
public:
    UIElement() = default;
    // The state the element's tag and attributes describe. appName names the
    // owning app in the refusal line; clock gives the change times (empty:
    // the steady clock).
    explicit UIElement(const tinyxml2::XMLElement& element, std::string appName = {}, ClockFunction clock = {});

    // Applies the update's state (when the element's kind accepts it) and its
    // visibility, each independently.
    void ApplyUpdate(const zorvanapp::AppUIElement& update);
    // Writes the update into document: elements lists every element of the
    // document named like the update, in document order.
    void ApplyUpdateToXml(const zorvanapp::AppUIElement& update, tinyxml2::XMLDocument& document,
                          const std::deque<tinyxml2::XMLElement*>& elements) const;

    // True when the state changed; a refused kind logs an ERROR line.
    bool UpdateButton(const zorvanapp::AppUIElement& update);
    bool UpdateCheckbox(const zorvanapp::AppUIElement& update);
    bool UpdateDropdown(const zorvanapp::AppUIElement& update);
    bool UpdateTextfield(const zorvanapp::AppUIElement& update);
    bool UpdateNumberfield(const zorvanapp::AppUIElement& update);
    bool UpdateImage(const zorvanapp::AppUIElement& update);

    zorvanapp::AppUIElement m_State;
    zorvanapp::AppUIElement m_LastUpdate;
    SteadyTime m_LastUpdateTime{};
    SteadyTime m_VisibilityChangeTime{};
    std::string m_Type;

private:
    // Whether an update of this kind may change this element's state.
    bool Accepts(zorvanapp::AppUIElement::AppUIState::StateCase kind) const;
    bool Refuse(const char* kindWord) const;

    std::string m_AppName;
    ClockFunction m_Clock;
};

// "true" and "false" in any case; anything else, and a null text, gives
// defaultValue.
bool ParseBool(const char* text, bool defaultValue);

} // namespace Zorvan::Apps
