/*
 * Starts or stops sounds, speech, loops and noises through SoundSingleton when a program reaches
 * the command. Sound and Speak share CommandPlayback::EvaluateLogic, which calls the type's Start
 * once, polls the returned handle and re-arms itself through m_PlayPending. The loop and noise
 * commands share the reader of CommandSoundRequest, which asks the derived type for its attribute
 * name and levels. The readers turn a standard exception into an invalid command and a log line.
 */
#include "programs/commands/CommandSound.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cstdio>

namespace Zorvan::Programs {
namespace {

// "Command <kind>: <name>", cut to 255 characters.
std::string Described(const std::string& kind, const std::string& name)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "Command %s: %s", kind.c_str(), name.c_str());
    return buffer;
}

// The type's required name attribute; a missing one makes the command
// invalid with the type's line (the other attributes are still read).
void ReadName(Command& command, tinyxml2::XMLElement* element, const char* attribute, std::string& name)
{
    (void)XmlUtils::QueryInt(*element, "Nr", 0);
    // This is where m_Valid becomes true, so it has to run before anything that may mark the
    // command invalid. If the attribute is missing, the caller's name is left as it was.
    if (const char* value = element->Attribute(attribute)) {
        name = value;
        command.m_Valid = true;
    } else {
        command.m_Valid = false;
        Log::addError("Could not read " + command.m_TypeName + ", incomplete arguments");
    }
}

// A missing attribute and one that cannot be parsed both give the fallback, without a log line and
// without making the command invalid. The two helpers below follow the same rule.
float FloatOr(tinyxml2::XMLElement* element, const char* attribute, float fallback)
{
    float value = fallback;
    return element->QueryFloatAttribute(attribute, &value) == tinyxml2::XML_SUCCESS ? value : fallback;
}

unsigned UnsignedOr(tinyxml2::XMLElement* element, const char* attribute, unsigned fallback)
{
    unsigned value = fallback;
    return element->QueryUnsignedAttribute(attribute, &value) == tinyxml2::XML_SUCCESS ? value : fallback;
}

bool BoolOr(tinyxml2::XMLElement* element, const char* attribute, bool fallback)
{
    bool value = fallback;
    return element->QueryBoolAttribute(attribute, &value) == tinyxml2::XML_SUCCESS ? value : fallback;
}

} // namespace

// --- Sound and Speak --------------------------------------------------------

void CommandPlayback::Init()
{
    LogicCommand::Init();
    m_PlayPending = true;
    m_Handle = PkgSound::SoundHandle();
}

// Called again in later cycles while it returns STAY. The first call starts the sound and the
// following ones only poll the handle. An async command starts and hands on within the same call.
int CommandPlayback::EvaluateLogic(int cycleMs, DataTypes::RobotState* state)
{
    (void)cycleMs;
    (void)state;
    if (m_PlayPending) {
        // The flag is cleared only after Start has returned, so if Start throws, the command is
        // still armed.
        m_Handle = Start();
        m_PlayPending = false;
    }
    if (!m_Async && !m_Handle.HasFinishedPlaying())
        return STAY;
    // Re-armed on leaving, so that a program loop coming back here plays the sound again.
    m_PlayPending = true;
    return m_Successor1;
}

// Optional attributes that are absent go back to their defaults, so reading a second element keeps
// no volume, pan or async setting from the first.
void CommandPlayback::ReadCommon(tinyxml2::XMLElement* element, const char* nameAttribute, std::string& name)
{
    ReadName(*this, element, nameAttribute, name);
    m_Volume = FloatOr(element, "Volume", 1.0f);
    m_Pan = FloatOr(element, "Pan", 0.0f);
    m_Async = BoolOr(element, "IsAsync", false);
}

CommandSound::CommandSound() { m_TypeName = "CommandSound"; }

CommandSound::CommandSound(const std::string& name, float volume, float pan) : CommandSound()
{
    m_Name = name;
    m_Volume = volume;
    m_Pan = pan;
}

std::string CommandSound::ToString() const { return Described("Sound", m_Name); }

void CommandSound::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    (void)quiet;
    // An exception may come after ReadName has already accepted the command, so the handler has to
    // take m_Valid back. It also keeps a single bad element from ending the reading through an
    // exception.
    try {
        ReadCommon(element, "SoundName", m_Name);
    } catch (const std::exception& failure) {
        m_Valid = false;
        Log::addError(std::string("Could not read CommandSound: ") + failure.what());
    }
}

PkgSound::SoundHandle CommandSound::Start() { return PkgSound::SoundSingleton::Play(m_Name, m_Volume, m_Pan); }

CommandSpeak::CommandSpeak() { m_TypeName = "CommandSpeak"; }

// Leaves m_Async at false, so a command built this way waits for the end of the speech unless
// SetAsync is called.
CommandSpeak::CommandSpeak(const std::string& text, float volume, float pan, uint32_t frequency, float speed,
                           float declination, uint32_t waveForm)
    : CommandSpeak()
{
    m_Speech = PkgSound::SpeechText(text, frequency, speed, declination, waveForm);
    m_Volume = volume;
    m_Pan = pan;
}

