// Reading and writing "audio.xml": the mute switch and the definitions of
// the registry's waves, loops and noises.
#include "core/FileReplace.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "sound/LogNumber.h"
#include "sound/SoundSingleton.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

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
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        Log::addWarn("Audio configuration file not found - resetting audio configuration!");
        return;
    }
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
        Log::addError("Could not read audio configuration file correctly! Resetting audio configuration!");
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

    for (const tinyxml2::XMLElement* element = root->FirstChildElement("WaveFile"); element != nullptr;
         element = element->NextSiblingElement("WaveFile")) {
        try {
            const std::string name = NormalizeName(Required(*element, "Name"));
            const std::string filename = Required(*element, "Filename");
            auto wave = std::make_shared<WaveFile>(filename);
            m_Waves.emplace(name, std::move(wave));
            Log::addInfo("  WaveFile: Name = \"" + name + "\", Filename = " + filename);
        } catch (const std::exception& failure) {
            Log::addError(std::string("Could not load WaveFile: ") + failure.what());
        }
    }
    // A loop or noise line without its attributes is skipped like a wave:
    // one bad line must not stop the controller.
    for (const tinyxml2::XMLElement* element = root->FirstChildElement("AudioLoop"); element != nullptr;
         element = element->NextSiblingElement("AudioLoop")) {
        try {
            const std::string name = NormalizeName(Required(*element, "Name"));
            const std::string filename = Required(*element, "Filename");
            float loopPoint = 0.0f;
            if (element->QueryFloatAttribute("LoopPoint", &loopPoint) != tinyxml2::XML_SUCCESS)
                loopPoint = 0.0f;
            auto loop = std::make_shared<AudioLoop>(filename, loopPoint);
            m_Loops.emplace(name, std::move(loop));
            Log::addInfo("  AudioLoop: Name = \"" + name + "\", Filename = " + filename +
                         ", LoopPoint = " + LogNumber(loopPoint));
        } catch (const std::exception& failure) {
            Log::addError(std::string("Could not load AudioLoop: ") + failure.what());
        }
    }
    m_Noises.try_emplace(std::string(m_NoiseWhite), std::make_shared<Noise>(NoiseType::White));
    m_Noises.try_emplace(std::string(m_NoiseBrown), std::make_shared<Noise>(NoiseType::Brownish));
    m_Noises.try_emplace(std::string(m_NoiseBlue), std::make_shared<Noise>(NoiseType::Bluish));
    m_Noises.try_emplace(std::string(m_NoisePink), std::make_shared<Noise>(NoiseType::Pink));
    for (const tinyxml2::XMLElement* element = root->FirstChildElement("Noise"); element != nullptr;
         element = element->NextSiblingElement("Noise")) {
        try {
            const std::string name = NormalizeName(Required(*element, "Name"));
            const std::array<float, 10> octaves = ReadOctaves(Required(*element, "Octaves"));
            m_Noises.emplace(name, std::make_shared<Noise>(octaves));
            Log::addInfo("  Noise: Name = \"" + name + "\", Octaves = [" + JoinOctaves(octaves) + "]");
        } catch (const std::exception& failure) {
            Log::addError(std::string("Could not load Noise: ") + failure.what());
        }
    }
}

void SoundSingleton::WriteToStorage()
{
    std::lock_guard writer(m_StorageMutex);
    std::shared_lock lock(m_RegistryMutex);
    const std::filesystem::path file = m_RootPath / "audio.xml";
    tinyxml2::XMLDocument document;
    document.SetBOM(true);
    document.InsertFirstChild(document.NewDeclaration("xml version=\"1.0\" standalone=\"yes\""));
    tinyxml2::XMLElement* root = document.NewElement("Audio");
    document.InsertEndChild(root);
    root->SetAttribute("Mute", m_Mute ? "true" : "false");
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

    // A file that could not be read is kept once beside the new one, so a
    // typo does not lose every definition.
    std::error_code ignored;
    if (m_KeepBackup) {
        m_KeepBackup = false;
        std::filesystem::copy_file(file, std::filesystem::path(file) += ".bak",
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    }
    std::string failure;
    Filesystem::ReplaceFileContents(file, std::string_view(printer.CStr(), printer.CStrSize() - 1), failure);
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Writing audio configuration to %s", file.c_str());
}

} // namespace Zorvan::PkgSound
