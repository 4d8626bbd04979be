// The audio configuration file: what is read, what is written back, and
// bad files and bad sound files.
#include "SoundTestSupport.h"
#include "support/Unreadable.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

using namespace ZorvanTest;
using testing::Contains;
using testing::ElementsAre;
using Zorvan::Logging::LogLevel;
using Zorvan::PkgSound::SoundSingleton;

namespace {

// The UTF-8 byte order mark. Expected output starts with it, and one test also puts it in front of
// its input, so reading has to accept a file with it.
const std::string Bom = "\xEF\xBB\xBF";
// The tests compare whole files byte for byte, so the quotes, the space before each attribute and
// the newline at the end all count.
const std::string Declaration = Bom + "<?xml version=\"1.0\" standalone=\"yes\"?>\n";

// The tests here put a file in place, start the sound system on that folder, and then look at
// three things: the relayed log, the registered names and the bytes left in audio.xml.
class AudioConfigurationTest : public SoundTest {
protected:
    std::string Written() const { return ReadWholeFile(data / "audio.xml"); }

    // The file must be in place before the restart, because the messages of the load are expected
    // as soon as SetRootPath returns. The relay is drained into a temporary, so entries of other
    // levels are gone afterwards; a test that needs two levels has to drain the relay itself.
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
    // StartLogged is not used here because it would create the very file whose absence is tested.
    Reset(PullSettings());
    SoundSingleton::SetRootPath(data.Path());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                ElementsAre("Audio configuration file not found - resetting audio configuration!"));
    // Without a file not even the built-in noises are registered, so a name that normally works
    // throws like an unknown one.
    EXPECT_THROW(SoundSingleton::PlayNoise("#white", 1, 0), std::out_of_range);
    EXPECT_THAT(SoundSingleton::EnumerateNoises(), ElementsAre("#none"));
    EXPECT_EQ(Written(), Declaration + "<Audio Mute=\"false\"/>\n");

    // The second start finds the file that the first one wrote. Its Audio element is empty, yet
    // the four built-in noises are now there, listed by name after "#none".
    Restart();
    EXPECT_THAT(SoundSingleton::EnumerateNoises(), ElementsAre("#none", "#blue", "#brown", "#pink", "#white"));
}

TEST_F(AudioConfigurationTest, DefinitionsAreReadNormalisedAndWrittenBackInTheirOwnForm)
{
    // Every definition expected to survive gets its sound file, so that no complaint about a sound
    // file joins the three errors checked below.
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
    // ElementsAre also proves what is not an error: the second engine loop, the redefined
    // "#white", the unknown element and the unknown attribute add nothing at this level.
    EXPECT_THAT(errors,
                ElementsAre("Could not load WaveFile: attribute \"Filename\" missing in element \"WaveFile\"",
                            "Could not load AudioLoop: attribute \"Filename\" missing in element \"AudioLoop\"",
                            "Could not load Noise: attribute \"Octaves\" missing in element \"Noise\""));
    // Names are lower-cased and blanks become underscores, so "Door Bell" turns into door_bell,
    // while file names stay as given. Waves come first, then loops, then noises, each group sorted
    // by name. Of two loops named engine the first one wins, and "#white" is not written because
    // it is built in. An absent loop point becomes 0, octaves are filled up to ten values, and nan
    // and inf become 0: "nan,inf,1" gives 0,0,1 and seven more zeros.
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
    // An independent parser must accept the file too. The command needs xmllint on the path;
    // without it the status is not 0 and the check fails.
    EXPECT_EQ(std::system(("xmllint --noout " + (data / "audio.xml").string()).c_str()), 0);
    // Play normalises the name it is given as loading does, so "door bell" finds door_bell.
    EXPECT_TRUE(SoundSingleton::Play("door bell", 1, 0).m_Valid);

    // The normalised form must map onto itself. If one rule changed its own output, the file would
    // drift a little with each start.
    Restart();
    EXPECT_EQ(Written(), expected) << "a second start rewrites the same bytes";
}

TEST_F(AudioConfigurationTest, TheMuteSwitchReadsInEveryFormAndIsWrittenAsTrueOrFalse)
{
    // Muted means the word true in any mix of cases, or a whole number other than 0, negative ones
    // included. "1x" is not a number as a whole and "yes" is not a known word, so both count as
    // false, as does an absent attribute.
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
    // The last case left the switch off, so this call sets the value it already has, and the file
    // must come out the same. The next call changes the value, which has to reach the file without
    // a restart.
    SoundSingleton::SetMute(false);
    EXPECT_EQ(Written(), Declaration + "<Audio Mute=\"false\"/>\n");
    SoundSingleton::SetMute(true);
    EXPECT_EQ(Written(), Declaration + "<Audio Mute=\"true\"/>\n");
}

