// Lines back to where the robot started, on every kinematic family of the
// rig: out and back to the home TCP as a taught pose writes it (to 4 and to
// 3 decimals), and lines whose end lies within rounding of their start. A
// pose the kinematic reaches is not refused for the rounding on the way:
// each program ends with EXECEND, no kinematic error is logged, every
// set-point is within the joints' limits and the robot stands at the home
// TCP at the end.

#include "KinematicFamilyRig.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using Zorvan::Logging::LogLevel;

// One program: its elements as offsets (mm) from the home TCP, each end
// written to the given number of decimals.
struct ReturnCase {
    const char* name;
    std::vector<std::array<double, 3>> ends;
    int decimals;
};

class KinematicFamilyReturnTest : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {
protected:
    // A linear element to the home TCP plus offset, home orientation, every
    // number written to decimals places as a taught pose would be.
    std::string LinearTo(const std::array<double, 3>& along, int decimals, int nr) const
    {
        const std::array<double, 3> offset = InPlane(along);
        const DataTypes::Vector3 p = HomeTcp();
        char text[512];
        std::snprintf(text, sizeof text,
                      "<Linear Nr=\"%d\" x=\"%.*f\" y=\"%.*f\" z=\"%.*f\" a=\"%.*f\" b=\"%.*f\" c=\"%.*f\" e1=\"0\" "
                      "e2=\"0\" e3=\"0\" vel=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\" "
                      "UserFrame=\"#base\" Source=\"numerical\"/>\n",
                      nr, decimals, p.x + offset[0], decimals, p.y + offset[1], decimals, p.z + offset[2], decimals,
                      double(m_Home.a), decimals, double(m_Home.b), decimals, double(m_Home.c));
        return text;
    }
};

TEST_P(KinematicFamilyReturnTest, LinesBackToTheStartingPoseAreNotRefusedForRounding)
{
    const std::vector<ReturnCase> cases = {
        {"out along x and back, 4 decimals", {{40, 0, 0}, {0, 0, 0}}, 4},
        {"out along y and back, 4 decimals", {{0, 40, 0}, {0, 0, 0}}, 4},
        {"out along x and back, 3 decimals", {{40, 0, 0}, {0, 0, 0}}, 3},
        {"out diagonally and back, 3 decimals", {{20, -20, 10}, {0, 0, 0}}, 3},
        // The robot stands at the home TCP; the taught home differs from it
        // by rounding only.
        {"to the home as taught, 3 decimals", {{0, 0, 0}}, 3},
        {"out, back, and to the home once more", {{40, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 4},
    };
    for (const ReturnCase& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFamily(GetParam());
        ASSERT_FALSE(HasFatalFailure());
        std::string program;
        int nr = 1;
        for (const std::array<double, 3>& end : c.ends)
            program += LinearTo(end, c.decimals, nr++);
        DrainRelay();
        const ProgramRun run = RunProgram("back.xml", program);
        const std::vector<RelayedEntry> log = DrainRelay();
        ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
        EXPECT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        EXPECT_EQ(TextsOf(log, LogLevel::ERROR), std::vector<std::string>{});

        const SetPointLimits limits = Limits();
        const SetPointVerdict joints = Judge(run.points, limits);
        EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
        ASSERT_FALSE(run.points.empty());
        const std::vector<TcpPoint> end = TcpOf({run.points.back()});
        const DataTypes::Vector3 home = HomeTcp();
        EXPECT_NEAR(end[0][0], home.x, 2e-3);
        EXPECT_NEAR(end[0][1], home.y, 2e-3);
        EXPECT_NEAR(end[0][2], home.z, 2e-3);
        robot.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Families, KinematicFamilyReturnTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
