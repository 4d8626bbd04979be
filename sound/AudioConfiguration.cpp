// Reading and writing "audio.xml": the mute switch and the definitions of
// the registry's waves, loops and noises.
#include "config/ConfigFile.h"
#include "core/FileReplace.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "sound/LogNumber.h"
#include "sound/SoundSingleton.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace Zorvan::PkgSound {
namespace {

const char* Required(const tinyxml2::XMLElement& element, const char* attribute)
{
    const char* value = element.Attribute(attribute);
    if (value == nullptr)
        throw std::invalid_argument(std::string("attribute \"") + attribute + "\" missing in element \"" +
                                    element.Name() + "\"");
    return value;
}

// "true"/"false" in any letter case, or an integer (non-zero is true);
// anything else is false.
bool ReadSwitch(const char* text)
{
    if (text == nullptr)
        return false;
    const std::string lower = StringUtils::ToLower(text);
    if (lower == "true")
        return true;
    if (lower == "false")
        return false;
    char* end = nullptr;
    const long long number = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && number != 0;
}

std::array<float, 10> ReadOctaves(const char* text)
{
    std::array<float, 10> weights{};
    const int read =
        std::sscanf(text, "%f,%f,%f,%f,%f,%f,%f,%f,%f,%f", &weights[0], &weights[1], &weights[2], &weights[3],
                    &weights[4], &weights[5], &weights[6], &weights[7], &weights[8], &weights[9]);
    (void)read; // weights not matched stay 0
    // A non-finite weight would silence the whole mix.
    for (float& weight : weights)
        if (!std::isfinite(weight))
            weight = 0.0f;
    return weights;
}

std::string JoinOctaves(const std::array<float, 10>& weights)
{
    std::string text;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (i != 0)
            text += ',';
        text += LogNumber(weights[i]);
    }
    return text;
}

// Whether the element has no attribute besides the ones read: anything
// else (a misspelt one) would be lost when the file is rewritten.
bool OnlyKnownAttributes(const tinyxml2::XMLElement& element, std::initializer_list<std::string_view> known)
{
    for (const tinyxml2::XMLAttribute* attribute = element.FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next())
        if (std::find(known.begin(), known.end(), std::string_view(attribute->Name())) == known.end())
            return false;
    return true;
}

// Reads each element of the tag, in document order, with read, which tells
// whether the element was taken whole; an exception skips the element with
// its ERROR line. False when any element was not taken whole.
template <typename Read>
bool ForEachDefinition(const tinyxml2::XMLElement& root, const char* tag, Read read)
{
    bool complete = true;
    for (const tinyxml2::XMLElement* element = root.FirstChildElement(tag); element != nullptr;
         element = element->NextSiblingElement(tag)) {
        try {
            complete = read(*element) && complete;
        } catch (const std::exception& failure) {
            Log::addError(std::string("Could not load ") + tag + ": " + failure.what());
            complete = false;
        }
    }
    return complete;
}

// Sound file names stay inside the sound folder, as program names stay in
// theirs: climbing out, absolute names and links leading out are refused.
bool InsideAudioFolder(const char* kind, const std::string& filename)
{
    try {
        (void)Filesystem::JoinInsideResolved(SoundSingleton::GetAudioPath(), filename);
        return true;
    } catch (const std::invalid_argument& refused) {
        Log::addWarn(std::string("Could not load ") + kind + ": " + refused.what());
        return false;
    }
}

bool IsBuiltInNoise(const std::string& name)
{
    return name == SoundSingleton::m_NoiseWhite || name == SoundSingleton::m_NoiseBrown ||
        name == SoundSingleton::m_NoiseBlue || name == SoundSingleton::m_NoisePink;
}

} // namespace

void SoundSingleton::SetRootPath(const std::filesystem::path& path)
{
    SoundSingleton& self = Instance();
    self.m_RootPath = path;
    self.ReadFromStorage();
    self.WriteToStorage();
}