TEST_F(AudioConfigurationTest, AnUnreadableFileIsKeptAsBackupAndReplaced)
{
    const std::string file = (data / "audio.xml").string();
    // The first two texts fail in the XML parser, whose error name and line end up in the message.
    // The third parses well but has the wrong root element, so it gets a message of its own
    // without a path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<Audio><WaveFile Name=\"a\" Filename=\"a.wav\">",
         "Could not read audio configuration file correctly! Resetting audio configuration! (" + file +
             ": line 1: XML_ERROR_MISMATCHED_ELEMENT, XMLElement name=WaveFile)"},
        {"not xml at all",
         "Could not read audio configuration file correctly! Resetting audio configuration! (" + file +
             ": line 1: XML_ERROR_PARSING_TEXT)"},
        {"<Sound Mute=\"true\"/>", "SoundSingleton: Audio tag not found in audio configuration file!"},
    };
    for (const auto& [content, error] : cases) {
        SCOPED_TRACE(content);
        // Without this, a backup left by the case before could hide that this case wrote none.
        std::filesystem::remove(data / "audio.xml.bak");
        EXPECT_THAT(StartLogged(content, LogLevel::ERROR), ElementsAre(error));
        // The first text contains a complete start tag for wave "a" before the error, and still
        // nothing of it may be registered.
        EXPECT_THAT(SoundSingleton::EnumerateWaves(), ElementsAre("#none"));
        EXPECT_EQ(ReadWholeFile(data / "audio.xml.bak"), content);
        // The Mute="true" on the wrong root element is not taken over either; the replacement
        // starts from the defaults.
        EXPECT_EQ(Written(), Declaration + "<Audio Mute=\"false\"/>\n");
    }
}

