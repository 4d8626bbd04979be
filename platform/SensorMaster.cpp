/*
 * Collects the platform's sensors behind one object and passes their scans and collision factors
 * to the motion code. Init reads the Interface section and marks the sensors it finds as active;
 * StartLoop then starts the active ones, so it has to come after Init. UpdateRangeScan moves new
 * data from the scanner and the contour client to the shared contour and factors, which readers
 * fetch through GetContour and GetCollisionOverrides. The contour and the factors have separate
 * locks, so a slow copy of the contour does not hold up the factors. Set-up calls are serialised
 * by m_SetupMutex, and atomic flags tell the other methods which sensors count.
 */
#include "platform/SensorMaster.h"

#include "config/ConfigFile.h"
#include "core/FileReplace.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/TickLog.h"
#include "platform/PlatformFile.h"

#include <tinyxml2.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Zorvan {

using Logging::LogLevel;
using tinyxml2::XMLElement;

namespace {

// Attribute text, or fallback when absent.
std::string Text(const XMLElement& element, const char* name, const std::string& fallback)
{
    const char* value = element.Attribute(name);
    return value != nullptr ? std::string(value) : fallback;
}

// The index in the table is the mode number. The comparison is exact, and an unknown name falls
// back to 0: "HQ" gives 2, but "hq" gives 0 like "standard".
int ScanMode(const std::string& name)
{
    static constexpr const char* kModes[] = {"standard", "express", "HQ", "boost", "stability", "sensitivity"};
    for (int i = 0; i < 6; ++i)
        if (name == kModes[i])
            return i;
    return 0;
}

// Merges two sources to the stricter one, direction by direction: 0.4 and 1.0 for the front give
// 0.4. One stale source makes the result stale.
CollisionOverrides Smaller(const CollisionOverrides& a, const CollisionOverrides& b)
{
    return {std::min(a.front, b.front), std::min(a.left, b.left), std::min(a.rear, b.rear), std::min(a.right, b.right),
            a.stale || b.stale};
}

} // namespace

Sensors::LidarConfiguration SensorMaster::ReadLidar(const XMLElement& element)
{
    Sensors::LidarConfiguration c;
    c.name = Text(element, "Name", "na");
    c.comPort = Text(element, "ComPort", "na");
    c.mountAngle = element.FloatAttribute("MountAngle", 0.0f);
    c.xShift = element.FloatAttribute("X_Shift", 0.0f);
    c.yShift = element.FloatAttribute("Y_Shift", 0.0f);
    c.zShift = 0.0f;
    c.rangeLow = element.FloatAttribute("SensorRange_low", 0.3f);
    c.rangeHigh = element.FloatAttribute("SensorRange_high", 10.0f);
    c.scanMode = ScanMode(Text(element, "Scanmode", "standard"));
    c.rpm = element.IntAttribute("RPM", 600);
    // From the first Range on, every following sibling is a range.
    const XMLElement* blindness = element.FirstChildElement("Blindness");
    const XMLElement* range = blindness != nullptr ? blindness->FirstChildElement("Range") : nullptr;
    for (; range != nullptr; range = range->NextSiblingElement()) {
        // A range without one of its limits is skipped with a warning, and the ranges after it are
        // still read.
        if (range->Attribute("low") == nullptr || range->Attribute("high") == nullptr) {
            Log::addWarn(range->Attribute("low") == nullptr ? "Low attribute not defined for blindness range. "
                                                            : "High attribute not defined for blindness range. ");
            continue;
        }
        c.blindness.push_back({range->FloatAttribute("low"), range->FloatAttribute("high")});
    }
    return c;
}

SensorMaster& SensorMaster::Instance()
{
    // Built on the first call, and destroyed at program exit, where the destructor stops the
    // sensors and joins the thread.
    static SensorMaster instance;
    return instance;
}

// The hub reports on the tick through the tick log: made here, at set-up.
SensorMaster::SensorMaster() { TickLog::Instance(); }