void SoundSingleton::ReadFromStorage()
{
    std::unique_lock lock(m_RegistryMutex);
    ReadTables();
    ListNames();
}

void SoundSingleton::ReadTables()
{
    const std::filesystem::path file = m_RootPath / "audio.xml";
    m_Waves.clear();
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Reading audio configuration from %s", file.c_str());
    // Each line names the system's or the parser's reason.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        const std::string why = Configuration::ConfigFile::NoFileReason(file.string());
        Log::addWarn("Audio configuration file not found - resetting audio configuration!" +
                     (why.empty() ? std::string() : " (" + file.string() + ": " + why + ")"));
        return;
    }
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (std::string why; !Configuration::ConfigFile::LoadDocument(document, file.string(), why)) {
        Log::addError("Could not read audio configuration file correctly! Resetting audio configuration! (" +
                      file.string() + ": " + why + ")");
        m_KeepBackup = true;
        return;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("Audio");
    if (root == nullptr) {
        Log::addError("SoundSingleton: Audio tag not found in audio configuration file!");
        m_KeepBackup = true;
        return;
    }
    m_Mute = ReadSwitch(root->Attribute("Mute"));

    // Whatever is not read (an element of another name, an attribute not
    // read, a definition skipped) would be lost when the file is
    // rewritten: the file is then kept once as it is.
    bool complete = true;
    for (const tinyxml2::XMLElement* element = root->FirstChildElement(); element != nullptr;
         element = element->NextSiblingElement()) {
        const std::string_view tag = element->Name();
        if (tag != "WaveFile" && tag != "AudioLoop" && tag != "Noise")
            complete = false;
    }
    // The first definition of a name stays; a later one is not decoded.
    complete = ForEachDefinition(*root, "WaveFile",
                                 [this](const tinyxml2::XMLElement& element) {
                                     const std::string name = NormalizeName(Required(element, "Name"));
                                     const std::string filename = Required(element, "Filename");
                                     if (!InsideAudioFolder("WaveFile", filename))
                                         return false;
                                     const bool added = !m_Waves.contains(name);
                                     if (added)
                                         m_Waves.emplace(name, std::make_shared<WaveFile>(filename));
                                     Log::addInfo("  WaveFile: Name = \"" + name + "\", Filename = " + filename);
                                     return added && OnlyKnownAttributes(element, {"Name", "Filename"});
                                 }) &&
        complete;
    // A loop or noise line without its attributes is skipped like a wave:
    // one bad line must not stop the controller.
    complete = ForEachDefinition(*root, "AudioLoop",
                                 [this](const tinyxml2::XMLElement& element) {
                                     const std::string name = NormalizeName(Required(element, "Name"));
                                     const std::string filename = Required(element, "Filename");
                                     float loopPoint = 0.0f;
                                     if (element.QueryFloatAttribute("LoopPoint", &loopPoint) != tinyxml2::XML_SUCCESS)
                                         loopPoint = 0.0f;
                                     if (!InsideAudioFolder("AudioLoop", filename))
                                         return false;
                                     const bool added = !m_Loops.contains(name);
                                     if (added)
                                         m_Loops.emplace(name, std::make_shared<AudioLoop>(filename, loopPoint));
                                     Log::addInfo("  AudioLoop: Name = \"" + name + "\", Filename = " + filename +
                                                  ", LoopPoint = " + LogNumber(loopPoint));
                                     return added && OnlyKnownAttributes(element, {"Name", "Filename", "LoopPoint"});
                                 }) &&
        complete;
    m_Noises.try_emplace(std::string(m_NoiseWhite), std::make_shared<Noise>(NoiseType::White));
    m_Noises.try_emplace(std::string(m_NoiseBrown), std::make_shared<Noise>(NoiseType::Brownish));
    m_Noises.try_emplace(std::string(m_NoiseBlue), std::make_shared<Noise>(NoiseType::Bluish));
    m_Noises.try_emplace(std::string(m_NoisePink), std::make_shared<Noise>(NoiseType::Pink));
    // A built-in name keeps its built-in noise.
    complete = ForEachDefinition(*root, "Noise",
                                 [this](const tinyxml2::XMLElement& element) {
                                     const std::string name = NormalizeName(Required(element, "Name"));
                                     const std::array<float, 10> octaves = ReadOctaves(Required(element, "Octaves"));
                                     const bool added = m_Noises.emplace(name, std::make_shared<Noise>(octaves)).second;
                                     Log::addInfo("  Noise: Name = \"" + name + "\", Octaves = [" +
                                                  JoinOctaves(octaves) + "]");
                                     return added && OnlyKnownAttributes(element, {"Name", "Octaves"});
                                 }) &&
        complete;
    if (!complete)
        m_KeepBackup = true;
}

