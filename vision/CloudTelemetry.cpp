/*
 * Gathers what the cloud client reports: the robot's state as ready-made texts, and the newest
 * picture of one named camera. The telemetry side pulls errors, temperatures and program state
 * through a CloudRobotLink and the statistics from StateSingleton; its swap and comparison let a
 * caller exchange two collections and see whether they differ. The picture side looks its camera
 * up by name on each pass and encodes an image only when it is newer than the last one. Both
 * collectors log a std::exception instead of passing it on.
 */
#include "vision/CloudTelemetry.h"

// GCC 12 warns about its own std::regex internals under the sanitizers (a
// false "maybe-uninitialized" in std::function); <regex> comes first so that
// the silence covers only the library's headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "vision/CameraManager.h"

#include "config/StateSingleton.h"
#include "core/Log.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace Zorvan::Cloud {

namespace {

using Logging::LogLevel;

// The replace-all steps of the error translation, in their order: the
// underscore forms before the underscores go, "VLAG" before "LAG".
constexpr std::pair<const char*, const char*> ErrorWords[] = {
    {"Status: ", ""},
    {"No_Error", "No error"},
    {"no error", "No error"},
    {"not connected", "Bus not connected"},
    {"Not_Connected", "Bus not connected"},
    {"NotConnected", "Bus not connected"},
    {"Ctrl Running", "Ctrl running"},
    {"Remote_disconnected", "Remote disconnected"},
    {"_", ""},
    {"MNE", "Motors not enabled"},
    {"motor not enabled", "Motors not enabled"},
    {"COM", "Comm. watchdog"},
    {"comm watch dog", "Comm. watchdog"},
    {"BOWD", "Brown out/Watchdog"},
    {"brown out or watch dog", "Brown out/Watchdog"},
    {"VLAG", "Velocity lag"},
    {"velLag", "Velocity lag"},
    {"LAG", "Position lag"},
    {"position lag", "Position lag"},
    {"ENC", "Encoder error"},
    {"encoder error", "Encoder error"},
    {"OC", "Overcurrent"},
    {"over current", "Overcurrent"},
    {"CAN", "CAN error"},
    {"BUS", "Bus dead"},
    {"bus dead", "Bus dead"},
    {"DEAD", "Module dead"},
    {"module dead", "Module dead"},
};

// Replaces every occurrence in one pass from left to right. Inserted text is not searched again,
// so "CAN" can become "CAN error" without looping. The pattern must not be empty, since the search
// would then never advance. The result is built in scratch and swapped in, which lets one call
// after another reuse the two buffers.
void ReplaceAll(std::string& text, std::string& scratch, std::string_view pattern, std::string_view replacement)
{
    std::size_t at = text.find(pattern);
    if (at == std::string::npos)
        return;
    scratch.clear();
    std::size_t from = 0;
    do {
        scratch.append(text, from, at - from);
        scratch.append(replacement);
        from = at + pattern.size();
        at = text.find(pattern, from);
    } while (at != std::string::npos);
    scratch.append(text, from, std::string::npos);
    text.swap(scratch);
}

} // namespace

// The pattern is a regular expression and a "$" in the replacement has its format meaning, unlike
// in ReplaceAll, which takes both literally.
std::string Replace(const std::string& text, const std::string& pattern, const char* replacement)
{
    return std::regex_replace(text, std::regex(pattern), replacement);
}

std::string TranslateHwError(const std::string& text)
{
    std::string result = text;
    std::string scratch;
    // Each step works on the result of the one before, and matching is case-sensitive. "Status:
    // VLAG" becomes "VLAG", then "Velocity lag", which the later "LAG" step no longer matches;
    // with "LAG" first it would end as "VPosition lag".
    for (const auto& [pattern, replacement] : ErrorWords)
        ReplaceAll(result, scratch, pattern, replacement);
    return result;
}

