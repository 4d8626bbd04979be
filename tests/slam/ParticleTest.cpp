// The particles of both filters: jitter, random poses drawn from the map,
// weighting a scan against a map, copies and their maps, and particles
// that lack a motion model or a map.

#include "navigation/slam/Particle.h"
#include "navigation/slam/FeatureExtraction.h"
#include "navigation/slam/ImportanceResampler.h"
#include "navigation/slam/MappingParticle.h"
#include "navigation/slam/SearchParticle.h"

#include "support/AllocationCounter.h"
#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Navigation::SLAM::ControlPosition;
using Zorvan::Navigation::SLAM::FeatureExtraction;
using Zorvan::Navigation::SLAM::ImportanceResampler;
using Zorvan::Navigation::SLAM::LineSegment;
using Zorvan::Navigation::SLAM::Map;
using Zorvan::Navigation::SLAM::MappingParticle;
using Zorvan::Navigation::SLAM::MotionModel;
using Zorvan::Navigation::SLAM::Particle;
using Zorvan::Navigation::SLAM::ParticleBase;
using Zorvan::Navigation::SLAM::SearchParticle;
using namespace ZorvanTest::Navigation;

// Model() and FirstDraws() default to this same seed, so a test can work out beforehand which
// numbers a particle built with Model() will draw.
constexpr std::uint32_t kSeed = 71;
constexpr double kPi = std::numbers::pi;

// Each call builds a new model whose draws start at the beginning of the seed's sequence.
// Particles that should share one sequence must be given the same pointer, not two calls of this
// function.
std::shared_ptr<MotionModel> Model(std::uint32_t seed = kSeed)
{
    return std::make_shared<MotionModel>(nullptr, 0.1, seed);
}

// Configuration defaults, limits x −3 … 7, y −1 … 4, the landmarks given.
Map MapOf(std::vector<LineSegment> landmarks)
{
    Map map;
    InitWithDefaults(map);
    map.m_MinX = -3;
    map.m_MaxX = 7;
    map.m_MinY = -1;
    map.m_MaxY = 4;
    // The source carries nothing but the segments. The limits the tests rely on are those set on
    // map above, so they have to survive SetMap.
    Map source;
    source.m_LineSegments = std::move(landmarks);
    map.SetMap(source);
    return map;
}

// Two perpendicular walls: along x from (0, 0) to (4, 0) and along y from
// (6, 0) to (6, 4).
Map TwoWalls() { return MapOf({FittedPiece({0, 0, 0}, {4, 0, 0}), FittedPiece({6, 0, 0}, {6, 4, 0})}); }

// World-frame pieces as a platform at pose sees them.
std::vector<LineSegment> SeenFrom(const Pose& pose, const std::vector<LineSegment>& world)
{
    std::vector<LineSegment> seen;
    // This is the inverse of the platform's pose, so the order matters: the shift puts the
    // platform at the origin, and the turn by minus the heading then goes around it. Turning first
    // would swing the pieces around the world's origin. For the pose (1, 0.5, 0.3) the world point
    // (1, 0) becomes (0, -0.5) and then about (-0.15, -0.48).
    for (const LineSegment& s : world)
        seen.push_back(s.Shift(-pose.position.x, -pose.position.y).Rotate(-pose.heading));
    return seen;
}

// The draws a fresh model of the seed gives first.
std::vector<double> FirstDraws(int n, std::uint32_t seed = kSeed)
{
    // A throwaway model replays the sequence, so looking at the numbers takes none from the
    // particle under test.
    MotionModel model(nullptr, 0.1, seed);
    std::vector<double> draws;
    for (int i = 0; i < n; ++i)
        draws.push_back(model.SampleRandomDouble());
    return draws;
}