std::string CommandSpeak::ToString() const { return Described("Speak", m_Speech.GetText()); }

void CommandSpeak::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    (void)quiet;
    try {
        // The text is read into a local and handed over last; if one of the setters before it
        // throws, m_Speech still has its former text.
        std::string text;
        ReadCommon(element, "Text", text);
        m_Speech.SetSpeed(FloatOr(element, "Speed", 10.0f));
        m_Speech.SetDeclination(FloatOr(element, "Declination", 0.5f));
        m_Speech.SetFrequency(UnsignedOr(element, "Frequency", 1330));
        m_Speech.SetWaveForm(UnsignedOr(element, "WaveForm", 2));
        m_Speech.SetText(text);
    } catch (const std::exception& failure) {
        m_Valid = false;
        Log::addError(std::string("Could not read CommandSpeak: ") + failure.what());
    }
}

PkgSound::SoundHandle CommandSpeak::Start() { return PkgSound::SoundSingleton::Speak(m_Speech, m_Volume, m_Pan); }

// --- Loops and noises --------------------------------------------------------

std::string CommandSoundRequest::ToString() const { return Described(m_TypeName, m_Name); }

// One reader for four commands: NameAttribute supplies the attribute to look for and ReadLevels
// the optional values. The stop commands do not override ReadLevels, so they read only the name.
void CommandSoundRequest::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    (void)quiet;
    try {
        ReadName(*this, element, NameAttribute(), m_Name);
        // Also runs when the name was missing; the command then has its levels but stays invalid.
        ReadLevels(element);
    } catch (const std::exception& failure) {
        m_Valid = false;
        // Uses m_TypeName, set by the derived constructor, because this reader serves several
        // types.
        Log::addError("Could not read " + m_TypeName + ": " + failure.what());
    }
}

CommandStartAudioLoop::CommandStartAudioLoop() { m_TypeName = "CommandStartAudioLoop"; }

// Delegates first so that m_TypeName is set; the other constructors with arguments do the same.
CommandStartAudioLoop::CommandStartAudioLoop(const std::string& name, float volume, float pan, float speed)
    : CommandStartAudioLoop()
{
    m_Name = name;
    m_Volume = volume;
    m_Pan = pan;
    m_Speed = speed;
}

void CommandStartAudioLoop::ReadLevels(tinyxml2::XMLElement* element)
{
    m_Volume = FloatOr(element, "Volume", 1.0f);
    m_Pan = FloatOr(element, "Pan", 0.0f);
    m_Speed = FloatOr(element, "Speed", 1.0f);
}

// Keeps no handle and no pending flag, so each pass of a program loop makes the request again with
// the same values.
int CommandStartAudioLoop::EvaluateLogic(int, DataTypes::RobotState*)
{
    PkgSound::SoundSingleton::PlayLoop(m_Name, m_Volume, m_Pan, m_Speed);
    return m_Successor1;
}

CommandStartNoise::CommandStartNoise() { m_TypeName = "CommandStartNoise"; }

CommandStartNoise::CommandStartNoise(const std::string& name, float volume, float pan) : CommandStartNoise()
{
    m_Name = name;
    m_Volume = volume;
    m_Pan = pan;
}

// Noises have no speed, so unlike for loops a Speed attribute is not looked at.
void CommandStartNoise::ReadLevels(tinyxml2::XMLElement* element)
{
    m_Volume = FloatOr(element, "Volume", 1.0f);
    m_Pan = FloatOr(element, "Pan", 0.0f);
}

int CommandStartNoise::EvaluateLogic(int, DataTypes::RobotState*)
{
    PkgSound::SoundSingleton::PlayNoise(m_Name, m_Volume, m_Pan);
    return m_Successor1;
}

CommandStopAudioLoop::CommandStopAudioLoop() { m_TypeName = "CommandStopAudioLoop"; }

CommandStopAudioLoop::CommandStopAudioLoop(const std::string& name) : CommandStopAudioLoop() { m_Name = name; }

int CommandStopAudioLoop::EvaluateLogic(int, DataTypes::RobotState*)
{
    // The name is the only link to the running loop: it has to equal the one given to the start
    // command, as no handle passes between the two.
    PkgSound::SoundSingleton::StopLoop(m_Name);
    return m_Successor1;
}

CommandStopNoise::CommandStopNoise() { m_TypeName = "CommandStopNoise"; }

CommandStopNoise::CommandStopNoise(const std::string& name) : CommandStopNoise() { m_Name = name; }

// Goes on to the successor right after the request and does not wait for the noise to end.
int CommandStopNoise::EvaluateLogic(int, DataTypes::RobotState*)
{
    PkgSound::SoundSingleton::StopNoise(m_Name);
    return m_Successor1;
}

} // namespace Zorvan::Programs
