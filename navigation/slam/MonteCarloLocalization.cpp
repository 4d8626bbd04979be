/*
 * Searches for an unknown pose through repeated calls of Step, once Init has built the map that
 * loading and unloading work on. Step scores every particle against the scan, then either accepts
 * the best one, gathers the set around the best or the seed, or scatters it over the map again.
 * Gathering and scattering both set importances to 0, so the best pose carries meaning after
 * scoring and before the next move. A scatter makes the set match the configured count, while a
 * gather only fills it up to that count.
 */
#include "navigation/slam/MonteCarloLocalization.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Zorvan::Navigation::SLAM {

using DataTypes::Pose;

MonteCarloLocalization::MonteCarloLocalization(std::optional<std::uint32_t> resamplerSeed) : m_Resampler(resamplerSeed)
{
}

void MonteCarloLocalization::Init(std::shared_ptr<MotionModel> model, int numParticles, float minimumFeatureLength,
                                  float maxAverageLineDist, float maxAngleDiff, float weightRho, float weightTheta,
                                  float localMapSize, float pruneAverageLineDist, float pruneAngleDiff,
                                  std::string& mapFilename)
{
    auto map = std::make_shared<Map>();
    // Map::Init takes its eight floats in another order than this method does. A swapped pair
    // would still compile, so check both lists when changing either.
    map->Init(localMapSize, minimumFeatureLength, maxAverageLineDist, maxAngleDiff, pruneAverageLineDist,
              pruneAngleDiff, weightRho, weightTheta);
    m_SearchMap = std::move(map);
    m_NumParticles = numParticles;
    m_SearchSeedSet = false;
    m_MotionModel = std::move(model);
    m_MapFilename = mapFilename;
    LoadMap();
}

void MonteCarloLocalization::LoadMap()
{
    // Without a file name nothing is scattered here. After a first Init the set then stays empty
    // until a seed, a Reset or a Step that finds no candidate fills it.
    if (m_MapFilename.empty())
        return;
    m_SearchMap->LoadMap(m_MapFilename);
    Reset(kMaxImportance);
}

bool MonteCarloLocalization::LoadMap(std::string& name)
{
    // Cleared before loading, so that a failure leaves no particles placed for the previous map.
    // The name is not stored: a later LoadMap() still uses the configured one.
    m_Particles.clear();
    if (m_SearchMap->LoadMap(name) != 0)
        return false;
    Reset(kMaxImportance);
    return true;
}

void MonteCarloLocalization::UnloadMap()
{
    m_MapFilename.clear();
    // The map object is emptied in place, not replaced, because the particles hold shared pointers
    // to the same one.
    m_SearchMap->Reset();
}

void MonteCarloLocalization::Reset(float maxImportance)
{
    m_Particles.clear();
    // The prototype has importance 0, so each copy draws from the whole map rectangle with any
    // heading, whatever maxImportance is. The undecided count and the seed are left as they are.
    const SearchParticle prototype(m_MotionModel, m_SearchMap);
    for (int i = 0; i < m_NumParticles; ++i) {
        m_Particles.push_back(prototype);
        m_Particles.back().SampleRandomPose(maxImportance);
    }
}

bool MonteCarloLocalization::Step(std::vector<LineSegment>& segments, ControlPosition)
{
    // No segments: both thresholds would be 0 and any particle "found".
    if (segments.empty())
        return false;
    const float length = ComputeMaximumImportance(segments);
    m_Resampler.Reset();
    float best = 0.0f;
    for (SearchParticle& particle : m_Particles) {
        const float w = particle.MatchScan(segments);
        m_Resampler.AddWeight(w);
        best = std::max(best, w);
    }
    // With 10 m of lines and the default ratios, candidate is 5 and accept is 9.9. A best of 9.95
    // is found, 7 is undecided, and 3 scatters the set unless a seed is set.
    const float candidate = m_CandidateRatio * length;
    const float accept = m_AcceptRatio * length;
    // The candidate test matters only when the ratios are set so that accept lies below candidate.
    // A score between the two then counts as found only in a seeded search.
    if (best >= accept && (best >= candidate || m_SearchSeedSet)) {
        // The particles keep their poses and scores here, so GetBestPose returns the pose that was
        // found.
        m_SearchSeedSet = false;
        return true;
    }
    // A seeded search returns to the seed after each miss instead of following the best particle,
    // and Step does not scatter it. The seed stays in force until a step succeeds or Init drops
    // it.
    if (m_SearchSeedSet) {
        ++m_UndecidedCount;
        GatherAround(m_SearchSeed);
        return false;
    }
    if (best < candidate) {
        // The resampling's draws keep the seeded sequence; the scatter
        // discards its result.
        if (best > 0.0f)
            m_Resampler.Resample(m_Particles);
        Reset(length);
        m_UndecidedCount = 0;
        return false;
    }
    ++m_UndecidedCount;
    // Counting from 0, nine undecided steps gather around the best particle and the tenth
    // scatters, so the search does not stay at a place that fits only in part.
    if (m_UndecidedCount > kMaxUndecidedSteps)
        Reset(length);
    else
        SetAllToBest();
    return false;
}

