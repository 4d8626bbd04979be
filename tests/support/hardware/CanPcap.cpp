/*
 * Writes CAN frames to a capture file and reads chosen protocol fields back through tshark, so an
 * independent decoder can judge the traffic. WriteCanPcap builds the file byte by byte, and
 * TsharkFields runs tshark on such a file and splits its text into one row per packet. HaveTshark
 * tells beforehand whether the tool is installed.
 */
#include "support/hardware/CanPcap.h"

#include "core/Process.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ZorvanTest {

namespace {

// Shifts the value out lowest byte first, so the file is little-endian on whatever host runs this.
void Put32(std::ofstream& out, std::uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    out.write(bytes, 4);
}

void Put16(std::ofstream& out, std::uint16_t value)
{
    const char bytes[2] = {static_cast<char>(value), static_cast<char>(value >> 8)};
    out.write(bytes, 2);
}

} // namespace

void WriteCanPcap(const std::filesystem::path& file, const std::vector<Zorvan::Hardware::CanMessage>& frames)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    Put32(out, 0xA1B2C3D4); // microsecond pcap, our byte order
    Put16(out, 2);
    Put16(out, 4);
    Put32(out, 0); // time zone
    Put32(out, 0); // accuracy
    Put32(out, 65535); // snap length
    Put32(out, 227); // LINKTYPE_CAN_SOCKETCAN
    std::uint32_t second = 0;
    for (const auto& frame : frames) {
        // Frames get made-up times one second apart, starting at 1, which keep their order but not
        // their real timing.
        Put32(out, ++second);
        Put32(out, 0);
        // Captured and original length are both 16: the 8 header bytes and 8 data bytes written
        // below.
        Put32(out, 16);
        Put32(out, 16);
        const auto id = static_cast<std::uint32_t>(frame.GetId().GetValue());
        // Unlike the pcap fields, this link type wants the identifier highest byte first: 0x181
        // becomes 00 00 01 81.
        const char header[8] = {static_cast<char>(id >> 24),
                                static_cast<char>(id >> 16),
                                static_cast<char>(id >> 8),
                                static_cast<char>(id),
                                static_cast<char>(frame.GetLength()),
                                0,
                                0,
                                0};
        out.write(header, 8);
        // Short frames are padded with zeros to keep the record at 16 bytes; the length byte in
        // the header tells how many count.
        char data[8] = {};
        for (unsigned i = 0; i < frame.GetLength() && i < 8; ++i)
            data[i] = static_cast<char>(frame[i]);
        out.write(data, 8);
    }
    // A stream stays failed, so a file that could not be opened is also caught here.
    if (!out)
        throw std::runtime_error("could not write " + file.string());
}

bool HaveTshark()
{
    // Looks only in these fixed directories, not in PATH.
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (std::filesystem::exists(std::filesystem::path(dir) / "tshark"))
            return true;
    return false;
}

std::vector<std::vector<std::string>> TsharkFields(const std::filesystem::path& file,
                                                   const std::vector<std::string>& fields)
{
    // Decodes CAN payloads as CANopen; a field that occurs several times in a packet gives all its
    // values in one cell.
    std::vector<std::string> args = {"tshark", "-n",     "-r", file.string(),  "-d", "can.subdissector,canopen",
                                     "-T",     "fields", "-E", "separator=/t", "-E", "occurrence=a"};
    for (const std::string& field : fields) {
        args.push_back("-e");
        args.push_back(field);
    }
    System::ProcessOptions options;
    options.pipeStderr = true;
    System::Process tshark;
    tshark.Start("tshark", args, options);
    std::string output;
    std::string errors;
    if (!tshark.Wait(std::chrono::seconds(60), &output, &errors))
        throw std::runtime_error("tshark did not end");
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        std::size_t begin = 0;
        // Empty cells are kept, so row[i] belongs to fields[i]: "a\t\tb" gives "a", "" and "b".
        for (std::size_t tab; (tab = line.find('\t', begin)) != std::string::npos; begin = tab + 1)
            row.push_back(line.substr(begin, tab - begin));
        row.push_back(line.substr(begin));
        rows.push_back(row);
    }
    if (rows.empty())
        throw std::runtime_error("tshark read nothing: " + errors);
    return rows;
}

} // namespace ZorvanTest
