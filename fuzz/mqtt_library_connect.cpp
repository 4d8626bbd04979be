// The cloud client's relay reads the first packet of whoever reaches its
// loopback port: the input is that peer's bytes, the expected one-time
// password "one-time". Read whole and in prefixes, the verdicts must
// agree (prefixes of an accepted packet wait, never refuse); an accepted
// packet rewritten with other credentials must be accepted again with them,
// at its new size.

#include "FuzzTarget.h"

#include "vision/MqttLibraryConnect.h"

#include <cstdint>
#include <vector>

ZORVAN_FUZZ_ENTRY(mqtt_library_connect)
{
    using Zorvan::Cloud::CheckLibraryConnect;
    using Zorvan::Cloud::MqttConnectCheck;
    const MqttConnectCheck whole = CheckLibraryConnect(data, size, "one-time");
    if (whole.outcome == MqttConnectCheck::Outcome::Accepted) {
        if (whole.packetBytes == 0 || whole.packetBytes > size)
            __builtin_trap();
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, whole.packetBytes / 2, whole.packetBytes - 1})
            if (CheckLibraryConnect(data, n, "one-time").outcome != MqttConnectCheck::Outcome::Incomplete)
                __builtin_trap();
        std::vector<std::uint8_t> rewritten;
        if (!Zorvan::Cloud::ReplaceConnectCredentials(data, whole.packetBytes, "robotuser", "s3cret", rewritten))
            __builtin_trap();
        if (rewritten.size() <= Zorvan::Cloud::MaxLibraryConnectBytes) {
            const MqttConnectCheck again = CheckLibraryConnect(rewritten.data(), rewritten.size(), "s3cret");
            if (again.outcome != MqttConnectCheck::Outcome::Accepted || again.packetBytes != rewritten.size())
                __builtin_trap();
        }
    }
    return 0;
}
