#pragma once
// The abstract camera: what every driver shares (type, name, settings, the
// flags with which the registry decides which CRI lines to send), the image
// slot holding the camera's latest picture, and a double-buffered CRI text
// of that picture made on the camera's own encoding thread, so that neither
// the driver's thread nor the CRI server waits for the compression.
//
// Threads: drivers fill the slot from their own thread ([camera thread]);
// the encoder ([encoder]) takes a copy of the slot's pointer under
// m_imageMutex and encodes outside it, so SetImage and GetImage never wait
// for a JPEG or gzip; the toggle of the current text and GetEncodedImage's
// read share the short lock m_encodedMutex. The settings are set before the
// camera is handed to the registry and only read afterwards.

#include "core/Clock.h"
#include "imaging/Image.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <tinyxml2.h>

namespace DataTypes {
struct Vector3;
}

namespace Zorvan::Camera {

// A camera thread's pause of the given length: empty means a real sleep
// (continued after a signal). Tests install one that counts passes.
using SleepFunction = std::function<void(std::chrono::nanoseconds)>;

// [any] Sleeps with sleep, or for real without one.
void SleepFor(const SleepFunction& sleep, std::chrono::nanoseconds duration);

// The text with every byte through the C locale's tolower: only ASCII
// capitals change. The registry keys its cameras by it.
std::string toLower(const std::string& text);

class CameraInterface {
public:
    // GetStatus values.
    static constexpr int INACTIVE = 0;
    static constexpr int NOTCONNECTED = 1;
    static constexpr int CONNECTED = 2;
    // Between two passes of the encoding thread.
    static constexpr std::chrono::milliseconds EncodingPause{50};

    // No thread is started.
    CameraInterface(const std::string& type, const std::string& name);
    // Stops the encoder; derived classes stop their own threads first.
    virtual ~CameraInterface();
    CameraInterface(const CameraInterface&) = delete;
    CameraInterface& operator=(const CameraInterface&) = delete;

    // [registry updater] Begin the camera's work when its settings ask for
    // it (a second call while running does nothing); end it and wait for
    // the camera's threads.
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // [any] The latest result: position, orientation (degrees) and result
    // number, true; false without one (outputs then zeros and -1, or left
    // as the caller preset them).
    virtual bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& result) const = 0;
    // [setup] The settings from the camera's "HwCamera" element; 0 on
    // success, anything else makes the registry drop the camera.
    virtual int Read(const tinyxml2::XMLElement& element) = 0;
    // [any] A new "HwCamera" element of document (not linked into its
    // tree) from which Read restores the camera.
    virtual tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const = 0;
    // [any] Asks the camera to recognise now; nothing for most cameras.
    virtual void TriggerImageRecognition() {}
    // [any] "CONFIG Camera <count> <type> <name> ..." with the camera's settings.
    virtual std::string GetCRIConfigString(int count) const = 0;
    // [any] INACTIVE, NOTCONNECTED or CONNECTED.
    virtual int GetStatus() const = 0;

    const std::string& GetType() const { return m_type; }
    const std::string& GetName() const { return m_name; }

    // [camera thread] Puts image into the slot (empty empties it); a
    // pointer already there changes nothing.
    void SetImage(std::shared_ptr<const Imaging::Image> image);
    // [any] The slot's image, or empty.
    std::shared_ptr<const Imaging::Image> GetImage() const;
    // [any] Appends the current CRI text (Base64 and its NUL) to stream and
    // returns its byte count; 0 and nothing appended before the first text.
    int GetEncodedImage(std::stringstream& stream) const;

    // [registry updater, camera thread] Starts the encoding thread; does
    // nothing while it runs (one that has ended is joined first).
    void StartEncoding();
    // [registry updater, camera thread] Ends the encoding thread and waits for it.
    void StopEncoding();
    // [encoder, camera thread] One encoding pass of the slot's image into
    // the spare text, which then becomes current; an empty slot or an
    // empty text changes nothing.
    void EncodeCRIImage();
    // [camera thread] A pass when the slot changed since the last one
    // (for drivers that encode on their own thread).
    void CheckEncodeCRIImage();
    // [setup] Replaces the encoding thread's pause (tests count passes).
    void SetEncodingSleep(SleepFunction sleep) { m_encodingSleep = std::move(sleep); }

    // Settings (Read, the CRI command SetCamera); only read once added.
    std::string m_description;
    // Atomic: the registry or a CRI connection clears it while the camera's thread reads it.
    std::atomic<bool> m_active{false};
    bool m_imageEnabled = false;

    // Set by the driver on a new result (or a failure); cleared by the
    // registry when it reports the result.
    std::atomic<bool> m_newResult{false};
    // Set after every encoding pass; cleared by the registry when it sends
    // the image line.
    std::atomic<bool> m_newEncodedImage{false};
    // [any, under the registry's m_linesMutex] When the last result and image lines were built.
    SteadyTime m_lastResultReport{};
    SteadyTime m_lastImageReport{};

    // For tests: which text buffer is current.
    bool FirstEncodedIsCurrent() const { return m_firstEncodedIsCurrent; }
    std::string EncodedText(bool first) const;
    bool ImageChanged() const { return m_imageChanged; }
    bool IsEncoding() const { return m_encoding; }

protected:
    std::string m_type;
    std::string m_name;

private:
    static void EncodingThread(void* camera);

    std::shared_ptr<const Imaging::Image> m_image; // m_imageMutex
    mutable std::mutex m_imageMutex;
    std::thread m_encodingThread; // m_encoderControlMutex
    std::mutex m_encoderControlMutex;
    std::atomic<bool> m_encoding{false};
    std::atomic<bool> m_imageChanged{false};
    std::mutex m_passMutex; // one pass at a time writes the spare text
    mutable std::mutex m_encodedMutex; // the toggle and the read of the current text
    std::string m_encodedImageFirst;
    std::string m_encodedImageSecond;
    std::atomic<bool> m_firstEncodedIsCurrent{false};
    SleepFunction m_encodingSleep;
};

} // namespace Zorvan::Camera
