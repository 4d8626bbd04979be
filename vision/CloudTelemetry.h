#pragma once
// What the cloud client publishes besides its connection status: the
// robot's telemetry set (twelve texts collected on every updater pass and
// published when one changed or 5 s passed), the pictures of the two
// configured cameras, and the translation of the hardware layer's error
// words into readable texts. The robot is read through CloudRobotLink
// (vision/CloudRobotLink.h), the cloud's own view of the robot master.
//
// Threads: TelemetryData and CameraData belong to the client's updater
// ([updater]); the link's calls run there and on the library's callback
// thread ([library], the basic data). TranslateHwError and Replace [any].

#include "vision/CloudRobotLink.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Zorvan::Cloud {

// text with every match of the regular expression pattern (ECMAScript)
// replaced by replacement. Builds the expression on every call.
std::string Replace(const std::string& text, const std::string& pattern, const char* replacement);
// The hardware layer's error words made readable: 28 literal replace-all
// steps in a fixed order ("_MNE" -> "Motors not enabled", ...).
std::string TranslateHwError(const std::string& text);
// The same steps, each as a regular expression built and applied through
// Replace (the slow form; benchmarks and tests compare against it).
std::string TranslateHwErrorByExpressions(const std::string& text);
// The robot type without its folders: cut after the later of the last '/'
// and the last '\'; whole when it has neither or ends in one.
std::string RobotTypeWithoutFolders(const std::string& type);

class TelemetryData {
public:
    // Fills the twelve texts; an exception ends the collection with an ERROR
    // line and leaves the texts not yet filled as they were.
    void CollectData(const CloudRobotLink* link);
    void swap(TelemetryData& other) noexcept;
    bool operator==(const TelemetryData& other) const;

    std::string m_lastMessage;
    std::string m_errorString;
    std::string m_errorCodes;
    std::string m_temperaturesPCB;
    std::string m_programRunning;
    std::string m_subPrograms;
    std::string m_currentCommand;
    std::string m_upTimeComplete;
    std::string m_upTimeLast;
    std::string m_upTimeEnabled;
    std::string m_upTimeMotion;
    std::string m_programStarts;
};

class CameraData {
public:
    const std::string& GetCameraName() const { return m_cameraName; }
    // A different name is stored and marks the change; an equal one does nothing.
    void SetCameraName(const std::string& name);
    // Whether the picture state changed: a new name, a lost image, or a
    // newer image (then encoded into m_data).
    bool CollectData();

    std::vector<unsigned char> m_data;
    std::int64_t m_lastPublishTime = 0; // seconds of the client's clock
    std::string m_cameraName;
    bool m_nameChanged = true;
    bool m_hasImage = false;
    // The picture state changed but the library refused its publication.
    bool m_unsent = false;
    std::time_t m_lastImageTime = 0;
};

} // namespace Zorvan::Cloud
