#pragma once
// Mission element "TrackFollow": follows the magnetic track on the floor,
// driving forward at a constant speed and steering by the followed track's
// deviation. Markers (pulse codes on the sensor's two marker channels)
// are looked up in a track file below Data/Tracks: "Left" / "Right" pick
// the first / second track the sensor reports, "Stop" ends the command, as
// does losing the track. While the sensor is not running, or its last
// complete reply is older than MaxReplyAgeMs, the command writes 0 to all
// three set-points and raises its "Sensor not connected" error every cycle
// (the interpreter reports it once, then counts it).
//
// Threads as CommandPltf; the sensor is read through the sensor hub, the
// track selection written into it (an atomic the sensor's thread reads).

#include "missions/CommandPltf.h"

#include <map>
#include <string>

namespace Zorvan::ProgramsPltf {

enum MARKER_INSTRUCTIONS : int { LEFT = 0, RIGHT = 1, STOP = 2 };

class CommandPltfTrackFollow : public CommandPltf {
public:
    static constexpr long long MaxReplyAgeMs = 500;

    // One cycle's sensor readings.
    struct Reading {
        bool active = false; // running, with a reply younger than MaxReplyAgeMs
        bool onTrack = false;
        bool first = false; // marker channels
        bool second = false;
        double direction = 0; // -100 .. 100
    };

    CommandPltfTrackFollow();

    // [setup] Fills the marker table from Data/Tracks/<fileName> (added to
    // what it holds); 0, or -1 with the read error logged.
    int LoadTrackFile(std::string fileName);

    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // [tick] The step on given readings; selection becomes the track
    // selection a decoded marker asks for (-1: none).
    int Step(const Reading& reading, float overridePercent, DataTypes::RobotState* state, int& selection);
    std::string ToString() const override;

    float m_VelocityFwd = 0;
    float m_VelocityRot = 0;
    bool m_LastMarkerFirst = false;
    bool m_LastMarkerSecond = false;
    int m_CountFirst = 0;
    int m_CountSecond = 0;
    int m_MarkerId = 0;
    MARKER_INSTRUCTIONS m_Instruction = LEFT;
    std::map<int, MARKER_INSTRUCTIONS> m_Markers;

protected:
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;

private:
    // Decodes one cycle's marker channels; the selection as for Step.
    void DecodeMarker(bool first, bool second, int& selection);
    void Evaluate(int& selection);

    bool m_SensorLost = false; // the loss was logged
};

} // namespace Zorvan::ProgramsPltf
