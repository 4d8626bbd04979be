/*
 * Steers the platform along a track from sensor readings and decodes pulse-coded markers on the
 * way. Interpolate collects one cycle's readings and hands them to Step, which feeds the marker
 * channels to DecodeMarker before it computes the set-points. When a marker is complete, Evaluate
 * turns the pulse counts into a number and looks up its instruction, which stays in force until
 * the next marker or a new run. A track choice travels back through the selection argument, and
 * Interpolate alone writes it to the sensor.
 */
#include "missions/CommandPltfTrackFollow.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "core/RobotState.h"
#include "platform/SensorMaster.h"
#include "platform/sensors/TrackingSensor.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <tinyxml2.h>

namespace Zorvan::ProgramsPltf {

using Logging::LogLevel;

CommandPltfTrackFollow::CommandPltfTrackFollow() : CommandPltf(TARGET) { m_Name = "CommandPltfTrackFollow"; }

void CommandPltfTrackFollow::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        const int nr = element->IntAttribute("Nr", 0);
        // A missing or unreadable attribute leaves the member as it was, so the velocities keep
        // their default of 0.
        element->QueryFloatAttribute("Velocity", &m_VelocityFwd);
        element->QueryFloatAttribute("VelocityRotation", &m_VelocityRot);
        // LoadTrackFile catches its own exceptions, so an unreadable track file does not make the
        // command invalid; the marker table just gains nothing.
        if (const char* file = element->Attribute("TrackFile"))
            LoadTrackFile(file);
        if (!quiet)
            Log::instance()
                ->addInternal(LogLevel::INFO,
                              "   Nr. %d: TrackFollowing with  %0.2f m/s forward %0.2f \xC2\xB0/s rotational", nr,
                              static_cast<double>(m_VelocityFwd), static_cast<double>(m_VelocityRot));
        m_Valid = true;
    } catch (const std::exception&) {
        m_Valid = false;
        Log::addError("ERROR - IPO: Could not read TrackFollow command");
    }
}

int CommandPltfTrackFollow::LoadTrackFile(std::string fileName)
{
    try {
        // Mission files come from CRI clients: the name stays below Data/Tracks.
        const std::filesystem::path path =
            Filesystem::JoinInsideResolved(StateSingleton::Instance().m_RootPath / "Data" / "Tracks", fileName);
        tinyxml2::XMLDocument document;
        if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
            Log::addError("XML parsing failed!");
            throw std::runtime_error("XML parsing failed!");
        }
        const tinyxml2::XMLElement* track = document.FirstChildElement("Track");
        if (track == nullptr)
            throw std::runtime_error("'Track' not found in track-inifile " + fileName + "!");
        // Child elements count whatever their name; those without a usable instruction and marker
        // number are skipped and the rest still load.
        for (const tinyxml2::XMLElement* entry = track->FirstChildElement(); entry != nullptr;
             entry = entry->NextSiblingElement()) {
            const char* instruction = entry->Attribute("instruction");
            int marker = 0;
            if (instruction == nullptr || entry->Attribute("Marker") == nullptr)
                continue;
            // A marker number that is no integer names no marker.
            if (entry->QueryIntAttribute("Marker", &marker) != tinyxml2::XML_SUCCESS)
                continue;
            // The match is case-sensitive and any other word adds no entry. If a marker number
            // occurs twice, the later entry wins.
            if (std::strcmp(instruction, "Left") == 0)
                m_Markers[marker] = LEFT;
            else if (std::strcmp(instruction, "Right") == 0)
                m_Markers[marker] = RIGHT;
            else if (std::strcmp(instruction, "Stop") == 0)
                m_Markers[marker] = STOP;
        }
        return 0;
    } catch (const std::exception&) {
        Log::instance()->addInternal(LogLevel::ERROR, "Error - IPO: could not read File: %s", fileName.c_str());
        return -1;
    }
}

int CommandPltfTrackFollow::Interpolate(int, float overridePercent, DataTypes::RobotState* state)
{
    SensorMaster& hub = SensorMaster::Instance();
    Sensors::TrackingSensor& sensor = hub.m_TrackingSensor;
    Reading reading;
    const long long age = sensor.GetReplyAgeMs();
    // A negative age counts as inactive too, while a reply of exactly MaxReplyAgeMs is still used.
    reading.active = hub.GetTrackingSensorActive() && age >= 0 && age <= MaxReplyAgeMs;
    if (reading.active) {
        reading.onTrack = hub.GetTrackingSensorOnTarget();
        const auto [first, second] = hub.GetMarker();
        reading.first = first;
        reading.second = second;
        reading.direction = hub.GetTrackingSensorDirection();
    }
    int selection = -1;
    const int result = Step(reading, overridePercent, state, selection);
    // Without a newly decoded choice the sensor keeps its earlier selection. If Step throws, this
    // store is skipped as well.
    if (selection >= 0)
        sensor.m_TrackSelection.store(selection);
    return result;
}

