/*
 * Scores a scan against the particle's own line map and then grows that map from it. MatchScan
 * compares the segments at m_Pose, stores the importance and leaves its matches in m_Map;
 * UpdateMap merges them, so it has to follow MatchScan within a step. The remaining methods mostly
 * hand over to the map.
 */
#include "navigation/slam/MappingParticle.h"

#include "core/Log.h"

namespace Zorvan::Navigation::SLAM {

float ScaledImportance(float sum, int matched, std::size_t segments)
{
    if (segments == 0)
        return 0.0f;
    // Dividing as floats keeps the fraction: 3 of 4 segments with sum 6 give 0.75 × 6 = 4.5.
    return static_cast<float>(matched) / static_cast<float>(segments) * sum;
}

MappingParticle::MappingParticle() { m_Map.Init(0, 0, 0, 0, 0, 0, 0, 0); }

MappingParticle::MappingParticle(std::shared_ptr<MotionModel> motionModel, Map map)
    : ParticleBase(std::move(motionModel)), m_Map(std::move(map))
{
}

void MappingParticle::SampleRandomPose(float maxImportance)
{
    DrawPoseInMap(Model("SampleRandomPose"), m_Map, m_Importance, maxImportance, m_Pose);
}

float MappingParticle::MatchScan(std::vector<LineSegment>& segments)
{
    // Observed marks left by the previous scan must be gone before this one is matched.
    m_Map.SetAllLandmarksUnobserved();
    int matched = 0;
    const float sum = ScoreScan(m_Map, m_Pose, segments, false, matched);
    m_Importance = ScaledImportance(sum, matched, segments.size());
    return m_Importance;
}

void MappingParticle::GetMap(std::vector<std::vector<DataTypes::Vector3>>& lines) const
{
    // Lines are appended, so a vector that is reused keeps its earlier entries.
    m_Map.GetFeaturePoints(lines);
}

void MappingParticle::SetMap(Map map) { m_Map.SetMap(std::move(map)); }

void MappingParticle::Reset() { m_Map.Reset(); }

// Update ignores the zeros and the pose; only step matters, since multiples of ten also remove
// short landmarks.
void MappingParticle::UpdateMap(int step) { m_Map.Update(0.0f, 0.0f, m_Pose, step); }

void MappingParticle::SaveMap(const std::string& name, std::vector<DataTypes::Pose> markers, bool fullStatistics) const
{
    m_Map.SaveMap(name, markers, fullStatistics);
}

void MappingParticle::PrintInfo() const
{
    std::vector<LineSegment> lines;
    m_Map.GetLineSegments(lines);
    Log* log = Log::instance();
    log->addInternal(Logging::LogLevel::INFO, std::string("Lines in Map:"));
    for (const LineSegment& line : lines)
        log->addInternal(Logging::LogLevel::INFO, "\t(%0.2f, %0.2f) <-> (%0.2f, %0.2f)",
                         static_cast<double>(line.m_StartPoint.x), static_cast<double>(line.m_StartPoint.y),
                         static_cast<double>(line.m_EndPoint.x), static_cast<double>(line.m_EndPoint.y));
}

} // namespace Zorvan::Navigation::SLAM
