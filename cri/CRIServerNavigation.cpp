// The navigation, platform and sensor messages of a connection: replies to
// NAVIGATION, PLTF and SENSOR requests, the navigation set of the
// publication pass and the relays of navigation and mission events. Each
// message is built in one string reserved for its size and moved into the
// high-priority queue.

#include "cri/CRIServer.h"

#include "core/Log.h"
#include "cri/CRINavigationScan.h"
#include "cri/CRINavigationText.h"
#include "cri/CRINumberText.h"
#include "cri/CRIRobotLink.h"
#include "missions/IPOPltf.h"
#include "navigation/NavigationMaster.h"
#include "platform/SensorMaster.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace Zorvan {

namespace {

using CRINumberText::AppendG;
using CRINumberText::AppendG3;
using CRINumberText::AppendInt;
using CRINumberText::MaxNumberChars;
using Navigation::NavigationMaster;

// This is 180 divided by pi: a heading of 1.5708 radians, a quarter turn, comes out as about 90
// degrees.
constexpr double DegreesPerRadian = 57.29577951308232;

// One active source is enough. The two flags are loaded one after the other, so the answer holds
// for the moment of the call, and the senders ask again instead of passing it on.
bool RangeSensorActive()
{
    const SensorMaster& sensors = SensorMaster::Instance();
    return sensors.m_ContourActive.load() || sensors.m_LidarActive.load();
}

// The heading in degrees, rounded to float as the messages carry it.
double HeadingDegrees(float radians) { return static_cast<float>(radians * DegreesPerRadian); }

// "x1 y1 x2 y2 " per segment of at least two points.
void AppendSegments(std::string& text, const std::vector<std::vector<DataTypes::Vector3>>& lines)
{
    // Only points 0 and 1 of a line are written, so a line of five points gives the same four
    // numbers as its first two. A shorter line is skipped without a placeholder. Each number
    // brings its own trailing space, so callers need a separator before the first segment only.
    for (const std::vector<DataTypes::Vector3>& line : lines) {
        if (line.size() < 2)
            continue;
        for (const DataTypes::Vector3* p : {&line[0], &line[1]}) {
            AppendG3(text, p->x);
            text += ' ';
            AppendG3(text, p->y);
            text += ' ';
        }
    }
}

} // namespace

void CRIServer::SendNavigationInfo(int id)
{
    SendToClient(id, NavigationMaster::Instance().m_SLAMActive.load() ? "INFO SLAMState 1" : "INFO SLAMState 0");
}

// The request's id is not used: the reply goes through the SendToClient overload without an id.
// While SLAM is off the request gets no reply.
void CRIServer::SendSLAMParameters(int)
{
    NavigationMaster& navigation = NavigationMaster::Instance();
    if (!navigation.m_SLAMActive.load())
        return;
    Navigation::SLAMParameters p;
    navigation.GetSLAMParameters(p);
    // The first value has no source; clients read nineteen values, so it
    // is sent as 0 (and ignored when it comes back).
    const double floats[] = {p.lineMaxNeighbourDist, static_cast<double>(p.minPointsPerFeature),
                             p.residualFactor,       p.lambda,
                             p.angularResolution,    p.maxAngleDiff,
                             p.pruneAngleDiff,       p.localMapSize,
                             p.maxAverageLineDist,   p.pruneAverageLineDist,
                             p.standardDeviation,    p.weightRho,
                             p.weightTheta,          p.minimumFeatureLength,
                             p.candidateRatio,       p.acceptRatio};
    std::string text;
    // The nineteen values are the literal 0 in the head, the two particle counts and the sixteen
    // entries of the array.
    text.reserve(32 + 19 * MaxNumberChars);
    text += "NAV SLAMParameters 0 ";
    AppendInt(text, p.slamParticles);
    text += ' ';
    AppendInt(text, p.searchParticles);
    for (std::size_t i = 0; i < std::size(floats); ++i) {
        text += ' ';
        // Entry 1 is minPointsPerFeature, an integer that stands in the array to hold its place in
        // the order. It is written from the parameter itself, so this index must move along if the
        // array is reordered.
        if (i == 1)
            AppendInt(text, p.minPointsPerFeature);
        else
            AppendG(text, floats[i]);
    }
    SendToClient(std::move(text));
}

void CRIServer::SendParticles()
{
    if (!RangeSensorActive())
        return;
    std::vector<DataTypes::Pose> particles;
    NavigationMaster::Instance().GetParticles(particles);
    // Without particles nothing is sent, not even the head of the message.
    if (particles.empty())
        return;
    DataTypes::Pose mapPose;
    {
        // SetCurrentPos writes this pose under the same mutex. The copy keeps the lock short: it
        // is released before the text is built and queued.
        std::lock_guard lock(m_PlatformPoseMutex);
        mapPose = m_PlatformPoseMap;
    }
    SendToClient(CRIParticlesText(particles, mapPose));
}

