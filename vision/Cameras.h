#pragma once
// The cameras the registry holds, so far with their settings, their
// project-file element and their CRI configuration line only: talking to
// the devices (the smart camera's and the bin-picking server's TCP links,
// the USB device, the simulated results) comes with the cameras' own work,
// so Start and Stop do nothing yet.
//
// Threads: a camera is built and set up on one thread (the project reader,
// a CRI connection) and then handed to the registry; after that its
// settings are only read.

#include "core/Vector3.h"

#include <string>

#include <tinyxml2.h>

namespace Zorvan::Camera {

class CameraInterface {
public:
    CameraInterface(std::string name, std::string type) : m_Name(std::move(name)), m_Type(std::move(type)) {}
    virtual ~CameraInterface() = default;
    CameraInterface(const CameraInterface&) = delete;
    CameraInterface& operator=(const CameraInterface&) = delete;

    const std::string& GetName() const { return m_Name; }
    const std::string& GetType() const { return m_Type; }

    // [registry updater] Start and stop the camera's work.
    virtual void Start() {}
    virtual void Stop() {}
    // [front end] Triggers an image recognition; nothing for most cameras.
    virtual void TriggerImageRecognition() {}
    // [front end] "CONFIG Camera <count> <type> <name> ..." with the camera's settings.
    virtual std::string GetCRIConfigString(int count) const = 0;
    // A new "HwCamera" element of document, not linked into its tree.
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const;

    bool m_Active = true;
    bool m_ImageEnabled = false;
    std::string m_Description;

protected:
    // [main loop, front end] The attributes after Type, Name, Active, ImageEnabled and Description.
    virtual void WriteOwnAttributes(tinyxml2::XMLElement&) const {}

private:
    std::string m_Name;
    std::string m_Type;
};

// The network cameras share the scene geometry: where the camera looks from.
struct CameraView {
    DataTypes::Vector3 m_Origin{};
    DataTypes::Vector3 m_Look{};
    DataTypes::Vector3 m_Up{};
    double m_ZDistance = 0;
};

// The smart camera (IFM O2D) on the network.
class CameraIFMO2D : public CameraInterface, public CameraView {
public:
    static constexpr const char* TYPE_ID = "IFMO2D";
    explicit CameraIFMO2D(std::string name) : CameraInterface(std::move(name), TYPE_ID) {}
    std::string GetCRIConfigString(int count) const override;

    std::string m_IPAddress = "192.168.0.49";
    int m_Port = 50010;
    double m_ScaleX = 1;
    double m_ScaleY = 1;
    // Results in robot coordinates (1) or image coordinates (0).
    int m_RobotCoordinates = 0;

protected:
    void WriteOwnAttributes(tinyxml2::XMLElement& element) const override;
};

// The bin-picking vision server.
class CameraBinPicking : public CameraInterface, public CameraView {
public:
    static constexpr const char* TYPE_ID = "SolutionBinPicking";
    explicit CameraBinPicking(std::string name) : CameraInterface(std::move(name), TYPE_ID) {}
    std::string GetCRIConfigString(int count) const override;

    std::string m_IPAddress = "127.0.0.1";
    int m_Port = 6000;

protected:
    void WriteOwnAttributes(tinyxml2::XMLElement& element) const override;
};

// A USB camera (video device number).
class CameraUSB : public CameraInterface {
public:
    static constexpr const char* TYPE_ID = "USB";
    CameraUSB(std::string name, int deviceNumber)
        : CameraInterface(std::move(name), TYPE_ID), m_DeviceNumber(deviceNumber)
    {
    }
    std::string GetCRIConfigString(int count) const override;

    int m_DeviceNumber = 0;

protected:
    void WriteOwnAttributes(tinyxml2::XMLElement& element) const override;
};

// The simulated camera (project file only; CRI clients cannot make one).
class CameraSim : public CameraInterface {
public:
    static constexpr const char* TYPE_ID = "Sim";
    explicit CameraSim(std::string name) : CameraInterface(std::move(name), TYPE_ID) {}
    std::string GetCRIConfigString(int count) const override;
};

} // namespace Zorvan::Camera
