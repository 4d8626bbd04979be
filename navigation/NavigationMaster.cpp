#include "navigation/NavigationMaster.h"

#include "config/ConfigFile.h"
#include "config/StateSingleton.h"
#include "core/FileReplace.h"
#include "core/Log.h"
#include "platform/PlatformKinematic.h"
#include "platform/SensorMaster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <tinyxml2.h>

namespace Zorvan::Navigation {

using Logging::LogLevel;
using tinyxml2::XMLElement;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr int kDefaultParticles = 100;
// The grid localisation's particles and the scan points each weighs.
constexpr int kGridParticles = 300;
constexpr int kGridBeams = 8;

float ToRad(float degrees) { return static_cast<float>(static_cast<double>(degrees) * kDegToRad); }
float ToDeg(float radians) { return static_cast<float>(static_cast<double>(radians) * kRadToDeg); }

// A present attribute that is not a number keeps the default.
template <typename T>
void Read(const XMLElement& element, const char* name, T& value)
{
    T read{};
    if (element.QueryAttribute(name, &read) == tinyxml2::XML_SUCCESS)
        value = read;
}

XMLElement* Child(tinyxml2::XMLDocument& document, XMLElement& parent, const char* name, bool first)
{
    XMLElement* element = parent.FirstChildElement(name);
    if (element == nullptr) {
        element = document.NewElement(name);
        if (first)
            parent.InsertFirstChild(element);
        else
            parent.InsertEndChild(element);
    }
    return element;
}

// A particle count of the file outside 1 … limit: ERROR, and the default
// (at most the limit) instead.
void CheckCount(const char* name, int& count, int limit)
{
    if (count >= 1 && count <= limit)
        return;
    const int fallback = std::min(kDefaultParticles, limit);
    Log::instance()->addInternal(LogLevel::ERROR,
                                 "NavigationMaster: %s %d refused: the particle counts must lie between 1 and %d; "
                                 "using %d",
                                 name, count, limit, fallback);
    count = fallback;
}

} // namespace

NavigationMaster& NavigationMaster::Instance()
{
    static NavigationMaster instance;
    return instance;
}

NavigationMaster::NavigationMaster() = default;

NavigationMaster::~NavigationMaster() { Stop(); }

