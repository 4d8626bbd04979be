// The navigation hub's part of the platform file: the SLAM section read by
// Init, the parameters as the CRI sees them, and the section written back.

#include "navigation/NavigationMaster.h"

#include "config/ConfigFile.h"
#include "core/FileReplace.h"
#include "core/Log.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformKinematic.h"

#include <algorithm>
#include <cmath>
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

// The file holds angles in degrees, the filters take radians: 10 degrees becomes about 0.1745. The
// product is formed in double and rounded to float once, so a value read by Init and written back
// by UpdateConfiguration drifts little.
float ToRad(float degrees) { return static_cast<float>(static_cast<double>(degrees) * kDegToRad); }
float ToDeg(float radians) { return static_cast<float>(static_cast<double>(radians) * kRadToDeg); }

// A present attribute that is not a number keeps the default.
template <typename T>
void Read(const XMLElement& element, const char* name, T& value)
{
    // The query goes into a local of the attribute's own type, so value is assigned only after
    // success. An absent attribute keeps the default in the same way as an unreadable one.
    T read{};
    if (element.QueryAttribute(name, &read) == tinyxml2::XML_SUCCESS)
        value = read;
}

// Finds the named child or creates it. The flag first places only a new element; one that exists
// stays where it is, with the attributes the caller does not overwrite. The document owns the new
// element, so nobody deletes it and the pointer must not outlive the document.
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
    // With a limit of 1000 the fallback is 100, with a limit of 30 it is 30. This needs a limit of
    // at least 1, which Init makes sure of before it calls here.
    const int fallback = std::min(kDefaultParticles, limit);
    Log::instance()->addInternal(LogLevel::ERROR,
                                 "NavigationMaster: %s %d refused: the particle counts must lie between 1 and %d; "
                                 "using %d",
                                 name, count, limit, fallback);
    // Assigned after the log call, so the message still shows the refused number.
    count = fallback;
}

} // namespace