SensorMaster::~SensorMaster()
{
    if (m_LoopRunning.load())
        Log::addInfo("Stopping SensorMaster");
    StopSensors();
    {
        // The flag changes under the mutex SensorLoop holds while it tests the flag. Otherwise the
        // change and its notification could fall between the test and the wait, and the join would
        // last until the wait times out.
        std::lock_guard lock(m_LoopMutex);
        m_LoopRunning.store(false);
    }
    m_LoopWake.notify_all();
    if (m_LoopThread.joinable())
        m_LoopThread.join();
}

// Returns 0 also when the file has no Interface section: a platform without sensors is valid.
// Other statuses come from OpenPlatformFile.
int SensorMaster::Init(const std::string& name, float cycleTimeMs)
{
    std::lock_guard setup(m_SetupMutex);
    TickLog::Instance().Start();
    Log::addSeparatorInfo("SensorMaster");
    // The fraction is cut off: 7.5 ms is kept as 7.
    m_CycleTimeMs.store(static_cast<int>(cycleTimeMs));
    Configuration::ConfigFile file("SensorMaster");
    const XMLElement* root = nullptr;
    if (const int status = MobilePlatform::OpenPlatformFile(name, file, root); status != 0)
        return status;
    const XMLElement* interface = root->FirstChildElement("Interface");
    if (interface == nullptr)
        return 0;

    // These live outside the loop, so an element without one of the attributes inherits it from
    // the elements before it. A Config line with IP and Port thus supplies both to a following
    // Contour that names neither, and the order of the elements matters. MapName is not inherited.
    std::string sensorName = "na", type = "na", ip = "na";
    int port = 0;
    bool simulated = false;
    for (const XMLElement* e = interface->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        sensorName = Text(*e, "Name", sensorName);
        type = Text(*e, "Type", type);
        ip = Text(*e, "IP", ip);
        port = e->IntAttribute("Port", port);
        simulated = e->BoolAttribute("Simulated", simulated);
        const std::string map = Text(*e, "MapName", "");
        const std::string element = e->Name();
        if (element == "Config") {
            Log::instance()->addInternal(LogLevel::INFO, "Interface: Type %s IP %s Port %d", type.c_str(), ip.c_str(),
                                         port);
        } else if (element == "Pointcloud") {
            Log::addInfo("    adding PointCloud functionality");
            m_PointcloudClient.Init(sensorName, ip, port);
            m_PointcloudActive.store(true);
        } else if (element == "Contour") {
            Log::addInfo("    adding Contour functionality");
            // Blocks before the flag is set. In the opposite order MovePlatform could run on the
            // earlier factors although no scan has arrived yet.
            BlockUntilFirstScan();
            m_ContourClient.Init(sensorName, ip, port, simulated, map);
            m_ContourActive.store(true);
        } else if (element == "ToF") {
            // Read afresh with "na" as fallback, so a ToF element does not take over the name of
            // an earlier element.
            const std::string ownName = Text(*e, "Name", "na");
            const std::string comPort = Text(*e, "ComPort", "na");
            Log::instance()->addInternal(LogLevel::INFO, "ToFSensor: %s on %s", ownName.c_str(), comPort.c_str());
            m_ToFSensor.Init(ownName, comPort);
            m_ToFActive.store(true);
        } else if (element == "Lidar") {
            Log::addInfo("Adding Lidar functionality!");
            Sensors::LidarConfiguration c = ReadLidar(*e);
            Log::instance()->addInternal(LogLevel::INFO, "LidarSensor: %s connected on %s", c.name.c_str(),
                                         c.comPort.c_str());
            {
                std::unique_lock lock(m_ScanLock);
                // m_ScanTime and its atomic copy m_ScanStamp change together under the lock. After
                // this, GetContour answers a reader with an older stamp even if the contour is
                // still empty.
                m_ScanTime = NextStamp(m_ScanTime);
                m_ScanStamp.store(m_ScanTime.time_since_epoch().count(), std::memory_order_release);
            }
            BlockUntilFirstScan();
            // The flag takes the result of Init. If that is false and no contour client is active,
            // UpdateRangeScan returns early and the blocked factors set above stay in force.
            m_LidarActive.store(m_Lidar.Init(std::move(c)));
        } else if (element == "TrackingSensor") {
            const std::string ownType = Text(*e, "Type", "na");
            const std::string comPort = Text(*e, "ComPort", "na");
            Log::instance()->addInternal(LogLevel::INFO, "Trackingsensor: %s on %s", ownType.c_str(), comPort.c_str());
            m_TrackingSensor.Init(ownType, comPort);
            m_TrackingSensorActive.store(true);
        }
    }
    return 0;
}

