// The mapping filter's step and queries on small hand-made maps: empty and
// premature steps, the worker split, frozen mapping, zero importances, the
// best-particle queries, configuration, resets, markers and loop closure.

#include "navigation/slam/FastSLAM.h"

#include "core/Log.h"
#include "support/LogCapture.h"
#include "support/PlatformFiles.h"
#include "support/navigation/SlamRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::SLAM::ControlPosition;
using Zorvan::Navigation::SLAM::FastSLAM;
using Zorvan::Navigation::SLAM::LineSegment;
using Zorvan::Navigation::SLAM::Map;
using Zorvan::Navigation::SLAM::MappingParticle;
using ZorvanTest::DrainRelay;
using ZorvanTest::TextsOf;
using namespace ZorvanTest::Navigation;

// One fixed seed makes the filters' random draws repeat from run to run, so checks on drawn poses
// give the same result each time.
constexpr std::uint32_t kSeed = 71;
// Radians in one degree, about 0.01745. The division is done in double and narrowed once.
constexpr float kDegree = static_cast<float>(std::numbers::pi / 180);

// Hides the seed and the fixed 0.1 so that a test varies just the particle count and the local map
// size.
void InitDefaults(FastSLAM& slam, int n, float localMapSize = 10.0f)
{
    InitWithDefaults(slam, n, kSeed, 0.1, localMapSize);
}

// A map with two perpendicular walls and the given markers.
std::shared_ptr<Map> WallsMap(std::vector<Pose> markers = {})
{
    // The map is put together in a local object and copied into the shared one at the end, so
    // callers get separate maps and can't disturb one another.
    Map source;
    InitWithDefaults(source);
    // One wall lies along y = 0 from x = 0 to 4, the other along x = 6 from y = 0 to 4. Being
    // perpendicular, they pin down both coordinates and the heading.
    source.m_LineSegments = {FittedPiece({0, 0, 0}, {4, 0, 0}, 3), FittedPiece({6, 0, 0}, {6, 4, 0})};
    // The segments were assigned directly, so the list of matches is sized by hand, one entry for
    // each of the two walls.
    source.m_MatchedFeatures.resize(2);
    source.FindMostObservedLine();
    source.m_MarkerPoses = std::move(markers);
    return std::make_shared<Map>(source);
}

// What a platform at pose sees of the two walls.
std::vector<LineSegment> WallsSeenFrom(const Pose& pose)
{
    std::vector<LineSegment> seen;
    const auto map = WallsMap();
    for (const LineSegment& wall : map->m_LineSegments) {
        // World to platform frame: the shift has to come before the rotation, because the rotation
        // turns about the origin and the platform must already be there. From (1, 1, 0) the wall
        // (0, 0)-(4, 0) is seen as (-1, -1)-(3, -1).
        const LineSegment piece = wall.Shift(-pose.position.x, -pose.position.y).Rotate(-pose.heading);
        seen.push_back(piece);
    }
    return seen;
}

// Returns a particle's map as plain points, so two maps can be compared exactly with EXPECT_EQ.
std::vector<std::vector<Vector3>> Lines(const MappingParticle& particle)
{
    std::vector<std::vector<Vector3>> lines;
    particle.GetMap(lines);
    return lines;
}

// Compares whole messages, so a change in wording or number format of a log line fails the tests
// that use it.
bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Moves the platform 5 cm along its own x axis in one step. Several tests rely on this length.
const ControlPosition kForward{{0.05f, 0, 0}, 0.01, Pose(0, 0, 0)};

TEST(FastSLAM, EmptyScanAndStepBeforeInitChangeNothing)
{
    FastSLAM slam(kSeed);
    std::vector<LineSegment> seen = WallsSeenFrom(Pose(1, 1, 0));
    // Before Init: no worker slot, no particle; nothing happens.
    EXPECT_EQ(slam.Step_parallel(seen, kForward), Pose());
    EXPECT_EQ(slam.m_StepCount, 0);
    EXPECT_TRUE(slam.m_LastSegments.empty());

    InitDefaults(slam, 10);
    slam.Reset(Pose(1, 1, 0), WallsMap());
    // One real step gives the baseline: the estimate, a copy of the particles and the number of
    // stored segments. The empty steps that follow must leave all three as they are.
    const Pose best = slam.Step_parallel(seen, kForward);
    const std::vector<MappingParticle> before = slam.m_Particles;
    const std::size_t stored = slam.m_LastSegments.size();
    std::vector<LineSegment> none;
    // The control asks for a whole metre, so motion applied in spite of the empty scan would show
    // at once in the poses compared below. The call returns the previous estimate.
    EXPECT_EQ(slam.Step_parallel(none, {{1, 0, 0}, 1.0, {}}), best);
    EXPECT_EQ(slam.Step(none, {{1, 0, 0}, 1.0, {}}), best);
    // Still the one real step: a step with an empty scan isn't counted, in either the parallel or
    // the plain variant.
    EXPECT_EQ(slam.m_StepCount, 1);
    EXPECT_EQ(slam.m_LastSegments.size(), stored);
    // The one-metre control wasn't stored over the last real one.
    EXPECT_EQ(slam.m_LastControl.delta, kForward.delta);
    ASSERT_EQ(slam.m_Particles.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(slam.m_Particles[i].m_Pose, before[i].m_Pose);
        EXPECT_EQ(Lines(slam.m_Particles[i]), Lines(before[i]));
    }
}