int NavigationMaster::Init(const std::string& name, std::shared_ptr<MobilePlatform::PlatformKinematic> kinematic,
                           bool force)
{
    Log::addSeparatorInfo("NavigationMaster");
    // Kept even when the file fails: the robot master's platform stays known.
    {
        std::lock_guard slam(m_SLAMMutex);
        m_Kinematic = kinematic;
    }
    const std::string path =
        (StateSingleton::Instance().m_RootPath / "Data" / "MobilePlatforms" / name / (name + ".xml")).string();
    Configuration::ConfigFile file("NavigationMaster");
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        file.Fail("could not find platform ini file: " + path, "101 Platform Ini file not found");
        return 2;
    }
    if (!file.Load(path,
                   {"could not find platform ini file: %s", "101 Platform Ini file not found",
                    "could not read platform ini file XML code correctly: %s", "102 Platform Ini file not valid"}))
        return 3;
    const XMLElement* root = file.Document().FirstChildElement("MobilePlatform");
    if (root == nullptr) {
        file.Fail("line MobilePlatform not found in robot ini file!", "103 Platform Ini file not complete");
        return 4;
    }

    int active = 0, slamParticles = kDefaultParticles, searchParticles = kDefaultParticles, minPoints = 15;
    int maxParticles = SLAM::FastSLAM::kDefaultMaxParticles;
    std::string mapFilename;
    float neighbour = 1.05f, residual = 0.03f, lambda = 0.03f, resolution = 0.36f;
    float fitDist = 0.07f, fitAngle = 10.0f, localMapSize = 10.0f, weightRho = 0.5f, weightTheta = 0.5f,
          minLength = 0.05f;
    float pruneDist = 0.07f, pruneAngle = 10.0f;
    double deviation = 0.1, xBias = 0.001, yBias = 0.001, thetaBias = 0.0025;
    bool setActive = false;
    bool searchMap = false; // a MapFilename, even empty: the pose is searched for

    const XMLElement* slam = root->FirstChildElement("SLAM");
    if (slam == nullptr) {
        if (!force)
            return 0;
        resolution = ToRad(resolution);
        fitAngle = ToRad(fitAngle);
        pruneAngle = ToRad(pruneAngle);
    } else {
        Log::addInfo("NavigationMaster: found SLAM configuration.");
        Read(*slam, "active", active);
        Read(*slam, "NrOfSLAMParticles", slamParticles);
        Read(*slam, "NrOfSearchParticles", searchParticles);
        Read(*slam, "MaxParticles", maxParticles);
        if (maxParticles < 1) {
            Log::instance()->addInternal(LogLevel::ERROR, "NavigationMaster: MaxParticles %d refused, using %d",
                                         maxParticles, SLAM::FastSLAM::kDefaultMaxParticles);
            maxParticles = SLAM::FastSLAM::kDefaultMaxParticles;
        }
        CheckCount("NrOfSLAMParticles", slamParticles, maxParticles);
        CheckCount("NrOfSearchParticles", searchParticles, maxParticles);
        if (const char* map = slam->Attribute("MapFilename"); map != nullptr) {
            mapFilename = map;
            searchMap = true;
        }
        const XMLElement* features = slam->FirstChildElement("FeatureExtraction");
        if (features == nullptr) {
            file.Fail("line 'FeatureExtraction' not found in Platform ini file!", "103 Platform Ini file not complete");
            return 4;
        }
        Read(*features, "minPointsPerFeature", minPoints);
        Read(*features, "lineMaxNeighbourDist", neighbour);
        Read(*features, "ResidualFactor", residual);
        Read(*features, "lambda", lambda);
        Read(*features, "AngularResolution", resolution);
        resolution = ToRad(resolution);
        const XMLElement* fitting = slam->FirstChildElement("Mapfitting");
        if (fitting == nullptr) {
            file.Fail("line 'Mapfitting' not found in Platform ini file!", "103 Platform Ini file not complete");
            return 4;
        }
        Read(*fitting, "maxAverageLineDist", fitDist);
        Read(*fitting, "maxAngleDiff", fitAngle);
        Read(*fitting, "localMapSize", localMapSize);
        Read(*fitting, "weightRho", weightRho);
        Read(*fitting, "weightTheta", weightTheta);
        Read(*fitting, "minimumFeatureLength", minLength);
        pruneDist = 2.0f * fitDist;
        pruneAngle = 2.0f * fitAngle;
        if (const XMLElement* pruning = slam->FirstChildElement("MapPruning"); pruning == nullptr) {
            Log::addWarn(
                "NavigationMaster: line 'MapPruning' not found in Platform ini file! Using default parameters!");
        } else {
            Read(*pruning, "maxAverageLineDist", pruneDist);
            Read(*pruning, "maxAngleDiff", pruneAngle);
        }
        if (const XMLElement* motion = slam->FirstChildElement("MotionModel"); motion != nullptr) {
            Read(*motion, "StandardDeviation", deviation);
            Read(*motion, "xBias", xBias);
            Read(*motion, "yBias", yBias);
            Read(*motion, "thetaBias", thetaBias);
        }
        fitAngle = ToRad(fitAngle);
        pruneAngle = ToRad(pruneAngle);
        const float sum = weightRho + weightTheta;
        weightRho /= sum;
        weightTheta /= sum;
        setActive = true;
    }

    {
        std::lock_guard lock(m_SLAMMutex);
        m_MaxParticles = maxParticles;
        m_FastSLAM.m_MaxParticles = maxParticles;
        m_MotionModel = std::make_shared<SLAM::MotionModel>(kinematic, deviation, xBias, yBias, thetaBias);
        m_FeatureExtraction.Initialize(minPoints, neighbour, residual, lambda, resolution);
        m_FastSLAM.Init(m_MotionModel, slamParticles, 0, 0.0f, 0.0f, 0.0f, fitAngle, fitDist, weightRho, weightTheta,
                        localMapSize, minLength, pruneAngle, pruneDist);
        m_GlobalLocalization.Init(m_MotionModel, searchParticles, minLength, fitDist, fitAngle, weightRho, weightTheta,
                                  localMapSize, pruneDist, pruneAngle, mapFilename);
        // A new platform (a project read again) starts its odometry at zero:
        // nothing of the last run's poses carries over.
        m_PrevOdometry = DataTypes::Pose();
        m_GridOdometry = DataTypes::Pose();
        m_PoseToHandOut = false;
        std::unique_lock publish(m_PublishLock);
        m_GridPose = {};
        m_HasPose = false;
        m_BestPose = DataTypes::Pose();
        m_BestOdometry = DataTypes::Pose();
        m_PublishedMap.reset();
        m_ParticlePoses.clear();
        m_PublishedScan.clear();
        m_NewPose.store(false);
        m_PoseInMapKnown.store(!searchMap);
    }
    if (setActive) {
        m_SLAMActive.store(active > 0);
        if (active > 0)
            Log::addInfo("NavigationMaster: Activating SLAM.");
    }
    return 0;
}

