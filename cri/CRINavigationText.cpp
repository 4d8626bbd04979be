/*
 * Formats contour points and particle poses as message text by appending to one pre-sized string;
 * numbers go through the CRINumberText helpers.
 */
#include "cri/CRINavigationText.h"

#include "cri/CRINumberText.h"

namespace Zorvan {

using CRINumberText::AppendG3;
using CRINumberText::AppendInt;
using CRINumberText::MaxNumberChars;

std::string CRIContourText(const std::vector<DataTypes::Vector3>& points)
{
    std::string text;
    if (points.empty())
        return text;
    // The 40 covers the words and the count, and each point needs two numbers: 100 points reserve
    // 40 + 100 * 2 * 24 = 4840 characters.
    text.reserve(40 + points.size() * 2 * MaxNumberChars);
    text += "SENSOR CONTOUR ";
    AppendInt(text, static_cast<long long>(points.size()));
    text += " 0 ";
    for (const DataTypes::Vector3& p : points) {
        AppendG3(text, p.x);
        text += ' ';
        AppendG3(text, p.y);
        text += ' ';
    }
    return text;
}

std::string CRIParticlesText(const std::vector<DataTypes::Pose>& particles, const DataTypes::Pose& mapPose)
{
    std::string text;
    // The extra one is the map pose: 10 particles reserve 16 + 11 * 3 * 24 = 808 characters.
    text.reserve(16 + (particles.size() + 1) * 3 * MaxNumberChars);
    text += "NAV Particles ";
    const auto append = [&text](const DataTypes::Pose& pose) {
        AppendG3(text, pose.position.x);
        text += ' ';
        AppendG3(text, pose.position.y);
        text += ' ';
        AppendG3(text, pose.heading);
        text += ' ';
    };
    for (const DataTypes::Pose& particle : particles)
        append(particle);
    append(mapPose);
    return text;
}

} // namespace Zorvan