// Returns 0 on success, the status of OpenPlatformFile, or 4 when a required element is missing.
// The whole section is read into locals first and applied in one block at the end, so an error
// return leaves the filters and the active flag as they were; only m_Kinematic has changed by
// then.
int NavigationMaster::Init(const std::string& name, std::shared_ptr<MobilePlatform::PlatformKinematic> kinematic,
                           bool force)
{
    Log::addSeparatorInfo("NavigationMaster");
    // Kept even when the file fails: the robot master's platform stays known.
    {
        // Held for this assignment only. The file is read without the lock, so a slow disk does
        // not hold up the other users of m_SLAMMutex.
        std::lock_guard slam(m_SLAMMutex);
        m_Kinematic = kinematic;
    }
    Configuration::ConfigFile file("NavigationMaster");
    const XMLElement* root = nullptr;
    if (const int status = MobilePlatform::OpenPlatformFile(name, file, root); status != 0)
        return status;

    // These values stand for attributes the file leaves out. The angles among them (resolution,
    // fitAngle, pruneAngle) are in degrees like those of the file, so both branches below have to
    // convert them before use.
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
        // No SLAM section is a success that changes nothing, unless the caller forces the setup.
        // Then the defaults above are used, and setActive stays false: the flag is left to
        // ActivateSLAM.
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
        // Checked before the two counts, because it is their upper limit. A limit of 0 or less
        // would refuse each count and give a fallback below 1 as well.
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
        // FeatureExtraction and Mapfitting are required once a SLAM section exists. MapPruning and
        // MotionModel may be absent; their defaults serve then.
        if (features == nullptr) {
            file.Fail("line 'FeatureExtraction' not found in Platform ini file!", "103 Platform Ini file not complete");
            return 4;
        }
        Read(*features, "minPointsPerFeature", minPoints);
        Read(*features, "lineMaxNeighbourDist", neighbour);
        Read(*features, "ResidualFactor", residual);
        Read(*features, "lambda", lambda);
        Read(*features, "AngularResolution", resolution);
        // Converts the file's value or the default alike: 0.36 degrees becomes about 0.00628 rad.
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
        // With a section in the file, the pruning limits default to twice the fitting limits: 0.07
        // and 10 degrees give 0.14 and 20 degrees. A MapPruning element that has only one of the
        // two attributes keeps the doubled value for the other.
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
        // Converted only here, since pruneAngle is derived from fitAngle and may then be
        // overwritten by an attribute in degrees. An earlier conversion would mix the two units.
        fitAngle = ToRad(fitAngle);
        pruneAngle = ToRad(pruneAngle);
        // Scales the weights to a sum of 1, so the file needs to give only their ratio: 1 and 3
        // become 0.25 and 0.75. The defaults of the forced setup already add up to 1.
        const float sum = weightRho + weightTheta;
        weightRho /= sum;
        weightTheta /= sum;
        setActive = true;
    }

    {
        // Everything from here to the end of the block changes under one lock, so no holder of
        // m_SLAMMutex sees new filters next to old odometry. The limit is stored twice: the hub's
        // copy is what SetSLAMParameters checks against, the other is for the filter.
        std::lock_guard lock(m_SLAMMutex);
        m_MaxParticles = maxParticles;
        m_FastSLAM.m_MaxParticles = maxParticles;
        // Created before the two filter Init calls because both are given this same model.
        m_MotionModel = std::make_shared<SLAM::MotionModel>(kinematic, deviation, xBias, yBias, thetaBias);
        m_FeatureExtraction.Initialize(minPoints, neighbour, residual, lambda, resolution);
        // Mind the argument order: this Init takes angle before distance, for fitting and for
        // pruning, while the one of m_GlobalLocalization below takes distance before angle. They
        // are all floats, so a swapped pair compiles without a word.
        m_FastSLAM.Init(m_MotionModel, slamParticles, 0, 0.0f, 0.0f, 0.0f, fitAngle, fitDist, weightRho, weightTheta,
                        localMapSize, minLength, pruneAngle, pruneDist);
        m_GlobalLocalization.Init(m_MotionModel, searchParticles, minLength, fitDist, fitAngle, weightRho, weightTheta,
                                  localMapSize, pruneDist, pruneAngle, mapFilename);
        // A new platform (a project read again) starts its odometry at zero:
        // nothing of the last run's poses carries over.
        m_PrevOdometry = DataTypes::Pose();
        m_GridOdometry = DataTypes::Pose();
        m_PoseToHandOut = false;
        // Taken while m_SLAMMutex is held. Code that needs both locks must keep this order, as
        // ResetParticlesToPose does; the reverse order elsewhere could deadlock.
        std::unique_lock publish(m_PublishLock);
        m_GridPose = {};
        m_HasPose = false;
        m_BestPose = DataTypes::Pose();
        m_BestOdometry = DataTypes::Pose();
        m_PublishedMap.reset();
        m_ParticlePoses.clear();
        m_PublishedScan.clear();
        m_NewPose.store(false);
        // Without a MapFilename there is no map to be located in, so the pose counts as known from
        // the start. With one it stays unknown, and GetLineMap shows the lines of the map being
        // searched.
        m_PoseInMapKnown.store(!searchMap);
    }
    // Only a section that was read decides on the flag. Values above 0 switch SLAM on, 0 and
    // negative ones switch it off. It is set after the block above, so whoever sees SLAM active
    // finds the filters set up.
    if (setActive) {
        m_SLAMActive.store(active > 0);
        if (active > 0)
            Log::addInfo("NavigationMaster: Activating SLAM.");
    }
    return 0;
}

// Starts SLAM at run time, whatever the file's active attribute says and even if the file has no
// SLAM section. Does nothing when SLAM is already running, so a second call does not throw away
// the filters' state. If Init fails, SLAM stays off.
void NavigationMaster::ActivateSLAM(const std::string& name,
                                    std::shared_ptr<MobilePlatform::PlatformKinematic> kinematic)
{
    if (m_SLAMActive.load())
        return;
    if (Init(name, std::move(kinematic), true) == 0)
        m_SLAMActive.store(true);
}