// WorkerRange gives half-open ranges [first, last). Worker 0 takes n / 2 rounded down and worker 1
// the rest, so together they cover the particles without gap or overlap: 101 splits into 0-50 and
// 50-101.
TEST(FastSLAM, WorkersSplitTheParticles)
{
    FastSLAM slam(kSeed);
    // Init has to run first, because it creates the worker slots. Its particle count doesn't
    // matter here, since WorkerRange is given n directly.
    InitDefaults(slam, 1);
    struct Case {
        std::size_t n;
        unsigned first0, last0, first1, last1;
    };
    // With one particle worker 0 gets the empty range 0-0 and worker 1 does the work. With none,
    // both ranges are empty.
    for (const Case& c : {Case{100, 0, 50, 50, 100}, Case{101, 0, 50, 50, 101}, Case{1, 0, 0, 0, 1},
                          Case{0, 0, 0, 0, 0}, Case{7, 0, 3, 3, 7}}) {
        // No case expects 9, so an output that WorkerRange fails to write is caught, also where
        // the right answer is 0.
        unsigned first = 9, last = 9;
        slam.WorkerRange(c.n, 0, first, last);
        EXPECT_EQ(first, c.first0) << c.n;
        EXPECT_EQ(last, c.last0) << c.n;
        slam.WorkerRange(c.n, 1, first, last);
        EXPECT_EQ(first, c.first1) << c.n;
        EXPECT_EQ(last, c.last1) << c.n;
    }
}

// Freezing stops the map updates but not the filter: particles still move and are still weighted.
// The last step, unfrozen and with the same scan, proves that the frozen flag was what kept the
// new wall out.
TEST(FastSLAM, FrozenMappingFiltersWithoutTouchingMaps)
{
    FastSLAM slam(kSeed);
    InitDefaults(slam, 20);
    slam.Reset(Pose(1, 1, 0), WallsMap());
    slam.FreezeMapping(true);
    // A new wall the maps do not hold: unfrozen it would be mapped.
    std::vector<LineSegment> seen = WallsSeenFrom(Pose(1, 1, 0));
    // Given in the platform frame. Seen from (1, 1, 0) it is the world line from (0, 4) to (0, 2),
    // well away from the two known walls.
    seen.push_back(FittedPiece({-1, 3, 0}, {-1, 1, 0}));
    // The expected lines go through a particle's GetMap too, so both sides of the comparison are
    // produced in the same way.
    const auto template_ = Lines(MappingParticle(nullptr, *WallsMap()));
    for (int step = 0; step < 5; ++step)
        slam.Step_parallel(seen, kForward);
    EXPECT_EQ(slam.m_StepCount, 5);
    for (const MappingParticle& particle : slam.m_Particles) {
        EXPECT_EQ(Lines(particle), template_);
        // Nothing staged piles up while no map is updated.
        EXPECT_TRUE(particle.m_Map.m_NewFeatures.empty());
        // Frozen steps must not collect matches either. Left in place, they would grow with the
        // number of steps and enter the maps on unfreezing.
        for (const auto& matched : particle.m_Map.m_MatchedFeatures)
            EXPECT_TRUE(matched.empty());
        // From x = 1, five steps give 1.25 without noise; the bound leaves 5 cm for the random
        // part of the motion.
        EXPECT_GT(particle.m_Pose.position.x, 1.2f); // moved 5 × 5 cm
        EXPECT_GT(particle.m_Importance, 0.0f); // weighted
    }
    slam.FreezeMapping(false);
    slam.Step_parallel(seen, kForward);
    // A single unfrozen step adds the new wall and nothing else: two template lines become three,
    // as the known walls are matched and not added again.
    EXPECT_EQ(Lines(slam.m_Particles[0]).size(), template_.size() + 1);
}

