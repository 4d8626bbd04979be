// Planned paths against a recorded fixture: Cartesian blends of several
// shapes (right angles, acute and obtuse corners in space with turning
// orientation and external axes, blends beside arcs) and joint blends,
// sampled every 4 ms of the path as the control cycle samples it. The
// fixture was recorded from the straightforward curve evaluation, so any
// faster evaluation or table building has to reproduce those samples.
//
// Recording: ZORVAN_RECORD_BLEND_PATHS=<file> writes the samples there
// instead of comparing (then copy it to tests/data/programs/).

#include "programs/commands/CommandCircular.h"

#include "PathGenTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::CommandCircular;

// Plans a fixed list of motion programs and samples each path by time, then writes the samples as
// text or compares them with a stored text, value by value. Each program goes through a generator
// of its own, which turns the queued commands into path elements with end times; the sampler walks
// these elements in order. The program name and the order of its samples tie a computed row to its
// recorded row. Adding, renaming or reshaping a program, or changing the sampling step, therefore
// needs a new recording.
constexpr float kSampleMs = 4.0f;
// mm for positions and linear axes, degrees for angles.
constexpr double kTolerance = 1e-6;

std::shared_ptr<CommandLinear> Line(Vector3 position, Vector3 abc, std::array<float, 3> ext, float vel,
                                    float smooth = 100)
{
    auto command = std::make_shared<CommandLinear>(nullptr, nullptr, position, abc, ext, "#base", nullptr);
    command->m_Vel = vel;
    command->m_Smooth = smooth;
    command->m_Acc = 100;
    return command;
}

// Only the helper and end positions are set; orientation and external axes keep what the command
// starts with.
std::shared_ptr<CommandCircular> Arc(Vector3 helper, Vector3 end, float vel)
{
    auto command = std::make_shared<CommandCircular>("", nullptr);
    command->m_HelperPoint = helper;
    command->m_TargetPoint = end;
    command->m_Vel = vel;
    command->m_Smooth = 100;
    command->m_Acc = 100;
    return command;
}

// The name is written as the first blank-separated field of a fixture line, so it must contain no
// blank and be unique. The joint flag selects which nine values SamplePath reads.
struct Program {
    std::string name;
    bool joint;
    std::vector<std::shared_ptr<MotionCommand>> commands;
};

std::vector<Program> Programs()
{
    std::vector<Program> programs;
    // From the start at the origin, four 100 mm sides give three right-angled corners; the return
    // to the origin has no following move to blend with.
    programs.push_back({"square",
                        false,
                        {Line({100, 0, 0}, {}, {}, 100), Line({100, 100, 0}, {}, {}, 60),
                         Line({0, 100, 0}, {}, {}, 100), Line({0, 0, 0}, {}, {}, 80)}});
    // Successive moves nearly reverse: at (150, 20, 0) the directions (150, 20, 0) and (-150, 40,
    // 10) leave an inner angle of about 23 degrees.
    programs.push_back({"acute-zigzag",
                        false,
                        {Line({150, 20, 0}, {}, {}, 90), Line({0, 60, 10}, {}, {}, 40),
                         Line({150, 100, 0}, {}, {}, 100), Line({20, 140, -20}, {}, {}, 70)}});
    // Each move turns by less than 90 degrees from the one before: (80, 10, -30) and (80, 50, -20)
    // have the positive dot product 7500, a turn of about 25 degrees.
    programs.push_back(
        {"obtuse-space-turning",
         false,
         {Line({80, 10, -30}, {20, 0, 0}, {10, 0, 0}, 100), Line({160, 60, -50}, {20, 15, -10}, {20, 5, 0}, 50),
          Line({240, 70, 20}, {-30, 15, 25}, {40, 5, -10}, 90),
          Line({280, 150, 60}, {-30, 40, 25}, {40, 20, -10}, 100)}});
    // The first arc is a half circle of radius 50 about (150, 0, 0). It leaves the incoming line
    // at a right angle but runs tangentially into the next line, so both kinds of junction occur.
    // The second arc climbs 40 mm out of the plane.
    programs.push_back({"arcs",
                        false,
                        {Line({100, 0, 0}, {}, {}, 100), Arc({150, 50, 0}, {200, 0, 0}, 60),
                         Line({200, -100, 0}, {}, {}, 100), Arc({150, -150, 20}, {100, -100, 40}, 80)}});
    const auto joint = [](std::array<float, 9> joints, float velPercent) { return Joint(joints, velPercent, 100); };
    programs.push_back({"joint",
                        true,
                        {joint({100, 250, 130, 0, 0, 0, 0, 0, 0}, 100), joint({100, 160, 60, 0, 0, 0, 0, 0, 0}, 70),
                         joint({230, 150, 100, 0, 0, 0, 0, 0, 0}, 100), joint({200, 260, 40, 0, 0, 0, 0, 0, 0}, 90)}});
    return programs;
}