void NavigationMaster::ActivateSLAM(const std::string& name,
                                    std::shared_ptr<MobilePlatform::PlatformKinematic> kinematic)
{
    if (m_SLAMActive.load())
        return;
    if (Init(name, std::move(kinematic), true) == 0)
        m_SLAMActive.store(true);
}

void NavigationMaster::ReadParameters(SLAMParameters& p)
{
    m_FeatureExtraction.GetParameters(p.minPointsPerFeature, p.lineMaxNeighbourDist, p.residualFactor, p.lambda,
                                      p.angularResolution);
    m_GlobalLocalization.GetParameters(p.searchParticles, p.candidateRatio, p.acceptRatio, p.minimumFeatureLength,
                                       p.maxAngleDiff, p.maxAverageLineDist, p.localMapSize, p.weightTheta, p.weightRho,
                                       p.pruneAngleDiff, p.pruneAverageLineDist);
    m_FastSLAM.GetParameters(p.slamParticles, p.minimumFeatureLength, p.maxAngleDiff, p.maxAverageLineDist,
                             p.localMapSize, p.weightTheta, p.weightRho, p.pruneAngleDiff, p.pruneAverageLineDist);
    p.standardDeviation = m_MotionModel ? static_cast<float>(m_MotionModel->m_StandardDeviation) : 0.0f;
}

void NavigationMaster::GetSLAMParameters(SLAMParameters& out)
{
    std::lock_guard lock(m_SLAMMutex);
    ReadParameters(out);
}

bool NavigationMaster::SetSLAMParameters(const SLAMParameters& p)
{
    const float values[] =
        {p.standardDeviation, p.lineMaxNeighbourDist, p.residualFactor,       p.lambda,         p.angularResolution,
         p.maxAngleDiff,      p.maxAverageLineDist,   p.localMapSize,         p.weightTheta,    p.weightRho,
         p.pruneAngleDiff,    p.pruneAverageLineDist, p.minimumFeatureLength, p.candidateRatio, p.acceptRatio};
    bool finite = true;
    for (float v : values)
        finite = finite && std::isfinite(v);
    if (!finite || p.minPointsPerFeature < 1) {
        Log::addError("NavigationMaster: SLAM parameters refused: a count below 1 or a value that is not a number");
        return false;
    }
    std::lock_guard lock(m_SLAMMutex);
    // Before any Init the filters have no motion model to restart with.
    if (!m_MotionModel) {
        Log::addError("NavigationMaster: SLAM parameters refused: navigation is not configured");
        return false;
    }
    // Every particle carries a map: a count beyond the limit would take the
    // board's memory (or fail to allocate) before anything else.
    if (p.slamParticles < 1 || p.slamParticles > m_MaxParticles || p.searchParticles < 1 ||
        p.searchParticles > m_MaxParticles) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "NavigationMaster: SLAM parameters refused: the particle counts must lie between "
                                     "1 and %d (SLAM %d, search %d)",
                                     m_MaxParticles, p.slamParticles, p.searchParticles);
        return false;
    }
    m_MotionModel->m_StandardDeviation = p.standardDeviation;
    m_FeatureExtraction.SetParameters(p.minPointsPerFeature, p.lineMaxNeighbourDist, p.residualFactor, p.lambda,
                                      p.angularResolution);
    m_FastSLAM.SetParameters(p.slamParticles, p.minimumFeatureLength, p.maxAngleDiff, p.maxAverageLineDist,
                             p.localMapSize, p.weightTheta, p.weightRho, p.pruneAngleDiff, p.pruneAverageLineDist);
    m_GlobalLocalization.SetParameters(p.searchParticles, p.candidateRatio, p.acceptRatio, p.minimumFeatureLength,
                                       p.maxAngleDiff, p.maxAverageLineDist, p.localMapSize, p.weightTheta, p.weightRho,
                                       p.pruneAngleDiff, p.pruneAverageLineDist);
    m_GlobalLocalization.Reset(1000.0f);
    m_FastSLAM.Reset(DataTypes::Pose{}, m_GlobalLocalization.m_SearchMap);
    return true;
}