int CommandPltfTrackFollow::Step(const Reading& reading, float overridePercent, DataTypes::RobotState* state,
                                 int& selection)
{
    selection = -1;
    // A new run must not inherit half-counted pulses or an old STOP, which would end it in its
    // first cycle. The marker table is kept.
    if (m_FirstCall) {
        m_FirstCall = false;
        m_LastMarkerFirst = m_LastMarkerSecond = false;
        m_CountFirst = m_CountSecond = 0;
        m_Instruction = LEFT;
        m_SensorLost = false;
    }
    if (!reading.active) {
        // Never drive on the stale values of a stopped or vanished sensor.
        state->platformVelocity = {0.0f, 0.0f, 0.0f};
        // The flag limits this log line to once per loss, while the exception is thrown each
        // cycle. Pulse counts and instruction survive the loss, as m_FirstCall stays false.
        if (!m_SensorLost) {
            m_SensorLost = true;
            Log::addError("CommandPltfTrackFollow: Sensor not connected! Aborting!");
        }
        throw std::runtime_error("Command TrackFollow: Sensor not connected");
    }
    m_SensorLost = false;
    // Decoding comes before the check below so that a STOP marker completed in this cycle ends the
    // command in the same cycle.
    DecodeMarker(reading.first, reading.second, selection);
    if (reading.onTrack && m_Instruction != STOP) {
        state->platformVelocity[1] = 0;
        state->platformVelocity[0] = overridePercent * m_VelocityFwd / 100.0f;
        // The deviation scales the turn rate and gives its sign: override 50, m_VelocityRot 20 and
        // direction -50 give 0.5 * 20 * -0.5 = -5.
        state->platformVelocity[2] = static_cast<float>(static_cast<double>(overridePercent / 100.0f * m_VelocityRot) *
                                                        (reading.direction / 100.0));
        return CONTINUE;
    }
    // Lost track and STOP share this exit; setting the flag makes the next Step start afresh.
    m_FirstCall = true;
    Log::addInfo("End of Track reached!");
    state->platformVelocity = {0.0f, 0.0f, 0.0f};
    return m_Successors[0];
}

// Compares the last cycle's levels (A, B) with the present ones (a, b) and counts a pulse when a
// channel falls. The marker is complete when a fall leaves both channels low. Example for (a, b):
// 10, 11, 10, 11, 00 counts one second pulse in the third cycle, then one on each channel in the
// last, giving first 1, second 2 and marker 12.
void CommandPltfTrackFollow::DecodeMarker(bool a, bool b, int& selection)
{
    const bool A = m_LastMarkerFirst;
    const bool B = m_LastMarkerSecond;
    bool newA = a;
    bool newB = b;
    bool evaluate = false;
    if (!A) {
        if (B && !b) {
            // The second channel fell.
            ++m_CountSecond;
            if (a) {
                newA = true;
                newB = false;
            } else {
                evaluate = true;
            }
        }
    } else if (a) {
        if (B && !b) {
            ++m_CountSecond;
            newA = true;
            newB = false;
        }
    } else {
        // The first channel fell.
        ++m_CountFirst;
        // If the second channel is still high the marker goes on; its later fall, handled in the
        // branch for a low A, completes it.
        if (!b) {
            if (B)
                ++m_CountSecond;
            evaluate = true;
        }
    }
    if (evaluate) {
        Evaluate(selection);
        newA = newB = false;
    }
    m_LastMarkerFirst = newA;
    m_LastMarkerSecond = newB;
}

void CommandPltfTrackFollow::Evaluate(int& selection)
{
    if (m_CountFirst > 0 || m_CountSecond > 0) {
        // Tens hold the first channel's pulses and units the second's, so 3 and 1 give 31. Numbers
        // are unambiguous while the second count stays below 10.
        m_MarkerId = m_CountSecond + 10 * m_CountFirst;
        // An unknown marker is added as "Left" (the table's lookup-or-insert).
        m_Instruction = m_Markers.try_emplace(m_MarkerId, LEFT).first->second;
        // STOP leaves selection at the -1 set by Step, so the sensor's track is not changed.
        if (m_Instruction == LEFT)
            selection = 1;
        else if (m_Instruction == RIGHT)
            selection = 0;
        Log::instance()->addInternal(LogLevel::INFO, "Found Marker: ID=%i", m_MarkerId);
    }
    m_CountFirst = m_CountSecond = 0;
}

std::string CommandPltfTrackFollow::ToString() const
{
    char text[256];
    // Longer text is cut to fit the buffer, terminator included.
    std::snprintf(text, sizeof text, "CommandPltfTrackFollow: VelFwd: %0.2f VelRot: %0.2f  - %s",
                  static_cast<double>(m_VelocityFwd), static_cast<double>(m_VelocityRot), LinksText().c_str());
    return text;
}

} // namespace Zorvan::ProgramsPltf
