#pragma once
// The order in which reference-all takes the joints, from the project's
// PLCInterfaceRefSequence ("JointToRef0" to "JointToRef8" in the state
// object): flat axis numbers, the robot axes first, then the external axes.
// A negative entry ends the sequence. A project that names no joint (no
// such element, or its first entry negative) has every joint of the robot
// referenced once, in order. The reset before reference-all forgets the
// references of exactly the joints the sequence then references.
//
// Threads: [any]; pure and allocation-free (the tick walks it).

#include <array>
#include <cstddef>
#include <string>

namespace Zorvan {

struct ReferenceSequence {
    std::array<int, 9> joints{};
    std::size_t count = 0;
    // The project names the joints; false: every joint, in order.
    bool configured = false;
};

// The sequence of a robot with axes robot and external axes. A configured
// entry at or beyond axes ends it, like a negative one (an axis removed
// since the project was read).
ReferenceSequence ReferenceSequenceOf(const std::array<int, 9>& configured, unsigned axes);

// Why the project's sequence can not be taken: it names a joint twice, or
// one beyond the robot's axes (not judged while the robot has none: its
// file was not read). Empty when it can be taken, also when it names none.
std::string ReferenceSequenceFault(const std::array<int, 9>& configured, unsigned axes);

} // namespace Zorvan