// Two hundred seeds are tried with and without the heading, each with a model of its own, so the
// jitter starts at the first draw. The expected pose is computed from the replayed draws, which
// fixes the order of the draws as well as their range.
TEST(Particle, DisturbPoseJittersInOrderAndClearsTheImportance)
{
    struct Case {
        bool withHeading;
        int draws;
    };
    for (const Case c : {Case{false, 2}, Case{true, 3}}) {
        SCOPED_TRACE(c.withHeading);
        for (std::uint32_t seed = 0; seed < 200; ++seed) {
            SearchParticle particle(Model(seed), std::make_shared<Map>(TwoWalls()));
            particle.m_Pose = Pose(1.25f, -0.5f, 2.5f);
            particle.m_Importance = 3.0f;
            particle.DisturbPose(c.withHeading);
            // One number more than the jitter should use is replayed. If the particle's model
            // gives exactly that extra number next, the jitter took two draws without the heading
            // or three with it, no more and no fewer.
            const std::vector<double> u = FirstDraws(c.draws + 1, seed);
            EXPECT_EQ(particle.m_MotionModel->SampleRandomDouble(), u[c.draws]);
            EXPECT_EQ(particle.m_Importance, 0.0f);
            // x from the first draw, y from the second.
            EXPECT_NEAR(particle.m_Pose.position.x, 1.15 + 0.2 * u[0], 1e-6);
            // The jitter is 0.1 m to either side of the start: a draw of 0 gives -0.6, 0.5 leaves
            // y at -0.5, and 1 would give -0.4.
            EXPECT_NEAR(particle.m_Pose.position.y, -0.6 + 0.2 * u[1], 1e-6);
            if (c.withHeading) {
                EXPECT_NEAR(particle.m_Pose.heading, 2.4 + 0.2 * u[2], 1e-6);
            } else {
                // Compared exactly, because a heading that is not jittered must not be touched at
                // all, not even by rounding.
                EXPECT_EQ(particle.m_Pose.heading, 2.5f);
            }
        }
    }
}

// A particle without importance ignores its old pose and is drawn over the whole map and the full
// circle. The first draw is checked against the replayed numbers, the rest by their extremes and
// means.
TEST(Particle, FreshParticlesDrawOverTheMapRectangle)
{
    constexpr int kDraws = 100'000;
    SearchParticle particle(Model(), std::make_shared<Map>(TwoWalls()));
    // Draw order heading, x, y.
    const std::vector<double> u = FirstDraws(3);
    particle.SampleRandomPose(1000);
    EXPECT_NEAR(particle.m_Pose.heading, -kPi + 2 * kPi * u[0], 1e-6);
    EXPECT_NEAR(particle.m_Pose.position.x, -3 + 10 * u[1], 1e-5);
    EXPECT_NEAR(particle.m_Pose.position.y, -1 + 5 * u[2], 1e-5);

    double sumX = 0, sumY = 0, sumH = 0;
    // The start values lie outside what can be drawn, so the first draw replaces them all.
    float lowH = 10, highH = -10, lowX = 100, highX = -100, lowY = 100, highY = -100;
    for (int i = 0; i < kDraws; ++i) {
        particle.m_Importance = 0; // whatever maxImportance says
        particle.SampleRandomPose(i % 2 ? 1.0f : 1000.0f);
        const Pose& p = particle.m_Pose;
        sumX += p.position.x;
        sumY += p.position.y;
        sumH += p.heading;
        lowH = std::min(lowH, p.heading);
        highH = std::max(highH, p.heading);
        lowX = std::min(lowX, p.position.x);
        highX = std::max(highX, p.position.x);
        lowY = std::min(lowY, p.position.y);
        highY = std::max(highY, p.position.y);
    }
    EXPECT_GE(lowH, static_cast<float>(-kPi));
    EXPECT_LT(highH, static_cast<float>(kPi) + 1e-6f);
    // The strip between -π and -3.1 is about 0.042 rad wide, or 0.66 % of the circle. Among
    // 100,000 uniform draws several hundred should land there, so a miss means that the range is
    // too narrow.
    EXPECT_LT(lowH, -3.1f);
    EXPECT_GT(highH, 3.1f);
    EXPECT_GE(lowX, -3.0f);
    EXPECT_LE(highX, 7.0f);
    EXPECT_GE(lowY, -1.0f);
    EXPECT_LE(highY, 4.0f);
    // Uniform: the means within five standard errors (width / sqrt(12 n)).
    const auto se = [](double width) { return 5 * width / std::sqrt(12.0 * kDraws); };
    // The expected means are the middles of the ranges, here (-3 + 7) / 2 = 2. The lambda already
    // contains the factor five: a width of 10 m allows about 0.046 m.
    EXPECT_NEAR(sumX / kDraws, 2.0, se(10));
    EXPECT_NEAR(sumY / kDraws, 1.5, se(5));
    EXPECT_NEAR(sumH / kDraws, 0.0, se(2 * kPi));
}

