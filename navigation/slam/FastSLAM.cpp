/*
 * Runs a particle filter over line segments and manages the particle set between steps. A step
 * draws the new poses, matches the scan on the workers, resamples, extends or leaves the maps, and
 * stores the weighted mean in m_BestPose. Init comes first, as it sizes the worker slots without
 * which Step_parallel returns at once. New particles are copies of a prototype built from
 * m_TemplateMap, so parameter changes go to the template first and reach the particles when the
 * set is rebuilt. Marker handling ends in m_ResetPose, the pose onto which Reset(bool) puts the
 * particles.
 */
#include "navigation/slam/FastSLAM.h"

#include "core/Log.h"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace Zorvan::Navigation::SLAM {

using DataTypes::Pose;
using DataTypes::Vector3;
using Logging::LogLevel;

namespace {
constexpr double kRadToDeg = 57.29577951308232;
constexpr float kDegToRad = 0.017453292519943295f;
// The two limits differ at the edge: the distance test includes its limit, the angle test excludes
// it.
constexpr double kMarkerDistance = 0.3;
constexpr float kMarkerAngleDeg = 10.0f;

// The product is formed in double, rounded to float and widened again, so marker comparisons and
// log lines work with float precision.
double Degrees(float radians) { return static_cast<double>(static_cast<float>(radians * kRadToDeg)); }
} // namespace

FastSLAM::FastSLAM(std::optional<std::uint32_t> resamplerSeed) : m_Resampler(resamplerSeed) {}

bool FastSLAM::AcceptCount(int numParticles) const
{
    // Callers assign m_NumParticles only on true. A refused count therefore leaves the old one in
    // force, which is 0 before the first accepted call.
    if (numParticles >= 1 && numParticles <= m_MaxParticles)
        return true;
    // No particle would leave the estimate, the best-particle queries and
    // the reset log line without a particle to read; too many would take the
    // board's memory (each carries a map).
    Log::instance()->addInternal(LogLevel::ERROR, "FastSLAM: particle count %i refused (1 to %i), keeping %i",
                                 numParticles, m_MaxParticles, m_NumParticles);
    return false;
}

void FastSLAM::Init(std::shared_ptr<MotionModel> model, int numParticles, int, float, float, float, float maxAngleDiff,
                    float maxAverageLineDist, float weightRho, float weightTheta, float localMapSize,
                    float minimumFeatureLength, float pruneAngleDiff, float pruneAverageLineDist)
{
    if (AcceptCount(numParticles))
        m_NumParticles = numParticles;
    m_LocalMapSize = localMapSize;
    m_MotionModel = std::move(model);
    m_TemplateMap.Init(localMapSize, minimumFeatureLength, maxAverageLineDist, maxAngleDiff, pruneAverageLineDist,
                       pruneAngleDiff, weightRho, weightTheta);
    // These are empty thread slots, with nothing started yet. Their number is also the number of
    // shares into which the particles are split.
    m_Threads.resize(static_cast<std::size_t>(std::max(0, m_NumThreads)));
    const MappingParticle prototype(m_MotionModel, m_TemplateMap);
    // The prototype is copied only into places added by growth, and a smaller count drops
    // particles from the end. It must be built after the template has its parameters, or new
    // particles would carry the old ones.
    m_Particles.resize(static_cast<std::size_t>(m_NumParticles), prototype);
    for (MappingParticle& particle : m_Particles)
        particle.m_Pose = Pose(0, 0, 0);
}

void FastSLAM::SetParameters(int numParticles, float minimumFeatureLength, float maxAngleDiff, float maxAverageLineDist,
                             float, float weightTheta, float weightRho, float pruneAngleDiff,
                             float pruneAverageLineDist)
{
    if (AcceptCount(numParticles))
        m_NumParticles = numParticles;
    m_TemplateMap.Init(m_LocalMapSize, minimumFeatureLength, maxAverageLineDist, maxAngleDiff, pruneAverageLineDist,
                       pruneAngleDiff, weightRho, weightTheta);
    // Emptying the set first makes Reset build new particles with the new parameters. If the
    // template holds lines, Reset returns early and the set stays empty until a reset onto a pose
    // or a loop closure fills it.
    m_Particles.clear();
    Reset(true, kMaxImportance);
}