TEST(FastSLAM, ZeroImportancesKeepTheSetAndEstimateParticleZero)
{
    // Particles are set apart at x = 0, 1, 2 and 3, so resampling would show up as repeated or
    // missing positions.
    FastSLAM slam(kSeed);
    InitDefaults(slam, 4);
    for (std::size_t i = 0; i < 4; ++i)
        slam.m_Particles[i].m_Pose = Pose(static_cast<float>(i), 0, 0);
    // Empty maps: nothing scores. No motion: no draw.
    std::vector<LineSegment> seen = WallsSeenFrom(Pose());
    // With no weight at all the estimate is particle 0's pose. A plain mean would give x = 1.5
    // instead.
    EXPECT_EQ(slam.Step_parallel(seen, ControlPosition{}), Pose(0, 0, 0));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(slam.m_Particles[i].m_Pose, Pose(static_cast<float>(i), 0, 0));
    // Moves particle 0 away from the others, so the next check can't pass on an estimate left over
    // from the step.
    slam.m_Particles[0].m_Pose = Pose(7, 7, 0);
    for (MappingParticle& particle : slam.m_Particles)
        particle.m_Importance = 0;
    // The importances sum to zero, so a weighted mean would divide by zero; the method falls back
    // to particle 0.
    slam.ComputeParticleCOG();
    EXPECT_EQ(slam.m_BestPose, Pose(7, 7, 0));
    // Weighted: the importance-weighted mean, headings arithmetically.
    slam.m_Particles[1].m_Pose = Pose(1, 0, 3.0f);
    slam.m_Particles[2].m_Pose = Pose(2, 4, -3.0f);
    slam.m_Particles[1].m_Importance = 1;
    slam.m_Particles[2].m_Importance = 3;
    slam.ComputeParticleCOG();
    // Weights 1 and 3 give x = (1·1 + 3·2) / 4 = 1.75 and y = (1·0 + 3·4) / 4 = 3. Particles 0 and
    // 3 have no weight and don't count.
    EXPECT_NEAR(slam.m_BestPose.position.x, 1.75f, 1e-6f);
    EXPECT_NEAR(slam.m_BestPose.position.y, 3.0f, 1e-6f);
    // (1·3 + 3·(-3)) / 4 = -1.5. A circular mean would lie near -3.07, so this value fixes the
    // arithmetic one.
    EXPECT_NEAR(slam.m_BestPose.heading, -1.5f, 1e-6f);
    slam.ClearBuffer();
    slam.ComputeParticleCOG();
    EXPECT_NEAR(slam.m_BestPose.heading, -1.5f, 1e-6f); // no particle: kept
}