int NavigationMaster::UpdateConfiguration(const std::string& path)
{
    tinyxml2::XMLDocument document;
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
        return 1;
    XMLElement* root = document.FirstChildElement("MobilePlatform");
    if (root == nullptr) {
        Configuration::ConfigFile("NavigationMaster")
            .Fail("Line 'MobilePlatform' not found in config file!", "config file corrupt");
        return 2;
    }
    const bool active = m_SLAMActive.load();
    XMLElement* slam = root->FirstChildElement("SLAM");
    if (slam == nullptr && !active) {
        NoteUpdated(path);
        return 0;
    }
    if (slam == nullptr) {
        slam = document.NewElement("SLAM");
        root->InsertEndChild(slam);
    }
    if (!active) {
        slam->SetAttribute("active", 0);
    } else {
        SLAMParameters p;
        GetSLAMParameters(p);
        slam->SetAttribute("NrOfSLAMParticles", p.slamParticles);
        slam->SetAttribute("NrOfSearchParticles", p.searchParticles);
        slam->SetAttribute("UpdatePeriod", 0);
        slam->SetAttribute("active", 1);
        XMLElement* features = Child(document, *slam, "FeatureExtraction", true);
        features->SetAttribute("minPointsPerFeature", p.minPointsPerFeature);
        features->SetAttribute("lineMaxNeighbourDist", p.lineMaxNeighbourDist);
        features->SetAttribute("ResidualFactor", p.residualFactor);
        features->SetAttribute("maxAngleDiff", ToDeg(p.maxAngleDiff));
        features->SetAttribute("lambda", p.lambda);
        features->SetAttribute("AngularResolution", ToDeg(p.angularResolution));
        XMLElement* fitting = Child(document, *slam, "Mapfitting", false);
        fitting->SetAttribute("maxAverageLineDist", p.maxAverageLineDist);
        fitting->SetAttribute("maxAngleDiff", ToDeg(p.maxAngleDiff));
        fitting->SetAttribute("localMapSize", p.localMapSize);
        fitting->SetAttribute("weightRho", p.weightRho);
        fitting->SetAttribute("weightTheta", p.weightTheta);
        XMLElement* pruning = Child(document, *slam, "MapPruning", false);
        pruning->SetAttribute("maxAverageLineDist", p.pruneAverageLineDist);
        pruning->SetAttribute("maxAngleDiff", ToDeg(p.pruneAngleDiff));
        XMLElement* motion = Child(document, *slam, "MotionModel", false);
        motion->SetAttribute("StandardDeviation", static_cast<double>(p.standardDeviation));
    }
    // Text outside the root is no XML, yet the library keeps text that a
    // stray end tag closed (ignoring the rest of the file): printed, it would
    // end the file in text that never closes. It goes; declarations,
    // comments, DOCTYPEs and elements stay.
    for (tinyxml2::XMLNode* node = document.FirstChild(); node != nullptr;) {
        tinyxml2::XMLNode* next = node->NextSibling();
        if (node->ToText() != nullptr)
            document.DeleteChild(node);
        node = next;
    }
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    const std::string_view text(printer.CStr(), printer.CStrSize() - 1);
    // What is written must read again at the next start; else the old file stays.
    tinyxml2::XMLDocument check;
    if (check.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS ||
        check.FirstChildElement("MobilePlatform") == nullptr)
        throw std::runtime_error("Could not write configuration file: the rewritten file would not read back");
    std::string failure;
    if (!Filesystem::ReplaceFileContents(path, text, failure))
        throw std::runtime_error("Could not move temporary project file: " + failure);
    NoteUpdated(path);
    return 0;
}

void NavigationMaster::NoteUpdated(const std::string& path)
{
    {
        std::lock_guard lock(m_UpdateMutex);
        m_LastUpdated = path;
    }
    ++m_UpdateCount;
}

std::string NavigationMaster::GetLastUpdated() const
{
    std::lock_guard lock(m_UpdateMutex);
    return m_LastUpdated;
}

std::shared_ptr<MobilePlatform::PlatformKinematic> NavigationMaster::GetPlatform()
{
    std::lock_guard slam(m_SLAMMutex);
    return m_Kinematic;
}

// ---- the thread ----

void NavigationMaster::Start()
{
    std::lock_guard thread(m_ThreadMutex);
    if (!m_Stop.load() || (!m_SLAMActive.load() && !m_GridActive.load()))
        return;
    if (m_Thread.joinable())
        m_Thread.join();
    Log::addInfo("NavigationMaster: Starting NavigationThread...");
    {
        // After a Shutdown the particles were cleared: FastSLAM restarts at
        // the last published pose.
        std::lock_guard slam(m_SLAMMutex);
        std::shared_lock publish(m_PublishLock);
        if (m_HasPose && m_FastSLAM.m_Particles.empty()) {
            if (m_PublishedMap)
                m_FastSLAM.Reset(m_BestPose, std::make_shared<SLAM::Map>(*m_PublishedMap));
            else
                m_FastSLAM.ResetParticlesToPose(m_BestPose);
        }
    }
    m_Stop.store(false);
    m_Thread = std::thread([this] { NavigationThread(); });
}

