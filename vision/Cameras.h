#pragma once
// What the network and USB cameras share: their settings, project-file
// element and CRI configuration line. The smart camera is in
// vision/CameraIFMO2D.h, the bin-picking client in vision/CameraBinPicking.h,
// the USB camera in vision/CameraUSB.h.
//
// Threads: a camera is built and read on one thread ([setup], the project
// reader, or a CRI connection's [front end]) and then handed to the
// registry; after that its settings are only read ([any]).

#include "vision/CameraInterface.h"

#include "core/Vector3.h"

#include <string>

#include <tinyxml2.h>

namespace Zorvan::Camera {

// "True" or "False", as camera elements and lines write their flags.
const char* TrueFalse(bool value);
// The network and USB cameras' reading of a flag: true when the
// attribute's lower-cased text contains "true" ("1" is false); absent false.
bool ReadContainsTrue(const tinyxml2::XMLElement& element, const char* name);
// An angle in degrees, less 360 when above 180, then plus 360 when below
// -180 (once each, as the cameras report their angles).
float WrapHalfTurn(float angle);

// The scene geometry of the network cameras: where the camera looks from.
struct CameraView {
    DataTypes::Vector3 m_origin{};
    DataTypes::Vector3 m_look{};
    DataTypes::Vector3 m_up{};
    double m_zDistance = 0;

    // "OriginX" ... "UpZ" (floats), "ZDistance" (double), when present.
    void ReadView(const tinyxml2::XMLElement& element);
    void WriteView(tinyxml2::XMLElement& element) const;
};

// A camera with the settings every network and USB camera reads and
// writes alike.
class CameraWithSettings : public CameraInterface {
public:
    using CameraInterface::CameraInterface;

protected:
    // "Name", "Description" when present; "Active", "ImageEnabled" as the
    // network and USB cameras read flags.
    void ReadBase(const tinyxml2::XMLElement& element);
    // A new "HwCamera" element with "Type", "Name", "Active",
    // "ImageEnabled" and "Description".
    tinyxml2::XMLElement* WriteBase(tinyxml2::XMLDocument& document) const;
};

// Where a network camera is reached ("IP", "Port").
struct CameraAddress {
    std::string m_ip;
    int m_port = 0;

    void ReadAddress(const tinyxml2::XMLElement& element);
    void WriteAddress(tinyxml2::XMLElement& element) const;
};

} // namespace Zorvan::Camera