// The ways to ask for the best particle answer an empty set differently: GetBestParticle,
// GetMapPointer and SaveMap throw, GetBestParticlePose reports it through its return value, and
// GetParticlePoses adds nothing.
TEST(FastSLAM, BestParticleQueries)
{
    ZorvanTest::PlatformRoot root;
    // Made before the cases run, since they save a map and load it back.
    std::filesystem::create_directories(root.Path() / "Data" / "Maps");
    struct Case {
        const char* name;
        std::vector<float> importances;
        int best; // −1: none
        int bestPose; // GetBestParticlePose's particle, −1: none
        int mapOf; // GetMapPointer/SaveMap, −1: throws
        // The order is that of the particles, with the best moved to the end: 0.2, 0.7, 0.7 gives
        // 0, 2, 1. When all importances are 0 nothing is moved.
        std::vector<int> order; // GetParticlePoses after the existing entry
    };
    // Of equal importances the first wins, so in the fourth row particle 1 is best and not
    // particle 2.
    const Case cases[] = {
        {"none", {}, -1, -1, -1, {}},
        {"one at 0", {0}, 0, 0, 0, {0}},
        {"several at 0", {0, 0, 0}, 0, 0, 0, {0, 1, 2}},
        {"0.2 0.7 0.7", {0.2f, 0.7f, 0.7f}, 1, 1, 1, {0, 2, 1}},
        {"last best", {0.1f, 0.2f, 0.9f}, 2, 2, 2, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastSLAM slam(kSeed);
        // Init refuses a count below 1, so the empty case starts with one particle and the resize
        // below removes it.
        InitDefaults(slam, static_cast<int>(std::max<std::size_t>(1, c.importances.size())));
        slam.m_Particles.resize(c.importances.size());
        for (std::size_t i = 0; i < c.importances.size(); ++i) {
            slam.m_Particles[i].m_Importance = c.importances[i];
            slam.m_Particles[i].m_Pose = Pose(static_cast<float>(i), 0, 0);
            // Particle i's map holds i + 1 lines.
            for (std::size_t k = 0; k <= i; ++k)
                slam.m_Particles[i].m_Map.m_LineSegments.push_back(
                    FittedPiece({0, static_cast<float>(k), 0}, {1, static_cast<float>(k), 0}));
        }
        // A pose no particle has. It must come back unchanged when there is no best particle.
        Pose pose(-5, -5, 0);
        if (c.best < 0) {
            EXPECT_THROW(slam.GetBestParticle(), std::out_of_range);
        } else {
            EXPECT_EQ(slam.GetBestParticle().m_Pose, Pose(static_cast<float>(c.best), 0, 0));
        }
        // Mind the sense of the return value: true means that no particle was found, false that
        // the pose was written.
        EXPECT_EQ(slam.GetBestParticlePose(pose), c.bestPose < 0);
        EXPECT_EQ(pose, c.bestPose < 0 ? Pose(-5, -5, 0) : Pose(static_cast<float>(c.bestPose), 0, 0));
        if (c.mapOf < 0) {
            EXPECT_THROW(slam.GetMapPointer(), std::out_of_range);
            EXPECT_THROW(slam.SaveMap("best"), std::out_of_range);
        } else {
            // The pointer leads into the filter's own particle and is not a copy, so it must not
            // be kept across calls that rebuild or resize the set.
            EXPECT_EQ(slam.GetMapPointer(), &slam.m_Particles[static_cast<std::size_t>(c.mapOf)].m_Map);
            slam.SaveMap("best");
            Map saved;
            // SaveMap takes the bare name while LoadMap needs the .xml extension, and returns 0 on
            // success.
            ASSERT_EQ(saved.LoadMap("best.xml"), 0);
            // The number of lines tells whose map was saved, as particle i holds i + 1 of them.
            EXPECT_EQ(saved.m_LineSegments.size(), static_cast<std::size_t>(c.mapOf + 1));
        }
        // The entry already in the list must survive in front, because GetParticlePoses appends.
        std::vector<Pose> poses = {Pose(9, 9, 9)};
        slam.GetParticlePoses(poses);
        ASSERT_EQ(poses.size(), c.order.size() + 1);
        EXPECT_EQ(poses[0], Pose(9, 9, 9));
        for (std::size_t i = 0; i < c.order.size(); ++i)
            EXPECT_EQ(poses[i + 1].position.x, static_cast<float>(c.order[i])) << i;
    }
}

TEST(FastSLAM, ConfigurationAndParticleCounts)
{
    FastSLAM slam(kSeed);
    InitDefaults(slam, 5, 10.0f);
    ASSERT_EQ(slam.m_Particles.size(), 5u);
    EXPECT_EQ(slam.m_Threads.size(), 2u);
    // Different line counts mark the particles, so the checks after the second Init can tell which
    // ones were kept.
    for (std::size_t i = 0; i < 5; ++i) {
        slam.m_Particles[i].m_Pose = Pose(1, 2, 3);
        slam.m_Particles[i].m_Map.m_LineSegments.assign(i + 1, FittedPiece({0, 0, 0}, {1, 0, 0}));
    }
    // Init with three keeps the first three with their maps, at the origin.
    InitDefaults(slam, 3, 10.0f);
    ASSERT_EQ(slam.m_Particles.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(slam.m_Particles[i].m_Map.m_LineSegments.size(), i + 1);
        EXPECT_EQ(slam.m_Particles[i].m_Pose, Pose(0, 0, 0));
    }

    // SetParameters keeps Init's local map size; empty template: N at the reset pose.
    slam.m_ResetPose = Pose(2, 3, 0.5f);
    // The fifth value, 30, is the local map size and is ignored: the 10 from Init is read back
    // below. The other values differ from one another, so two mixed-up parameters would be
    // noticed.
    slam.SetParameters(4, 0.2f, 0.3f, 0.1f, 30.0f, 0.6f, 0.7f, 0.4f, 0.25f);
    int n = 0;
    float minimumLength = 0, angle = 0, distance = 0, localMapSize = 0, weightTheta = 0, weightRho = 0, pruneAngle = 0,
          pruneDistance = 0;
    slam.GetParameters(n, minimumLength, angle, distance, localMapSize, weightTheta, weightRho, pruneAngle,
                       pruneDistance);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(localMapSize, 10.0f);
    EXPECT_EQ(slam.m_TemplateMap.m_LocalMapSize, 10.0f);
    // Half the local map size: the map reaches 5 to the positive side of its centre.
    EXPECT_EQ(slam.m_TemplateMap.m_MaxX, 5.0f);
    EXPECT_EQ(minimumLength, 0.2f);
    EXPECT_EQ(angle, 0.3f);
    EXPECT_EQ(distance, 0.1f);
    EXPECT_EQ(weightTheta, 0.6f);
    EXPECT_EQ(weightRho, 0.7f);
    EXPECT_EQ(pruneAngle, 0.4f);
    EXPECT_EQ(pruneDistance, 0.25f);
    ASSERT_EQ(slam.m_Particles.size(), 4u);
    // The particles are rebuilt from the empty template and not resized: the three that still held
    // lines come out empty as well.
    for (const MappingParticle& particle : slam.m_Particles) {
        EXPECT_EQ(particle.m_Pose, Pose(2, 3, 0.5f));
        EXPECT_TRUE(particle.m_Map.m_LineSegments.empty());
    }

    // SetAccuracy: N = 12a + 3, angles converted to radians for the map.
    DrainRelay();
    // 12 · 0.5 + 3 gives the 9 particles expected below.
    slam.SetAccuracy(0.5f, 0.25f);
    EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::INFO),
                         "SLAMParams Changed: NumParticles: 9, maxAngleDifference: 23.00, "
                         "maxAverageLineDistance: 0.15"));
    EXPECT_EQ(slam.m_NumParticles, 9);
    EXPECT_EQ(slam.m_Particles.size(), 9u);
    // The log line above speaks of 23 degrees while the map holds radians, about 0.401. Mixing the
    // units would make the limit far too wide.
    EXPECT_NEAR(slam.m_TemplateMap.m_FitMaxAngleDiff, 23 * kDegree, 1e-6f);
    EXPECT_NEAR(slam.m_TemplateMap.m_PruneMaxAngleDiff, 34 * kDegree, 1e-6f);
    EXPECT_NEAR(slam.m_TemplateMap.m_MinimumFeatureLength, 0.2f, 1e-6f);
    float a = 0, b = 0;
    // The two inputs are stored as given and not worked back from the parameters derived from
    // them.
    slam.GetAccuracy(a, b);
    EXPECT_EQ(a, 0.5f);
    EXPECT_EQ(b, 0.25f);
}