void CRIServer::SendOccupancyGrid(int id)
{
    NavigationMaster& navigation = NavigationMaster::Instance();
    // An unchanged grid gets no reply, which spares the encoding and a large message.
    if (!navigation.GridChanged())
        return;
    std::vector<char> image;
    navigation.EncodeGrid(image);
    std::string text;
    text.reserve(9 + image.size());
    text += "NAV GRID ";
    // The length is passed explicitly because the image is binary: a zero byte in it must not end
    // the text. The 9 in the reservation is the length of the head.
    text.append(image.data(), image.size());
    SendToClient(id, std::move(text));
}

// The vector is input and output: a filled one is sent as it stands, an empty one is filled here
// and the caller keeps the result. If it is still empty, the bare head goes out.
void CRIServer::SendMarkerPositions(std::vector<DataTypes::Pose>& markers)
{
    if (markers.empty())
        NavigationMaster::Instance().GetMarkerPositions(markers);
    std::string text;
    text.reserve(16 + markers.size() * 3 * MaxNumberChars);
    text += "NAV TARGETMARKER";
    for (const DataTypes::Pose& marker : markers) {
        text += ' ';
        AppendG(text, marker.position.x);
        text += ' ';
        AppendG(text, marker.position.y);
        text += ' ';
        AppendG(text, HeadingDegrees(marker.heading));
    }
    SendToClient(std::move(text));
}

void CRIServer::NotifyFoundInitPose(bool found)
{
    SendToClient(found ? "NAV FoundPoseInMap true" : "NAV FoundPoseInMap false");
}

// Only the heading changes its unit, from radians to degrees; the position is sent as the pose
// holds it.
void CRIServer::NotifyCoordinateChange(DataTypes::Pose pose)
{
    std::string text;
    text.reserve(24 + 3 * MaxNumberChars);
    text += "NAV CoordinateChange ";
    AppendG(text, pose.position.x);
    text += ' ';
    AppendG(text, pose.position.y);
    text += ' ';
    AppendG(text, HeadingDegrees(pose.heading));
    SendToClient(std::move(text));
}

void CRIServer::SendIntermediateMoveToGoals(std::deque<DataTypes::Pose> goals, int active)
{
    if (goals.empty())
        return;
    // The -1 stays when there is no robot, no mission interpreter, or one of another type:
    // dynamic_cast yields null for the last two.
    int command = -1;
    if (m_Robot)
        if (const auto* mission = dynamic_cast<const ProgramsPltf::IPOPltf*>(m_Robot->GetMissionInterpreter()))
            command = mission->getCurrentCommand();
    std::string text;
    text.reserve(64 + goals.size() * 2 * MaxNumberChars);
    text += "NAV INTERMEDIATEGOALS CMDNR ";
    AppendInt(text, command);
    text += " ACTIVESUBGOAL ";
    AppendInt(text, active);
    for (const DataTypes::Pose& goal : goals) {
        text += ' ';
        AppendG(text, goal.position.x);
        text += ' ';
        AppendG(text, goal.position.y);
    }
    SendToClient(std::move(text));
}

void CRIServer::SendRawLines()
{
    std::vector<std::vector<DataTypes::Vector3>> lines;
    NavigationMaster::Instance().GetLineMap(lines, true);
    std::string text;
    // A segment is two points of two coordinates, hence four numbers per line. With no lines the
    // head is still sent.
    text.reserve(16 + lines.size() * 4 * MaxNumberChars);
    text += "NAV RawFeatures ";
    AppendSegments(text, lines);
    SendToClient(std::move(text));
}

void CRIServer::SendMap()
{
    NavigationMaster& navigation = NavigationMaster::Instance();
    std::vector<std::vector<DataTypes::Vector3>> lines;
    float figure = 0.0f;
    navigation.GetLineMap(lines, figure);
    std::string text;
    text.reserve(40 + MaxNumberChars + lines.size() * 4 * MaxNumberChars);
    text += "NAV LineMap Imp ";
    AppendG3(text, figure);
    // The flag text ends in a space because AppendSegments starts directly with a number.
    text += navigation.IsMappingFrozen() ? " Frozen 1 " : " Frozen 0 ";
    AppendSegments(text, lines);
    SendToClient(std::move(text));
}

// Runs in the camera and navigation slot of PublishPass. With SLAM on, the map, raw lines and pose
// notice go out even without a range sensor; the scan or contour needs one. The SLAM flag is
// loaded again for the second part, and the methods called there check their own conditions once
// more.
void CRIServer::PublishNavData()
{
    NavigationMaster& navigation = NavigationMaster::Instance();
    if (navigation.m_SLAMActive.load()) {
        SendMap();
        SendRawLines();
        NotifyFoundInitPose(navigation.IsPoseInMapKnown());
        SendParticles();
    }
    if (!RangeSensorActive())
        return;
    if (navigation.m_SLAMActive.load()) {
        // The server manager took the pass's scan (a second take here could
        // replace one that other connections have not sent yet).
        SendNewNavigationScan();
    } else {
        SendContour();
    }
}

