/*
 * Holds the drawing and scoring steps that the particle types share. The free functions take
 * model, map and pose as arguments, so they also serve particles outside this class hierarchy.
 * Importance links the two halves: scoring produces it, and DrawPoseInMap reads it to choose
 * between a draw over the whole map and one that starts from the present pose.
 */
#include "navigation/slam/ParticleBase.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Zorvan::Navigation::SLAM {

using DataTypes::Pose;

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kJitter = 0.1;
} // namespace

MotionModel& ParticleBase::Model(const char* who) const
{
    if (!m_MotionModel)
        throw std::logic_error(std::string(who) + ": particle has no motion model");
    return *m_MotionModel;
}

void ParticleBase::SampleNewPose(ControlPosition u) { Model("SampleNewPose").SampleMotionModel(u, m_Pose); }

float DrawUniform(MotionModel& model, float low, float high)
{
    // For −0.1 to 0.1, a draw of 0.75 gives 0.05. The draw stays below 1, but rounding to float
    // can still return high itself.
    return static_cast<float>(static_cast<double>(low) +
                              (static_cast<double>(high) - static_cast<double>(low)) * model.SampleRandomDouble());
}

void JitterPose(MotionModel& model, Pose& pose, double positionWidth, double headingWidth, bool withHeading)
{
    const auto jitter = [&model](float v, double width) {
        return DrawUniform(model, static_cast<float>(static_cast<double>(v) - width),
                           static_cast<float>(static_cast<double>(v) + width));
    };
    // For x = 2 and width 0.1, a draw of 0.25 gives 1.95. Without the heading only two draws are
    // taken, which shifts the rest of a seeded sequence.
    pose.position.x = jitter(pose.position.x, positionWidth);
    pose.position.y = jitter(pose.position.y, positionWidth);
    if (withHeading)
        pose.heading = jitter(pose.heading, headingWidth);
}

void ParticleBase::DisturbPose(bool withHeading)
{
    JitterPose(Model("DisturbPose"), m_Pose, kJitter, kJitter, withHeading);
    // The old score belonged to the old pose. Importance 0 also makes the next random pose cover
    // the whole map.
    m_Importance = 0.0f;
}

void DrawPoseInMap(MotionModel& model, const Map& map, float importance, float maxImportance, Pose& pose)
{
    float minX = 0, maxX = 0, minY = 0, maxY = 0;
    map.GetMapLimits(minX, maxX, minY, maxY);
    if (importance <= 0.0f) {
        pose.heading = static_cast<float>(-kPi + 2.0 * kPi * model.SampleRandomDouble());
        pose.position.x = DrawUniform(model, minX, maxX);
        pose.position.y = DrawUniform(model, minY, maxY);
        return;
    }
    // This needs maxImportance above 0 and no smaller than importance, which keeps rel in [0, 1).
    // At importance 500 of 1000, rel is 0.5: half width 0.275 m, half angle 5.5°.
    const float rel = (maxImportance - importance) / maxImportance;
    const float halfWidth = 0.05f + 0.45f * rel;
    const float halfAngle = static_cast<float>(0.017453292519943295 + 0.15707963267948966 * static_cast<double>(rel));
    const float x = pose.position.x;
    const float y = pose.position.y;
    pose.heading = DrawUniform(model, pose.heading - halfAngle, pose.heading + halfAngle);
    pose.position.x = DrawUniform(model, std::min(x - halfWidth, minX), std::max(x + halfWidth, maxX));
    pose.position.y = DrawUniform(model, std::min(y - halfWidth, minY), std::max(y + halfWidth, maxY));
}

float ScoreScan(Map& map, const Pose& pose, std::vector<LineSegment>& segments, bool localizationOnly, int& matched)
{
    float sum = 0.0f;
    matched = 0;
    for (const LineSegment& segment : segments) {
        // A placed copy is matched, so the scan stays in the platform frame for the next particle.
        LineSegment placed = segment.RotateAndShift(pose);
        const float score = map.MatchFeature(placed, pose, localizationOnly);
        // Scores of 2, −1, 0 and 3 give sum 5 and matched 2; a misfit does not lower the sum.
        if (score > 0.0f) {
            sum += score;
            ++matched;
        }
    }
    return sum;
}

} // namespace Zorvan::Navigation::SLAM