// Gives the same text as TranslateHwError, because no pattern in the table holds a character
// special to regular expressions and no replacement holds a "$". An entry with such a character
// would make the two differ. Here each step compiles its expression anew.
std::string TranslateHwErrorByExpressions(const std::string& text)
{
    std::string result = text;
    for (const auto& [pattern, replacement] : ErrorWords)
        result = Replace(result, pattern, replacement);
    return result;
}

std::string RobotTypeWithoutFolders(const std::string& type)
{
    // Cuts after the last separator of either kind, so "a/b\c" gives "c". A type that ends in a
    // separator is returned whole, as the cut would leave nothing.
    const std::size_t slash = type.find_last_of("/\\");
    if (slash == std::string::npos || slash + 1 == type.size())
        return type;
    return type.substr(slash + 1);
}

// ---- Telemetry ---------------------------------------------------------------------------------

void TelemetryData::CollectData(const CloudRobotLink* link)
{
    // Fields are assigned one group at a time, so after an exception those already set are new and
    // the rest keep the values of an earlier collection.
    try {
        if (link == nullptr)
            return;
        // Without a protocol the error texts and temperatures keep their previous values, while
        // the program state below is still collected.
        if (const auto protocol = link->GetHardwareProtocol()) {
            std::string text, shortText;
            protocol->GetError(text, shortText);
            m_lastMessage = TranslateHwError(text);
            m_errorString = shortText;

            Hardware::HardwareProtocol::ErrorTexts errors;
            protocol->GetErrors(errors);
            std::string codes;
            for (std::size_t i = 0; i < errors.size(); ++i) {
                if (i > 0)
                    codes += '-';
                // Every entry gets a place, so the position in the joined text still tells which
                // one it is: an empty entry followed by "OC" gives "n/a-OC".
                codes += errors[i].empty() || errors[i] == "na" ? "n/a" : errors[i];
            }
            m_errorCodes = std::move(codes);

            Hardware::HardwareProtocol::ModuleTemperatures board{}, motor{};
            protocol->GetTemperatures(board, motor);
            std::ostringstream temperatures;
            // Three significant digits, not three decimals: 41.27 is written as 41.3.
            temperatures.precision(3);
            for (std::size_t i = 0; i < board.size(); ++i) {
                if (i > 0)
                    temperatures << ' ';
                temperatures << board[i];
            }
            m_temperaturesPCB = temperatures.str();
        }

        const ProgramSnapshot state = link->GetProgramState();
        std::string name = state.loadedName;
        // Has to come before the folders are cut, or "n/a" would lose everything up to its slash
        // and become "a".
        if (name == "n/a" || name == "na")
            name = "none";
        if (const std::size_t slash = name.rfind('/'); slash != std::string::npos)
            name.erase(0, slash + 1);
        if (const std::size_t backslash = name.rfind('\\'); backslash != std::string::npos)
            name.erase(0, backslash + 1);
        m_programRunning = std::move(name);

        // Stands in for a missing list, so the code below needs no null test; static because
        // programs refers to it.
        static const Programs::ProgramList none;
        const Programs::ProgramList& programs = state.programs ? *state.programs : none;
        std::string subPrograms;
        // Starts at 1 because entry 0 is the main program.
        for (std::size_t i = 1; i < programs.size(); ++i) {
            if (i > 1)
                subPrograms += ';';
            subPrograms += programs[i].m_FileName;
        }
        m_subPrograms = std::move(subPrograms);

        // An index outside the list (-1 included: nothing loaded) has no commands.
        const bool inside = state.activeProgram >= 0 && static_cast<std::size_t>(state.activeProgram) < programs.size();
        const std::size_t count =
            inside ? programs[static_cast<std::size_t>(state.activeProgram)].m_Commands.size() : 0;
        // The command index counts from 0 and the text from 1: index 4 in a program of 10 commands
        // reads "Cmd 5 of 10", and -1 reads "Cmd 0". The program number stays as the interpreter
        // counts it.
        m_currentCommand = "Cmd " + std::to_string(std::max(state.currentCommand + 1, 0)) + " of " +
            std::to_string(count) + " in Prog " + std::to_string(state.activeProgram);

        const StateSingleton& system = StateSingleton::Instance();
        // The position in this array is the SystemVar value read for that field, so the order here
        // has to follow the enumeration.
        std::string* statistics[] = {&m_upTimeComplete, &m_upTimeLast, &m_upTimeEnabled, &m_upTimeMotion,
                                     &m_programStarts};
        for (int i = 0; i < 5; ++i)
            *statistics[i] = std::to_string(system.GetSystemVar(static_cast<SystemVar>(i)));
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Cloud: Exception while collecting data: %s", e.what());
    }
}