void CRIServer::PublishPlatformInfo(int)
{
    Log::instance()->addInternal(Logging::LogLevel::INFO, "CRI-Server: handling PLTF RequestInfo command...");
    // A missing robot and a robot without a platform kinematic give the same #NONE reply.
    const bool platform = m_Robot && m_Robot->GetPlatformKinematic();
    SendToClient(platform ? "PLTF Info " : "PLTF Info #NONE");
}

void CRIServer::SendSensorInfo(int id)
{
    SendToClient(id, "INFO SensorList " + SensorMaster::Instance().GetSensorList());
}

void CRIServer::SendPointcloud(int id)
{
    SensorMaster& sensors = SensorMaster::Instance();
    if (!sensors.m_PointcloudActive.load())
        return;
    std::vector<DataTypes::Vector3> points;
    sensors.GetPointcloud(points);
    std::string text;
    text.reserve(40 + points.size() * 3 * MaxNumberChars);
    text += "SENSOR POINTCLOUD ";
    // The count precedes the coordinates, so an empty cloud is sent as a count of 0 with no
    // numbers after it.
    AppendInt(text, static_cast<long long>(points.size()));
    text += ' ';
    for (const DataTypes::Vector3& p : points) {
        AppendG3(text, p.x);
        text += ' ';
        AppendG3(text, p.y);
        text += ' ';
        AppendG3(text, p.z);
        text += ' ';
    }
    SendToClient(id, std::move(text));
}

void CRIServer::SendContourPoints(const std::vector<DataTypes::Vector3>& points)
{
    // An empty scan sends nothing, yet its sequence number stays marked as sent, because the
    // callers raise the mark first.
    if (!points.empty())
        SendToClient(CRIContourText(points));
}

void CRIServer::SendContour()
{
    if (!RangeSensorActive())
        return;
    if (NavigationMaster::Instance().m_SLAMActive.load()) {
        // The newest processed scan, from the shelf every connection reads:
        // taking it from the hub here would hide it from the others.
        std::uint64_t sequence = 0;
        const std::shared_ptr<const CRINavigationScan::Points> scan = CRINavigationScan::Instance().Latest(sequence);
        if (!scan)
            return;
        // The mark is only ever raised. With 7 sent and sequence 9 it becomes 9; if another thread
        // has already stored 10, the failed exchange reloads 10 and the loop ends. The scan is
        // sent in both cases, so this call repeats a scan that SendNewNavigationScan would hold
        // back.
        std::uint64_t sent = m_NavigationScanSent.load();
        while (sent < sequence && !m_NavigationScanSent.compare_exchange_weak(sent, sequence)) {
        }
        SendContourPoints(*scan);
        return;
    }
    std::vector<DataTypes::Vector3> points;
    SensorMaster::Instance().GetContour(points);
    SendContourPoints(points);
}

void CRIServer::SendNewNavigationScan()
{
    if (!RangeSensorActive() || !NavigationMaster::Instance().m_SLAMActive.load())
        return;
    std::uint64_t sequence = 0;
    const std::shared_ptr<const CRINavigationScan::Points> scan = CRINavigationScan::Instance().Latest(sequence);
    if (!scan)
        return;
    // Claims the scan: of two threads offering it, one sends.
    std::uint64_t sent = m_NavigationScanSent.load();
    // Example: the mark is 7 and two threads offer scan 8. One stores 8; the other's exchange
    // fails and reloads 8 into sent, so it finds 8 >= 8 and returns. The loop also covers the
    // spurious failures that the weak exchange allows.
    do {
        if (sent >= sequence)
            return;
    } while (!m_NavigationScanSent.compare_exchange_weak(sent, sequence));
    SendContourPoints(*scan);
}

void CRIServer::SendBatteryVoltage(int id)
{
    // Millivolts cut toward zero; a value that is no number of millivolts
    // reads as the missing source's -1.
    const double millivolts = SensorMaster::Instance().GetVoltageMV();
    // Both tests must come before the cast, since converting NaN or a value outside the range of
    // long long is undefined. 24187.9 gives 24187, NaN gives -1.
    const bool valid = std::isfinite(millivolts) && std::fabs(millivolts) < 1e15;
    std::string text = "SENSOR Voltage ";
    AppendInt(text, valid ? static_cast<long long>(std::trunc(millivolts)) : -1);
    SendToClient(id, std::move(text));
}

} // namespace Zorvan