void NavigationMaster::Stop()
{
    std::lock_guard thread(m_ThreadMutex);
    {
        std::lock_guard lock(m_ScanMutex);
        m_Stop.store(true);
    }
    m_ScanArrived.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
}

void NavigationMaster::Shutdown()
{
    Log::addInfo("NavigationMaster: Shutdown");
    Stop();
    if (m_SLAMActive.load()) {
        std::lock_guard slam(m_SLAMMutex);
        m_FastSLAM.ClearBuffer();
    }
}

void NavigationMaster::NavigationThread()
{
    while (!m_Stop.load()) {
        {
            std::unique_lock lock(m_ScanMutex);
            auto ready = [this] { return m_Stop.load() || m_NewScan.load(std::memory_order_acquire); };
            // A publication skipped because a reader held the lock is
            // retried soon, so that the pose of a last step is not lost.
            if (m_PublishPending)
                m_ScanArrived.wait_for(lock, std::chrono::milliseconds(1), ready);
            else
                m_ScanArrived.wait(lock, ready);
        }
        if (m_Stop.load())
            break;
        if (m_PublishPending && !m_NewScan.load(std::memory_order_acquire)) {
            std::lock_guard slam(m_SLAMMutex);
            Publish();
        } else if (!m_SLAMActive.load() && !m_GridActive.load()) {
            std::lock_guard lock(m_ScanMutex);
            m_NewScan.store(false, std::memory_order_release);
            m_TakenScan = m_HandedScan.load(std::memory_order_relaxed);
        } else {
            const bool slam = m_SLAMActive.load();
            const bool grid = m_GridActive.load();
            const DataTypes::Pose odometry = TakeScan();
            if (slam)
                UpdateSLAM(odometry);
            if (grid)
                UpdateAMCL(odometry);
        }
        if (!m_PublishPending)
            m_FinishedScan.store(m_TakenScan, std::memory_order_release);
    }
}

DataTypes::Pose NavigationMaster::TakeScan()
{
    std::lock_guard lock(m_ScanMutex);
    m_WorkScan.swap(m_Scan);
    m_NewScan.store(false, std::memory_order_release);
    m_TakenScan = m_HandedScan.load(std::memory_order_relaxed);
    // The odometry of the tick the scan came with: later ticks moved on.
    return m_ScanOdometry;
}

void NavigationMaster::UpdateScanAndPose(const DataTypes::Pose& odometry)
{
    const bool fresh = m_ContourSource ? m_ContourSource(m_TickScan, m_ScanTime)
                                       : SensorMaster::Instance().GetContour(m_TickScan, m_ScanTime);
    {
        std::lock_guard lock(m_ScanMutex);
        m_Odometry.heading = odometry.heading;
        m_Odometry.position.x = odometry.position.x;
        m_Odometry.position.y = odometry.position.y;
        if (!fresh)
            return;
        m_Scan.swap(m_TickScan);
        m_ScanOdometry = m_Odometry;
        m_HandedScan.fetch_add(1, std::memory_order_release);
        m_NewScan.store(true, std::memory_order_release);
    }
    m_ScanArrived.notify_one();
}

void NavigationMaster::UpdateSLAM(const DataTypes::Pose& odometry)
{
    bool stepped = false;
    {
        std::lock_guard slam(m_SLAMMutex);
        // Under the SLAM lock: a new Init starts the odometry over.
        SLAM::ControlPosition u;
        u.delta = DataTypes::Vector3{odometry.position.x - m_PrevOdometry.position.x,
                                     odometry.position.y - m_PrevOdometry.position.y,
                                     odometry.position.z - m_PrevOdometry.position.z};
        u.dHeading = static_cast<double>(odometry.heading - m_PrevOdometry.heading);
        u.odometry = odometry;
        // One step with an increment that is no number would turn every
        // particle's pose into NaN for good: the particles stay, and the next
        // good odometry moves on from the last good one. Logged before the
        // scan is handed out: whoever sees the scan sees the line.
        const bool finite = IsFinite(u);
        if (!finite)
            RefuseIncrement(u);
        if (!m_WorkScan.empty()) {
            m_Segments.clear();
            m_FeatureExtraction.SequentialSegmentation(m_WorkScan, m_Segments);
            std::unique_lock publish(m_PublishLock);
            m_PublishedScan = m_WorkScan;
        }
        if (!finite)
            return;
        if (m_PoseInMapKnown.load()) {
            if (!m_FastSLAM.m_Particles.empty()) {
                m_FastSLAM.Step_parallel(m_Segments, u);
                stepped = true;
            }
        } else if (m_GlobalLocalization.Step(m_Segments, u)) {
            const DataTypes::Pose best = m_GlobalLocalization.GetBestPose();
            Log::instance()->addInternal(LogLevel::INFO,
                                         "NavigationMaster: Found initial pose: X=%0.2f Y=%0.2f h=%0.2f",
                                         best.position.x, best.position.y, ToDeg(best.heading));
            m_FastSLAM.Reset(best, m_GlobalLocalization.m_SearchMap);
            m_PoseInMapKnown.store(true);
            stepped = true;
            ReportMarkers();
            ReportFoundPose(true);
        }
        m_PrevOdometry = odometry;
        m_PoseToHandOut = m_PoseToHandOut || stepped;
        if (stepped || !m_PoseInMapKnown.load())
            Publish();
    }
}