// Brings the Lidar element of the platform file in line with the scanner in use. A status other
// than 0 comes from reloading the file; an exception while updating or writing is logged and the
// call still returns 0.
int SensorMaster::Configure(std::string& path)
{
    std::lock_guard setup(m_SetupMutex);
    try {
        tinyxml2::XMLDocument document;
        XMLElement* root = nullptr;
        if (const int status =
                MobilePlatform::ReloadPlatformFile(path, document, Configuration::ConfigFile("SensorMaster:"),
                                                   "Line Mobile PLatform not found in config file!", root);
            status != 0)
            return status;
        XMLElement* interface = root->FirstChildElement("Interface");
        if (interface == nullptr) {
            // The document owns the new element; it must be inserted to become part of the printed
            // file.
            interface = document.NewElement("Interface");
            root->InsertFirstChild(interface);
        }
        XMLElement* lidar = interface->FirstChildElement("Lidar");
        // With an active scanner the element is updated or created. Without one, an existing
        // element is deleted, so that the next Init does not bring the scanner back.
        if (m_LidarActive.load()) {
            const bool created = lidar == nullptr;
            if (created) {
                lidar = document.NewElement("Lidar");
                interface->InsertFirstChild(lidar);
            }
            // The scanner's own values: the configured mount and shift stay
            // as they are unless ActivateLidar put the built-in ones in use.
            std::string port;
            m_Lidar.GetComPort(port);
            const DataTypes::Vector3 shift = m_Lidar.GetShift();
            lidar->SetAttribute("Name", m_Lidar.GetName().c_str());
            lidar->SetAttribute("ComPort", port.c_str());
            lidar->SetAttribute("MountAngle", m_Lidar.GetMountAngle());
            lidar->SetAttribute("X_Shift", shift.x);
            lidar->SetAttribute("Y_Shift", shift.y);
            lidar->SetAttribute("RefreshRate", m_Lidar.GetPauseMs());
            // Range and scan mode are written just for a new element; an existing one keeps what
            // the file says.
            if (created) {
                const std::array<float, 2> range = m_Lidar.GetSensorRange();
                lidar->SetAttribute("SensorRange_low", range[0]);
                lidar->SetAttribute("SensorRange_high", range[1]);
                lidar->SetAttribute("Scanmode", "HQ");
            }
        } else if (lidar != nullptr) {
            interface->DeleteChild(lidar);
        }

        // A temporary file an older writer left behind goes first; the file
        // itself is replaced by a rename, so it never goes missing.
        const std::string stale = path + "_tmp";
        std::error_code error;
        if (std::filesystem::exists(stale, error) && !std::filesystem::remove(stale, error))
            Log::addWarn("Could not remove temporary project file");
        // The whole text is built in memory first, so the file is replaced in one step with
        // finished contents.
        tinyxml2::XMLPrinter printer;
        document.Print(&printer);
        std::string failure;
        // CStrSize counts the terminating null character, which must not end up in the file.
        if (!Filesystem::ReplaceFileContents(path, std::string_view(printer.CStr(), printer.CStrSize() - 1), failure))
            throw std::runtime_error("Could not move temporary project file: " + failure);
    } catch (const std::exception& e) {
        Log::addError(
            std::string("SensorMaster: Error while updating Interface entry in MobilePlatform configuration file: ") +
            e.what());
    }
    return 0;
}

