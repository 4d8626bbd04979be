#include "vision/Cameras.h"

#include "core/StringUtils.h"

namespace Zorvan::Camera {

namespace {

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

void WriteView(tinyxml2::XMLElement& e, const CameraView& view)
{
    e.SetAttribute("OriginX", view.m_Origin.x);
    e.SetAttribute("OriginY", view.m_Origin.y);
    e.SetAttribute("OriginZ", view.m_Origin.z);
    e.SetAttribute("LookX", view.m_Look.x);
    e.SetAttribute("LookY", view.m_Look.y);
    e.SetAttribute("LookZ", view.m_Look.z);
    e.SetAttribute("UpX", view.m_Up.x);
    e.SetAttribute("UpY", view.m_Up.y);
    e.SetAttribute("UpZ", view.m_Up.z);
    e.SetAttribute("ZDistance", view.m_ZDistance);
}

} // namespace

tinyxml2::XMLElement* CameraInterface::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* e = document.NewElement("HwCamera");
    e->SetAttribute("Type", m_Type.c_str());
    e->SetAttribute("Name", m_Name.c_str());
    e->SetAttribute("Active", TrueFalse(m_Active));
    e->SetAttribute("ImageEnabled", TrueFalse(m_ImageEnabled));
    e->SetAttribute("Description", m_Description.c_str());
    WriteOwnAttributes(*e);
    return e;
}

std::string CameraIFMO2D::GetCRIConfigString(int count) const
{
    return StringUtils::Format("CONFIG Camera %d %s %s %s %s %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f "
                               "%.3f %s %d",
                               count, GetType().c_str(), GetName().c_str(), TrueFalse(m_Active), m_IPAddress.c_str(),
                               m_Port, m_ScaleX, m_ScaleY, m_Origin.x, m_Origin.y, m_Origin.z, m_Look.x, m_Look.y,
                               m_Look.z, m_Up.x, m_Up.y, m_Up.z, m_ZDistance, TrueFalse(m_ImageEnabled),
                               m_RobotCoordinates == 1 ? 1 : 0);
}

void CameraIFMO2D::WriteOwnAttributes(tinyxml2::XMLElement& e) const
{
    e.SetAttribute("IP", m_IPAddress.c_str());
    e.SetAttribute("Port", m_Port);
    e.SetAttribute("CoordinateType", m_RobotCoordinates == 1 ? "RobotCoordinates" : "ImageCoordinates");
    e.SetAttribute("ScaleX", m_ScaleX);
    e.SetAttribute("ScaleY", m_ScaleY);
    WriteView(e, *this);
}

std::string CameraBinPicking::GetCRIConfigString(int count) const
{
    return StringUtils::Format("CONFIG Camera %d %s %s %s %s %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %s",
                               count, GetType().c_str(), GetName().c_str(), TrueFalse(m_Active), m_IPAddress.c_str(),
                               m_Port, m_Origin.x, m_Origin.y, m_Origin.z, m_Look.x, m_Look.y, m_Look.z, m_Up.x, m_Up.y,
                               m_Up.z, m_ZDistance, TrueFalse(m_ImageEnabled));
}

void CameraBinPicking::WriteOwnAttributes(tinyxml2::XMLElement& e) const
{
    e.SetAttribute("IP", m_IPAddress.c_str());
    e.SetAttribute("Port", m_Port);
    WriteView(e, *this);
}

std::string CameraUSB::GetCRIConfigString(int count) const
{
    return StringUtils::Format("CONFIG Camera %d %s %s %s %d %s", count, GetType().c_str(), GetName().c_str(),
                               TrueFalse(m_Active), m_DeviceNumber, TrueFalse(m_ImageEnabled));
}

void CameraUSB::WriteOwnAttributes(tinyxml2::XMLElement& e) const { e.SetAttribute("DeviceNum", m_DeviceNumber); }

std::string CameraSim::GetCRIConfigString(int count) const
{
    return StringUtils::Format("CONFIG Camera %d %s %s", count, GetType().c_str(), GetName().c_str());
}

} // namespace Zorvan::Camera
