#include "vision/CameraManager.h"

#include "core/XmlUtils.h"

namespace Zorvan::Camera {

CameraManager& CameraManager::Instance()
{
    static CameraManager instance;
    return instance;
}

void CameraManager::Read(const tinyxml2::XMLElement* cameras)
{
    std::lock_guard lock(m_Mutex);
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
