/*
 * Serves a fixed pose and, when pictures are enabled, blank YUYV pictures made on a thread of its
 * own. Read fills in the pose and the picture switch before Start looks at that switch. Start
 * launches the loop in Updater, which puts a new image in the base's slot and then pauses. Stop
 * ends the loop through m_running and the pause, then joins, and the destructor relies on it.
 */
#include "vision/CameraSimulated.h"

#include "vision/Cameras.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <memory>

namespace Zorvan::Camera {

CameraSimulated::CameraSimulated(const std::string& name) : CameraInterface(TYPE_ID, name) {}

CameraSimulated::~CameraSimulated() { Stop(); }

void CameraSimulated::Start()
{
    if (m_running || !m_produceImages)
        return;
    // Assigning to a std::thread that is still joinable terminates the program, so an earlier
    // thread is joined first.
    if (m_updaterThread.joinable())
        m_updaterThread.join();
    m_pause.Reset();
    // Set before the thread exists, or Updater could find it false and end at once.
    m_running = true;
    m_updaterThread = std::thread(&CameraSimulated::Updater, this);
}

void CameraSimulated::Stop()
{
    // Cleared before the wake, so that the thread leaving its pause finds it false.
    m_running = false;
    m_pause.Wake();
    if (m_updaterThread.joinable())
        m_updaterThread.join();
}

void CameraSimulated::Updater()
{
    // Two bytes per pixel: 640 x 480 x 2 = 614400 bytes, allocated once and reused for each
    // picture.
    m_frame.assign(static_cast<std::size_t>(PictureWidth) * PictureHeight * 2, 0);
    while (m_running) {
        const std::time_t created = WallClock::to_time_t(WallClockNow(m_wallClock));
        SetImage(std::make_shared<const Imaging::ImageYUV>(m_frame.data(), static_cast<std::uint32_t>(m_frame.size()),
                                                           PictureWidth, PictureHeight, created));
        m_pause.Pause(m_picturePause);
    }
}

bool CameraSimulated::GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& result) const
{
    position = m_position;
    orientation = {WrapHalfTurn(m_orientation.x), WrapHalfTurn(m_orientation.y), WrapHalfTurn(m_orientation.z)};
    result = m_result;
    return true;
}

int CameraSimulated::Read(const tinyxml2::XMLElement& e)
{
    Log::addInfo("Camera Sim: Loading configuration");
    if (const char* text = e.Attribute("Name"))
        m_name = text;
    // A missing or unreadable attribute leaves the member as it was.
    e.QueryFloatAttribute("X", &m_position.x);
    e.QueryFloatAttribute("Y", &m_position.y);
    e.QueryFloatAttribute("Z", &m_position.z);
    e.QueryFloatAttribute("A", &m_orientation.x);
    e.QueryFloatAttribute("B", &m_orientation.y);
    e.QueryFloatAttribute("C", &m_orientation.z);
    e.QueryBoolAttribute("ImageEnabled", &m_produceImages);
    m_imageEnabled = m_produceImages;
    Log::addInfo("Camera Simulated '" + m_name + "': Configuration loaded: Pos=" + m_position.ToString() +
                 " Ori=" + m_orientation.ToString());
    return 0;
}

tinyxml2::XMLElement* CameraSimulated::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* e = document.NewElement("HwCamera");
    e->SetAttribute("Type", m_type.c_str());
    e->SetAttribute("Name", m_name.c_str());
    e->SetAttribute("X", m_position.x);
    e->SetAttribute("Y", m_position.y);
    e->SetAttribute("Z", m_position.z);
    e->SetAttribute("A", m_orientation.x);
    e->SetAttribute("B", m_orientation.y);
    e->SetAttribute("C", m_orientation.z);
    e->SetAttribute("ImageEnabled", m_produceImages ? "True" : "False");
    return e;
}

std::string CameraSimulated::GetCRIConfigString(int count) const
{
    return StringUtils::Format("CONFIG Camera %d %s %s", count, m_type.c_str(), m_name.c_str()).substr(0, 511);
}

} // namespace Zorvan::Camera