std::size_t MonteCarloLocalization::BestIndex() const
{
    std::size_t best = m_Particles.size();
    // Starting from the lowest float lets importance 0 win, as after a scatter, when index 0 is
    // returned. An empty set yields size(), which makes at() in GetBestPose throw.
    float highest = std::numeric_limits<float>::lowest();
    for (std::size_t i = 0; i < m_Particles.size(); ++i) {
        if (m_Particles[i].m_Importance > highest) {
            highest = m_Particles[i].m_Importance;
            best = i;
        }
    }
    return best;
}

Pose MonteCarloLocalization::GetBestPose() const { return m_Particles.at(BestIndex()).m_Pose; }

void MonteCarloLocalization::GatherAround(const Pose& pose)
{
    // After a failed load the set is empty while the count is not: fill it
    // first instead of addressing particles that do not exist.
    const std::size_t count = static_cast<std::size_t>(std::max(0, m_NumParticles));
    if (m_Particles.size() < count) {
        const SearchParticle prototype(m_MotionModel, m_SearchMap);
        while (m_Particles.size() < count) {
            m_Particles.push_back(prototype);
            m_Particles.back().SampleRandomPose(kMaxImportance);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        SearchParticle& particle = m_Particles[i];
        particle.m_Pose = pose;
        // Each particle gets its own jitter around the same pose; without it all would score alike
        // and the search could not improve. It also sets the importance to 0.
        particle.DisturbPose(true);
    }
}

void MonteCarloLocalization::SetSearchSeed(Pose pose)
{
    m_SearchSeed = pose;
    m_SearchSeedSet = true;
    GatherAround(m_SearchSeed);
}

void MonteCarloLocalization::SetAllToSearchSeed()
{
    if (m_SearchSeedSet)
        GatherAround(m_SearchSeed);
}

void MonteCarloLocalization::SetAllToBest()
{
    // A copy is needed, since GatherAround overwrites the very particles the best pose comes from.
    const Pose best = GetBestPose();
    GatherAround(best);
}

float MonteCarloLocalization::ComputeMaximumImportance(std::vector<LineSegment>& segments)
{
    float length = 0.0f;
    for (const LineSegment& segment : segments)
        length += segment.GetLength();
    return length;
}

void MonteCarloLocalization::GetParticlePoses(std::vector<Pose>& poses)
{
    poses.clear();
    for (const SearchParticle& particle : m_Particles)
        poses.push_back(particle.m_Pose);
}

void MonteCarloLocalization::GetMapLines(std::vector<std::vector<DataTypes::Vector3>>& lines) const
{
    if (m_SearchMap)
        m_SearchMap->GetFeaturePoints(lines);
}

void MonteCarloLocalization::GetLoopClosurePoints(std::vector<Pose>& poses) const
{
    if (m_SearchMap)
        m_SearchMap->GetLoopClosurePoints(poses);
}

void MonteCarloLocalization::SetParameters(int numParticles, float candidateRatio, float acceptRatio,
                                           float minimumFeatureLength, float maxAngleDiff, float maxAverageLineDist,
                                           float localMapSize, float weightTheta, float weightRho, float pruneAngleDiff,
                                           float pruneAverageLineDist)
{
    // The set is not resized here. A larger count is filled up by the next gather, but surplus
    // particles go only with the next scatter.
    m_NumParticles = numParticles;
    m_CandidateRatio = candidateRatio;
    m_AcceptRatio = acceptRatio;
    if (!m_SearchMap)
        return;
    Map& map = *m_SearchMap;
    map.Init(localMapSize, minimumFeatureLength, maxAverageLineDist, maxAngleDiff, pruneAverageLineDist, pruneAngleDiff,
             weightRho, weightTheta);
    // Init shrank the limits to ±localMapSize / 2: keep them covering the
    // loaded landmarks, or the search would scatter over the map's middle.
    for (const LineSegment& landmark : map.m_LineSegments) {
        for (const DataTypes::Vector3& p : {landmark.m_StartPoint, landmark.m_EndPoint}) {
            // The limits only ever widen: with limits of ±10, a landmark end at x = 14.5 moves
            // m_MaxX to 14.5 and leaves m_MinX alone.
            map.m_MinX = std::min(map.m_MinX, p.x);
            map.m_MaxX = std::max(map.m_MaxX, p.x);
            map.m_MinY = std::min(map.m_MinY, p.y);
            map.m_MaxY = std::max(map.m_MaxY, p.y);
        }
    }
}

void MonteCarloLocalization::GetParameters(int& numParticles, float& candidateRatio, float& acceptRatio,
                                           float& minimumFeatureLength, float& maxAngleDiff, float& maxAverageLineDist,
                                           float&, float& weightTheta, float& weightRho, float& pruneAngleDiff,
                                           float& pruneAverageLineDist) const
{
    numParticles = m_NumParticles;
    candidateRatio = m_CandidateRatio;
    acceptRatio = m_AcceptRatio;
    // Before Init only the count and the two ratios are written; the other outputs keep the
    // caller's values.
    if (!m_SearchMap)
        return;
    // Takes the map's third output, so the caller's local map size, an unnamed parameter here,
    // stays untouched.
    float unwritten = 0.0f;
    m_SearchMap->GetParameters(maxAngleDiff, maxAverageLineDist, unwritten, weightTheta, weightRho, pruneAngleDiff,
                               pruneAverageLineDist, minimumFeatureLength);
}

} // namespace Zorvan::Navigation::SLAM