// The header of a 16-bit PCM WAV of the given rate and channel count whose
// data is dataBytes long.
std::string WaveHeader(uint32_t rate, uint16_t channels, uint32_t dataBytes)
{
    std::string header = "RIFF";
    // WAV numbers are little-endian, so the lowest byte goes out first, whatever the byte order of
    // the machine.
    auto put32 = [&header](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            header.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    auto put16 = [&header](uint16_t value) {
        header.push_back(static_cast<char>(value & 0xFF));
        header.push_back(static_cast<char>(value >> 8));
    };
    // The RIFF size counts what follows this field: 4 bytes for "WAVE", 24 for the format chunk
    // and 8 for the data chunk's head make 36. With 200 data bytes it is 236, in a file of 244.
    put32(36 + dataBytes);
    header += "WAVEfmt ";
    // The format chunk has 16 bytes of content, and format 1 is plain PCM.
    put32(16);
    put16(1);
    put16(channels);
    put32(rate);
    // Bytes per second, then bytes per frame, at two bytes a sample: 48000 Hz mono gives 96000 and
    // 2, while nine channels give 432000 and 18.
    put32(rate * channels * 2u);
    put16(static_cast<uint16_t>(channels * 2));
    put16(16);
    header += "data";
    put32(dataBytes);
    return header;
}

// A WAV header announcing size bytes of 16-bit mono samples, the file made
// that long without writing them.
void WriteHugeWave(const std::filesystem::path& file, uint32_t size)
{
    std::filesystem::create_directories(file.parent_path());
    // The size includes the 44 header bytes, so it must be at least 44 or the unsigned subtraction
    // wraps. The stream is a temporary that closes at the end of this statement, so the header is
    // on disk before the file is resized.
    std::ofstream(file, std::ios::binary) << WaveHeader(48000, 1, size - 44);
    // The added bytes read as zero, so the announced samples really exist and the file is not
    // merely cut short.
    std::filesystem::resize_file(file, size);
}

// A 16-bit WAV of frames frames of channels channels at rate, all zero.
void WritePlainWave(const std::filesystem::path& file, uint32_t rate, uint32_t frames, uint16_t channels = 1)
{
    std::filesystem::create_directories(file.parent_path());
    const uint32_t dataBytes = frames * channels * 2u;
    // The plus binds tighter than the stream operator, so header and samples go out as one string,
    // zero bytes included. With 0 frames only the header is written.
    std::ofstream(file, std::ios::binary) << WaveHeader(rate, channels, dataBytes) + std::string(dataBytes, '\0');
}

// Each sound file that cannot play is named once at start-up with its
// reason, and plays as silence.
TEST_F(AudioConfigurationTest, BadSoundFilesAreNamedWithTheirReasonAndPlaySilence)
{
    // Each file fails for one reason of its own, from not being audio at all to being too large.
    // One of them is declared as a loop, so loops are checked as well as waves.
    data.WriteFile("Audio/text.wav", "this is no audio");
    data.WriteFile("Audio/empty.wav", "");
    WritePlainWave(AudioFile("noframes.wav"), 48000, 0);
    WritePlainWave(AudioFile("fast.wav"), 10000000, 100);
    WritePlainWave(AudioFile("nine.wav"), 48000, 100, 9);
    // 80 MiB are 83886080 bytes, well over the limit of 67108864 named in the message.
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
    // The order of the messages is left open but their number is not: seven lines mean that no
    // file is named twice and that good.wav is not named at all.
    EXPECT_THAT(errors,
                testing::UnorderedElementsAre(line("text.wav", "cannot be read: Format not recognised"),
                                              line("empty.wav", "cannot be read: Format not recognised"),
                                              line("noframes.wav", "holds no audio frames"),
                                              line("fast.wav", "has an unsupported sample rate of 10000000 Hz"),
                                              line("nine.wav", "has an unsupported channel count of 9"),
                                              line("huge.wav", "decodes to more than 67108864 bytes"),
                                              line("missing.wav",
                                                   "cannot be read: System error : No such file or directory")));
    // A wave whose file cannot play stays defined, so its name is still listed and can be played
    // without an exception. "nine" is absent only because it is a loop.
    EXPECT_THAT(SoundSingleton::EnumerateWaves(),
                ElementsAre("#none", "empty", "fast", "good", "huge", "missing", "noframes", "text"));
    for (const char* silent : {"text", "empty", "noframes", "fast", "huge", "missing"}) {
        SCOPED_TRACE(silent);
        Zorvan::PkgSound::SoundHandle handle = SoundSingleton::Play(silent, 1, 0);
        EXPECT_EQ(Peak(Channel(Pull(0.01), 0)), 0.0f);
        EXPECT_TRUE(handle.HasFinishedPlaying());
    }
    // The bad files must not spoil the good one. The limit lies a little under the 0.5 the tone
    // was made with.
    SoundSingleton::Play("good", 1, 0);
    EXPECT_GT(Peak(Channel(Pull(0.1), 0)), 0.45f);
}

// Reading that skips any part of the file keeps the file as it was in
// audio.xml.bak before it is rewritten, and says so: no definition is lost
// silently. The rewritten file holds what was read.
TEST_F(AudioConfigurationTest, ADefinitionNotReadKeepsTheFileAsBackup)
{
    WriteWave(AudioFile("greet.wav"), Tone(0.1, 440, 0.5f));
    // The file exists, so its definition below is refused for where it lies and not because
    // nothing is there.
    data.WriteFile("outside.wav", "");
    const std::string good = R"(  <WaveFile Name="greet" Filename="greet.wav"/>
)";
    // Each element is one way to lose something by rewriting. Attribute and element names are
    // case-sensitive, so FileName and Wavefile are not recognised. The loop with Looppoint has all
    // it needs, but its 0.5 would vanish. "Greet" clashes with "greet" once it is lower-cased.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"misspelt attribute", R"(<WaveFile Name="typo" FileName="greet.wav"/>)"},
        {"missing file name", R"(<AudioLoop Name="hum"/>)"},
        {"noise without octaves", R"(<Noise Name="hiss"/>)"},
        {"misspelt element", R"(<Wavefile Name="other" Filename="greet.wav"/>)"},
        {"attribute not read", R"(<AudioLoop Name="hum" Filename="greet.wav" Looppoint="0.5"/>)"},
        {"duplicate name", R"(<WaveFile Name="Greet" Filename="other.wav"/>)"},
        {"built-in noise", R"(<Noise Name="#white" Octaves="1,1"/>)"},
        {"file outside the folder", R"(<WaveFile Name="out" Filename="../outside.wav"/>)"},
    };
    const std::string backup = (data / "audio.xml.bak").string();
    for (const auto& [what, element] : cases) {
        SCOPED_TRACE(what);
        std::filesystem::remove(data / "audio.xml.bak");
        // The XML comment serves as a marker: it is in the original and so in the backup, but it
        // cannot survive a rewrite from what was read.
        const std::string content = "<?xml version=\"1.0\"?>\n<!-- the hall's sounds -->\n<Audio Mute=\"true\">\n" +
            good + "  " + element + "\n</Audio>\n";
        data.WriteFile("audio.xml", content);
        Reset(PullSettings());
        SoundSingleton::SetRootPath(data.Path());
        // Contains is used because most cases may log further warnings of their own beside this
        // one.
        EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                    testing::Contains("Audio configuration: not everything in " + (data / "audio.xml").string() +
                                      " was read; the file as it was is kept as " + backup));
        EXPECT_EQ(ReadWholeFile(data / "audio.xml.bak"), content);
        // One bad element does not spoil the rest: the mute switch and the good wave are still
        // taken from the same file.
        EXPECT_TRUE(SoundSingleton::IsMute());
        EXPECT_THAT(SoundSingleton::EnumerateWaves(), testing::Contains("greet"));
        EXPECT_EQ(Written().find("<!--"), std::string::npos) << "rewritten from what was read";
    }
    // What was read is written and read again whole: no further backup.
    std::filesystem::remove(data / "audio.xml.bak");
    Restart();
    // The last case's backup was removed before the restart, so a file here could only come from
    // the restart itself.
    EXPECT_FALSE(std::filesystem::exists(data / "audio.xml.bak"));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN), testing::IsEmpty());
}

