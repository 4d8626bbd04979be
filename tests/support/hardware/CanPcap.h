#pragma once
// Recorded CAN frames as a pcap file (link type 227, SocketCAN: the
// identifier in network byte order, then length, three padding bytes and
// eight data bytes), and Debian's tshark reading such a file back with the
// CANopen dissector, as an independent check of the frames' layout.

#include "hardware/can/CanMessage.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ZorvanTest {

void WriteCanPcap(const std::filesystem::path& file, const std::vector<Zorvan::Hardware::CanMessage>& frames);

// Whether tshark is installed (scripts/packages.txt installs it).
bool HaveTshark();

// tshark's fields of every frame of the file (CAN decoded as CANopen), one
// row per frame, one text per field (empty when the frame lacks it; tshark
// separates repeated values with commas). Throws std::runtime_error when
// tshark fails.
std::vector<std::vector<std::string>> TsharkFields(const std::filesystem::path& file,
                                                   const std::vector<std::string>& fields);

} // namespace ZorvanTest
