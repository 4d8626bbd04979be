#pragma once
// One camera of the registry. So far the least the CRI server uses: the
// name it is found by and the trigger of an image recognition, which only
// the smart camera acts on (the base does nothing).
//
// Threads: [any] name; [front end] TriggerImageRecognition (a CRI reader).

#include <string>
#include <utility>

namespace Zorvan::Camera {

class CameraInterface {
public:
    explicit CameraInterface(std::string name) : m_Name(std::move(name)) {}
    virtual ~CameraInterface() = default;
    CameraInterface(const CameraInterface&) = delete;
    CameraInterface& operator=(const CameraInterface&) = delete;

    const std::string& GetName() const { return m_Name; }
    virtual void TriggerImageRecognition() {}

private:
    const std::string m_Name;
};

} // namespace Zorvan::Camera