bool SoundSingleton::WriteToStorage()
{
    std::lock_guard writer(m_StorageMutex);
    return WriteLocked(m_Mute);
}

bool SoundSingleton::WriteLocked(bool mute)
{
    std::shared_lock lock(m_RegistryMutex);
    const std::filesystem::path file = m_RootPath / "audio.xml";
    tinyxml2::XMLDocument document;
    document.SetBOM(true);
    document.InsertFirstChild(document.NewDeclaration("xml version=\"1.0\" standalone=\"yes\""));
    tinyxml2::XMLElement* root = document.NewElement("Audio");
    document.InsertEndChild(root);
    root->SetAttribute("Mute", mute ? "true" : "false");
    for (const auto& [name, wave] : m_Waves) {
        tinyxml2::XMLElement* element = root->InsertNewChildElement("WaveFile");
        element->SetAttribute("Name", name.c_str());
        element->SetAttribute("Filename", wave->GetFilename().c_str());
    }
    for (const auto& [name, loop] : m_Loops) {
        tinyxml2::XMLElement* element = root->InsertNewChildElement("AudioLoop");
        element->SetAttribute("Name", name.c_str());
        element->SetAttribute("Filename", loop->GetFilename().c_str());
        char loopPoint[32];
        std::snprintf(loopPoint, sizeof loopPoint, "%.8g", static_cast<double>(loop->GetLoopPoint()));
        element->SetAttribute("LoopPoint", loopPoint);
    }
    for (const auto& [name, noise] : m_Noises) {
        if (IsBuiltInNoise(name))
            continue;
        tinyxml2::XMLElement* element = root->InsertNewChildElement("Noise");
        element->SetAttribute("Name", name.c_str());
        element->SetAttribute("Octaves", JoinOctaves(noise->GetOctaves()).c_str());
    }
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);

    // A file not read whole is kept once beside the new one, so a typo does
    // not lose a definition; when it cannot be kept, it is not rewritten.
    if (m_KeepBackup) {
        const std::filesystem::path backup = std::filesystem::path(file) += ".bak";
        std::string failure;
        std::string content;
        bool kept = false;
        if (Filesystem::ReadFile(file.string(), content, failure))
            kept = Filesystem::ReplaceFileContents(backup, content, failure);
        else
            failure = file.string() + ": " + failure;
        if (!kept) {
            Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                         "Audio configuration: %s could not be kept as %s: %s; it is not rewritten.",
                                         file.c_str(), backup.c_str(), failure.c_str());
            return false;
        }
        m_KeepBackup = false;
        Log::instance()->addInternal(Logging::LogLevel::WARN,
                                     "Audio configuration: not everything in %s was read; the file as it was is "
                                     "kept as %s",
                                     file.c_str(), backup.c_str());
    }
    std::string failure;
    if (!Filesystem::ReplaceFileContents(file, std::string_view(printer.CStr(), printer.CStrSize() - 1), failure)) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "Could not write audio configuration to %s: %s",
                                     file.c_str(), failure.c_str());
        return false;
    }
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Writing audio configuration to %s", file.c_str());
    return true;
}

} // namespace Zorvan::PkgSound