void NavigationMaster::UpdateAMCL(const DataTypes::Pose& odometry)
{
    std::lock_guard slam(m_SLAMMutex);
    if (m_WorkScan.empty() || !GridLocalizationReady())
        return;
    // The grid filter subtracts its increment: previous minus current.
    SLAM::ControlPosition u;
    u.delta = DataTypes::Vector3{m_GridOdometry.position.x - odometry.position.x,
                                 m_GridOdometry.position.y - odometry.position.y, 0.0f};
    u.dHeading = static_cast<double>(m_GridOdometry.heading - odometry.heading);
    if (!IsFinite(u)) {
        RefuseIncrement(u);
        return;
    }
    m_GridOdometry = odometry;
    if (m_AddToGrid.load())
        m_Grid->IntegrateScan(odometry, m_WorkScan);
    ControlPosition gridU;
    gridU.delta = u.delta;
    gridU.dHeading = u.dHeading;
    m_GridLocalization.Update(gridU, m_WorkScan);
    std::unique_lock publish(m_PublishLock, std::try_to_lock);
    if (!publish.owns_lock())
        return; // the next pass publishes
    m_GridPose = {m_GridLocalization.m_COG, m_GridLocalization.m_BestWeightPercent,
                  m_GridLocalization.m_MeanWeightPercent};
    if (!m_SLAMActive.load()) {
        // Without SLAM this pass is the one that processes the scans.
        m_PublishedScan = m_WorkScan;
        m_ParticlePoses.clear();
        m_GridLocalization.GetParticles(m_ParticlePoses);
    }
}

bool NavigationMaster::GridLocalizationReady()
{
    if (!m_Grid)
        return false;
    if (m_GridLocalization.m_Grid != m_Grid)
        m_GridLocalization.Init(m_Grid, kGridParticles, kGridBeams, m_Kinematic);
    return true;
}

bool NavigationMaster::IsFinite(const SLAM::ControlPosition& u)
{
    return std::isfinite(u.delta.x) && std::isfinite(u.delta.y) && std::isfinite(u.delta.z) &&
        std::isfinite(u.dHeading);
}

void NavigationMaster::RefuseIncrement(const SLAM::ControlPosition& u)
{
    unsigned heldBack = 0;
    if (!m_OdometryWarnings.Allow(ClockNow(m_Clock), heldBack))
        return;
    char more[48] = "";
    if (heldBack > 0)
        std::snprintf(more, sizeof more, " (%u more held back)", heldBack);
    Log::instance()->addInternal(LogLevel::WARN,
                                 "NavigationMaster: odometry increment is not finite, filter step skipped: dx=%g "
                                 "dy=%g dheading=%g%s",
                                 static_cast<double>(u.delta.x), static_cast<double>(u.delta.y), u.dHeading, more);
}

void NavigationMaster::Publish()
{
    std::unique_lock publish(m_PublishLock, std::try_to_lock);
    m_PublishPending = !publish.owns_lock();
    if (m_PublishPending)
        return;
    if (!m_FastSLAM.m_Particles.empty()) {
        try {
            SLAM::MappingParticle best = m_FastSLAM.GetBestParticle();
            m_BestPose = best.m_Pose;
            m_BestOdometry = m_PrevOdometry;
            m_BestImportance = best.m_Importance;
            m_PublishedMap = std::make_shared<const SLAM::Map>(std::move(best.m_Map));
            m_HasPose = true;
        } catch (const std::out_of_range&) {
        }
    }
    m_MarkerResult = m_FastSLAM.GetMarkerPositions(m_Markers);
    // The tick gets the pose of a step once it is published, never an older one.
    if (m_PoseToHandOut && m_HasPose) {
        m_NewPose.store(true, std::memory_order_release);
        m_PoseToHandOut = false;
    }
    m_ParticlePoses.clear();
    if (m_PoseInMapKnown.load())
        m_FastSLAM.GetParticlePoses(m_ParticlePoses);
    else
        m_GlobalLocalization.GetParticlePoses(m_ParticlePoses);
    if (m_HasPose)
        m_ParticlePoses.push_back(m_BestPose);
}

