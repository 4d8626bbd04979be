// The audio configuration file: what is read, what is written back, and
// bad files and bad sound files.
#include "SoundTestSupport.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

using namespace ZorvanTest;
using testing::Contains;
using testing::ElementsAre;
using Zorvan::Logging::LogLevel;
using Zorvan::PkgSound::SoundSingleton;

namespace {

const std::string Bom = "\xEF\xBB\xBF";
const std::string Declaration = Bom + "<?xml version=\"1.0\" standalone=\"yes\"?>\n";

class AudioConfigurationTest : public SoundTest {
protected:
    std::string Written() const { return ReadWholeFile(data / "audio.xml"); }

    std::vector<std::string> StartLogged(const std::string& xml, LogLevel level)
    {
        data.WriteFile("audio.xml", xml);
        Reset(PullSettings());
        SoundSingleton::SetRootPath(data.Path());
        return TextsOf(DrainRelay(), level);
    }
};

TEST_F(AudioConfigurationTest, AFirstStartWithoutAFileRegistersNothingAndWritesAnEmptyOne)
{
    Reset(PullSettings());
    SoundSingleton::SetRootPath(data.Path());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                ElementsAre("Audio configuration file not found - resetting audio configuration!"));
    EXPECT_THROW(SoundSingleton::PlayNoise("#white", 1, 0), std::out_of_range);
    EXPECT_THAT(SoundSingleton::EnumerateNoises(), ElementsAre("#none"));
    EXPECT_EQ(Written(), Declaration + "<Audio Mute=\"false\"/>\n");

    Restart();
    EXPECT_THAT(SoundSingleton::EnumerateNoises(), ElementsAre("#none", "#blue", "#brown", "#pink", "#white"));
}

TEST_F(AudioConfigurationTest, DefinitionsAreReadNormalisedAndWrittenBackInTheirOwnForm)
{
    WriteWave(AudioFile("bell.wav"), Tone(0.1, 440, 0.5f));
    WriteWave(AudioFile("sub/after.wav"), Tone(0.1, 440, 0.5f));
    WriteWave(AudioFile("first.wav"), Tone(0.1, 440, 0.5f));
    WriteWave(AudioFile("plain.wav"), Tone(0.1, 440, 0.5f));
    const std::vector<std::string> errors = StartLogged(Bom + R"(<?xml version="1.0"?>
<Audio Mute="false" Other="x">
  <WaveFile Name="Door Bell" Filename="bell.wav"/>
  <WaveFile Name="broken"/>
  <WaveFile Name="after" Filename="sub/after.wav"/>
  <AudioLoop Name="Engine" Filename="first.wav" LoopPoint="0.1"/>
  <AudioLoop Name="engine" Filename="second.wav"/>
  <AudioLoop Name="plain" Filename="plain.wav"/>
  <AudioLoop Name="nofile"/>
  <Noise Name="three" Octaves="1,0.5,0.25"/>
  <Noise Name="#white" Octaves="1,1,1"/>
  <Noise Name="bad" Octaves="nan,inf,1"/>
  <Noise Name="nooctaves"/>
  <Other Name="x"/>
</Audio>
)",
                                                        LogLevel::ERROR);
    EXPECT_THAT(errors,
                ElementsAre("Could not load WaveFile: attribute \"Filename\" missing in element \"WaveFile\"",
                            "Could not load AudioLoop: attribute \"Filename\" missing in element \"AudioLoop\"",
                            "Could not load Noise: attribute \"Octaves\" missing in element \"Noise\""));
    const std::string expected = Declaration + R"(<Audio Mute="false">
    <WaveFile Name="after" Filename="sub/after.wav"/>
    <WaveFile Name="door_bell" Filename="bell.wav"/>
    <AudioLoop Name="engine" Filename="first.wav" LoopPoint="0.1"/>
    <AudioLoop Name="plain" Filename="plain.wav" LoopPoint="0"/>
    <Noise Name="bad" Octaves="0,0,1,0,0,0,0,0,0,0"/>
    <Noise Name="three" Octaves="1,0.5,0.25,0,0,0,0,0,0,0"/>
</Audio>
)";
    EXPECT_EQ(Written(), expected);
    EXPECT_EQ(std::system(("xmllint --noout " + (data / "audio.xml").string()).c_str()), 0);
    EXPECT_TRUE(SoundSingleton::Play("door bell", 1, 0).m_Valid);

    Restart();
    EXPECT_EQ(Written(), expected) << "a second start rewrites the same bytes";
}

TEST_F(AudioConfigurationTest, TheMuteSwitchReadsInEveryFormAndIsWrittenAsTrueOrFalse)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"(Mute="TRUE")", true},
        {R"(Mute="1")", true},
        {R"(Mute="-3")", true},
        {R"(Mute="tRuE")", true},
        {R"(Mute="false")", false},
        {R"(Mute="0")", false},
        {"", false},
        {R"(Mute="yes")", false},
        {R"(Mute="1x")", false},
        {R"(Mute="FALSE")", false},
    };
    for (const auto& [attribute, muted] : cases) {
        SCOPED_TRACE(attribute);
        StartLogged("<Audio " + attribute + "/>", LogLevel::ERROR);
        EXPECT_EQ(SoundSingleton::IsMute(), muted);
        EXPECT_EQ(Written(), Declaration + "<Audio Mute=\"" + (muted ? "true" : "false") + "\"/>\n");
    }
    SoundSingleton::SetMute(false);
    EXPECT_EQ(Written(), Declaration + "<Audio Mute=\"false\"/>\n");
    SoundSingleton::SetMute(true);
    EXPECT_EQ(Written(), Declaration + "<Audio Mute=\"true\"/>\n");
}

