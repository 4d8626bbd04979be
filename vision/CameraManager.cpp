#include "vision/CameraManager.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"

namespace Zorvan::Camera {

CameraManager& CameraManager::Instance()
{
    static CameraManager instance;
    return instance;
}

CameraManager::~CameraManager() { StopUpdater(); }

void CameraManager::StopUpdater()
{
    {
        std::lock_guard lock(m_QueueMutex);
        m_UpdaterStop = true;
    }
    m_QueueWake.notify_all();
    if (m_UpdaterThread.joinable())
        m_UpdaterThread.join();
}

void CameraManager::Queue(ActionRequest request)
{
    std::lock_guard lock(m_QueueMutex);
    m_Queue.push_back(std::move(request));
    if (!m_UpdaterThread.joinable() && !m_UpdaterStop)
        m_UpdaterThread = std::thread([this] { Updater(); });
}

void CameraManager::Add(CameraInterface* camera)
{
    std::shared_ptr<CameraInterface> owned(camera);
    if (!owned)
        return;
    Queue({ActionType::Add, std::string(), std::move(owned)});
}

void CameraManager::Remove(const std::string& name) { Queue({ActionType::Remove, name, nullptr}); }

void CameraManager::Clear() { Queue({ActionType::Clear, std::string(), nullptr}); }

std::shared_ptr<CameraInterface> CameraManager::Get(const std::string& name) const
{
    std::lock_guard lock(m_Mutex);
    const auto found = m_Added.find(StringUtils::ToLower(name));
    return found == m_Added.end() ? nullptr : found->second;
}

void CameraManager::Updater()
{
    std::unique_lock lock(m_QueueMutex);
    while (!m_UpdaterStop) {
        lock.unlock();
        ApplyPending();
        lock.lock();
        m_QueueWake.wait_for(lock, UpdatePeriod, [this] { return m_UpdaterStop; });
    }
}

bool CameraManager::ApplyPending()
{
    std::lock_guard apply(m_ApplyMutex);
    bool changed = false;
    for (;;) {
        ActionRequest request;
        {
            std::lock_guard lock(m_QueueMutex);
            if (m_Queue.empty())
                break;
            request = std::move(m_Queue.front());
            m_Queue.pop_front();
        }
        switch (request.requestType) {
        case ActionType::Add: changed = HandleActionAdd(request) || changed; break;
        case ActionType::Remove: changed = HandleActionRemove(request) || changed; break;
        case ActionType::Clear: changed = HandleActionClear() || changed; break;
        }
    }
    if (changed) {
        if (m_onSaveRequested)
            m_onSaveRequested();
        if (m_onConfigChanged)
            m_onConfigChanged();
    }
    return changed;
}

bool CameraManager::RemoveElementsLocked(const std::string& name)
{
    tinyxml2::XMLElement* root = m_Cameras.RootElement();
    if (root == nullptr)
        return false;
    const std::string key = StringUtils::ToLower(name);
    bool removed = false;
    for (tinyxml2::XMLElement* e = root->FirstChildElement(); e != nullptr;) {
        tinyxml2::XMLElement* next = e->NextSiblingElement();
        const char* text = e->Attribute("Name");
        if (text != nullptr && StringUtils::ToLower(text) == key) {
            root->DeleteChild(e);
            removed = true;
        }
        e = next;
    }
    return removed;
}

bool CameraManager::HandleActionAdd(const ActionRequest& request)
{
    const std::string& name = request.newCamera->GetName();
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Adding camera %s", name.c_str());
    {
        std::lock_guard lock(m_Mutex);
        m_Added[StringUtils::ToLower(name)] = request.newCamera;
        RemoveElementsLocked(name);
        if (m_Cameras.RootElement() == nullptr)
            m_Cameras.InsertEndChild(m_Cameras.NewElement("Cameras"));
        m_Cameras.RootElement()->InsertEndChild(request.newCamera->Write(m_Cameras));
    }
    request.newCamera->Start();
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Camera %s added", name.c_str());
    return true;
}

bool CameraManager::HandleActionRemove(const ActionRequest& request)
{
    std::shared_ptr<CameraInterface> camera;
    {
        std::lock_guard lock(m_Mutex);
        const auto found = m_Added.find(StringUtils::ToLower(request.cameraName));
        if (found != m_Added.end()) {
            camera = found->second;
            m_Added.erase(found);
        }
        if (!RemoveElementsLocked(request.cameraName) && !camera)
            return false;
    }
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Removing camera %s", request.cameraName.c_str());
    if (camera)
        camera->Stop();
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Camera %s removed", request.cameraName.c_str());
    return true;
}

bool CameraManager::HandleActionClear()
{
    std::map<std::string, std::shared_ptr<CameraInterface>> cameras;
    {
        std::lock_guard lock(m_Mutex);
        tinyxml2::XMLElement* root = m_Cameras.RootElement();
        if (m_Added.empty() && (root == nullptr || root->FirstChildElement() == nullptr)) {
            Log::addInfo("Clearing cameras - list was empty");
            return false;
        }
        cameras.swap(m_Added);
        if (root != nullptr)
            root->DeleteChildren();
    }
    Log::addInfo("Clearing cameras");
    for (auto& [key, camera] : cameras)
        camera->Stop();
    Log::addInfo("Cameras cleared");
    return true;
}

std::vector<std::string> CameraManager::GetCRIConfigStrings() const
{
    std::lock_guard lock(m_Mutex);
    std::vector<std::string> lines;
    const int count = static_cast<int>(m_Added.size());
    for (const auto& [key, camera] : m_Added)
        lines.push_back(camera->GetCRIConfigString(count));
    return lines;
}

void CameraManager::Read(const tinyxml2::XMLElement* cameras)
{
    std::lock_guard lock(m_Mutex);
    m_Added.clear();
    m_Cameras.Clear();
    tinyxml2::XMLElement* root = m_Cameras.NewElement("Cameras");
    m_Cameras.InsertEndChild(root);
    if (cameras == nullptr)
        return;
    for (const tinyxml2::XMLElement* camera = cameras->FirstChildElement(); camera != nullptr;
         camera = camera->NextSiblingElement())
        if (tinyxml2::XMLNode* copy = XmlUtils::DeepCopy(*camera, m_Cameras))
            root->InsertEndChild(copy);
}

tinyxml2::XMLElement* CameraManager::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* result = document.NewElement("Cameras");
    std::lock_guard lock(m_Mutex);
    if (const tinyxml2::XMLElement* root = m_Cameras.RootElement())
        for (const tinyxml2::XMLElement* camera = root->FirstChildElement(); camera != nullptr;
             camera = camera->NextSiblingElement())
            if (tinyxml2::XMLNode* copy = XmlUtils::DeepCopy(*camera, document))
                result->InsertEndChild(copy);
    return result;
}

int CameraManager::GetCameraCount() const
{
    std::lock_guard lock(m_Mutex);
    int count = 0;
    if (const tinyxml2::XMLElement* root = m_Cameras.RootElement())
        for (const tinyxml2::XMLElement* camera = root->FirstChildElement(); camera != nullptr;
             camera = camera->NextSiblingElement())
            ++count;
    return count;
}

} // namespace Zorvan::Camera
