#pragma once
// The settings the process needs before anything else is built: project
// file, supply-voltage velocity setting, CRI port and time-out behaviour,
// simulation, debug and referencing switches, and the precision of the
// control-cycle timer. The process entry builds one object with the
// defaults, overlays StartUp.xml with ReadFromFile, then the command line
// with ReadFromCommandlineArgs; when that returns false the process ends
// with exitCode. Main thread only.

#include "core/Timer.h"

#include <cstdint>
#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Zorvan::Configuration {

// A missing text gives defaultValue; otherwise true exactly for "true" or
// "1" in any letter case, false for every other text whatever the default.
bool CStringToBoolean(const char* text, bool defaultValue);

class StartupConfig {
public:
    static constexpr const char* STARTUP_FILE_DEFAULT = "StartUp.xml";

    // Process exit codes for a command line that ends the process.
    static constexpr int ExitSuccess = 0; // help, version, write-back done
    static constexpr int ExitFailure = 1; // invalid option or value, write-back failed

    StartupConfig() = default;
    virtual ~StartupConfig() = default;

    // True when the file was read and had a StartUp root; a file that is
    // missing or broken leaves every field as it was.
    bool ReadFromFile(const std::string& path);

    // True when the process is to go on; false when it is to end now, with
    // exitCode (0 after help, version or a successful write-back; 1 after an
    // invalid option or value, or a failed write-back).
    bool ReadFromCommandlineArgs(int argc, const char* const* argv);

    // Writes the file settings (project, simulation, debug, then the app
    // server's address, the sound device and the cloud broker where the file
    // read had them or they differ from their defaults) through a temporary
    // file, followed by whatever else the file read held (elements of later
    // versions, comments), so that a write-back loses nothing of it; false
    // when the file could not be written completely.
    bool WriteToFile(const std::string& path) const;

    // Standard output.
    void PrintCommandlineHelp() const;
    void PrintVersion() const;
    // One log line with the effective settings.
    void PrintConfiguration() const;

    std::string projectFile = "Corvane.prj";
    int32_t velocitySetting = 0; // 0 for 24 V, 2 for 48 V
    int32_t criPort = 3920;
    bool autodetectPort = false;
    bool simulation = false;
    bool stopWhenUnused = false;
    bool debug = false;
    bool ignoreReferencing = false;
    bool ignoreCRITimeout = false;
    Zorvan::Timer::TimerPrecision timerPrecision = Zorvan::Timer::TimerPrecision::Default;
    // Where the app server listens (StartUp.xml: AppServer Address). The
    // apps are local child processes, so only the local host by default;
    // "0.0.0.0" serves apps on other machines (no login on that port).
    std::string appServerAddress = "127.0.0.1";
    // The ALSA playback device of the sound output (StartUp.xml: Sound
    // Device).
    std::string soundDevice = "default";
    // The cloud broker's URI, "ssl://host:port" (StartUp.xml: Cloud Broker);
    // empty: the cloud client's default broker.
    std::string cloudBroker;

    // Set by ReadFromCommandlineArgs; the exit code when it returned false.
    int exitCode = ExitSuccess;

private:
    // Appends to root what the file read held beyond project, simulation
    // and debug.
    void KeepTheRest(tinyxml2::XMLDocument& document, tinyxml2::XMLElement& root) const;

    // The text of the file ReadFromFile read (empty when none was read).
    std::string m_FileText;
};

} // namespace Zorvan::Configuration
