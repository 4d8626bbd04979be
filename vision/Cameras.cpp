/*
 * Turns the shared camera settings into project-file attributes and back. Each reader takes
 * attributes of one element into the object's fields and the matching writer sets those names
 * again, so a name changed on one side must change on the other. Texts and numbers missing from
 * the element keep their earlier value, while a missing flag becomes false.
 */
#include "vision/Cameras.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <cstdlib>

namespace Zorvan::Camera {

namespace {

// Leaves value alone when the attribute is absent. Text that does not begin with a number gives 0,
// and anything after the number is ignored, so "1.5mm" reads as 1.5.
void ReadFloat(const tinyxml2::XMLElement& element, const char* name, float& value)
{
    if (const char* text = element.Attribute(name))
        value = std::strtof(text, nullptr);
}

} // namespace

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// 190 becomes -170 and -190 becomes 170, while exactly 180 and -180 stay as they are; 800 only
// comes down to 440.
float WrapHalfTurn(float angle)
{
    if (angle > 180)
        angle -= 360;
    if (angle < -180)
        angle += 360;
    return angle;
}

bool ReadContainsTrue(const tinyxml2::XMLElement& element, const char* name)
{
    const char* text = element.Attribute(name);
    return text != nullptr && toLower(text).find("true") != std::string::npos;
}

void CameraWithSettings::ReadBase(const tinyxml2::XMLElement& e)
{
    if (const char* text = e.Attribute("Name"))
        m_name = text;
    if (const char* text = e.Attribute("Description"))
        m_description = text;
    // Assigned without a presence test, so reading an element that lacks these clears a flag set
    // before.
    m_active = ReadContainsTrue(e, "Active");
    m_imageEnabled = ReadContainsTrue(e, "ImageEnabled");
}

tinyxml2::XMLElement* CameraWithSettings::WriteBase(tinyxml2::XMLDocument& document) const
{
    // The document owns the element, but it is not yet in the tree; the caller has to insert it.
    tinyxml2::XMLElement* e = document.NewElement("HwCamera");
    e->SetAttribute("Type", m_type.c_str());
    e->SetAttribute("Name", m_name.c_str());
    e->SetAttribute("Active", TrueFalse(m_active));
    e->SetAttribute("ImageEnabled", TrueFalse(m_imageEnabled));
    e->SetAttribute("Description", m_description.c_str());
    return e;
}

void CameraAddress::ReadAddress(const tinyxml2::XMLElement& e)
{
    if (const char* text = e.Attribute("IP"))
        m_ip = text;
    if (const char* text = e.Attribute("Port"))
        m_port = static_cast<int>(std::strtol(text, nullptr, 10));
}

void CameraAddress::WriteAddress(tinyxml2::XMLElement& e) const
{
    e.SetAttribute("IP", m_ip.c_str());
    e.SetAttribute("Port", m_port);
}

void CameraView::ReadView(const tinyxml2::XMLElement& e)
{
    ReadFloat(e, "OriginX", m_origin.x);
    ReadFloat(e, "OriginY", m_origin.y);
    ReadFloat(e, "OriginZ", m_origin.z);
    ReadFloat(e, "LookX", m_look.x);
    ReadFloat(e, "LookY", m_look.y);
    ReadFloat(e, "LookZ", m_look.z);
    ReadFloat(e, "UpX", m_up.x);
    ReadFloat(e, "UpY", m_up.y);
    ReadFloat(e, "UpZ", m_up.z);
    if (const char* text = e.Attribute("ZDistance"))
        m_zDistance = std::strtod(text, nullptr);
}

void CameraView::WriteView(tinyxml2::XMLElement& e) const
{
    e.SetAttribute("OriginX", m_origin.x);
    e.SetAttribute("OriginY", m_origin.y);
    e.SetAttribute("OriginZ", m_origin.z);
    e.SetAttribute("LookX", m_look.x);
    e.SetAttribute("LookY", m_look.y);
    e.SetAttribute("LookZ", m_look.z);
    e.SetAttribute("UpX", m_up.x);
    e.SetAttribute("UpY", m_up.y);
    e.SetAttribute("UpZ", m_up.z);
    e.SetAttribute("ZDistance", m_zDistance);
}

} // namespace Zorvan::Camera