// An importance above zero narrows the heading to a window around the old one, while the position
// is still drawn over the whole map, stretched where the particle's own window sticks out. The
// importance counts relative to the best one, passed as 1000.
TEST(Particle, WeightedParticlesDrawAroundThemselvesOverTheMap)
{
    // The four bounds are the box around both the map and the particle's window. For the pose (20,
    // -10) with 0.05 m, the high x becomes 20.05 and the low y -10.05, while the low x of -3 and
    // the high y of 4 remain the map's.
    struct Case {
        const char* name;
        Pose pose;
        float importance;
        double halfAngle;
        float lowX, highX, lowY, highY;
    };
    const double degree = kPi / 180;
    const Case cases[] = {
        // Full importance: ±1°, ±0.05 m window inside the map.
        {"best inside", Pose(2, 1, 0.5f), 1000, degree, -3, 7, -1, 4},
        // Outside the map the box stretches to hold the window.
        {"best outside", Pose(20, -10, -1), 1000, degree, -3, 20.05f, -10.05f, 4},
        // Half the best: ±5.5°, ±0.275 m.
        {"half outside", Pose(-9, 5, 0), 500, 5.5 * degree, -9.275f, 7, -1, 5.275f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchParticle particle(Model(), std::make_shared<Map>(TwoWalls()));
        float lowX = 100, highX = -100, lowY = 100, highY = -100;
        double worstAngle = 0;
        for (int i = 0; i < 100'000; ++i) {
            // Pose and importance are restored before every draw, since the draw moves the one and
            // clears the other. Without this the second round would already draw as a particle
            // without importance.
            particle.m_Pose = c.pose;
            particle.m_Importance = c.importance;
            particle.SampleRandomPose(1000);
            EXPECT_EQ(particle.m_Importance, 0.0f);
            // A plain difference is enough here: the headings 0.5, -1 and 0 with at most 5.5°
            // added stay far from ±π, so nothing wraps around.
            worstAngle = std::max(worstAngle, std::fabs(static_cast<double>(particle.m_Pose.heading) - c.pose.heading));
            lowX = std::min(lowX, particle.m_Pose.position.x);
            highX = std::max(highX, particle.m_Pose.position.x);
            lowY = std::min(lowY, particle.m_Pose.position.y);
            highY = std::max(highY, particle.m_Pose.position.y);
        }
        EXPECT_LE(worstAngle, c.halfAngle + 1e-6);
        EXPECT_GT(worstAngle, 0.99 * c.halfAngle);
        // The draws reach the box's edges and stay inside it.
        const float reach = 0.01f * (c.highX - c.lowX);
        // The bounds get 1e-5 of slack for float rounding. The reach is one percent of the box,
        // for example 0.23 m of the 23.05 m in the second case, and some draw has to land in that
        // strip at each edge.
        EXPECT_GE(lowX, c.lowX - 1e-5f);
        EXPECT_LT(lowX, c.lowX + reach);
        EXPECT_LE(highX, c.highX + 1e-5f);
        EXPECT_GT(highX, c.highX - reach);
        const float reachY = 0.01f * (c.highY - c.lowY);
        EXPECT_GE(lowY, c.lowY - 1e-5f);
        EXPECT_LT(lowY, c.lowY + reachY);
        EXPECT_LE(highY, c.highY + 1e-5f);
        EXPECT_GT(highY, c.highY - reachY);
    }
}

// The weight comes from the lengths of the scan pieces that lie on a wall of the map. A search
// particle takes the plain sum, 1 + 0.5 = 1.5, while the particles with their own map arrive at
// 1.0 for the same scan, which agrees with 1.5 times the matched share of 2/3.
TEST(Particle, ScanWeightsAgainstTheMap)
{
    // Seen from a platform at pose: 1 m on the x wall, 0.5 m on the y wall,
    // and a piece at 45° that matches nothing.
    const Pose pose(1.0f, 0.5f, 0.3f);
    const std::vector<LineSegment> world = {FittedPiece({1, 0, 0}, {2, 0, 0}), FittedPiece({6, 1, 0}, {6, 1.5f, 0}),
                                            FittedPiece({1, 2, 0}, {2, 3, 0})};
    std::vector<LineSegment> scan = SeenFrom(pose, world);
    // Only the third piece, the one at 45°, is left in this scan.
    std::vector<LineSegment> unmatched(scan.begin() + 2, scan.end());
    std::vector<LineSegment> none;

    SearchParticle search(Model(), std::make_shared<Map>(TwoWalls()));
    search.m_Pose = pose;
    EXPECT_NEAR(search.MatchScan(scan), 1.5f, 1e-3f); // the sum, not scaled
    EXPECT_NEAR(search.m_Importance, 1.5f, 1e-3f);
    EXPECT_TRUE(search.m_Map->m_LineSegments[0].m_Matched);
    EXPECT_TRUE(search.m_Map->m_LineSegments[1].m_Matched);
    // The piece at 45° matched nothing, yet a search particle must not stage it as a new feature,
    // because its map is shared.
    EXPECT_TRUE(search.m_Map->m_NewFeatures.empty());
    EXPECT_EQ(search.MatchScan(unmatched), 0.0f);
    EXPECT_TRUE(search.m_Map->m_LineSegments[0].m_Matched); // flags are not cleared
    EXPECT_EQ(search.MatchScan(none), 0.0f);

    struct Case {
        const char* name;
        std::vector<LineSegment>* segments;
        float importance;
    };
    for (const Case& c :
         {Case{"two of three", &scan, 1.0f}, Case{"none matching", &unmatched, 0.0f}, Case{"empty", &none, 0.0f}}) {
        SCOPED_TRACE(c.name);
        // Each case gets a new particle with its own map, so flags and staged features of one scan
        // cannot reach the next.
        MappingParticle mapping(Model(), TwoWalls());
        mapping.m_Pose = pose;
        // A value that no case expects shows that MatchScan replaces the old importance and does
        // not add to it.
        mapping.m_Importance = 7.0f;
        EXPECT_NEAR(mapping.MatchScan(*c.segments), c.importance, 1e-3f);
        EXPECT_NEAR(mapping.m_Importance, c.importance, 1e-3f);
        Particle own(Model(), pose, 0, 0, 2.0f, TwoWalls());
        EXPECT_NEAR(own.MatchScan(*c.segments, true), c.importance, 1e-3f);
    }

    // A moved particle weighs less.
    SearchParticle off(Model(), std::make_shared<Map>(TwoWalls()));
    // The particle stands 0.2 m off in y, so the piece on the x wall appears 0.2 m beside that
    // wall and the sum drops below the 1.5 of the true pose.
    off.m_Pose = Pose(1.0f, 0.7f, 0.3f);
    EXPECT_LT(off.MatchScan(scan), 1.4f);
}

// Mapping particles hold their map by value. The test changes a copy and looks at the source, then
// does the same with two copies made by the resampler.
TEST(Particle, MappingCopiesOwnTheirMaps)
{
    MappingParticle source(Model(), TwoWalls());
    std::vector<std::vector<Vector3>> before;
    source.GetMap(before);
    ASSERT_EQ(before.size(), 2u);

    // The copy sees a new wall, stages it and takes it into its map.
    MappingParticle copy = source;
    // This wall at x = -2 lies on neither of the two walls, so it weighs nothing and is staged
    // until UpdateMap moves it into the map.
    std::vector<LineSegment> scan = {FittedPiece({-2, 3, 0}, {-2, 1, 0})};
    EXPECT_EQ(copy.MatchScan(scan), 0.0f);
    copy.UpdateMap(1);
    std::vector<std::vector<Vector3>> copied, after;
    copy.GetMap(copied);
    source.GetMap(after);
    EXPECT_EQ(copied.size(), 3u);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(source.m_Map.m_NewFeatures.empty());

    // Resampled copies too.
    std::vector<MappingParticle> swarm = {source, copy};
    ImportanceResampler resampler(kSeed);
    // Weights are added in the order of the swarm. With 0 and 1 only the second particle, the one
    // with three walls, can be drawn, so both places end up holding copies of it.
    resampler.AddWeight(0);
    resampler.AddWeight(1);
    resampler.Resample(swarm);
    ASSERT_EQ(swarm.size(), 2u);
    // Both places now come from the same particle. Emptying one and still finding three walls in
    // the other shows that they do not share a map.
    swarm[0].Reset();
    EXPECT_TRUE(swarm[0].m_Map.m_LineSegments.empty());
    EXPECT_EQ(swarm[1].m_Map.m_LineSegments.size(), 3u);
}

// Search particles hold a pointer, so copying and resampling must keep both the map and the motion
// model shared. GetMap, SetMap and Reset therefore have to leave the shared map alone, or one
// particle would change it for the whole swarm.
TEST(Particle, SearchCopiesShareOneMap)
{
    auto map = std::make_shared<Map>(TwoWalls());
    std::vector<SearchParticle> swarm(3, SearchParticle(Model(), map));
    swarm[1].m_Pose = Pose(1, 1, 1);
    swarm[1].m_Importance = 2.0f;
    ImportanceResampler resampler(kSeed);
    // Only the middle particle has a weight, so all three places must come from it with its pose
    // and importance.
    for (const float w : {0.0f, 2.0f, 0.0f})
        resampler.AddWeight(w);
    resampler.Resample(swarm);
    ASSERT_EQ(swarm.size(), 3u);
    for (const SearchParticle& p : swarm) {
        EXPECT_EQ(p.m_Map.get(), map.get());
        EXPECT_EQ(p.m_MotionModel.get(), swarm[0].m_MotionModel.get());
        EXPECT_EQ(p.m_Pose, Pose(1, 1, 1));
        EXPECT_EQ(p.m_Importance, 2.0f); // copies keep their source's importance
    }

    // The swarm's map is not the particle's to give away or change.
    std::vector<std::vector<Vector3>> lines = {{{9, 9, 9}}};
    // The list is filled with a marker beforehand. It comes back with just that marker, so GetMap
    // neither clears the caller's list nor adds to it.
    swarm[0].GetMap(lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][0], Vector3(9, 9, 9));
    swarm[0].SetMap(Map());
    swarm[0].Reset();
    // Checked through the test's own pointer, since this is the map that the rest of the swarm
    // sees.
    EXPECT_EQ(map->m_LineSegments.size(), 2u);
}