void FastSLAM::GetParameters(int& numParticles, float& minimumFeatureLength, float& maxAngleDiff,
                             float& maxAverageLineDist, float& localMapSize, float& weightTheta, float& weightRho,
                             float& pruneAngleDiff, float& pruneAverageLineDist) const
{
    numParticles = m_NumParticles;
    localMapSize = m_LocalMapSize;
    // Takes the third output of the template's GetParameters, which is dropped here; the caller
    // gets the local map size from m_LocalMapSize instead.
    float unwritten = 0.0f;
    m_TemplateMap.GetParameters(maxAngleDiff, maxAverageLineDist, unwritten, weightTheta, weightRho, pruneAngleDiff,
                                pruneAverageLineDist, minimumFeatureLength);
}

void FastSLAM::SetAccuracy(float a, float b)
{
    m_Accuracy[0] = a;
    m_Accuracy[1] = b;
    // The conversion cuts off the fraction: a = 0.5 gives 9 particles, a = 0.3 gives 6.6 and so 6.
    // The range runs from 3 at a = 0 to 15 at a = 1.
    const int n = static_cast<int>(12.0f * a + 3.0f);
    if (AcceptCount(n))
        m_NumParticles = n;
    // Higher accuracy tightens the limits: at a = 0.5 the angle limit is 23° and the line distance
    // limit 0.1525 m, at a = 1 they are 1° and 0.005 m. The b values do the same for pruning,
    // while the minimum feature length grows with b from 0.1 to 0.5.
    const float angleA = 45.0f - 44.0f * a;
    const float angleB = 45.0f - 44.0f * b;
    const float distanceA = 0.3f - 0.295f * a;
    Log::instance()->addInternal(LogLevel::INFO,
                                 "SLAMParams Changed: NumParticles: %i, maxAngleDifference: %0.2f, "
                                 "maxAverageLineDistance: %0.2f",
                                 n, static_cast<double>(angleA), static_cast<double>(distanceA));
    // The map compares angles in radians.
    m_TemplateMap.Init(m_LocalMapSize, 0.1f + 0.4f * b, distanceA, angleA * kDegToRad, 0.3f - 0.295f * b,
                       angleB * kDegToRad, 0.5f, 0.5f);
    m_Particles.clear();
    Reset(true, kMaxImportance);
}

void FastSLAM::GetAccuracy(float& a, float& b) const
{
    a = m_Accuracy[0];
    b = m_Accuracy[1];
}

// The last worker also takes the remainder: 7 particles on 2 threads give [0, 3) and [3, 7), and a
// single particle gives [0, 0) and [0, 1). The ranges are disjoint and cover the set. There must
// be at least one thread slot, since the count is a divisor.
void FastSLAM::WorkerRange(std::size_t n, int k, unsigned& first, unsigned& last) const
{
    const std::size_t threads = m_Threads.size();
    const std::size_t chunk = n / threads;
    const std::size_t rest = n % threads;
    first = static_cast<unsigned>(static_cast<std::size_t>(k) * chunk);
    last = static_cast<unsigned>(first + chunk + (static_cast<std::size_t>(k) + 1 == threads ? rest : 0));
}

