// The registered cameras of the registry, found by name.

#include "vision/CameraManager.h"

#include <algorithm>
#include <cctype>

namespace Zorvan::Camera {

namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has. The cast
// keeps negative char values away from tolower, which is undefined for them. "Cam1" matches
// "CAM1".
bool SameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::shared_ptr<CameraInterface> CameraManager::Get(const std::string& name) const
{
    std::lock_guard lock(m_Mutex);
    for (const std::shared_ptr<CameraInterface>& camera : m_Registered)
        if (SameName(camera->GetName(), name))
            return camera;
    return nullptr;
}

void CameraManager::Register(std::shared_ptr<CameraInterface> camera)
{
    if (!camera)
        return;
    std::lock_guard lock(m_Mutex);
    // The old entry goes before the new one is appended, under the same lock, so Get sees neither
    // a gap nor two cameras of that name.
    std::erase_if(m_Registered, [&](const auto& old) { return SameName(old->GetName(), camera->GetName()); });
    m_Registered.push_back(std::move(camera));
}

void CameraManager::Forget()
{
    std::lock_guard lock(m_Mutex);
    m_Registered.clear();
}

} // namespace Zorvan::Camera
