#pragma once
// A pseudo-terminal pair made by socat for the serial sensors' tests: the
// driver opens Device(), the emulator (a python3 script of tests/data/
// platform) Emulator(). Both processes are ended by their pid.

#include "core/Process.h"

#include "SensorServer.h"
#include "support/TempDir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ZorvanTest {

class SerialPair {
    static System::ProcessOptions Quiet()
    {
        System::ProcessOptions options;
        options.pipeStdout = false;
        return options;
    }

public:
    SerialPair() : m_Device(m_Dir / "dev"), m_Emulator(m_Dir / "emu"), m_Record(m_Dir / "record.txt")
    {
        m_Socat.Start("socat",
                      {"socat", "pty,raw,echo=0,link=" + m_Device.string(),
                       "pty,raw,echo=0,link=" + m_Emulator.string()},
                      Quiet());
        WaitFor([&] { return std::filesystem::exists(m_Device) && std::filesystem::exists(m_Emulator); });
    }
    ~SerialPair()
    {
        m_Script.Terminate();
        m_Socat.Terminate();
    }
    SerialPair(const SerialPair&) = delete;
    SerialPair& operator=(const SerialPair&) = delete;

    // Starts the emulator script on the emulator's end with its record file.
    void StartEmulator(const std::string& script, const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {"python3", TestDataPath("platform/" + script).string(), m_Emulator.string(),
                                         "--record", m_Record.string()};
        args.insert(args.end(), options.begin(), options.end());
        m_Script.Start("/usr/bin/python3", args, Quiet());
        // Opening the device flushes what arrived before.
        WaitFor([&] { return Recorded("READY"); });
    }
    void StopEmulator() { m_Script.Terminate(); }
    // The pair vanishes (the device's end disappears).
    void Vanish()
    {
        m_Script.Terminate();
        m_Socat.Terminate();
    }

    std::string Device() const { return m_Device.string(); }
    const TempDir& Dir() const { return m_Dir; }
    std::vector<std::string> Records() const
    {
        std::vector<std::string> lines;
        std::istringstream in(ReadWholeFile(m_Record));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    bool Recorded(const std::string& line) const
    {
        for (const std::string& l : Records())
            if (l == line)
                return true;
        return false;
    }

private:
    TempDir m_Dir{"serial"};
    std::filesystem::path m_Device;
    std::filesystem::path m_Emulator;
    std::filesystem::path m_Record;
    System::Process m_Socat;
    System::Process m_Script;
};

} // namespace ZorvanTest