// A file that is there but cannot be read, and one with a folder in its
// place, say so with the system's reason; neither is replaced.
TEST_F(AudioConfigurationTest, AFileThatCannotBeReadIsNamedWithTheSystemsReasonAndKept)
{
    const std::string file = (data / "audio.xml").string();
    const std::string content = R"(<Audio Mute="true"/>)";
    data.WriteFile("audio.xml", content);
    {
        // The guard holds only during the start. It must be gone before Written reads the file
        // further down, hence the inner block.
        const Unreadable locked(data / "audio.xml");
        // Where the guard does not take effect the situation cannot be produced, and the test is
        // skipped instead of failing.
        if (locked.Readable())
            GTEST_SKIP() << locked.Why();
        Reset(PullSettings());
        SoundSingleton::SetRootPath(data.Path());
    }
    // Two failures follow from one cause: the file cannot be read, and for the same reason it
    // cannot be copied to the backup. With no backup, the rewrite is given up.
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("Could not read audio configuration file correctly! Resetting audio configuration! (" +
                                file + ": Permission denied)",
                            "Audio configuration: " + file + " could not be kept as " + file + ".bak: " + file +
                                ": Permission denied; it is not rewritten."));
    EXPECT_EQ(Written(), content);
    EXPECT_FALSE(std::filesystem::exists(data / "audio.xml.bak"));
}

// Unlike a file without read permission, a folder is reported as a warning and as "not found",
// with the system's reason added in brackets.
TEST_F(AudioConfigurationTest, AFolderInTheFilesPlaceIsNamedWithTheSystemsReason)
{
    std::filesystem::create_directory(data / "audio.xml");
    Reset(PullSettings());
    SoundSingleton::SetRootPath(data.Path());
    const std::vector<RelayedEntry> entries = DrainRelay();
    EXPECT_THAT(TextsOf(entries, LogLevel::WARN),
                ElementsAre("Audio configuration file not found - resetting audio configuration! (" +
                            (data / "audio.xml").string() + ": Is a directory)"));
    EXPECT_TRUE(std::filesystem::is_directory(data / "audio.xml"));
}

// When the file cannot be kept, it is not rewritten: the definitions that
// were not read stay in it.
TEST_F(AudioConfigurationTest, AFileThatCannotBeKeptIsNotRewritten)
{
    const std::string content = R"(<Audio Mute="false"><WaveFile Name="typo" FileName="greet.wav"/></Audio>)";
    // This makes audio.xml.bak a folder with something in it, which a file can neither overwrite
    // nor replace by renaming.
    data.WriteFile("audio.xml.bak/keep", "a folder in the backup's place");
    const std::vector<std::string> errors = StartLogged(content, LogLevel::ERROR);
    // ASSERT, because the lines below index both entries.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Could not load WaveFile: attribute \"Filename\" missing in element \"WaveFile\"");
    // Only the two ends of the message are checked; the system's reason between them depends on
    // how the copy fails.
    EXPECT_TRUE(errors[1].starts_with("Audio configuration: " + (data / "audio.xml").string() +
                                      " could not be kept as " + (data / "audio.xml.bak").string() + ": "))
        << errors[1];
    EXPECT_TRUE(errors[1].ends_with("; it is not rewritten.")) << errors[1];
    EXPECT_EQ(Written(), content);
}