// A call that needs a missing part must throw a logic_error whose text names that part, instead of
// following a null pointer.
TEST(Particle, MissingPartsAreRefused)
{
    std::vector<LineSegment> scan = {FittedPiece({0, 0, 0}, {1, 0, 0})};
    const auto throwsNaming = [](const char* name, auto fn, const std::string& part) {
        SCOPED_TRACE(name);
        try {
            fn();
            // This marks the test as failed but does not leave it, so the remaining cases still
            // run. An exception of another type is not caught here and ends the test as a failure.
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    };
    // This particle lacks both parts, so the calls on it also settle which one is named: the
    // motion model for a random pose, the map for a match.
    SearchParticle bare;
    SearchParticle noMap(Model(), nullptr);
    SearchParticle noModel(nullptr, std::make_shared<Map>(TwoWalls()));
    MappingParticle mapping;
    Particle own;
    throwsNaming(
        "search: random pose", [&] { bare.SampleRandomPose(1000); }, "motion model");
    throwsNaming(
        "search: match", [&] { bare.MatchScan(scan); }, "map");
    throwsNaming(
        "search: jitter", [&] { bare.DisturbPose(true); }, "motion model");
    throwsNaming(
        "search: motion",
        [&] {
            bare.SampleNewPose({{1, 0, 0}, 0, {}});
        },
        "motion model");
    throwsNaming(
        "search without map: random pose", [&] { noMap.SampleRandomPose(1000); }, "map");
    throwsNaming(
        "search without map: match", [&] { noMap.MatchScan(scan); }, "map");
    throwsNaming(
        "search without model: random pose", [&] { noModel.SampleRandomPose(1000); }, "motion model");
    throwsNaming(
        "mapping: random pose", [&] { mapping.SampleRandomPose(1000); }, "motion model");
    throwsNaming(
        "mapping: jitter", [&] { mapping.DisturbPose(false); }, "motion model");
    throwsNaming(
        "mapping: motion",
        [&] {
            mapping.SampleNewPose({{1, 0, 0}, 0, {}});
        },
        "motion model");
    throwsNaming(
        "own map: random pose", [&] { own.SampleRandomPose(1000); }, "motion model");
    throwsNaming(
        "own map: jitter", [&] { own.DisturbPose(true); }, "motion model");
    // What needs neither works: a default mapping particle matches against
    // its empty map, a search particle without a model matches.
    EXPECT_EQ(mapping.MatchScan(scan), 0.0f);
    // Seen from the default pose, the scan's 1 m piece lies directly on the x wall, hence the
    // weight of 1.
    EXPECT_NEAR(noModel.MatchScan(scan), 1.0f, 1e-3f);
    // The four refused calls on this particle must also have left its pose as it was.
    EXPECT_EQ(bare.m_Pose, Pose());
}

// Unlike the search particle, this type keeps its importance through DisturbPose, SampleRandomPose
// and ResetImportance, and its jitter is wider. The test also follows which constructor arguments
// end up in which fields.
TEST(Particle, OwnMapParticleKeepsItsImportance)
{
    // Built on a map: a random pose in its rectangle.
    Particle drawn(Model(), 3.0f, TwoWalls());
    EXPECT_EQ(drawn.m_Unused, 3.0f);
    EXPECT_GE(drawn.m_Pose.position.x, -3.0f);
    EXPECT_LE(drawn.m_Pose.position.x, 7.0f);
    EXPECT_EQ(drawn.m_Map.m_LineSegments.size(), 2u);

    Particle particle(Model(), Pose(1, 2, 0.5f), 0, 0, 4.0f, TwoWalls());
    EXPECT_EQ(particle.m_Pose, Pose(1, 2, 0.5f));
    EXPECT_EQ(particle.m_Unused, 4.0f);
    particle.m_Importance = 6.0f;
    particle.DisturbPose(true); // ±0.15 m, heading ±π
    EXPECT_EQ(particle.m_Importance, 6.0f);
    // The replay starts at the first draw, so the expectations below hold only if the constructor
    // that takes a pose uses no draws itself.
    const std::vector<double> u = FirstDraws(3);
    EXPECT_NEAR(particle.m_Pose.position.x, 0.85 + 0.3 * u[0], 1e-6);
    EXPECT_NEAR(particle.m_Pose.position.y, 1.85 + 0.3 * u[1], 1e-6);
    // The window is the old heading ±π, so it starts at 0.5 - π, about -2.64, and a draw of 0.5
    // would leave the heading at 0.5.
    EXPECT_NEAR(particle.m_Pose.heading, 0.5 - kPi + 2 * kPi * u[2], 1e-6);
    particle.SampleRandomPose(1000);
    EXPECT_EQ(particle.m_Importance, 6.0f);
    // No result is checked here; the call only has to complete on a particle that has a motion
    // model.
    particle.SampleNewPose({{0.1f, 0, 0}, 0, {}});

    // Staged features are dropped by ResetImportance, the importance stays.
    std::vector<LineSegment> scan = {FittedPiece({-2, 3, 0}, {-2, 1, 0})};
    // At the origin with heading zero the scan's coordinates are also the map's, so the piece at x
    // = -2 matches neither wall and is staged.
    particle.m_Pose = Pose();
    particle.MatchScan(scan, false);
    EXPECT_EQ(particle.m_Map.m_NewFeatures.size(), 1u);
    // Set again after the match, so that the last check speaks about ResetImportance alone.
    particle.m_Importance = 6.0f;
    particle.ResetImportance();
    EXPECT_TRUE(particle.m_Map.m_NewFeatures.empty());
    EXPECT_EQ(particle.m_Importance, 6.0f);

    // Five different numbers show where each one goes: the third ends up in m_Unused, and the
    // local map size stays 0 whatever was passed.
    Particle plain(Model(), 1, 2, 3, 4, 5);
    EXPECT_EQ(plain.m_Unused, 3.0f);
    EXPECT_EQ(plain.m_Map.m_LocalMapSize, 0.0f);
    plain.SetMap(TwoWalls());
    EXPECT_EQ(plain.m_Map.m_LineSegments.size(), 2u);
}

// This plays one round of the search on scans of a simulated world: scatter a swarm, weigh every
// particle against the scan and take the best. It then checks that the importance really falls as
// the pose moves away from the truth, which is what makes taking the best meaningful.
TEST(Particle, BestSearchParticleOnTheWorldStandsAtTheTruth)
{
    const ScanWorld world = ScanWorld::Load("lshape");
    const auto map = std::make_shared<Map>(WorldMap(world));
    FeatureExtraction extractor;
    extractor.Initialize(15, 1.05f, 0.03f, 0.03f, 0.0062831854f);
    std::mt19937 random(72);
    const auto model = Model();
    const double degree = kPi / 180;
    for (int k = 0; k < 10; ++k) {
        const Pose truth = world.RandomFreePose(random, 0.5f);
        SCOPED_TRACE(testing::Message() << "truth " << truth.position.ToString() << " heading " << truth.heading);
        std::vector<LineSegment> scan;
        extractor.SequentialSegmentation(world.ScanAt(truth, 700 + k).points, scan);
        ASSERT_FALSE(scan.empty());

        // 99 scattered, one placed near the truth.
        std::vector<SearchParticle> swarm(100, SearchParticle(model, map));
        // All copies draw from the one shared model and so get different poses. With a separate
        // model of the same seed each, the hundred particles would land on the same spot.
        for (SearchParticle& p : swarm)
            p.SampleRandomPose(1000);
        // About 0.11 m and 1.7° from the truth, well inside the 0.5 m and 15° allowed below, so
        // the swarm holds at least one acceptable answer however the others fall.
        swarm[37].m_Pose = Pose(truth.position.x + 0.1f, truth.position.y - 0.05f, truth.heading + 0.03f);
        std::size_t best = 0;
        // MatchScan stores its result in the particle, so the best one's importance can be read
        // back without matching again. For i = 0 the outcome does not matter, as best is already
        // 0; after that best is always an earlier particle that has been weighed. On a tie the
        // earlier one stays.
        for (std::size_t i = 0; i < swarm.size(); ++i)
            if (swarm[i].MatchScan(scan) > swarm[best].m_Importance)
                best = i;
        const PoseError error = ComparePoses(swarm[best].m_Pose, truth);
        EXPECT_LT(error.distance, 0.5);
        EXPECT_LT(error.heading, 15 * degree);

        // Importance falls with the error.
        const auto importanceAt = [&](float dx, float dy, float dh) {
            // A new particle for every offset, so that no pose or importance carries over from the
            // previous call.
            SearchParticle p(model, map);
            p.m_Pose = Pose(truth.position.x + dx, truth.position.y + dy, truth.heading + dh);
            return p.MatchScan(scan);
        };
        const float atTruth = importanceAt(0, 0, 0);
        EXPECT_GT(atTruth, importanceAt(0.2f, 0, 0));
        EXPECT_GT(importanceAt(0.2f, 0, 0), importanceAt(0.6f, 0, 0));
        EXPECT_GT(importanceAt(0, 0.2f, 0), importanceAt(0, 0.6f, 0));
        EXPECT_GT(atTruth, importanceAt(0, 0, static_cast<float>(5 * degree)));
        EXPECT_GT(importanceAt(0, 0, static_cast<float>(5 * degree)),
                  importanceAt(0, 0, static_cast<float>(15 * degree)));
    }
}

// Drawing, moving and matching run for every particle on every update, so they must not touch the
// heap. Map, extractor, scan, model and particle are therefore all built before the counter
// starts.
TEST(Particle, DrawingAndLocalisationMatchingAllocateNothing)
{
    const ScanWorld world = ScanWorld::Load("lshape");
    const auto map = std::make_shared<Map>(WorldMap(world));
    FeatureExtraction extractor;
    extractor.Initialize(15, 1.05f, 0.03f, 0.03f, 0.0062831854f);
    std::vector<LineSegment> scan;
    const Pose truth(2, 2, 0.3f);
    extractor.SequentialSegmentation(world.ScanAt(truth, 7).points, scan);
    ASSERT_FALSE(scan.empty());
    const auto model = Model();
    SearchParticle particle(model, map);
    particle.m_Pose = truth;
    float total = 0;
    ZorvanTest::AllocationCounter counter;
    for (int i = 0; i < 100; ++i) {
        model->SampleMotionModel({{0.05f, 0.01f, 0}, 0.02, Pose(1, 1, 0.5f)}, particle.m_Pose);
        particle.SampleNewPose({{0.05f, 0.01f, 0}, 0.02, Pose(1, 1, 0.5f)});
        particle.DisturbPose(i % 2 == 0);
        // The importance runs through 0, 500 and 1000, so the draw is measured without importance,
        // at half the best and at the best.
        particle.m_Importance = static_cast<float>(i % 3) * 500.0f;
        particle.SampleRandomPose(1000);
        // The random draw has moved the particle. Back at the truth the scan meets the walls it
        // was taken from, so the match has real work to do.
        particle.m_Pose = truth;
        total += particle.MatchScan(scan);
    }
    EXPECT_EQ(counter.Count(), 0u);
    // A total above zero shows that pieces did match, so the count of zero was not reached by
    // loops that found nothing.
    EXPECT_GT(total, 0.0f);
}

} // namespace
