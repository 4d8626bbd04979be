#pragma once
// The sound commands of a program: Sound (a configured wave) and Speak (a
// text), each waiting until it has sounded unless IsAsync; StartAudioLoop,
// StopAudioLoop, StartNoise and StopNoise, which start, retune or stop a
// loop or noise of the sound registry and move on. Loops and noises outlive
// the program. None of them runs in the same cycle as the command before.
//
// Elements: Sound SoundName [Volume 1] [Pan 0] [IsAsync false];
//           Speak Text [Volume 1] [Pan 0] [Speed 10] [Declination 0.5]
//                 [Frequency 1330] [WaveForm 2] [IsAsync false];
//           StartAudioLoop LoopName [Volume 1] [Pan 0] [Speed 1];
//           StartNoise NoiseName [Volume 1] [Pan 0];
//           StopAudioLoop LoopName; StopNoise NoiseName.
// Threads: [setup] construction and ReadXML; [tick] EvaluateLogic and Init
// (a waiting command only polls its handle: no allocation, no lock held).

#include "programs/commands/Command.h"
#include "sound/SoundSingleton.h"

#include <string>

namespace Zorvan::Programs {

// Sound and Speak: start once, then wait for the handle unless async.
class CommandPlayback : public LogicCommand {
public:
    // A fresh start of the program re-arms the command, so it sounds again
    // instead of waiting on an earlier voice.
    void Init() override;
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return false; }
    bool IsAsync() const { return m_Async; }
    void SetAsync(bool async) { m_Async = async; }

    bool m_PlayPending = true;
    bool m_Async = false;
    PkgSound::SoundHandle m_Handle;
    float m_Volume = 1.0f;
    float m_Pan = 0.0f;

protected:
    virtual PkgSound::SoundHandle Start() = 0;
    // Reads "Nr", the required name attribute (logging the type's
    // incomplete-arguments line when it is missing), Volume, Pan, IsAsync.
    void ReadCommon(tinyxml2::XMLElement* element, const char* nameAttribute, std::string& name);
};

class CommandSound : public CommandPlayback {
public:
    CommandSound();
    CommandSound(const std::string& name, float volume, float pan);
    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;

    std::string m_Name = PkgSound::SoundSingleton::EmptyWave();

protected:
    PkgSound::SoundHandle Start() override;
};

class CommandSpeak : public CommandPlayback {
public:
    CommandSpeak();
    CommandSpeak(const std::string& text, float volume, float pan, uint32_t frequency, float speed, float declination,
                 uint32_t waveForm);
    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;

    PkgSound::SpeechText m_Speech{"", 1330, 10.0f, 0.5f, 2};

protected:
    PkgSound::SoundHandle Start() override;
};

// The loop and noise commands: one registry call, then the successor.
class CommandSoundRequest : public LogicCommand {
public:
    bool IsCombinable() const override { return false; }
    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;

    std::string m_Name = PkgSound::SoundSingleton::EmptyLoop();

protected:
    // The element's name attribute and whether it has levels.
    virtual const char* NameAttribute() const = 0;
    virtual void ReadLevels(tinyxml2::XMLElement* element) { (void)element; }
};

class CommandStartAudioLoop : public CommandSoundRequest {
public:
    CommandStartAudioLoop();
    CommandStartAudioLoop(const std::string& name, float volume, float pan, float speed);
    // Throws std::out_of_range for a loop that is not configured.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;

    float m_Volume = 1.0f;
    float m_Pan = 0.0f;
    float m_Speed = 1.0f;

protected:
    const char* NameAttribute() const override { return "LoopName"; }
    void ReadLevels(tinyxml2::XMLElement* element) override;
};

class CommandStartNoise : public CommandSoundRequest {
public:
    CommandStartNoise();
    CommandStartNoise(const std::string& name, float volume, float pan);
    // Throws std::out_of_range for a noise that is not configured.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;

    float m_Volume = 1.0f;
    float m_Pan = 0.0f;

protected:
    const char* NameAttribute() const override { return "NoiseName"; }
    void ReadLevels(tinyxml2::XMLElement* element) override;
};

class CommandStopAudioLoop : public CommandSoundRequest {
public:
    CommandStopAudioLoop();
    explicit CommandStopAudioLoop(const std::string& name);
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;

protected:
    const char* NameAttribute() const override { return "LoopName"; }
};

class CommandStopNoise : public CommandSoundRequest {
public:
    CommandStopNoise();
    explicit CommandStopNoise(const std::string& name);
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;

protected:
    const char* NameAttribute() const override { return "NoiseName"; }
};

} // namespace Zorvan::Programs
