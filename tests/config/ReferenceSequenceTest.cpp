// The order reference-all takes the joints in: the project's sequence up
// to its end, every joint of the robot where the project names none, and
// what a project's sequence may not name.

#include "config/ReferenceSequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Zorvan::ReferenceSequence;
using Zorvan::ReferenceSequenceFault;
using Zorvan::ReferenceSequenceOf;

constexpr int N = -1; // no joint

std::vector<int> Joints(const ReferenceSequence& sequence)
{
    return {sequence.joints.begin(), sequence.joints.begin() + static_cast<long>(sequence.count)};
}

TEST(ReferenceSequenceTest, TheProjectsJointsOrEveryJointInOrder)
{
    struct Case {
        const char* name;
        std::array<int, 9> configured;
        unsigned axes;
        std::vector<int> joints;
        bool configuredKept;
    };
    const Case cases[] = {
        {"none named, six axes", {N, N, N, N, N, N, N, N, N}, 6, {0, 1, 2, 3, 4, 5}, false},
        {"none named, nine axes", {N, N, N, N, N, N, N, N, N}, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
        {"the first entry negative names none", {N, 3, 1, N, N, N, N, N, N}, 4, {0, 1, 2, 3}, false},
        {"no axes", {N, N, N, N, N, N, N, N, N}, 0, {}, false},
        {"named, in the project's order", {2, 0, 1, N, N, N, N, N, N}, 6, {2, 0, 1}, true},
        {"ended by the first negative entry", {2, N, 0, 1, N, N, N, N, N}, 6, {2}, true},
        {"every step", {8, 7, 6, 5, 4, 3, 2, 1, 0}, 9, {8, 7, 6, 5, 4, 3, 2, 1, 0}, true},
        // An axis removed since the project was read ends it there.
        {"ended by an axis the robot lost", {0, 6, 1, N, N, N, N, N, N}, 6, {0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReferenceSequence sequence = ReferenceSequenceOf(c.configured, c.axes);
        EXPECT_EQ(Joints(sequence), c.joints);
        EXPECT_EQ(sequence.configured, c.configuredKept);
    }
}

TEST(ReferenceSequenceTest, AJointTwiceOrBeyondTheRobotIsAFault)
{
    struct Case {
        std::array<int, 9> configured;
        unsigned axes;
        std::string fault;
    };
    const Case cases[] = {
        {{N, N, N, N, N, N, N, N, N}, 6, ""},
        {{2, 0, 1, N, N, N, N, N, N}, 6, ""},
        {{5, 4, 3, 2, 1, 0, 6, 7, 8}, 9, ""},
        // Past the end nothing is referenced, nothing judged.
        {{0, N, 0, 9, N, N, N, N, N}, 6, ""},
        {{1, 0, 1, N, N, N, N, N, N}, 6, "names joint 1 twice, in JointToRef0 and JointToRef2"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 6, "names joint 0 twice, in JointToRef0 and JointToRef1"},
        {{0, 1, 6, N, N, N, N, N, N}, 6, "names joint 6 in JointToRef2, beyond the robot's joints 0 to 5"},
        {{3, 1, N, N, N, N, N, N, N}, 3, "names joint 3 in JointToRef0, beyond the robot's joints 0 to 2"},
        // A robot not built (its file unread) has no joints to judge by.
        {{0, 1, 7, N, N, N, N, N, N}, 0, ""},
        {{0, 1, 0, N, N, N, N, N, N}, 0, "names joint 0 twice, in JointToRef0 and JointToRef2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReferenceSequenceFault(c.configured, c.axes), c.fault) << testing::PrintToString(c.configured);
}

} // namespace