bool NavigationMaster::GetSensorPose(DataTypes::Pose& pose)
{
    DataTypes::Pose odometry;
    return GetSensorPose(pose, odometry);
}

bool NavigationMaster::GetSensorPose(DataTypes::Pose& pose, DataTypes::Pose& odometry)
{
    std::shared_lock publish(m_PublishLock, std::try_to_lock);
    if (!publish.owns_lock() || !m_NewPose.load(std::memory_order_acquire) || !m_PoseInMapKnown.load() || !m_HasPose)
        return false;
    pose.heading = m_BestPose.heading;
    pose.position.x = m_BestPose.position.x;
    pose.position.y = m_BestPose.position.y;
    odometry = m_BestOdometry;
    m_NewPose.store(false);
    return true;
}

void NavigationMaster::ReportMarkers()
{
    if (MarkerPosesCallback hook = m_SendUpdatedMarkerPosesCallback.load(); hook != nullptr) {
        std::vector<DataTypes::Pose> markers;
        m_FastSLAM.GetMarkerPositions(markers);
        hook(markers);
    }
}

void NavigationMaster::ReportFoundPose(bool found)
{
    if (FoundPoseInMapCallback hook = m_NotifyFoundPoseInMapCallback.load(); hook != nullptr)
        hook(found);
}

// ---- queries ----

void NavigationMaster::GetParticles(std::vector<DataTypes::Pose>& out)
{
    std::shared_lock publish(m_PublishLock);
    out = m_ParticlePoses;
}

void NavigationMaster::GetLatestScan(std::vector<DataTypes::Vector3>& out)
{
    out.clear();
    std::unique_lock publish(m_PublishLock);
    out.swap(m_PublishedScan);
}

void NavigationMaster::GetLineMap(std::vector<std::vector<DataTypes::Vector3>>& out, bool raw)
{
    if (m_PoseInMapKnown.load()) {
        if (raw) {
            std::lock_guard slam(m_SLAMMutex);
            for (const SLAM::LineSegment& s : m_Segments)
                out.push_back({s.m_StartPoint, s.m_EndPoint});
        } else {
            std::shared_lock publish(m_PublishLock);
            if (m_PublishedMap)
                m_PublishedMap->GetFeaturePoints(out);
        }
    } else if (!raw) {
        std::lock_guard slam(m_SLAMMutex);
        m_GlobalLocalization.GetMapLines(out);
    }
}

void NavigationMaster::GetLineMap(std::vector<std::vector<DataTypes::Vector3>>& out, float& figure)
{
    GetLineMap(out, false);
    std::shared_lock publish(m_PublishLock);
    figure = m_MapLoaded.load() ? 0.0f : m_BestImportance;
}

void NavigationMaster::SetOccupancyGrid(std::shared_ptr<OccupancyGrid> grid) { m_Grid = std::move(grid); }

bool NavigationMaster::GridChanged() { return m_Grid && m_Grid->m_Changed.exchange(false); }

void NavigationMaster::EncodeGrid(std::vector<char>& out)
{
    out.clear();
    if (m_Grid)
        m_Grid->EncodeGrid(out);
}

double NavigationMaster::GetRobotSensorPosition(DataTypes::Pose& pose, double& value)
{
    std::shared_lock publish(m_PublishLock);
    pose = m_GridPose.pose;
    value = m_GridPose.bestWeightPercent;
    return value;
}

int NavigationMaster::GetMarkerPositions(std::vector<DataTypes::Pose>& out) const
{
    if (!m_SLAMActive.load())
        return -1;
    std::shared_lock publish(m_PublishLock);
    out = m_Markers;
    return m_MarkerResult;
}

std::shared_ptr<const SLAM::Map> NavigationMaster::GetMap() const
{
    std::shared_lock publish(m_PublishLock);
    return m_PublishedMap;
}

// ---- commands ----

void NavigationMaster::LoadMap(const std::string& name)
{
    if (!m_SLAMActive.load())
        return;
    std::lock_guard slam(m_SLAMMutex);
    std::string file = name;
    if (!m_GlobalLocalization.LoadMap(file))
        return;
    m_FastSLAM.Reset(true, 1000.0f);
    m_FastSLAM.FreezeMapping(true);
    m_MapLoaded.store(true);
    m_PoseInMapKnown.store(false);
    m_NewPose.store(false);
    ReportFoundPose(false);
}