// Starts one thread per slot, waits for all of them and only then passes on a failure. If several
// workers fail, the exception of the lowest worker index is rethrown. The phase may touch only
// particles in its own range, as nothing here locks.
template <typename Phase>
void FastSLAM::RunWorkers(Phase phase)
{
    std::vector<std::exception_ptr> errors(m_Threads.size());
    for (std::size_t k = 0; k < m_Threads.size(); ++k) {
        unsigned first = 0, last = 0;
        WorkerRange(m_Particles.size(), static_cast<int>(k), first, last);
        // The range is captured by value because first and last end with the loop pass while the
        // thread still runs. The error slot can be a reference, since the errors vector keeps its
        // size and outlives the join.
        auto work = [this, phase, first, last, &error = errors[k]] {
            try {
                (this->*phase)(first, last);
            } catch (...) {
                // An exception that escaped a thread's function would end the whole program, so it
                // is carried over to the calling thread.
                error = std::current_exception();
            }
        };
        try {
            m_Threads[k] = std::thread(work);
        } catch (const std::system_error&) {
            work(); // no thread to be had: this worker's share on the calling thread
        }
    }
    // A slot whose share ran on the calling thread holds no thread and is skipped. All others must
    // be joined before any rethrow, because the phases work on members of this object and a
    // joinable thread must not be overwritten in the next phase.
    for (std::thread& thread : m_Threads)
        if (thread.joinable())
            thread.join();
    for (const std::exception_ptr& error : errors)
        if (error)
            std::rethrow_exception(error);
}

Pose FastSLAM::Step_parallel(std::vector<LineSegment>& segments, ControlPosition u)
{
    if (segments.empty() || m_Threads.empty())
        return m_BestPose;
    // The workers read the scan from this copy, and GetMap returns it for raw requests.
    m_LastSegments = segments;
    m_LastControl = u;
    m_Resampler.Reset();
    // Every draw of the step in particle order, here: the workers never
    // touch the shared motion model.
    for (MappingParticle& particle : m_Particles)
        particle.SampleNewPose(m_LastControl);
    RunWorkers(&FastSLAM::MatchSubset);
    // Weights are added after both workers have joined and in particle order, so the order does
    // not depend on thread timing.
    for (const MappingParticle& particle : m_Particles)
        m_Resampler.AddWeight(particle.m_Importance);
    // The flag is read once, so the whole step follows one decision even if it changes meanwhile:
    // the staged features are either dropped or used for the map update, never both or neither.
    const bool frozen = m_MappingFrozen.load(std::memory_order_acquire);
    if (frozen)
        DropStagedFeatures();
    m_Resampler.Resample(m_Particles);
    // Maps are extended after resampling, so the work goes into the particles that make up the new
    // set.
    if (!frozen)
        RunWorkers(&FastSLAM::UpdateMapSubset);
    ComputeParticleCOG();
    ++m_StepCount;
    return m_BestPose;
}

Pose FastSLAM::Step(std::vector<LineSegment>& segments, ControlPosition u)
{
    if (segments.empty())
        return m_BestPose;
    m_LastSegments = segments;
    m_LastControl = u;
    m_Resampler.Reset();
    for (MappingParticle& particle : m_Particles) {
        particle.SampleNewPose(u);
        // Drawing and matching can alternate here because a single thread does both; the draws
        // still come in particle order.
        m_Resampler.AddWeight(particle.MatchScan(segments));
    }
    DropStagedFeatures();
    m_Resampler.Resample(m_Particles);
    ComputeParticleCOG();
    ++m_StepCount;
    return m_BestPose;
}

void FastSLAM::DropStagedFeatures()
{
    // Matching stages the scan's features in every map for the next
    // update; a step that updates no map drops them, else they pile up
    // step after step and every resampling copies them.
    for (MappingParticle& particle : m_Particles)
        particle.m_Map.ClearNewFeatures();
}

void FastSLAM::MatchSubset(unsigned first, unsigned last)
{
    for (unsigned i = first; i < last; ++i)
        m_Particles.at(i).MatchScan(m_LastSegments);
}

void FastSLAM::UpdateMapSubset(unsigned first, unsigned last)
{
    // m_StepCount is raised only after this phase, so the first completed step passes 0.
    for (unsigned i = first; i < last; ++i)
        m_Particles.at(i).UpdateMap(m_StepCount);
}

