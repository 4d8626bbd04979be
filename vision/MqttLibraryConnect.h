#pragma once
// The first packet on the cloud client's loopback link to its broker relay:
// the MQTT library's CONNECT (MQTT 3.1.1 or 5). The library is given a
// one-time password of the relay's own instead of the broker credentials;
// the relay takes a link only when its CONNECT carries that password, and
// puts the configured user name and password in its place before the packet
// goes on to the broker. So no other socket or process can pass for the
// library, and the credentials never cross the loopback in clear.
//
// Pure functions of their arguments: bounded, no I/O. The packet comes from
// whoever reached the relay's port first, so every length in it is checked
// before use.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Zorvan::Cloud {

struct MqttConnectCheck {
    enum class Outcome {
        Incomplete, // the packet has not arrived whole yet
        Accepted, // a well-formed CONNECT with the expected password
        Refused, // anything else: another packet, a bad layout, another password
    };
    Outcome outcome = Outcome::Incomplete;
    // Accepted: the CONNECT's whole size (what follows belongs to later packets).
    std::size_t packetBytes = 0;
};

// The largest CONNECT the relay waits for (the library's is a few hundred
// bytes: client id, will topic and message, user name, password).
inline constexpr std::size_t MaxLibraryConnectBytes = 16384;

// Reads the first bytes a peer sent. Refused as soon as they cannot begin a
// CONNECT of at most MaxLibraryConnectBytes; the password is compared in
// constant time.
MqttConnectCheck CheckLibraryConnect(const std::uint8_t* data, std::size_t size, std::string_view password);

// The accepted CONNECT of packetBytes bytes with its user name and password
// replaced (both flags set); false when a field is longer than MQTT allows
// (out is then empty).
bool ReplaceConnectCredentials(const std::uint8_t* packet, std::size_t packetBytes, std::string_view user,
                               std::string_view password, std::vector<std::uint8_t>& out);

} // namespace Zorvan::Cloud