// Below 1 nothing would hold the estimate; above the limit (10000 unless
// set) the set would take the memory of the board.
TEST(FastSLAM, ParticleCountsOutsideOneToTheLimitAreRefused)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; the filter is
        // handed in.
        void (*call)(FastSLAM&);
    };
    // SetAccuracy is refused through the count it derives: 12 · (-1) + 3 = -9.
    const Case cases[] = {
        {"Init 0", [](FastSLAM& s) { InitDefaults(s, 0); }},
        {"Init -5", [](FastSLAM& s) { InitDefaults(s, -5); }},
        {"SetParameters 0", [](FastSLAM& s) { s.SetParameters(0, 0.05f, 0.17f, 0.07f, 10, 0.5f, 0.5f, 0.35f, 0.14f); }},
        {"SetAccuracy -1", [](FastSLAM& s) { s.SetAccuracy(-1.0f, 0.5f); }},
        {"Init 10001", [](FastSLAM& s) { InitDefaults(s, 10001); }},
        {"SetParameters 1e9",
         [](FastSLAM& s) { s.SetParameters(1000000000, 0.05f, 0.17f, 0.07f, 10, 0.5f, 0.5f, 0.35f, 0.14f); }},
        {"Init 9 above a limit of 8",
         [](FastSLAM& s) {
             // Lowering the limit tests the upper bound with a small number. The limit belongs to
             // the filter object, so it doesn't carry over to the next case.
             s.m_MaxParticles = 8;
             InitDefaults(s, 9);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastSLAM slam(kSeed);
        // Six is a count none of the cases asks for, so a refused call that still changed
        // something would show.
        InitDefaults(slam, 6);
        DrainRelay();
        c.call(slam);
        const auto errors = TextsOf(DrainRelay(), LogLevel::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("FastSLAM: particle count"), std::string::npos) << errors[0];
        // The refusal must come before any change: the configured count and the live set both stay
        // at six and agree with each other.
        EXPECT_EQ(slam.m_NumParticles, 6);
        EXPECT_EQ(slam.m_Particles.size(), 6u);
        // Still usable: a reset and a step.
        slam.ResetParticlesToPose(Pose(1, 1, 0));
        std::vector<LineSegment> seen = WallsSeenFrom(Pose(1, 1, 0));
        slam.Step_parallel(seen, kForward);
        Pose best;
        // False means that a best particle was found.
        EXPECT_FALSE(slam.GetBestParticlePose(best));
    }
}

// Resets, markers and loop closure.

TEST(FastSLAM, ResetsRebuildOrMoveTheSet)
{
    FastSLAM slam(kSeed);
    InitDefaults(slam, 5);
    // Importance i and i map lines make the particles distinguishable, so a rebuilt or reordered
    // set can't pass as one that was merely moved.
    for (std::size_t i = 0; i < 5; ++i) {
        slam.m_Particles[i].m_Importance = static_cast<float>(i);
        slam.m_Particles[i].m_Map.m_LineSegments.assign(i, FittedPiece({0, 0, 0}, {1, 0, 0}));
    }
    // Reset(false) only moves.
    slam.m_ResetPose = Pose(3, 4, 1);
    slam.Reset(false, 1000);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(slam.m_Particles[i].m_Pose, Pose(3, 4, 1));
        EXPECT_EQ(slam.m_Particles[i].m_Importance, static_cast<float>(i));
        EXPECT_EQ(slam.m_Particles[i].m_Map.m_LineSegments.size(), i);
    }
    // Reset(pose, map) twice: N particles at pose with the map, markers once.
    const auto map = WallsMap({Pose(5, 5, 0), Pose(1, 7, 2)});
    // The second call must replace what the first one set up. If it added to it, there would be
    // four markers and not two.
    slam.Reset(Pose(1, 1, 0.5f), map);
    slam.Reset(Pose(1, 1, 0.5f), map);
    std::vector<Pose> markers;
    // The return value is the number of markers the filter knows, not the length of the list:
    // after the second call it is still 2 although the list has grown to 4.
    EXPECT_EQ(slam.GetMarkerPositions(markers), 2);
    EXPECT_EQ(markers, map->m_MarkerPoses);
    EXPECT_EQ(slam.GetMarkerPositions(markers), 2); // appends
    EXPECT_EQ(markers.size(), 4u);
    ASSERT_EQ(slam.m_Particles.size(), 5u);
    for (const MappingParticle& particle : slam.m_Particles) {
        EXPECT_EQ(particle.m_Pose, Pose(1, 1, 0.5f));
        EXPECT_EQ(particle.m_Map.m_LineSegments.size(), 2u);
        EXPECT_EQ(particle.m_Importance, 0.0f);
    }
    // Taking over a map as template leaves the local map size from Init in force.
    EXPECT_EQ(slam.m_TemplateMap.m_LocalMapSize, 10.0f);
    // Reset(true) with a template holding lines: no particles.
    slam.Reset(true, 1000);
    EXPECT_TRUE(slam.m_Particles.empty());
    EXPECT_EQ(slam.m_MarkerPoses, map->m_MarkerPoses);
    // ResetParticlesToPose: fresh particles from the template, after mapping.
    slam.Reset(Pose(1, 1, 0), map);
    std::vector<LineSegment> seen = WallsSeenFrom(Pose(1, 1, 0));
    // A third wall makes the particles' maps differ from the template. Without it, the check for
    // two lines after the reset would prove nothing.
    seen.push_back(FittedPiece({-1, 3, 0}, {-1, 1, 0}));
    slam.Step_parallel(seen, kForward);
    ASSERT_EQ(slam.m_Particles[0].m_Map.m_LineSegments.size(), 3u);
    DrainRelay();
    slam.ResetParticlesToPose(Pose(2, -1, std::numbers::pi_v<float> / 2));
    EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::INFO), "FastSLAM: Reset particles to (2.00m, -1.00m)@90.00°"));
    ASSERT_EQ(slam.m_Particles.size(), 5u);
    for (const MappingParticle& particle : slam.m_Particles) {
        EXPECT_EQ(particle.m_Map.m_LineSegments.size(), 2u);
        EXPECT_EQ(particle.m_Pose, Pose(2, -1, std::numbers::pi_v<float> / 2));
    }
    // SetToInitPose: around the origin, headings 0; ResetToZero.
    slam.SetToInitPose(Pose(8, 8, 8));
    for (const MappingParticle& particle : slam.m_Particles) {
        EXPECT_LE(std::fabs(particle.m_Pose.position.x), 0.1f);
        EXPECT_LE(std::fabs(particle.m_Pose.position.y), 0.1f);
        EXPECT_EQ(particle.m_Pose.heading, 0.0f);
    }
    slam.ResetToZero();
    for (const MappingParticle& particle : slam.m_Particles)
        EXPECT_EQ(particle.m_Pose, Pose(0, 0, 0));
}