// Importances 1 and 3 at x = 0 and x = 4 give 12 / 4 = 3. Without a positive total the division is
// avoided and the first particle's pose is taken; with an empty set the last estimate stays.
void FastSLAM::ComputeParticleCOG()
{
    Pose sum(0, 0, 0);
    float weight = 0.0f;
    for (const MappingParticle& particle : m_Particles) {
        sum += particle.m_Pose * particle.m_Importance;
        weight += particle.m_Importance;
    }
    if (weight > 0.0f) {
        sum /= weight;
        m_BestPose = sum;
    } else if (!m_Particles.empty()) {
        m_BestPose = m_Particles[0].m_Pose;
    }
}

// The comparison is strict, so start itself does not count: with −1 a particle of importance 0 can
// still win, while with 0 it could not. A result equal to the set's size must be checked before
// indexing, or be left to at() to throw.
std::size_t FastSLAM::BestIndex(float start) const
{
    std::size_t best = m_Particles.size();
    float highest = start;
    for (std::size_t i = 0; i < m_Particles.size(); ++i) {
        if (m_Particles[i].m_Importance > highest) {
            highest = m_Particles[i].m_Importance;
            best = i;
        }
    }
    return best;
}

MappingParticle FastSLAM::GetBestParticle() const { return m_Particles.at(BestIndex(-1.0f)); }

bool FastSLAM::GetBestParticlePose(Pose& pose)
{
    // Starting from the lowest float lets negative importances win too. When nothing is found,
    // pose is left as it was.
    const std::size_t best = BestIndex(std::numeric_limits<float>::lowest());
    if (best >= m_Particles.size())
        return true;
    pose = m_Particles[best].m_Pose;
    return false;
}

Map* FastSLAM::GetMapPointer()
{
    std::size_t best = BestIndex(std::numeric_limits<float>::lowest());
    if (best >= m_Particles.size())
        best = 0;
    // The pointer leads into an element of m_Particles, so it must not be kept across anything
    // that clears or rebuilds the set.
    return &m_Particles.at(best).m_Map;
}

void FastSLAM::GetParticlePoses(std::vector<Pose>& poses)
{
    float highest = 0.0f;
    std::size_t best = m_Particles.size();
    // The position in poses differs from the particle index when the caller's list already has
    // entries. With 2 earlier entries and particle 1 of 3 the best, entry 3 is removed and the
    // order becomes 0, 2, 1. If no importance exceeds 0, the particle order stays.
    std::size_t bestEntry = 0;
    for (std::size_t i = 0; i < m_Particles.size(); ++i) {
        poses.push_back(m_Particles[i].m_Pose);
        if (m_Particles[i].m_Importance > highest) {
            highest = m_Particles[i].m_Importance;
            best = i;
            bestEntry = poses.size() - 1;
        }
    }
    if (best < m_Particles.size()) {
        poses.erase(poses.begin() + static_cast<std::ptrdiff_t>(bestEntry));
        poses.push_back(m_Particles[best].m_Pose);
    }
}

// A raw request ignores index for the lines but still uses it for the returned importance. An
// index outside the set adds no map lines.
float FastSLAM::GetMap(std::vector<std::vector<Vector3>>& lines, int index, bool raw) const
{
    const bool inSet = index >= 0 && static_cast<std::size_t>(index) < m_Particles.size();
    if (raw) {
        for (const LineSegment& segment : m_LastSegments)
            lines.push_back({segment.m_StartPoint, segment.m_EndPoint});
    } else if (inSet) {
        m_Particles[static_cast<std::size_t>(index)].GetMap(lines);
    }
    return inSet ? m_Particles[static_cast<std::size_t>(index)].m_Importance : 1.0f;
}

void FastSLAM::SaveMap(const std::string& name) const
{
    std::size_t best = BestIndex(-1.0f);
    if (best >= m_Particles.size())
        best = 0;
    m_Particles.at(best).SaveMap(name, m_MarkerPoses, true);
}