// Exchanges the texts without copying them. A new field has to be added both here and in the
// comparison below, or it stays behind in a swap and its changes go unnoticed.
void TelemetryData::swap(TelemetryData& other) noexcept
{
    m_lastMessage.swap(other.m_lastMessage);
    m_errorString.swap(other.m_errorString);
    m_errorCodes.swap(other.m_errorCodes);
    m_temperaturesPCB.swap(other.m_temperaturesPCB);
    m_programRunning.swap(other.m_programRunning);
    m_subPrograms.swap(other.m_subPrograms);
    m_currentCommand.swap(other.m_currentCommand);
    m_upTimeComplete.swap(other.m_upTimeComplete);
    m_upTimeLast.swap(other.m_upTimeLast);
    m_upTimeEnabled.swap(other.m_upTimeEnabled);
    m_upTimeMotion.swap(other.m_upTimeMotion);
    m_programStarts.swap(other.m_programStarts);
}

bool TelemetryData::operator==(const TelemetryData& o) const
{
    return m_lastMessage == o.m_lastMessage && m_errorString == o.m_errorString && m_errorCodes == o.m_errorCodes &&
        m_temperaturesPCB == o.m_temperaturesPCB && m_programRunning == o.m_programRunning &&
        m_subPrograms == o.m_subPrograms && m_currentCommand == o.m_currentCommand &&
        m_upTimeComplete == o.m_upTimeComplete && m_upTimeLast == o.m_upTimeLast &&
        m_upTimeEnabled == o.m_upTimeEnabled && m_upTimeMotion == o.m_upTimeMotion &&
        m_programStarts == o.m_programStarts;
}

// ---- Pictures ----------------------------------------------------------------------------------

void CameraData::SetCameraName(const std::string& name)
{
    // Setting the same name again keeps the current image; only a different one makes the next
    // CollectData drop it.
    if (name == m_cameraName)
        return;
    m_cameraName = name;
    m_nameChanged = true;
}

// Returns true when the name changed, the image went away or a newer one was encoded since the
// last call, and false when there is nothing new to report.
bool CameraData::CollectData()
{
    bool changed = m_nameChanged;
    // The image held so far belongs to the previous camera, so it is dropped even if the new name
    // is empty or has no image yet.
    if (m_nameChanged) {
        m_nameChanged = false;
        m_hasImage = false;
    }
    if (m_cameraName.empty())
        return changed;
    try {
        // A camera gone from the registry has no image any more either.
        const auto camera = Camera::CameraManager::Instance().Get(m_cameraName);
        const auto image = camera ? camera->GetImage() : nullptr;
        if (!image) {
            // Reports the loss once; further calls without an image return false.
            if (m_hasImage) {
                m_hasImage = false;
                changed = true;
            }
            return changed;
        }
        // An image with the same time as the last is not encoded again. The time is stored only
        // after the encoding, so if that throws, the next call tries the same image again.
        if (image->GetTime() > m_lastImageTime) {
            image->EncodeCloud(m_data);
            m_hasImage = true;
            m_lastImageTime = image->GetTime();
            changed = true;
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Cloud: Exception while converting camera image: %s", e.what());
    }
    return changed;
}

} // namespace Zorvan::Cloud
