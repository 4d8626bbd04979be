// The app's UI document and the UI elements it shows: loading the
// document, the elements' saved state and the updates sent to the
// action streams.

#include "apps/App.h"

#include <tinyxml2.h>

#include <deque>
#include <memory>
#include <string>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

// One root element, beside it nothing but the declaration, comments and
// DOCTYPE: the reader takes stray text ("a</g>" reads as a document of the
// text "a"), which printed for the operators would be no XML.
bool IsUiDocument(const tinyxml2::XMLDocument& document)
{
    if (document.RootElement() == nullptr)
        return false;
    // Only the top level is walked; text inside the root element is fine.
    for (const tinyxml2::XMLNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
        if (node->ToText() != nullptr)
            return false;
    return true;
}

} // namespace

// Reads and parses before taking the lock, so a slow disk doesn't hold up threads that need the UI
// state. A file that is missing, malformed or refused by IsUiDocument leaves an empty document,
// not a null one, and the readers below treat both alike.
void App::LoadUi(const std::filesystem::path& file)
{
    auto document = std::make_shared<tinyxml2::XMLDocument>();
    std::error_code error;
    // With the error code argument a failed look at the file counts as "not a regular file" and
    // doesn't throw.
    if (std::filesystem::is_regular_file(file, error) &&
        (document->LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS || !IsUiDocument(*document)))
        document->Clear();
    std::lock_guard lock(m_UiMutex);
    m_UiXml = {std::move(document), file};
}

// Prints the document as it stands now, which is the same one SaveUIChange passes on for updating.
std::string App::GetXmlUIDefinition() const
{
    std::lock_guard lock(m_UiMutex);
    if (!m_UiXml.document || !m_UiXml.document->FirstChild())
        return "";
    tinyxml2::XMLPrinter printer;
    m_UiXml.document->Print(&printer);
    // The text belongs to the printer; the returned string copies it before the printer goes.
    return printer.CStr();
}

// The clock is handed over when GetAppUIElementFromXML builds an element, so elements already
// saved are not given the new one.
void App::SetUiClock(ClockFunction clock)
{
    std::lock_guard lock(m_UiMutex);
    m_UiClock = std::move(clock);
}

// Walks the tree with a stack of its own instead of recursion. Siblings are pushed in document
// order and popped from the end, so of two siblings with the same name the later one is found
// first. The pointers belong to the document and are good only while it lives, so callers hold
// m_UiMutex while they use them.
std::deque<tinyxml2::XMLElement*> QueryXmlUIElements(const std::shared_ptr<tinyxml2::XMLDocument>& document,
                                                     const std::string& name)
{
    std::deque<tinyxml2::XMLElement*> found;
    // An empty name matches nothing, even an element whose name attribute is empty.
    if (name.empty() || !document)
        return found;
    std::vector<tinyxml2::XMLNode*> stack{document.get()};
    while (!stack.empty()) {
        tinyxml2::XMLNode* node = stack.back();
        stack.pop_back();
        if (tinyxml2::XMLElement* element = node->ToElement()) {
            if (const char* n = element->Attribute("name"); n != nullptr && name == n)
                found.push_back(element);
        }
        for (tinyxml2::XMLElement* child = node->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement())
            stack.push_back(child);
    }
    return found;
}

UIElement App::GetAppUIElementFromXML(const std::string& name) const
{
    // SaveUIChange and GetCurrentUIState come here with m_UiMutex already held, so it must be a
    // mutex that its owner can lock again.
    std::lock_guard lock(m_UiMutex);
    const std::deque<tinyxml2::XMLElement*> matches = QueryXmlUIElements(m_UiXml.document, name);
    if (matches.size() > 1)
        Log::instance()->addInternal(LogLevel::WARN, "UI element name collision in app \"%s\", element name \"%s\"",
                                     m_Name.c_str(), name.c_str());
    if (matches.empty())
        throw std::runtime_error("could not find app UI element \"" + name + "\" in XML UI definition of app \"" +
                                 m_Name + "\"");
    // Of several matches the front one is used, which among siblings is the last in the document.
    return UIElement(*matches.front(), m_Name, m_UiClock);
}

// Builds an element from the XML at its first use and returns the saved one from then on. The
// reference points into m_UIElements and outlives the lock taken here, so a caller that changes
// the element needs its own hold, as SaveUIChange has.
UIElement& App::GetCurrentUIState(const std::string& name)
{
    if (name.empty())
        throw std::runtime_error("empty app UI element name");
    std::lock_guard lock(m_UiMutex);
    if (const auto found = m_UIElements.find(name); found != m_UIElements.end())
        return found->second;
    // The element is built before the map is touched: when the XML has no such name, the exception
    // leaves no entry behind.
    return m_UIElements.emplace(name, GetAppUIElementFromXML(name)).first->second;
}

