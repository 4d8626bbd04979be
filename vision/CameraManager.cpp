/*
 * Keeps the registry of cameras by lower-cased name and builds the CRI, CLI and project-file
 * output from it. Add, Remove, Clear and Read only queue requests; the updater thread applies them
 * in order, starts and stops the cameras, then asks for a save and reports the new configuration.
 * Every change to the map under m_camerasMutex ends with PublishLookup, which gives Get a copy to
 * search without that mutex. Project elements of unknown type stay in m_kept, so Write can put
 * them back. m_linesMutex guards the report times of the result and image lines.
 */
#include "vision/CameraManager.h"

#include "programs/commands/CameraLink.h"

#include "vision/CameraBinPicking.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraSimulated.h"
#include "vision/CameraUSB.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/Vector3.h"
#include "core/XmlUtils.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <sstream>

namespace Zorvan::Camera {

namespace {

void Error(const std::string& text) { Log::addError("Camera manager: " + text); }

const char* StatusText(int status)
{
    switch (status) {
    case CameraInterface::INACTIVE: return "INACTIVE";
    case CameraInterface::NOTCONNECTED: return "NOTCONNECTED";
    case CameraInterface::CONNECTED: return "CONNECTED";
    default: return "ERROR";
    }
}

// The camera of a project-file type, or null for a type this registry
// does not know.
std::unique_ptr<CameraInterface> MakeCamera(const std::string& type, const std::string& name)
{
    // The type must match exactly, capitals included, while names are compared without regard to
    // case.
    if (type == CameraIFMO2D::TYPE_ID)
        return std::make_unique<CameraIFMO2D>(name);
    if (type == CameraSimulated::TYPE_ID)
        return std::make_unique<CameraSimulated>(name);
    if (type == CameraUSB::TYPE_ID)
        return std::make_unique<CameraUSB>(name, 0);
    // The registry writes this type, so it reads it too: else a bin-picking
    // camera vanished at the next start.
    if (type == CameraBinPicking::TYPE_ID)
        return std::make_unique<CameraBinPicking>(name);
    // Null makes Read keep the XML element instead of a camera.
    return nullptr;
}

} // namespace

namespace {

// The programs' way to the registry (they sit below it).
class RegistryCameraLink : public Programs::CameraLink {
public:
    // True means that the camera exists, not that it has a result: the camera's own answer is
    // dropped, and the outputs are whatever it left in them.
    bool GetTargetPos(const std::string& camera, DataTypes::Vector3& position, DataTypes::Vector3& orientation,
                      int& result) override
    {
        const std::shared_ptr<CameraInterface> found = CameraManager::Instance().Get(camera);
        if (!found)
            return false;
        (void)found->GetTargetPos(position, orientation, result);
        return true;
    }
    bool TriggerImageRecognition(const std::string& camera) override
    {
        // The shared pointer keeps the camera alive through the call, even if the updater removes
        // it from the registry meanwhile.
        const std::shared_ptr<CameraInterface> found = CameraManager::Instance().Get(camera);
        if (!found)
            return false;
        found->TriggerImageRecognition();
        return true;
    }
};

} // namespace

CameraManager& CameraManager::Instance()
{
    static CameraManager instance;
    // A static initialiser runs once even when several threads come here first. The link is
    // installed after the registry is constructed, so its calls back to Instance find it ready.
    static const bool linked = [] {
        Programs::SetCameraLink(std::make_shared<RegistryCameraLink>());
        return true;
    }();
    (void)linked;
    return instance;
}

CameraManager::~CameraManager()
{
    // The updater ends first, so no queued request can add or start a camera while the map is
    // being emptied.
    StopUpdater();
    std::map<std::string, std::shared_ptr<CameraInterface>> cameras;
    {
        std::lock_guard lock(m_camerasMutex);
        cameras.swap(m_cameras);
        // Published before the cameras stop, so Get no longer hands out one that is shutting down.
        PublishLookup();
    }
    for (auto& [key, camera] : cameras)
        Call(*camera, &CameraInterface::Stop, "stop");
}

void CameraManager::StopUpdater()
{
    {
        // Set under the mutex the updater holds when it tests the flag; otherwise the change could
        // fall between its test and its wait, and the wake would be lost. The join comes after the
        // unlock because the updater needs this mutex to finish.
        std::lock_guard lock(m_actionQueueMutex);
        m_updaterStop = true;
    }
    m_queueWake.notify_all();
    if (m_updaterThread.joinable())
        m_updaterThread.join();
}

void CameraManager::Queue(ActionRequest request)
{
    std::lock_guard lock(m_actionQueueMutex);
    m_actionQueue.push_back(std::move(request));
    // The first request starts the updater. Nothing is notified here, so a request to a waiting
    // updater is taken up when its current UpdatePeriod runs out. After StopUpdater no thread is
    // started again.
    if (!m_updaterThread.joinable() && !m_updaterStop)
        m_updaterThread = std::thread([this] { Updater(); });
}

void CameraManager::Add(CameraInterface* camera)
{
    // Ownership passes to the registry with the call; the caller must not delete the camera
    // afterwards.
    std::shared_ptr<CameraInterface> owned(camera);
    if (!owned)
        return;
    Queue({ActionType::Add, std::string(), std::move(owned), nullptr});
}

void CameraManager::Remove(const std::string& name) { Queue({ActionType::Remove, name, nullptr, nullptr}); }

void CameraManager::Clear() { Queue({ActionType::Clear, std::string(), nullptr, nullptr}); }

bool CameraManager::FoldedLess::operator()(std::string_view a, std::string_view b) const
{
    // Must give the same order as toLower on the keys, or look-ups would miss cameras. It folds
    // while comparing, so no lower-cased copy is needed. "Cam1" and "cam1" count as equal; "cam"
    // comes before "Cam1" because it is shorter; "cam10" comes before "Cam2" because '1' is below
    // '2'.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < n; ++k) {
        const int x = std::tolower(static_cast<unsigned char>(a[k]));
        const int y = std::tolower(static_cast<unsigned char>(b[k]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

void CameraManager::PublishLookup()
{
    // The copy the slot held before is freed here, never on a reader.
    const Lookup lookup(m_cameras.begin(), m_cameras.end());
    while (!m_lookup.Publish(lookup))
        std::this_thread::yield(); // every spare slot read at once: each is let go within a look-up
}

std::shared_ptr<CameraInterface> CameraManager::Get(const std::string& name) const
{
    // Takes no part in m_camerasMutex, so a caller is not held up by a method that keeps the map
    // locked. The copied pointer keeps the camera alive after the look-up ends; an unknown name
    // gives an empty one.
    std::shared_ptr<CameraInterface> camera;
    m_lookup.Read([&](const Lookup& lookup) {
        const auto found = lookup.find(std::string_view(name));
        if (found != lookup.end())
            camera = found->second;
    });
    return camera;
}

void CameraManager::Updater()
{
    std::unique_lock lock(m_actionQueueMutex);
    while (!m_updaterStop) {
        // ApplyPending takes the queue mutex itself, and starting or stopping a camera may take
        // long, so the updater lets go of it first.
        lock.unlock();
        try {
            // An exception leaving a thread function ends the program, so it is reported here and
            // the next period goes on with the rest of the queue.
            ApplyPending();
        } catch (const std::exception& e) {
            Error(e.what());
        } catch (...) {
            Error("unknown exception");
        }
        lock.lock();
        m_queueWake.wait_for(lock, UpdatePeriod, [this] { return m_updaterStop; });
    }
}

bool CameraManager::ApplyPending()
{
    // One caller at a time applies requests; otherwise two could take neighbouring requests and
    // finish them in the wrong order.
    std::lock_guard apply(m_applyMutex);
    bool changed = false;
    for (;;) {
        // Taken out under a short lock and handled without it, so other threads can queue more
        // meanwhile; those are handled in this same loop.
        ActionRequest request;
        {
            std::lock_guard lock(m_actionQueueMutex);
            if (m_actionQueue.empty())
                break;
            request = std::move(m_actionQueue.front());
            m_actionQueue.pop_front();
        }
        switch (request.requestType) {
        // The handler stands left of the ||, so it runs even when changed is already true. A
        // Remove of an unknown name followed by an Add gives false, then true.
        case ActionType::Add: changed = HandleActionAdd(request) || changed; break;
        case ActionType::Remove: changed = HandleActionRemove(request) || changed; break;
        case ActionType::Clear: changed = HandleActionClear() || changed; break;
        }
    }
    // Once per batch, not per request: a Clear and three Adds applied together ask for one save.
    // The callbacks run with m_applyMutex held but the map unlocked, so a save can call Write,
    // which locks the map.
    if (changed) {
        if (m_projectManager.expired())
            Error("Could not save configuration, no project manager");
        else if (m_onSaveRequested)
            m_onSaveRequested();
        if (m_onConfigChanged)
            m_onConfigChanged();
    }
    return changed;
}

void CameraManager::Call(CameraInterface& camera, void (CameraInterface::*operation)(), const char* what)
{
    // One camera's exception must not keep the others from being stopped, nor leave the registry's
    // destructor, where it would end the program.
    try {
        (camera.*operation)();
    } catch (const std::exception& e) {
        Error("Could not " + std::string(what) + " camera '" + camera.GetName() + "': " + e.what());
    } catch (...) {
        Error("Could not " + std::string(what) + " camera '" + camera.GetName() + "'");
    }
}

bool CameraManager::HandleActionAdd(const ActionRequest& request)
{
    // A request carries either a camera or a kept element, and the name comes from whichever is
    // there; with neither, nothing changes.
    std::string name;
    if (request.newCamera)
        name = request.newCamera->GetName();
    else if (request.keptElement && request.keptElement->RootElement())
        name = XmlUtils::QueryString(*request.keptElement->RootElement(), "Name", "");
    else
        return false;
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Adding camera %s", name.c_str());
    const std::string key = toLower(name);
    std::shared_ptr<CameraInterface> replaced;
    {
        // The old entry leaves and the new one enters under one lock with a single publish, so a
        // look-up sees either the old or the new state, not a gap between them.
        std::lock_guard lock(m_camerasMutex);
        const auto found = m_cameras.find(key);
        if (found != m_cameras.end()) {
            replaced = std::move(found->second);
            m_cameras.erase(found);
        }
        // A name stands in m_cameras or in m_kept, not in both; Write relies on this when it
        // merges the two.
        m_kept.erase(key);
        if (request.newCamera)
            m_cameras[key] = request.newCamera;
        else
            m_kept[key] = request.keptElement;
        PublishLookup();
    }
    // The old camera ends its work before the new one starts: a holder's
    // copy must not keep a second connection to the same device alive.
    if (replaced)
        Call(*replaced, &CameraInterface::Stop, "stop");
    if (request.newCamera)
        Call(*request.newCamera, &CameraInterface::Start, "start");
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Camera %s added", name.c_str());
    // Also true when Start threw: the camera stays registered and is saved with the others.
    return true;
}

bool CameraManager::HandleActionRemove(const ActionRequest& request)
{
    const std::string key = toLower(request.cameraName);
    std::shared_ptr<CameraInterface> camera;
    {
        std::lock_guard lock(m_camerasMutex);
        const auto found = m_cameras.find(key);
        if (found != m_cameras.end()) {
            camera = std::move(found->second);
            m_cameras.erase(found);
        }
        // The kept element is erased in the condition itself, and only when no camera was found.
        // False, for a name in neither map, avoids a needless save.
        if (!camera && m_kept.erase(key) == 0)
            return false;
        m_kept.erase(key);
        PublishLookup();
    }
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Removing camera %s", request.cameraName.c_str());
    // Stop waits for the camera's threads, so it runs after the map is unlocked.
    if (camera)
        Call(*camera, &CameraInterface::Stop, "stop");
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Camera %s removed", request.cameraName.c_str());
    return true;
}

bool CameraManager::HandleActionClear()
{
    std::map<std::string, std::shared_ptr<CameraInterface>> cameras;
    {
        std::lock_guard lock(m_camerasMutex);
        if (m_cameras.empty() && m_kept.empty()) {
            Log::addInfo("Clearing cameras - list was empty");
            return false;
        }
        Log::addInfo("Clearing cameras");
        // The swap empties the map at once while the local copy keeps the cameras alive until each
        // has been stopped without the lock.
        cameras.swap(m_cameras);
        m_kept.clear();
        PublishLookup();
    }
    for (auto& [key, camera] : cameras)
        Call(*camera, &CameraInterface::Stop, "stop");
    Log::addInfo("Cameras cleared");
    return true;
}

// ---- Lines ------------------------------------------------------------------------------------

std::vector<std::string> CameraManager::GetCRIConfigStrings() const
{
    std::lock_guard lock(m_camerasMutex);
    std::vector<std::string> lines;
    // Counts real cameras only: with two cameras and one kept element each line says 2, while
    // GetCameraCount returns 3.
    const int count = static_cast<int>(m_cameras.size());
    for (const auto& [key, camera] : m_cameras)
        lines.push_back(camera->GetCRIConfigString(count));
    return lines;
}

std::vector<std::shared_ptr<CameraInterface>> CameraManager::Snapshot(bool newImagesOnly) const
{
    // The copied pointers let the callers build their lines with the map unlocked, and a camera
    // removed meanwhile lives until they are done.
    std::vector<std::shared_ptr<CameraInterface>> cameras;
    std::lock_guard lock(m_camerasMutex);
    for (const auto& [key, camera] : m_cameras)
        if (!newImagesOnly || camera->m_newEncodedImage)
            cameras.push_back(camera);
    return cameras;
}

std::vector<std::string> CameraManager::GetCRIResultStrings()
{
    const SteadyTime now = ClockNow(m_clock);
    const std::vector<std::shared_ptr<CameraInterface>> cameras = Snapshot(false);
    std::lock_guard lines(m_linesMutex);
    std::vector<std::string> result;
    for (const auto& camera : cameras) {
        // A camera is reported at once on a new result, and otherwise when more than
        // ResultReportPeriod has passed since its last line.
        if (!camera->m_newResult && now - camera->m_lastResultReport <= ResultReportPeriod)
            continue;
        // Cleared before the result is read: one that arrives during the read raises the flag
        // again and is reported by the next call.
        camera->m_newResult = false;
        camera->m_lastResultReport = now;
        DataTypes::Vector3 position{};
        DataTypes::Vector3 orientation{};
        // Preset because GetTargetPos may leave its outputs alone when there is no result; the
        // line then shows zeros and -1.
        int number = -1;
        camera->GetTargetPos(position, orientation, number);
        result.push_back(StringUtils::Format("CAMINFO CameraResult %s %s %s %g %g %g %g %g %g %d",
                                             camera->GetType().c_str(), camera->GetName().c_str(),
                                             StatusText(camera->GetStatus()), position.x, position.y, position.z,
                                             orientation.x, orientation.y, orientation.z, number));
    }
    return result;
}

std::vector<std::string> CameraManager::GetCRIImageStrings()
{
    const SteadyTime now = ClockNow(m_clock);
    const std::vector<std::shared_ptr<CameraInterface>> cameras = Snapshot(true);
    // The texts (hundreds of kilobytes) are copied with the map unlocked.
    std::lock_guard lines(m_linesMutex);
    std::vector<std::string> result;
    for (const auto& camera : cameras) {
        if (now - camera->m_lastImageReport <= ImageReportPeriod)
            continue; // keeps its flag for a later call
        std::stringstream stream;
        stream << "CAMINFO CameraImage " << camera->GetName() << ' ';
        // The count includes the closing NUL but not the words already in the stream, so 0 means
        // that no text has been encoded yet.
        const int count = camera->GetEncodedImage(stream);
        camera->m_newEncodedImage = false;
        camera->m_lastImageReport = now;
        std::string line = stream.str();
        // The text ends in a NUL, which the CRI framing would send as it is.
        if (count > 0 && !line.empty() && line.back() == '\0')
            line.pop_back();
        if (count == 0)
            line += "NOIMAGE";
        result.push_back(std::move(line));
    }
    return result;
}

std::string CameraManager::GetCLIStateString() const
{
    std::lock_guard lock(m_camerasMutex);
    std::string text;
    for (const auto& [key, camera] : m_cameras) {
        DataTypes::Vector3 position{};
        DataTypes::Vector3 orientation{};
        int number = 0;
        camera->GetTargetPos(position, orientation, number);
        text += "   Cam: ";
        text += StatusText(camera->GetStatus());
        text += " Pos " + position.ToString() + ", Ori " + orientation.ToString() + " Mod " + std::to_string(number);
    }
    return text;
}

// ---- Project file -----------------------------------------------------------------------------

void CameraManager::Read(const tinyxml2::XMLElement* cameras)
{
    // The present cameras go first, so none of them outlives the new set.
    Clear();
    // Without a camera element the queued Clear still empties the registry.
    if (cameras == nullptr)
        return;
    for (const tinyxml2::XMLElement* e = cameras->FirstChildElement("HwCamera"); e != nullptr;
         e = e->NextSiblingElement()) {
        const char* type = e->Attribute("Type");
        const char* name = e->Attribute("Name");
        if (type == nullptr || name == nullptr) {
            Error("Could not read camera, invalid tag");
            continue;
        }
        std::unique_ptr<CameraInterface> camera = MakeCamera(type, name);
        if (!camera) {
            Error(std::string("Could not read camera '") + name + "': unknown type '" + type + "'");
            // Kept as read: the next save must not delete it from the project.
            auto kept = std::make_shared<tinyxml2::XMLDocument>();
            // The copy lives in a document of its own, because the element read belongs to the
            // caller's document, which may be gone when the updater or a later save needs it.
            if (tinyxml2::XMLNode* copy = XmlUtils::DeepCopy(*e, *kept))
                kept->InsertEndChild(copy);
            // The name is left empty here; HandleActionAdd reads it from the element's Name
            // attribute.
            Queue({ActionType::Add, std::string(), nullptr, std::move(kept)});
            continue;
        }
        // Starts as a failure, and an exception counts as one too, so only a Read that returns 0
        // gets the camera registered.
        int result = -1;
        try {
            result = camera->Read(*e);
        } catch (const std::exception&) {
            result = -1;
        }
        if (result != 0) {
            Error(std::string("Could not read camera '") + name + "'");
            continue;
        }
        // Queued behind the Clear above, so the old cameras are stopped before this one starts. Of
        // two names that differ only in case, the later element replaces the earlier.
        Add(camera.release());
    }
}

tinyxml2::XMLElement* CameraManager::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* result = document.NewElement("Cameras");
    std::lock_guard lock(m_camerasMutex);
    // Cameras and kept elements merged in name order.
    auto camera = m_cameras.begin();
    auto kept = m_kept.begin();
    while (camera != m_cameras.end() || kept != m_kept.end()) {
        // Takes the smaller key, or whatever is left once one map is used up. Cameras "a" and "c"
        // with kept "b" are written as a, b, c.
        const bool takeCamera = kept == m_kept.end() || (camera != m_cameras.end() && camera->first < kept->first);
        if (takeCamera) {
            if (tinyxml2::XMLElement* element = camera->second->Write(document))
                result->InsertEndChild(element);
            ++camera;
        } else {
            // Copied again into the target document, since tinyxml2 nodes belong to the document
            // that made them; the kept original stays for the next save.
            if (const tinyxml2::XMLElement* element = kept->second->RootElement())
                if (tinyxml2::XMLNode* copy = XmlUtils::DeepCopy(*element, document))
                    result->InsertEndChild(copy);
            ++kept;
        }
    }
    return result;
}

int CameraManager::GetCameraCount() const
{
    std::lock_guard lock(m_camerasMutex);
    // Kept elements count too, since they are part of the project although no camera runs for
    // them.
    return static_cast<int>(m_cameras.size() + m_kept.size());
}

} // namespace Zorvan::Camera