// Runs typical call sequences from one starting state, four particles and reset pose (0.5, 0.5,
// 0), and checks the set, the maps and the frozen flag left at the end.
TEST(FastSLAM, LifecycleRows)
{
    const auto map = WallsMap({Pose(5, 5, 0)});
    struct Case {
        const char* name;
        void (*events)(FastSLAM&, const std::shared_ptr<Map>&);
        std::size_t particles;
        Pose pose;
        std::size_t lines; // of every particle's map
        bool frozen;
    };
    const Case cases[] = {
        {"map loaded, first map",
         [](FastSLAM& s, const std::shared_ptr<Map>&) {
             // The template is empty here, so the full reset builds four particles at the reset
             // pose.
             s.Reset(true, 1000);
             s.FreezeMapping(true);
         },
         4, Pose(0.5f, 0.5f, 0), 0, true},
        {"map loaded over an earlier map",
         [](FastSLAM& s, const std::shared_ptr<Map>& m) {
             // The same reset after a map was taken over leaves no particle, because the template
             // now holds lines. The row's pose and line count are then not looked at.
             s.Reset(Pose(), m);
             s.Reset(true, 1000);
             s.FreezeMapping(true);
         },
         0, Pose(), 0, true},
        {"pose found", [](FastSLAM& s, const std::shared_ptr<Map>& m) { s.Reset(Pose(2, 2, 1), m); }, 4, Pose(2, 2, 1),
         2, false},
        {"parameters set",
         [](FastSLAM& s, const std::shared_ptr<Map>& m) {
             s.SetParameters(4, 0.05f, 0.17f, 0.07f, 10, 0.5f, 0.5f, 0.35f, 0.14f);
             s.Reset(Pose(), m);
         },
         4, Pose(), 2, false},
        {"map cleared",
         [](FastSLAM& s, const std::shared_ptr<Map>& m) {
             s.Reset(Pose(), m);
             // Clearing empties the template, and so the full reset that follows builds particles
             // again, unlike in the second row.
             s.ClearMap();
             s.Reset(true, 1000);
             s.ClearMap();
         },
         4, Pose(0.5f, 0.5f, 0), 0, false},
        {"pose reset",
         [](FastSLAM& s, const std::shared_ptr<Map>&) {
             s.m_ResetPose = Pose(3, 1, 0);
             s.Reset(true, 1000);
         },
         4, Pose(3, 1, 0), 0, false},
        {"particles reset",
         [](FastSLAM& s, const std::shared_ptr<Map>& m) {
             s.Reset(Pose(), m);
             // Goes back to (0.5, 0.5, 0) and not to the pose given a line earlier: Reset with a
             // pose and map doesn't change the stored reset pose. The maps keep their two lines.
             s.Reset(false, 1000);
         },
         4, Pose(0.5f, 0.5f, 0), 2, false},
        {"particles set to a pose",
         [](FastSLAM& s, const std::shared_ptr<Map>& m) {
             s.Reset(Pose(), m);
             s.ResetParticlesToPose(Pose(1, 2, 0));
         },
         4, Pose(1, 2, 0), 2, false},
        {"marker alignment",
         [](FastSLAM& s, const std::shared_ptr<Map>& m) {
             s.Reset(Pose(), m);
             // The observation is 0.1 m from the marker at (5, 5, 0), close enough to match. Seen
             // 1 m ahead, the marker puts the platform at x = 5 - 1 = 4.
             Pose observed(5.1f, 5, 0), relative(1, 0, 0), fresh;
             s.LoopClosure(observed, relative, fresh, false);
         },
         4, Pose(4, 5, 0), 2, false},
        {"shutdown",
         [](FastSLAM& s, const std::shared_ptr<Map>& m) {
             s.Reset(Pose(), m);
             s.ClearBuffer();
         },
         0, Pose(), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastSLAM slam(kSeed);
        InitDefaults(slam, 4);
        slam.m_ResetPose = Pose(0.5f, 0.5f, 0);
        c.events(slam, map);
        ASSERT_EQ(slam.m_Particles.size(), c.particles);
        for (const MappingParticle& particle : slam.m_Particles) {
            EXPECT_EQ(particle.m_Pose, c.pose);
            EXPECT_EQ(particle.m_Map.m_LineSegments.size(), c.lines);
        }
        EXPECT_EQ(slam.m_MappingFrozen.load(), c.frozen);
        if (std::string(c.name) == "shutdown") {
            EXPECT_TRUE(slam.m_LastSegments.empty());
        }
    }
}

// A marker matches when it is near in both position and heading; the observed pose serves to
// choose it, and the new particle pose follows from the stored marker and the relative pose.
TEST(FastSLAM, LoopClosureMatchesKnownMarkers)
{
    const float d = kDegree;
    struct Case {
        const char* name;
        std::vector<Pose> markers;
        Pose observed;
        bool matches;
        int anchor; // index into markers
    };
    // The rows bracket the limits: 0.25 m and 9° match, 0.31 m or 10° don't. Headings are compared
    // across the wrap, so 179° and -179° are 2° apart and whole turns drop out.
    const Case cases[] = {
        {"0.25 m, 9°", {Pose(5, 5, 0)}, Pose(5.25f, 5, 9 * d), true, 0},
        {"0.31 m", {Pose(5, 5, 0)}, Pose(5.31f, 5, 0), false, -1},
        {"10°", {Pose(5, 5, 0)}, Pose(5, 5, 10 * d), false, -1},
        {"179° and −179°", {Pose(5, 5, 179 * d)}, Pose(5, 5, -179 * d), true, 0},
        {"a turn apart", {Pose(5, 5, 0.1f)}, Pose(5, 5, 0.1f + 4 * std::numbers::pi_v<float>), true, 0},
        {"equally near: the first", {Pose(5, 5.2f, 0), Pose(5, 4.8f, 0)}, Pose(5, 5, 0), true, 0},
        {"the nearer", {Pose(5, 5.25f, 0), Pose(5, 4.9f, 0)}, Pose(5, 5, 0), true, 1},
        {"no markers", {}, Pose(5, 5, 0), false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both starting values are tried, since loop closure must leave the frozen flag as it
        // found it, whether or not a marker matches.
        for (const bool frozenBefore : {false, true}) {
            FastSLAM slam(kSeed);
            InitDefaults(slam, 3);
            slam.Reset(Pose(), WallsMap(c.markers));
            slam.m_MappingFrozen = frozenBefore;
            // A value no match here produces, so an unwanted write to the reset pose is seen.
            slam.m_ResetPose = Pose(-1, -1, -1);
            Pose observed = c.observed, relative(1, 0.5f, 0.2f), fresh(20, 20, 0);
            DrainRelay();
            EXPECT_EQ(slam.LoopClosure(observed, relative, fresh, false), c.matches);
            EXPECT_EQ(slam.m_MappingFrozen.load(), frozenBefore);
            // Adding is switched off, so the far-off fresh pose must not end up among the markers.
            EXPECT_EQ(slam.m_MarkerPoses.size(), c.markers.size());
            const auto infos = TextsOf(DrainRelay(), LogLevel::INFO);
            if (!c.matches) {
                EXPECT_EQ(slam.m_ResetPose, Pose(-1, -1, -1));
                EXPECT_TRUE(infos.empty());
                continue;
            }
            // The platform that sees the anchor at relative.
            const Pose anchor = c.markers[static_cast<std::size_t>(c.anchor)];
            // For the marker (5, 5, 0) the heading is 0 - 0.2 = -0.2. The offset (1, 0.5) turned
            // by that is about (1.079, 0.291), which puts the platform at about (3.921, 4.709).
            const Pose pose = slam.m_Particles[0].m_Pose;
            // The offset is in the platform frame and must be turned by the platform's heading
            // before it is added to the position.
            Vector3 seen = relative.position;
            seen.RotateZRad(pose.heading);
            EXPECT_NEAR(pose.position.x + seen.x, anchor.position.x, 1e-5f);
            EXPECT_NEAR(pose.position.y + seen.y, anchor.position.y, 1e-5f);
            EXPECT_NEAR(pose.heading + relative.heading, anchor.heading, 1e-6f);
            // Later resets to the stored pose then start from the corrected position and not from
            // the old one.
            EXPECT_EQ(slam.m_ResetPose, pose);
            EXPECT_EQ(infos.size(), 2u);
        }
    }
}

// An observation far from the known markers succeeds only if adding is allowed. Then the fresh
// pose becomes a marker and the particles are aligned to it at once.
TEST(FastSLAM, LoopClosureAtAnUnknownMarker)
{
    for (const bool add : {false, true}) {
        SCOPED_TRACE(add);
        FastSLAM slam(kSeed);
        InitDefaults(slam, 3);
        // The one known marker is about 5.7 m from the observed pose, far outside the matching
        // distance.
        slam.Reset(Pose(), WallsMap({Pose(5, 5, 0)}));
        Pose observed(1, 1, 0), relative(1, 0, std::numbers::pi_v<float> / 2),
            fresh(2, 3, std::numbers::pi_v<float> / 2);
        DrainRelay();
        EXPECT_EQ(slam.LoopClosure(observed, relative, fresh, add), add);
        const auto infos = TextsOf(DrainRelay(), LogLevel::INFO);
        if (!add) {
            EXPECT_EQ(slam.m_MarkerPoses.size(), 1u);
            // Without permission to add, the particles stay where the reset put them.
            EXPECT_EQ(slam.m_Particles[0].m_Pose, Pose());
            continue;
        }
        ASSERT_EQ(slam.m_MarkerPoses.size(), 2u);
        // What is stored is the fresh pose, not the observed one, and it goes behind the existing
        // marker.
        EXPECT_EQ(slam.m_MarkerPoses[1], fresh);
        EXPECT_TRUE(Contains(infos, "FastSLAM: New Marker pose added to map: (2.0, 3.0), 90.0"));
        EXPECT_TRUE(
            Contains(infos, "FastSLAM: Aligned with known marker. Setting mapping particles pose to: 1.0, 3.0, 0.0"));
        // The marker at (2, 3) with heading 90° is seen 1 m ahead and turned by 90°. The
        // platform's heading is therefore 90° - 90° = 0 and its position (2 - 1, 3) = (1, 3).
        for (const MappingParticle& particle : slam.m_Particles) {
            EXPECT_NEAR(particle.m_Pose.position.x, 1.0f, 1e-6f);
            EXPECT_NEAR(particle.m_Pose.position.y, 3.0f, 1e-6f);
            EXPECT_NEAR(particle.m_Pose.heading, 0.0f, 1e-6f);
            EXPECT_EQ(particle.m_Map.m_LineSegments.size(), 2u); // maps kept
        }
    }
}

TEST(FastSLAM, FreezeMappingLogsTheRequest)
{
    FastSLAM slam(kSeed);
    DrainRelay();
    slam.FreezeMapping(true);
    EXPECT_TRUE(slam.m_MappingFrozen.load());
    slam.FreezeMapping(false);
    EXPECT_FALSE(slam.m_MappingFrozen.load());
    const auto infos = TextsOf(DrainRelay(), LogLevel::INFO);
    EXPECT_TRUE(Contains(infos, "NavigationMaster: User requested to freeze the map. Localization only!"));
    EXPECT_TRUE(Contains(infos, "NavigationMaster: User requested to unfreeze the map. Full SLAM!"));
    // Sets the same flag as FreezeMapping but without a message, since that text speaks of a
    // user's request.
    slam.FreezeMap();
    EXPECT_TRUE(slam.m_MappingFrozen.load());
    EXPECT_TRUE(TextsOf(DrainRelay(), LogLevel::INFO).empty());
    std::vector<Pose> list = {Pose(1, 1, 1)};
    EXPECT_EQ(slam.SetLoopClosurePoses(list), 0);
    Pose extra(2, 2, 2);
    // Both calls work on the marker list that loop closure searches; the added pose goes behind
    // those set before, which matters because the first of equally near markers wins.
    slam.AddLoopClosurePose(extra);
    EXPECT_EQ(slam.m_MarkerPoses, (std::vector<Pose>{Pose(1, 1, 1), Pose(2, 2, 2)}));
}

} // namespace