void FastSLAM::AlignMap()
{
    for (MappingParticle& particle : m_Particles)
        particle.m_Map.AlignMap();
}

// The old set is destroyed even when the count is 0. All new particles start identical in pose and
// map and drift apart only through later pose changes.
void FastSLAM::CreateParticles(const Pose& pose)
{
    m_Particles.clear();
    if (m_NumParticles <= 0)
        return;
    MappingParticle prototype(m_MotionModel, m_TemplateMap);
    prototype.m_Pose = pose;
    m_Particles.assign(static_cast<std::size_t>(m_NumParticles), prototype);
}

void FastSLAM::Reset(bool useTemplateMap, float)
{
    // m_NumParticles is kept although the set is emptied, so a later Reset(false, …) or
    // LoopClosure sees the mismatch and creates the particles from the template.
    if (useTemplateMap && !m_TemplateMap.m_LineSegments.empty()) {
        m_Particles.clear();
        m_TemplateMap.GetLoopClosurePoints(m_MarkerPoses);
        return;
    }
    if (m_Particles.size() != static_cast<std::size_t>(std::max(0, m_NumParticles)))
        CreateParticles(m_ResetPose);
    if (useTemplateMap)
        m_TemplateMap.GetLoopClosurePoints(m_MarkerPoses);
    for (MappingParticle& particle : m_Particles) {
        // The template has no lines at this point, as the early return took the other case; this
        // gives kept particles an empty map.
        if (useTemplateMap)
            particle.SetMap(m_TemplateMap);
        particle.m_Pose = m_ResetPose;
    }
}

void FastSLAM::Reset(Pose pose, std::shared_ptr<Map> map)
{
    m_Particles.clear();
    m_TemplateMap.CopyFromPointer(map);
    m_MarkerPoses.clear();
    m_TemplateMap.GetMarkerPoses(m_MarkerPoses);
    CreateParticles(pose);
}

void FastSLAM::ResetParticlesToPose(Pose pose)
{
    CreateParticles(pose);
    // The requested pose: the same as every new particle's, and there even
    // when the set is empty.
    Log::instance()->addInternal(LogLevel::INFO, "FastSLAM: Reset particles to (%.2fm, %.2fm)@%.2f°",
                                 static_cast<double>(pose.position.x), static_cast<double>(pose.position.y),
                                 pose.heading * kRadToDeg);
}

void FastSLAM::SetToInitPose(Pose)
{
    // Unlike ResetToZero, which moves the present particles and keeps their maps, this replaces
    // the set with copies of the template.
    CreateParticles(Pose(0, 0, 0));
    for (MappingParticle& particle : m_Particles)
        particle.DisturbPose(false);
}

void FastSLAM::ResetToZero()
{
    for (MappingParticle& particle : m_Particles)
        particle.m_Pose = Pose(0, 0, 0);
}