void NavigationMaster::ClearMap()
{
    if (!m_SLAMActive.load())
        return;
    std::lock_guard slam(m_SLAMMutex);
    m_GlobalLocalization.UnloadMap();
    m_MapLoaded.store(false);
    m_FastSLAM.ClearMap();
    m_FastSLAM.Reset(true, 1000.0f);
    m_FastSLAM.ClearMap();
    m_PoseInMapKnown.store(true);
    ReportMarkers();
}

void NavigationMaster::SaveMapAndGrid(const std::string& name)
{
    if (!m_SLAMActive.load())
        return;
    std::lock_guard slam(m_SLAMMutex);
    SaveFilterMap(name);
}

void NavigationMaster::SaveFilterMap(const std::string& name)
{
    try {
        m_FastSLAM.SaveMap(name);
    } catch (const std::out_of_range&) {
        // A parameter change or a reset may leave the filter without particles.
        Log::addError("NavigationMaster: Cannot save map. No particle holds a map.");
    }
}

void NavigationMaster::SetMapname(const std::string& name)
{
    std::lock_guard slam(m_SLAMMutex);
    m_MapName = name;
}

int NavigationMaster::SaveMap()
{
    std::lock_guard slam(m_SLAMMutex);
    if (m_MapName.empty())
        Log::addError("NavigationMaster: Cannot save map. No filename was set..");
    else if (m_SLAMActive.load())
        SaveFilterMap(m_MapName);
    else
        Log::addError("NavigationMaster: Cannot save map. No mapping algorithm is active!");
    return 0;
}

void NavigationMaster::SetSearchSeed(DataTypes::Pose seed)
{
    if (!m_SLAMActive.load() || m_PoseInMapKnown.load())
        return;
    std::lock_guard slam(m_SLAMMutex);
    m_GlobalLocalization.SetSearchSeed(seed);
}

void NavigationMaster::ResetParticlesToPose(DataTypes::Pose pose)
{
    if (!m_SLAMActive.load())
        return;
    std::lock_guard slam(m_SLAMMutex);
    m_FastSLAM.ResetParticlesToPose(pose);
    std::unique_lock publish(m_PublishLock);
    try {
        m_BestPose = m_FastSLAM.GetBestParticle().m_Pose;
        m_BestOdometry = m_PrevOdometry; // the next step moves it from there
        m_HasPose = true;
    } catch (const std::out_of_range&) {
    }
}

bool NavigationMaster::CloseLoopWithKnownPosition(DataTypes::Pose& relative, DataTypes::Pose& known, bool flag)
{
    if (!m_SLAMActive.load())
        return false;
    DataTypes::Pose b;
    {
        std::shared_lock publish(m_PublishLock);
        b = m_BestPose;
    }
    const float h = b.heading + relative.heading;
    const float c = std::cos(h), s = std::sin(h);
    DataTypes::Pose estimate(b.position.x + c * relative.position.x - s * relative.position.y,
                             b.position.y + s * relative.position.x + c * relative.position.y, h);
    std::lock_guard slam(m_SLAMMutex);
    if (m_FastSLAM.LoopClosure(estimate, relative, known, flag)) {
        DataTypes::Pose corrected;
        m_FastSLAM.GetBestParticlePose(corrected);
        if (CoordinateChangeCallback hook = m_NotifyCoordinateChangeCallback.load(); hook != nullptr)
            hook(corrected);
    }
    ReportMarkers();
    return false;
}

void NavigationMaster::ResetParticles()
{
    std::lock_guard slam(m_SLAMMutex);
    if (m_GridActive.load()) {
        if (GridLocalizationReady())
            m_GridLocalization.Reset();
    } else if (m_SLAMActive.load()) {
        m_FastSLAM.Reset(false, SLAM::FastSLAM::kMaxImportance);
    }
}

void NavigationMaster::Reset(DataTypes::Pose pose)
{
    const DataTypes::Pose planar(pose.position.x, pose.position.y, pose.heading);
    {
        std::lock_guard lock(m_ScanMutex);
        m_Odometry = planar;
    }
    std::lock_guard slam(m_SLAMMutex);
    m_PrevOdometry = planar;
    m_GridOdometry = planar;
    // The zero pose clears the reset pose, which is zero then as well.
    m_FastSLAM.m_ResetPose = planar;
    if (m_GridActive.load() && GridLocalizationReady())
        m_GridLocalization.Reset();
    if (m_SLAMActive.load())
        m_FastSLAM.Reset(true, SLAM::FastSLAM::kMaxImportance);
}

void NavigationMaster::FreezeMapping(bool frozen)
{
    std::lock_guard slam(m_SLAMMutex);
    m_FastSLAM.FreezeMapping(frozen);
}

} // namespace Zorvan::Navigation