// Starts the sensors marked active, then the idle thread unless it already runs. Sensor starts
// come before that test, so a second call reaches a sensor that was activated in the meantime.
int SensorMaster::StartLoop()
{
    std::lock_guard setup(m_SetupMutex);
    TickLog::Instance().Start();
    if (m_ContourActive.load())
        m_ContourClient.Start();
    if (m_PointcloudActive.load())
        m_PointcloudClient.Start();
    if (m_TrackingSensorActive.load())
        m_TrackingSensor.Start();
    if (m_ToFActive.load())
        m_ToFSensor.Start();
    if (m_LidarActive.load())
        m_Lidar.Start();
    if (m_LoopRunning.load())
        return 0;
    // An idle thread that Stop ended is reaped before the next one starts.
    if (m_LoopThread.joinable())
        m_LoopThread.join();
    // Set before the thread exists: SensorLoop would otherwise find false and end at once.
    m_LoopRunning.store(true);
    m_LoopThread = std::thread([this] { SensorLoop(); });
    return 0;
}

// Does no sensor work; it waits until Stop or the destructor clears the flag. The wait releases
// the mutex, which lets them take it, and the one-second limit makes the loop test the flag again
// even without a notification.
void SensorMaster::SensorLoop()
{
    std::unique_lock lock(m_LoopMutex);
    while (m_LoopRunning.load())
        m_LoopWake.wait_for(lock, std::chrono::seconds(1));
}

// The active flags stay set, so a later StartLoop starts the same sensors again.
void SensorMaster::StopSensors()
{
    if (m_ContourActive.load())
        m_ContourClient.Stop();
    if (m_PointcloudActive.load())
        m_PointcloudClient.Stop();
    if (m_ToFActive.load())
        m_ToFSensor.Stop();
    if (m_TrackingSensorActive.load())
        m_TrackingSensor.Stop();
    if (m_LidarActive.load())
        m_Lidar.Stop();
}

// Ends the idle thread but does not wait for it; the next StartLoop or the destructor joins it.
void SensorMaster::Stop()
{
    std::lock_guard setup(m_SetupMutex);
    Log::addInfo("SensorMaster: Stop");
    StopSensors();
    {
        std::lock_guard lock(m_LoopMutex);
        m_LoopRunning.store(false);
    }
    m_LoopWake.notify_all();
}

// Gives a stamp that is strictly later than after, even if the clock stands still or is set back:
// with after at 1000 ticks and the clock at 990, the result is 1001. GetContour relies on this to
// recognise a new scan.
WallTime SensorMaster::NextStamp(WallTime after) const
{
    const WallTime now = WallClockNow(m_Clock);
    return now > after ? now : after + WallClock::duration(1);
}

