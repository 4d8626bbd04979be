/*
 * Implements the particle whose copies all score against one shared map. Drawing uses up the
 * importance and matching sets it again, so scores are valid until the next draw.
 */
#include "navigation/slam/SearchParticle.h"

#include <stdexcept>
#include <string>

namespace Zorvan::Navigation::SLAM {

SearchParticle::SearchParticle(std::shared_ptr<MotionModel> motionModel, std::shared_ptr<Map> map)
    : ParticleBase(std::move(motionModel)), m_Map(std::move(map))
{
}

Map& SearchParticle::SharedMap(const char* who) const
{
    if (!m_Map)
        throw std::logic_error(std::string(who) + ": search particle has no map");
    return *m_Map;
}

void SearchParticle::SampleRandomPose(float maxImportance)
{
    // Fetched before the call, so a missing model is reported ahead of a missing map.
    MotionModel& model = Model("SampleRandomPose");
    DrawPoseInMap(model, SharedMap("SampleRandomPose"), m_Importance, maxImportance, m_Pose);
    m_Importance = 0.0f;
}

float SearchParticle::MatchScan(std::vector<LineSegment>& segments)
{
    Map& map = SharedMap("MatchScan");
    int matched = 0;
    // The plain sum is kept and matched ignored, because Step compares it with fractions of the
    // scan's total line length.
    m_Importance = ScoreScan(map, m_Pose, segments, true, matched);
    return m_Importance;
}

void SearchParticle::GetMap(std::vector<std::vector<DataTypes::Vector3>>&) const {}
void SearchParticle::SetMap(Map) {}
void SearchParticle::Reset() {}

} // namespace Zorvan::Navigation::SLAM
