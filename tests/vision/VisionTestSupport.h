#pragma once
// Helpers of the camera tests: the bitmap fixtures, the independent checker
// (tests/vision/image_check.py on Debian's Python with Pillow), and a camera
// whose answers a test sets (the one with only the base's behaviour is
// StubCamera).

#include "SourcePaths.h"
#include "vision/CameraInterface.h"

#include "core/Process.h"
#include "core/Vector3.h"

#include "support/TempDir.h"
#include "support/vision/StubCamera.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ZorvanTest {

inline std::vector<unsigned char> ReadBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each coordinate within 1e-3.
inline bool Near(const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    return std::fabs(a.x - b.x) < 1e-3 && std::fabs(a.y - b.y) < 1e-3 && std::fabs(a.z - b.z) < 1e-3;
}

// Lower-case hexadecimal of bytes (for python's bytes.fromhex).
template <typename Bytes>
std::string Hex(const Bytes& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (const auto c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Polls condition until it holds (true) or timeout passes (false): for
// what a camera's own thread brings about.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::vector<unsigned char> BitmapFixture(const std::string& name)
{
    return ReadBytes(TestDataPath("vision/" + name));
}

template <typename Bytes>
std::filesystem::path WriteBytes(const std::filesystem::path& file, const Bytes& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
}

// Runs one command of image_check.py; its one line without the newline.
template <typename... Args>
std::string ImageCheck(const Args&... args)
{
    using namespace std::chrono_literals;
    const std::string script = ZORVAN_SOURCE_DIR "/tests/vision/image_check.py";
    std::string output =
        System::Exec(0, 120s, "/usr/bin/python3", "python3", script.c_str(), std::string(args).c_str()...);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

// The bytes of an 8-bit bitmap with a grey palette, every pixel of value
// fill (rows padded to 4 bytes, bottom-up).
inline std::vector<unsigned char> GreyBitmapBytes(std::uint32_t width, std::uint32_t height, unsigned char fill)
{
    const std::uint32_t stride = (width + 3) & ~3u;
    std::vector<unsigned char> file(54 + 1024 + static_cast<std::size_t>(stride) * height, fill);
    auto put4 = [&file](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            file[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    std::fill(file.begin(), file.begin() + 54, 0);
    file[0] = 'B';
    file[1] = 'M';
    put4(2, static_cast<std::uint32_t>(file.size()));
    put4(10, 54 + 1024);
    put4(14, 40);
    put4(18, width);
    put4(22, height);
    file[26] = 1;
    file[28] = 8;
    for (int i = 0; i < 256; ++i) {
        file[54 + 4 * i] = file[55 + 4 * i] = file[56 + 4 * i] = static_cast<unsigned char>(i);
        file[57 + 4 * i] = 0;
    }
    return file;
}

inline std::shared_ptr<const Zorvan::Imaging::Image> GreyBitmap(std::uint32_t width, std::uint32_t height,
                                                                unsigned char fill)
{
    const std::vector<unsigned char> file = GreyBitmapBytes(width, height, fill);
    return std::make_shared<const Zorvan::Imaging::ImageBitmap8BppIndexed>(file.data(),
                                                                           static_cast<std::uint32_t>(file.size()));
}

// A camera whose answers a test sets: status, result (or none), and
// Start/Stop that count their calls or throw.
class ScriptedCamera : public Zorvan::Camera::CameraInterface {
public:
    explicit ScriptedCamera(const std::string& name, const std::string& type = "Test") : CameraInterface(type, name) {}
    ~ScriptedCamera() override { ++*m_Destroyed; }

    void Start() override
    {
        ++m_Starts;
        if (m_ThrowOnStart)
            throw std::runtime_error("boom");
    }
    void Stop() override { ++m_Stops; }
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& result) const override
    {
        if (!m_HasResult)
            return false;
        position = m_Position;
        orientation = m_Orientation;
        result = m_Result;
        return true;
    }
    int Read(const tinyxml2::XMLElement&) override { return 0; }
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const override
    {
        tinyxml2::XMLElement* e = document.NewElement("HwCamera");
        e->SetAttribute("Type", m_type.c_str());
        e->SetAttribute("Name", m_name.c_str());
        return e;
    }
    std::string GetCRIConfigString(int count) const override
    {
        if (m_OnConfigLine)
            m_OnConfigLine();
        return "CONFIG Camera " + std::to_string(count) + " " + m_type + " " + m_name;
    }
    int GetStatus() const override { return m_Status; }

    std::atomic<int> m_Starts{0};
    std::atomic<int> m_Stops{0};
    bool m_ThrowOnStart = false;
    int m_Status = CONNECTED;
    bool m_HasResult = false;
    DataTypes::Vector3 m_Position{};
    DataTypes::Vector3 m_Orientation{};
    int m_Result = 0;
    // Runs inside GetCRIConfigString (a test holds a front end there).
    std::function<void()> m_OnConfigLine;
    // Counts destructions for a test that outlives the camera.
    std::shared_ptr<std::atomic<int>> m_Destroyed = std::make_shared<std::atomic<int>>(0);
};

} // namespace ZorvanTest
