#pragma once
// A camera with only the base's behaviour (its slot and encoder) that
// counts its triggers: what the registry, the CRI rows and the cloud
// telemetry need of a camera when the camera itself is not under test.

#include "vision/CameraInterface.h"

#include <atomic>
#include <string>

namespace ZorvanTest {

class StubCamera : public Zorvan::Camera::CameraInterface {
public:
    explicit StubCamera(const std::string& name = "slot", const std::string& type = "Test")
        : CameraInterface(type, name)
    {
    }
    void Start() override {}
    void Stop() override {}
    bool GetTargetPos(DataTypes::Vector3&, DataTypes::Vector3&, int&) const override { return false; }
    int Read(const tinyxml2::XMLElement&) override { return 0; }
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const override
    {
        return document.NewElement("HwCamera");
    }
    std::string GetCRIConfigString(int count) const override
    {
        return "CONFIG Camera " + std::to_string(count) + " " + GetType() + " " + GetName();
    }
    int GetStatus() const override { return CONNECTED; }
    void TriggerImageRecognition() override { ++triggers; }

    std::atomic<int> triggers{0};
};

} // namespace ZorvanTest