// Only the nearest marker is a candidate, and the first one wins a tie. If it fails the distance
// or heading test, the markers further away are not tried. A false return leaves the marker list,
// the reset pose and the particles untouched.
bool FastSLAM::LoopClosure(Pose& markerPose, Pose& relativePose, Pose& newMarkerPose, bool addIfUnknown)
{
    std::size_t nearest = m_MarkerPoses.size();
    double nearestDistance = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < m_MarkerPoses.size(); ++i) {
        const Vector3 d = m_MarkerPoses[i].position - markerPose.position;
        const double distance =
            std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y + static_cast<double>(d.z) * d.z);
        if (distance < nearestDistance) {
            nearestDistance = distance;
            nearest = i;
        }
    }
    bool matched = false;
    if (nearest < m_MarkerPoses.size() && nearestDistance <= kMarkerDistance) {
        // Headings are never wrapped: compare them modulo a full turn.
        float d = std::fabs(static_cast<float>(
            std::fmod(Degrees(m_MarkerPoses[nearest].heading) - Degrees(markerPose.heading), 360.0)));
        // Headings of 350° and −5° differ by 355°, which becomes 5° here and matches; without this
        // step they would count as far apart.
        if (d > 180.0f)
            d = std::fabs(d - 360.0f);
        matched = d < kMarkerAngleDeg;
    }
    Log* log = Log::instance();
    Pose anchor;
    if (matched) {
        anchor = m_MarkerPoses[nearest];
    } else {
        if (!addIfUnknown)
            return false;
        m_MarkerPoses.push_back(newMarkerPose);
        log->addInternal(LogLevel::INFO, "FastSLAM: New Marker pose added to map: (%.1f, %.1f), %.1f",
                         static_cast<double>(newMarkerPose.position.x), static_cast<double>(newMarkerPose.position.y),
                         Degrees(newMarkerPose.heading));
        anchor = newMarkerPose;
    }
    // The platform pose P with P ∘ relativePose = anchor: the relative
    // position turns with P's heading, anchor heading − relative heading.
    const float heading = anchor.heading - relativePose.heading;
    // For an anchor at (5, 2) facing 180° and a marker seen at (1, 0) with relative heading 0, the
    // platform heading is 180°. The offset turns to (−1, 0) and the pose becomes (6, 2).
    Vector3 v = relativePose.position;
    v.RotateZRad(heading);
    const Pose pose(anchor.position - v, heading);
    if (matched)
        log->addInternal(LogLevel::INFO,
                         "FastSLAM: matched marker pose with marker on map. Setting robot pose to: (%.1f, %.1f) %.1f ",
                         static_cast<double>(pose.position.x), static_cast<double>(pose.position.y),
                         Degrees(pose.heading));
    // This must be set before Reset, which reads it, and it stays the start pose for later calls
    // of Reset(bool).
    m_ResetPose = pose;
    log->addInternal(LogLevel::INFO,
                     "FastSLAM: Aligned with known marker. Setting mapping particles pose to: %.1f, %.1f, %.1f",
                     static_cast<double>(pose.position.x), static_cast<double>(pose.position.y), Degrees(pose.heading));
    // Mapping shows as frozen while the particles are moved. The previous state is remembered so
    // that a freeze requested earlier is not lifted afterwards.
    const bool wasFrozen = m_MappingFrozen.exchange(true, std::memory_order_acq_rel);
    Reset(false, kMaxImportance);
    if (!wasFrozen)
        m_MappingFrozen.store(false, std::memory_order_release);
    return true;
}

void FastSLAM::FreezeMapping(bool freeze)
{
    Log::instance()->addInternal(LogLevel::INFO, "NavigationMaster: User requested to %s the map. %s",
                                 freeze ? "freeze" : "unfreeze", freeze ? "Localization only!" : "Full SLAM!");
    // Takes effect when Step_parallel next reads the flag; a step that has already read it
    // finishes under the old setting.
    m_MappingFrozen.store(freeze, std::memory_order_release);
}

void FastSLAM::FreezeMap() { m_MappingFrozen.store(true, std::memory_order_release); }

void FastSLAM::ClearMap()
{
    m_TemplateMap.Clear();
    m_MarkerPoses.clear();
}

void FastSLAM::ClearBuffer()
{
    // The particle count and template remain, so a reset onto a pose can fill the set again.
    m_Particles.clear();
    m_LastSegments.clear();
}

int FastSLAM::GetMarkerPositions(std::vector<Pose>& poses) const
{
    poses.insert(poses.end(), m_MarkerPoses.begin(), m_MarkerPoses.end());
    return static_cast<int>(m_MarkerPoses.size());
}

void FastSLAM::AddLoopClosurePose(Pose& pose) { m_MarkerPoses.push_back(pose); }

int FastSLAM::SetLoopClosurePoses(std::vector<Pose>& poses)
{
    // Replaces the whole list, whereas AddLoopClosurePose appends without looking for duplicates.
    m_MarkerPoses = poses;
    return 0;
}

} // namespace Zorvan::Navigation::SLAM