// The caller must hold m_SLAMMutex, as GetSLAMParameters does. Angles come out in radians.
void NavigationMaster::ReadParameters(SLAMParameters& p)
{
    m_FeatureExtraction.GetParameters(p.minPointsPerFeature, p.lineMaxNeighbourDist, p.residualFactor, p.lambda,
                                      p.angularResolution);
    m_GlobalLocalization.GetParameters(p.searchParticles, p.candidateRatio, p.acceptRatio, p.minimumFeatureLength,
                                       p.maxAngleDiff, p.maxAverageLineDist, p.localMapSize, p.weightTheta, p.weightRho,
                                       p.pruneAngleDiff, p.pruneAverageLineDist);
    // Called after the search filter on purpose to note: both calls fill the fitting and pruning
    // fields, and the later one decides. What remains from the search is its particle count and
    // the two ratios.
    m_FastSLAM.GetParameters(p.slamParticles, p.minimumFeatureLength, p.maxAngleDiff, p.maxAverageLineDist,
                             p.localMapSize, p.weightTheta, p.weightRho, p.pruneAngleDiff, p.pruneAverageLineDist);
    // Before the first Init there is no motion model, and 0 is reported.
    p.standardDeviation = m_MotionModel ? static_cast<float>(m_MotionModel->m_StandardDeviation) : 0.0f;
}

void NavigationMaster::GetSLAMParameters(SLAMParameters& out)
{
    std::lock_guard lock(m_SLAMMutex);
    ReadParameters(out);
}

// All checks come before the first assignment, so a refusal (false) leaves the running parameters
// untouched. Angles are expected in radians, as GetSLAMParameters delivers them. Success restarts
// both filters.
bool NavigationMaster::SetSLAMParameters(const SLAMParameters& p)
{
    // Holds the float fields of p for a single NaN and infinity check. A float added to
    // SLAMParameters has to be added here too, or it reaches the filters unchecked.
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
    // Needed from here on, because Init replaces m_MotionModel and m_MaxParticles under the same
    // lock.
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
    // Changed inside the existing model instead of creating a new one, so those who share the
    // pointer see the new value.
    m_MotionModel->m_StandardDeviation = p.standardDeviation;
    m_FeatureExtraction.SetParameters(p.minPointsPerFeature, p.lineMaxNeighbourDist, p.residualFactor, p.lambda,
                                      p.angularResolution);
    m_FastSLAM.SetParameters(p.slamParticles, p.minimumFeatureLength, p.maxAngleDiff, p.maxAverageLineDist,
                             p.localMapSize, p.weightTheta, p.weightRho, p.pruneAngleDiff, p.pruneAverageLineDist);
    m_GlobalLocalization.SetParameters(p.searchParticles, p.candidateRatio, p.acceptRatio, p.minimumFeatureLength,
                                       p.maxAngleDiff, p.maxAverageLineDist, p.localMapSize, p.weightTheta, p.weightRho,
                                       p.pruneAngleDiff, p.pruneAverageLineDist);
    // The search is reset first, so that m_FastSLAM gets m_SearchMap as it stands after that
    // reset.
    m_GlobalLocalization.Reset(1000.0f);
    m_FastSLAM.Reset(DataTypes::Pose{}, m_GlobalLocalization.m_SearchMap);
    return true;
}