// Sound file names stay inside the sound folder: climbing out, absolute
// names and links leading out are refused at load; sub-folders and links
// within the folder are fine.
TEST_F(AudioConfigurationTest, SoundFileNamesStayInsideTheSoundFolder)
{
    // A wave that could be played, so only its place outside the folder can be the reason for the
    // refusals.
    WriteWave(data / "outside.wav", Tone(0.2, 440, 0.5f));
    WriteWave(AudioFile("sub/inner.wav"), Tone(0.2, 440, 0.5f));
    // Relative link targets are resolved from the link's own folder, so this one leads to the wave
    // beside the sound folder.
    std::filesystem::create_symlink("../outside.wav", AudioFile("leads_out.wav"));
    std::filesystem::create_symlink("sub/inner.wav", AudioFile("stays_in.wav"));
    // The name "up/outside.wav" contains no "..", so a check of the text alone would let it
    // through; only following the link shows where it ends.
    std::filesystem::create_symlink("..", AudioFile("up"));
    const std::string absolute = (data / "outside.wav").string();
    const std::vector<std::string> warnings = StartLogged(R"(<Audio>
  <WaveFile Name="climbs" Filename="../outside.wav"/>
  <WaveFile Name="absolute" Filename=")" + absolute + R"("/>
  <WaveFile Name="link" Filename="leads_out.wav"/>
  <AudioLoop Name="through" Filename="up/outside.wav"/>
  <WaveFile Name="inner" Filename="sub/inner.wav"/>
  <WaveFile Name="inlink" Filename="stays_in.wav"/>
</Audio>)",
                                                          LogLevel::WARN);
    // The first two are refused by their text, the last two only after their links are followed,
    // as the different wording shows.
    const std::vector<std::string> refused = {
        "Could not load WaveFile: path must not contain '..': '../outside.wav'",
        "Could not load WaveFile: path must be relative: '" + absolute + "'",
        "Could not load WaveFile: path leads out of its folder: 'leads_out.wav'",
        "Could not load AudioLoop: path leads out of its folder: 'up/outside.wav'",
    };
    // A superset, since skipped definitions also cause the warning about the kept file.
    EXPECT_THAT(warnings, testing::IsSupersetOf(refused));
    EXPECT_THAT(SoundSingleton::EnumerateWaves(), ElementsAre("#none", "inlink", "inner"));
    EXPECT_THAT(SoundSingleton::EnumerateLoops(), ElementsAre("#none"));
    for (const char* name : {"inner", "inlink"}) {
        SCOPED_TRACE(name);
        SoundSingleton::Play(name, 1, 0);
        EXPECT_GT(Peak(Channel(Pull(0.1), 0)), 0.45f);
    }
}

// The mute switch is saved or not set: a file that cannot be written leaves
// the switch as it was and says why, without the writing line.
TEST_F(AudioConfigurationTest, AMuteThatCannotBeSavedIsNotSet)
{
    Start(R"(<Audio Mute="false"/>)");
    SoundSingleton::PlayNoise("#white", 0.5f, 0);
    // The noise must be audible before the failed mute, otherwise the same check after it would
    // prove nothing.
    ASSERT_GT(Peak(Channel(Pull(0.05), 0)), 0.05f);
    // A folder in the file's place makes writing fail whatever rights the test runs with.
    std::filesystem::remove(data / "audio.xml");
    std::filesystem::create_directory(data / "audio.xml");
    // Drops the messages of the start and of the noise, so that the checks below see only those of
    // SetMute.
    DrainRelay();
    SoundSingleton::SetMute(true);
    EXPECT_FALSE(SoundSingleton::IsMute());
    EXPECT_GT(Peak(Channel(Pull(0.05), 0)), 0.05f) << "still sounding";
    const std::vector<RelayedEntry> logged = DrainRelay();
    EXPECT_THAT(TextsOf(logged, LogLevel::INFO), testing::IsEmpty());
    const std::vector<std::string> errors = TextsOf(logged, LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Could not write audio configuration to " + (data / "audio.xml").string() + ": "))
        << errors[0];
    // The reason comes from the system, so the test only asks that some text follows the fixed
    // beginning.
    EXPECT_GT(errors[0].size(),
              ("Could not write audio configuration to " + (data / "audio.xml").string() + ": ").size())
        << "with its reason";

    // Saved again once the file can be written.
    std::filesystem::remove(data / "audio.xml");
    SoundSingleton::SetMute(true);
    EXPECT_TRUE(SoundSingleton::IsMute());
    EXPECT_EQ(Written(), Declaration + "<Audio Mute=\"true\"/>\n");
}

} // namespace
