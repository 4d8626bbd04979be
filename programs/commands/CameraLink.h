#pragma once
// The camera registry as the Camera and CameraTrigger commands see it.
// Cameras sit above programs: the registry installs its link here when it
// is created (SetCameraLink), and the commands reach cameras only through
// it. No link means no camera exists.
//
// Threads: GetTargetPos and TriggerImageRecognition [tick]: bounded, they
// wait for no lock a front end or a camera's thread holds (the registry's
// look-up reads a copy it publishes; a network camera's result is a
// published copy, and its trigger a request its own thread sends);
// GetCameraLink and SetCameraLink [any].

#include "core/Vector3.h"

#include <memory>
#include <string>

namespace Zorvan::Programs {

class CameraLink {
public:
    virtual ~CameraLink() = default;
    // false when no camera of that name exists. A camera without a result
    // leaves position and orientation or sets zeros, and result -1.
    virtual bool GetTargetPos(const std::string& camera, DataTypes::Vector3& position, DataTypes::Vector3& orientation,
                              int& result) = 0;
    // false when no camera of that name exists.
    virtual bool TriggerImageRecognition(const std::string& camera) = 0;
};

// [any] The installed link; empty when none.
std::shared_ptr<CameraLink> GetCameraLink();
void SetCameraLink(std::shared_ptr<CameraLink> link);

} // namespace Zorvan::Programs