// Reads the file again and changes only the SLAM section, so the other sections are carried over.
// Failures come in two ways: a status other than 0 when the file cannot be loaded, and a
// std::runtime_error when the result cannot be written.
int NavigationMaster::UpdateConfiguration(const std::string& path)
{
    tinyxml2::XMLDocument document;
    XMLElement* root = nullptr;
    if (const int status =
            MobilePlatform::ReloadPlatformFile(path, document, Configuration::ConfigFile("NavigationMaster"),
                                               "Line 'MobilePlatform' not found in config file!", root);
        status != 0)
        return status;
    // Read once, so the whole update follows one state even if SLAM is switched meanwhile.
    const bool active = m_SLAMActive.load();
    XMLElement* slam = root->FirstChildElement("SLAM");
    // Nothing to record: the file is not rewritten, but the update still counts as done.
    if (slam == nullptr && !active) {
        NoteUpdated(path);
        return 0;
    }
    // Reached when SLAM was activated from the defaults, without a section in the file.
    if (slam == nullptr) {
        slam = document.NewElement("SLAM");
        root->InsertEndChild(slam);
    }
    // While SLAM is off only the flag is written. The other parameters keep the values of the
    // file, since the filters may never have been set up from them.
    if (!active) {
        slam->SetAttribute("active", 0);
    } else {
        SLAMParameters p;
        GetSLAMParameters(p);
        slam->SetAttribute("NrOfSLAMParticles", p.slamParticles);
        slam->SetAttribute("NrOfSearchParticles", p.searchParticles);
        slam->SetAttribute("UpdatePeriod", 0);
        slam->SetAttribute("active", 1);
        // Init returns 4 if this element or Mapfitting is missing, so both are created when the
        // section is new.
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
        // Written out explicitly, so the next Init takes these limits and not twice the fitting
        // limits.
        XMLElement* pruning = Child(document, *slam, "MapPruning", false);
        pruning->SetAttribute("maxAverageLineDist", p.pruneAverageLineDist);
        pruning->SetAttribute("maxAngleDiff", ToDeg(p.pruneAngleDiff));
        // Only the deviation is written; bias attributes already in the file stay as they are.
        XMLElement* motion = Child(document, *slam, "MotionModel", false);
        motion->SetAttribute("StandardDeviation", static_cast<double>(p.standardDeviation));
    }
    // Text outside the root is no XML, yet the library keeps text that a
    // stray end tag closed (ignoring the rest of the file): printed, it would
    // end the file in text that never closes. It goes; declarations,
    // comments, DOCTYPEs and elements stay.
    for (tinyxml2::XMLNode* node = document.FirstChild(); node != nullptr;) {
        // Fetched before the deletion, as a deleted node can no longer be asked for its sibling.
        tinyxml2::XMLNode* next = node->NextSibling();
        if (node->ToText() != nullptr)
            document.DeleteChild(node);
        node = next;
    }
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // CStrSize counts the terminating zero, hence the minus 1. The view points into the printer's
    // buffer, so printer has to live until the file is replaced.
    const std::string_view text(printer.CStr(), printer.CStrSize() - 1);
    // What is written must read again at the next start; else the old file stays.
    tinyxml2::XMLDocument check;
    // Checks the very characters that will be written, including the root element that the reload
    // above asks for.
    if (check.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS ||
        check.FirstChildElement("MobilePlatform") == nullptr)
        throw std::runtime_error("Could not write configuration file: the rewritten file would not read back");
    std::string failure;
    if (!Filesystem::ReplaceFileContents(path, text, failure))
        throw std::runtime_error("Could not move temporary project file: " + failure);
    // Reached only after the replacement succeeded; a throw above leaves the last path and the
    // count alone.
    NoteUpdated(path);
    return 0;
}

void NavigationMaster::NoteUpdated(const std::string& path)
{
    {
        std::lock_guard lock(m_UpdateMutex);
        m_LastUpdated = path;
    }
    // The path is stored before the count goes up, not the other way round.
    ++m_UpdateCount;
}

std::string NavigationMaster::GetLastUpdated() const
{
    // The lock covers the copying of the string, so the caller gets a path that NoteUpdated cannot
    // change halfway.
    std::lock_guard lock(m_UpdateMutex);
    return m_LastUpdated;
}

} // namespace Zorvan::Navigation