void App::SaveUIChange(const zorvanapp::AppUIElement& update)
{
    const std::string& name = update.element_name();
    if (name.empty())
        return;
    std::lock_guard lock(m_UiMutex);
    // Without a loaded UI document updates are dropped without a log line.
    if (!m_UiXml.document || m_UiXml.document->Error() || !m_UiXml.document->FirstChild())
        return;
    if (!update.has_state() && !update.has_is_visible()) {
        Log::instance()->addInternal(LogLevel::ERROR, "Received empty ui change (element \"%s\")!  app: \"%s\"",
                                     name.c_str(), m_Name.c_str());
        return;
    }
    try {
        UIElement& element = GetCurrentUIState(name);
        element.ApplyUpdate(update);
        // The saved state is one per name, but every XML element of that name is handed over for
        // the update.
        element.ApplyUpdateToXml(update, *m_UiXml.document, QueryXmlUIElements(m_UiXml.document, name));
        // Comes last, so that a stream woken by it finds the new state; an exception above skips
        // it.
        NotifyEvents();
    } catch (const std::exception&) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not update UI element \"%s\" for app \"%s\"", name.c_str(),
                                     m_Name.c_str());
    }
}

// The visitor runs under the lock, so it should be brief and must not keep the element reference.
void App::ForEachSavedUIElement(
    const std::function<void(const std::string& name, const UIElement& element)>& visit) const
{
    std::lock_guard lock(m_UiMutex);
    for (const auto& [name, element] : m_UIElements)
        visit(name, element);
}

// Adds the whole saved state, where AddNewUpdates adds just the last update. The sent times stay
// as they are, so that update can still follow on the same stream.
bool App::AddCurrentUIState(const std::string& name, SentTimes& /*sentTimes*/, zorvanapp::Event& event) const
{
    std::lock_guard lock(m_UiMutex);
    const auto found = m_UIElements.find(name);
    if (found == m_UIElements.end())
        return false;
    *event.add_ui_updates() = found->second.m_State;
    return true;
}

void App::AddRequestedUIElements(zorvanapp::Event& event, SentTimes& sentTimes,
                                 const zorvanapp::AppAction& action) const
{
    if (action.request_ui_state().empty())
        return;
    // Reserve takes a total, hence the updates already there plus the names asked for. Names
    // without a saved element add nothing, so this is an upper bound.
    event.mutable_ui_updates()->Reserve(event.ui_updates_size() + action.request_ui_state_size());
    for (const std::string& name : action.request_ui_state())
        AddCurrentUIState(name, sentTimes, event);
}

bool App::AddNewUpdates(const UIElement& element, SentTimes& sentTimes, zorvanapp::Event& event) const
{
    std::lock_guard lock(m_UiMutex);
    const std::string& name = element.m_State.element_name();
    if (name.empty())
        return false;
    if (!element.m_LastUpdate.has_state() && !element.m_LastUpdate.has_is_visible())
        return false;
    // An equal time means this stream has had the update: with 5 sent, a last update at 5 is
    // skipped, while one at 7 is added and 7 noted.
    if (const auto sent = sentTimes.find(name); sent != sentTimes.end() && sent->second >= element.m_LastUpdateTime)
        return false;
    *event.add_ui_updates() = element.m_LastUpdate;
    sentTimes[name] = element.m_LastUpdateTime;
    return true;
}

// Makes AddNewUpdates pass over the present change for the stream that owns sentTimes, until a
// newer one arrives. It has to run after SaveUIChange, which sets the state it reads.
void App::MarkUIChangeSeen(const std::string& name, SentTimes& sentTimes)
{
    std::lock_guard lock(m_UiMutex);
    // SaveUIChange has built the element; one it refused is not there.
    if (const auto found = m_UIElements.find(name); found != m_UIElements.end())
        sentTimes[name] = found->second.m_LastUpdateTime;
}

void App::AddUpdatedUIElements(zorvanapp::Event& event, SentTimes& sentTimes) const
{
    // A plain loop: every stream runs this often, and a visitor holding
    // three references would allocate on each pass.
    std::lock_guard lock(m_UiMutex);
    // AddNewUpdates locks again for each element; the outer hold keeps the map unchanged during
    // the loop.
    for (const auto& [name, element] : m_UIElements)
        AddNewUpdates(element, sentTimes, event);
}

} // namespace Zorvan::Apps