TEST_F(AudioConfigurationTest, AnUnreadableFileIsKeptAsBackupAndReplaced)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<Audio><WaveFile Name=\"a\" Filename=\"a.wav\">",
         "Could not read audio configuration file correctly! "
         "Resetting audio configuration!"},
        {"not xml at all", "Could not read audio configuration file correctly! Resetting audio configuration!"},
        {"<Sound Mute=\"true\"/>", "SoundSingleton: Audio tag not found in audio configuration file!"},
    };
    for (const auto& [content, error] : cases) {
        SCOPED_TRACE(content);
        std::filesystem::remove(data / "audio.xml.bak");
        EXPECT_THAT(StartLogged(content, LogLevel::ERROR), ElementsAre(error));
        EXPECT_THAT(SoundSingleton::EnumerateWaves(), ElementsAre("#none"));
        EXPECT_EQ(ReadWholeFile(data / "audio.xml.bak"), content);
        EXPECT_EQ(Written(), Declaration + "<Audio Mute=\"false\"/>\n");
    }
}

// A WAV header announcing size bytes of 16-bit mono samples, the file made
// that long without writing them.
void WriteHugeWave(const std::filesystem::path& file, uint32_t size)
{
    std::filesystem::create_directories(file.parent_path());
    std::string header = "RIFF";
    auto put32 = [&header](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            header.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    auto put16 = [&header](uint16_t value) {
        header.push_back(static_cast<char>(value & 0xFF));
        header.push_back(static_cast<char>(value >> 8));
    };
    put32(size - 8);
    header += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(48000);
    put32(96000);
    put16(2);
    put16(16);
    header += "data";
    put32(size - 44);
    std::ofstream(file, std::ios::binary) << header;
    std::filesystem::resize_file(file, size);
}

// A 16-bit WAV of frames frames of channels channels at rate, all zero.
void WritePlainWave(const std::filesystem::path& file, uint32_t rate, uint32_t frames, uint16_t channels = 1)
{
    std::filesystem::create_directories(file.parent_path());
    std::string bytes = "RIFF";
    auto put32 = [&bytes](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    auto put16 = [&bytes](uint16_t value) {
        bytes.push_back(static_cast<char>(value & 0xFF));
        bytes.push_back(static_cast<char>(value >> 8));
    };
    const uint32_t dataBytes = frames * channels * 2u;
    put32(36 + dataBytes);
    bytes += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(channels);
    put32(rate);
    put32(rate * channels * 2u);
    put16(static_cast<uint16_t>(channels * 2));
    put16(16);
    bytes += "data";
    put32(dataBytes);
    bytes.append(dataBytes, '\0');
    std::ofstream(file, std::ios::binary) << bytes;
}

// Each sound file that cannot play is named once at start-up with its
// reason, and plays as silence.
TEST_F(AudioConfigurationTest, BadSoundFilesAreNamedWithTheirReasonAndPlaySilence)
{
    data.WriteFile("Audio/text.wav", "this is no audio");
    data.WriteFile("Audio/empty.wav", "");
    WritePlainWave(AudioFile("noframes.wav"), 48000, 0);
    WritePlainWave(AudioFile("fast.wav"), 10000000, 100);
    WritePlainWave(AudioFile("nine.wav"), 48000, 100, 9);
    WriteHugeWave(AudioFile("huge.wav"), 80u * 1024 * 1024);
    WriteWave(AudioFile("good.wav"), Tone(0.2, 440, 0.5f));
    const std::vector<std::string> errors = StartLogged(R"(<Audio>
  <WaveFile Name="text" Filename="text.wav"/>
  <WaveFile Name="empty" Filename="empty.wav"/>
  <WaveFile Name="noframes" Filename="noframes.wav"/>
  <WaveFile Name="fast" Filename="fast.wav"/>
  <AudioLoop Name="nine" Filename="nine.wav"/>
  <WaveFile Name="huge" Filename="huge.wav"/>
  <WaveFile Name="missing" Filename="missing.wav"/>
  <WaveFile Name="good" Filename="good.wav"/>
</Audio>)",
                                                        LogLevel::ERROR);
    auto line = [this](const std::string& file, const std::string& reason) {
        return "SoundSingleton: sound file " + (data / "Audio" / file).string() + " " + reason +
            "; it plays as silence.";
    };
    EXPECT_THAT(errors,
                testing::UnorderedElementsAre(line("text.wav", "cannot be read: Format not recognised"),
                                              line("empty.wav", "cannot be read: Format not recognised"),
                                              line("noframes.wav", "holds no audio frames"),
                                              line("fast.wav", "has an unsupported sample rate of 10000000 Hz"),
                                              line("nine.wav", "has an unsupported channel count of 9"),
                                              line("huge.wav", "decodes to more than 67108864 bytes"),
                                              line("missing.wav",
                                                   "cannot be read: System error : No such file or directory")));
    EXPECT_THAT(SoundSingleton::EnumerateWaves(),
                ElementsAre("#none", "empty", "fast", "good", "huge", "missing", "noframes", "text"));
    for (const char* silent : {"text", "empty", "noframes", "fast", "huge", "missing"}) {
        SCOPED_TRACE(silent);
        Zorvan::PkgSound::SoundHandle handle = SoundSingleton::Play(silent, 1, 0);
        EXPECT_EQ(Peak(Channel(Pull(0.01), 0)), 0.0f);
        EXPECT_TRUE(handle.HasFinishedPlaying());
    }
    SoundSingleton::Play("good", 1, 0);
    EXPECT_GT(Peak(Channel(Pull(0.1), 0)), 0.45f);
}

} // namespace