// Every 4 ms of the planned path and its end: the pose (x, y, z, A, B, C,
// E1..E3) or the nine joints.
std::vector<std::vector<double>> SamplePath(const Program& program)
{
    auto generator = MakeGenerator(static_cast<int>(program.commands.size()), 20, 40);
    Queue(*generator, program.commands, PoseState(0, 0, 0));
    generator->ComputePath();
    // An ASSERT cannot be used in a function that returns a value, so the failure is noted here
    // and an empty list returned, which keeps the code below from indexing missing elements.
    EXPECT_TRUE(generator->m_PathAvailable.load()) << program.name;
    if (!generator->m_PathAvailable.load() || generator->m_Elements.empty())
        return {};

    const std::vector<float>& ends = generator->m_ElementEndTimes;
    std::vector<std::vector<double>> samples;
    // Takes the time since the start of element k, not since the start of the path. The state is
    // new for each sample, so no value carries over from the previous one.
    auto sample = [&](std::size_t k, float local) {
        RobotState state;
        generator->m_Elements[k]->GetPosition(local, state);
        std::vector<double> values;
        if (program.joint) {
            for (float joint : state.targetJointPos)
                values.push_back(joint);
        } else {
            const Vector3 p = state.tcp.GetTranslation();
            values = {p.x, p.y, p.z, state.a, state.b, state.c};
            // The external axes follow the six robot joints, at indices 6 to 8.
            for (int e = 6; e < 9; ++e)
                values.push_back(state.targetJointPos[static_cast<std::size_t>(e)]);
        }
        samples.push_back(std::move(values));
    };
    std::size_t k = 0;
    for (int i = 0;; ++i) {
        // Computed from the counter instead of summed up, so no rounding error builds up along the
        // path.
        const float t = static_cast<float>(i) * kSampleMs;
        // An element covers its start but not its end. With ends 10, 10 and 18, t = 8 falls in
        // element 0, and t = 12 skips the empty element 1 and reads element 2 at local time 2.
        while (k < ends.size() && !(t < ends[k]))
            ++k;
        if (k == ends.size())
            break;
        sample(k, t - (k == 0 ? 0.0f : ends[k - 1]));
    }
    // The loop stops before the end time, so the end is added exactly once, even when it lies on
    // the 4 ms grid: a 16 ms path gives 0, 4, 8, 12 and this one.
    sample(ends.size() - 1, generator->m_Elements.back()->GetDuration());
    return samples;
}

std::string Format(const std::string& name, std::size_t index, const std::vector<double>& values)
{
    std::ostringstream line;
    line << name << ' ' << index;
    char text[32];
    for (double v : values) {
        // Seventeen significant digits bring a double back unchanged when it is read again.
        std::snprintf(text, sizeof text, " %.17g", v);
        line << text;
    }
    return line.str();
}

TEST(BlendPathFixture, SamplesMatchTheRecordedPaths)
{
    // Setting the variable is enough to choose recording. The skip below ends the test before the
    // comparison, so a recording run is never reported as passed.
    if (const char* record = std::getenv("ZORVAN_RECORD_BLEND_PATHS")) {
        std::ofstream out(record);
        for (const Program& program : Programs()) {
            const auto samples = SamplePath(program);
            for (std::size_t i = 0; i < samples.size(); ++i)
                out << Format(program.name, i, samples[i]) << '\n';
        }
        ASSERT_TRUE(out.good()) << record;
        GTEST_SKIP() << "recorded to " << record;
    }

    std::ifstream in(TestDataPath("programs/blend_paths.txt"));
    ASSERT_TRUE(in.good());
    std::map<std::string, std::vector<std::vector<double>>> recorded;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name;
        std::size_t index = 0;
        // The index is read only to get past it; a row's place comes from the order of the lines.
        fields >> name >> index;
        std::vector<double> values;
        for (double v; fields >> v;)
            values.push_back(v);
        recorded[name].push_back(std::move(values));
    }

    for (const Program& program : Programs()) {
        SCOPED_TRACE(program.name);
        const auto samples = SamplePath(program);
        // A name without recorded lines yields an empty list here, so it shows up as a size
        // mismatch in the next check, which also guards the indexing below.
        const auto& expected = recorded[program.name];
        ASSERT_EQ(samples.size(), expected.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            ASSERT_EQ(samples[i].size(), expected[i].size()) << "sample " << i;
            for (std::size_t v = 0; v < samples[i].size(); ++v)
                ASSERT_NEAR(samples[i][v], expected[i][v], kTolerance)
                    << "sample " << i << " (" << static_cast<double>(i) * kSampleMs << " ms), value " << v << "\n"
                    << Format("now", i, samples[i]) << "\n"
                    << Format("was", i, expected[i]);
        }
    }
}

} // namespace