// Fetches new data and publishes it in two parts: the factors in every call with a range sensor,
// the scan only when its lock is free. Without a scanner or contour client nothing changes.
void SensorMaster::UpdateRangeScan()
{
    const bool lidar = m_LidarActive.load();
    const bool contour = m_ContourActive.load();
    if (!lidar && !contour)
        return;
    CollisionOverrides factors;
    bool fresh = false;
    if (lidar)
        factors = m_Lidar.GetLatestScan(m_Incoming, fresh);
    if (contour) {
        bool contourFresh = false;
        const CollisionOverrides own = m_ContourClient.GetData(m_Incoming, contourFresh);
        // With both sources the smaller factor wins in each direction; with one, its factors are
        // taken as they are.
        factors = lidar ? Smaller(factors, own) : own;
        fresh = fresh || contourFresh;
    }
    // The flag is kept across calls: a scan that could not be published last time is still due,
    // even if nothing fresh came now.
    m_IncomingNew = m_IncomingNew || fresh;
    ReportScanLoss(lidar, factors.stale);
    {
        // Published before the try for the scan lock, so a reader copying points cannot delay
        // braking.
        std::lock_guard factorsLock(m_FactorsLock);
        m_CollisionOverrides = factors;
    }
    // A reader copying the contour holds the lock: the scan waits in
    // m_Incoming for the next cycle.
    std::unique_lock lock(m_ScanLock, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    if (m_IncomingNew) {
        // Swapping exchanges the buffers without copying points, which keeps the exclusive lock
        // short.
        m_Contour.swap(m_Incoming);
        m_ScanTime = NextStamp(m_ScanTime);
        // Stored with release order after the new time is set; it pairs with the acquire load in
        // GetContour.
        m_ScanStamp.store(m_ScanTime.time_since_epoch().count(), std::memory_order_release);
        m_IncomingNew = false;
    }
}

// Keeps two flags between calls. The sequence good, stale, stale, good posts one error at the
// first stale call and one message at the last.
void SensorMaster::ReportScanLoss(bool lidar, bool stale)
{
    // Once per loss and once per return, and only after a scan came:
    // before the first one the platform just waits for it.
    if (lidar && stale) {
        if (m_HadScan && !m_ScansLost) {
            TickLog::Instance().Post(LogLevel::ERROR,
                                     "SensorMaster: No scan of the laser scanner for %d ms: the platform stops",
                                     static_cast<int>(Sensors::SensorLidar::kMaxScanAge.count()));
            m_ScansLost = true;
        }
        return;
    }
    if (m_ScansLost)
        TickLog::Instance().Post(LogLevel::INFO,
                                 "SensorMaster: Scans of the laser scanner again: the platform may move");
    m_ScansLost = false;
    // Reached with good scans or without a scanner. Without one it becomes false, so a scanner
    // activated later may again wait for its first scan without an error.
    m_HadScan = lidar;
}

// Copies the contour and raises stamp when there is a scan newer than stamp. Otherwise it returns
// false and leaves both arguments alone. A caller keeps its stamp between calls and so gets each
// published scan at most once.
bool SensorMaster::GetContour(std::vector<DataTypes::Vector3>& points, WallTime& stamp)
{
    // Nothing newer: answered without the lock (a mission command asks
    // every cycle). Stamps never go back, so a stale read only defers.
    if (!(stamp.time_since_epoch().count() < m_ScanStamp.load(std::memory_order_acquire)))
        return false;
    std::shared_lock lock(m_ScanLock);
    // Tested again under the lock, where time and points belong together.
    if (!(stamp < m_ScanTime))
        return false;
    points.assign(m_Contour.begin(), m_Contour.end());
    stamp = m_ScanTime;
    return true;
}

void SensorMaster::GetContour(std::vector<DataTypes::Vector3>& points)
{
    std::shared_lock lock(m_ScanLock);
    // Appends to points, unlike the overload with a stamp, which replaces them.
    points.insert(points.end(), m_Contour.begin(), m_Contour.end());
}

CollisionOverrides SensorMaster::GetCollisionOverrides() const
{
    std::lock_guard lock(m_FactorsLock);
    return m_CollisionOverrides;
}

void SensorMaster::BlockUntilFirstScan()
{
    std::lock_guard lock(m_FactorsLock);
    // Factors of 0 stop motion in the four directions, and the stale mark makes ScansLost report
    // true. This holds until UpdateRangeScan publishes the next factors.
    m_CollisionOverrides = CollisionOverrides{0.0, 0.0, 0.0, 0.0, true};
}

// The ToF sensor takes precedence over the point cloud client. With neither active, points is left
// unchanged and a warning is logged.
void SensorMaster::GetPointcloud(std::vector<DataTypes::Vector3>& points)
{
    if (m_ToFActive.load())
        m_ToFSensor.GetData(points);
    else if (m_PointcloudActive.load())
        m_PointcloudClient.GetData(points);
    else
        Log::addWarn("SensorMaster: No suitable sensor connected or defined in XML-File!");
}

// An active scanner alone decides; the contour client is asked only without one.
bool SensorMaster::NewDataAvailable() const
{
    if (m_LidarActive.load())
        return m_Lidar.PointsAvailable();
    if (m_ContourActive.load())
        return m_ContourClient.m_NewData.load();
    return false;
}

// Without an active scanner the distances are dropped, not kept for later, so they have to be set
// again after ActivateLidar.
void SensorMaster::SetSafetyDistance(const std::array<float, 2>& distances)
{
    if (m_LidarActive.load())
        m_Lidar.SetSafetyDistance(distances);
}

float SensorMaster::GetInnerSafetyRadius() const
{
    return m_LidarActive.load() ? m_Lidar.GetInnerSafetyRadius() : 0.3f;
}

// Joins the words with single spaces and returns an empty text when none applies. The scanner is
// listed under the same word as the contour client, as GetSensorType also gives both the same
// number.
std::string SensorMaster::GetSensorList() const
{
    std::string list;
    const auto add = [&list](bool active, const char* word) {
        if (!active)
            return;
        if (!list.empty())
            list += ' ';
        list += word;
    };
    add(m_ContourActive.load(), "contour");
    add(m_PointcloudActive.load(), "pointcloud");
    add(m_TrackingSensorActive.load(), "tracksensor");
    add(m_LidarActive.load(), "contour");
    return list;
}

std::string SensorMaster::GetSensorName(int index) const
{
    if (index == 0 && m_LidarActive.load())
        return m_Lidar.GetName();
    if ((index == 0 && (m_ContourActive.load() || m_PointcloudActive.load())) ||
        (index == 1 && m_PointcloudActive.load()))
        return m_ContourClient.m_Name;
    throw std::logic_error("Unknown sensor index");
}

// Type 0 is a range contour and type 1 a point cloud. With a scanner and a point cloud, index 0
// gives 0 and index 1 gives 1; with the point cloud alone, both give 1. Other cases throw, so
// callers need a valid index.
int SensorMaster::GetSensorType(int index) const
{
    if (index == 0 && (m_LidarActive.load() || m_ContourActive.load()))
        return 0;
    if ((index == 0 || index == 1) && m_PointcloudActive.load())
        return 1;
    throw std::logic_error("Unknown sensor index");
}

bool SensorMaster::SimulatedSensor() const
{
    return (m_ContourActive.load() || m_LidarActive.load()) && m_ContourClient.m_Simulated;
}

bool SensorMaster::LoadSimMap(const std::string& name)
{
    std::lock_guard setup(m_SetupMutex);
    // The client reports 0 for success, which becomes true here.
    return m_ContourClient.LoadSimMap(name) == 0;
}

void SensorMaster::UpdatePose(const DataTypes::Pose& pose)
{
    m_PoseHeading.store(pose.heading);
    m_PoseX.store(pose.position.x);
    m_PoseY.store(pose.position.y);
    m_ContourClient.UpdatePose(pose);
}

int SensorMaster::GetMinDistContour()
{
    std::lock_guard lock(m_Mutex);
    return m_ContourClient.m_ClosestDistance.load();
}

// Puts the scanner in use with built-in settings, and does nothing if one is already active. It
// does not call Start; StartLoop does that.
void SensorMaster::ActivateLidar()
{
    std::lock_guard setup(m_SetupMutex);
    if (m_LidarActive.load())
        return;
    Sensors::LidarConfiguration c;
    c.name = "Slamtec RPLidar";
    c.comPort = "/dev/ttyUSB0";
    // The number ScanMode gives for "HQ", the mode Configure writes for a new element.
    c.scanMode = 2;
    c.mountAngle = 180.0f;
    c.xShift = -0.15f;
    c.rangeLow = 0.2f;
    c.rangeHigh = 10.0f;
    c.rpm = 600;
    // As in Init, motion is blocked before the scanner counts as active.
    BlockUntilFirstScan();
    m_LidarActive.store(m_Lidar.Init(std::move(c)));
}

void SensorMaster::DeactivateLidar()
{
    std::lock_guard setup(m_SetupMutex);
    if (!m_LidarActive.load())
        return;
    Log::addInfo("SensorMaster: Deactivating Lidar");
    // Stopped while the flag is still set; afterwards StopSensors would pass over it.
    m_Lidar.Stop();
    m_LidarActive.store(false);
}

void SensorMaster::ActivateMagTrack()
{
    std::lock_guard setup(m_SetupMutex);
    if (m_TrackingSensorActive.load())
        return;
    // Init reports 0 for done.
    m_TrackingSensorActive.store(m_TrackingSensor.Init("RoboteQ_MGS1600", "/dev/ttyACM0") == 0);
}

// Does nothing when the sensor is not active, so repeated calls are harmless. Once the flag is
// cleared, StartLoop leaves the sensor out until it is activated again.
void SensorMaster::DeactivateMagTrack()
{
    std::lock_guard setup(m_SetupMutex);
    if (!m_TrackingSensorActive.load())
        return;
    m_TrackingSensor.Stop();
    m_TrackingSensorActive.store(false);
}

} // namespace Zorvan
