/*
 * Holds a camera's latest picture and turns it into CRI text. SetImage exchanges the pointer and
 * raises m_imageChanged; the encoding thread polls that flag, encodes the picture into the spare
 * one of two strings and toggles which one is current, and GetEncodedImage reads the current one.
 * StartEncoding and StopEncoding take the same control mutex, so thread handle and flag change
 * together.
 */
#include "vision/CameraInterface.h"

#include <cctype>

namespace Zorvan::Camera {

void SleepFor(const SleepFunction& sleep, std::chrono::nanoseconds duration)
{
    if (sleep)
        sleep(duration);
    else
        std::this_thread::sleep_for(duration); // resumes after a signal
}

std::string toLower(const std::string& text)
{
    std::string result(text);
    // tolower is undefined for negative values, so a byte above 127 goes through unsigned char
    // first.
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

CameraInterface::CameraInterface(const std::string& type, const std::string& name) : m_type(type), m_name(name) {}

CameraInterface::~CameraInterface() { StopEncoding(); }

void CameraInterface::SetImage(std::shared_ptr<const Imaging::Image> image)
{
    std::shared_ptr<const Imaging::Image> old;
    {
        std::lock_guard lock(m_imageMutex);
        if (image == m_image)
            return;
        old = std::move(m_image);
        m_image = std::move(image);
        // Raised after the pointer is in place: an encoder that sees the flag finds the new image
        // in the slot.
        m_imageChanged = true;
    }
    // old is released here, outside the lock.
}

std::shared_ptr<const Imaging::Image> CameraInterface::GetImage() const
{
    std::lock_guard lock(m_imageMutex);
    return m_image;
}

int CameraInterface::GetEncodedImage(std::stringstream& stream) const
{
    std::lock_guard lock(m_encodedMutex);
    const std::string& text = m_firstEncodedIsCurrent ? m_encodedImageFirst : m_encodedImageSecond;
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<int>(text.size());
}

std::string CameraInterface::EncodedText(bool first) const
{
    std::lock_guard lock(m_encodedMutex);
    return first ? m_encodedImageFirst : m_encodedImageSecond;
}

void CameraInterface::EncodeCRIImage()
{
    std::lock_guard pass(m_passMutex);
    const std::shared_ptr<const Imaging::Image> image = GetImage();
    if (!image)
        return;
    std::vector<char> text;
    image->EncodeCRI(text, true);
    if (text.empty())
        return;
    // Only this pass writes the spare buffer; readers take the current one.
    std::string& spare = m_firstEncodedIsCurrent ? m_encodedImageSecond : m_encodedImageFirst;
    std::string fresh(text.data(), text.size());
    std::lock_guard lock(m_encodedMutex);
    // Only a swap happens under the lock. The previous spare text ends up in fresh, which is
    // declared before the lock and so is freed after it is released.
    spare.swap(fresh);
    m_firstEncodedIsCurrent = !m_firstEncodedIsCurrent;
}

void CameraInterface::CheckEncodeCRIImage()
{
    // Cleared before the pass: an image set during the pass is encoded by
    // the next one.
    if (!m_imageChanged.exchange(false))
        return;
    EncodeCRIImage();
    m_newEncodedImage = true;
}

void CameraInterface::EncodingThread(void* camera)
{
    auto* self = static_cast<CameraInterface*>(camera);
    // The test comes last, so even a thread stopped at once makes one pass.
    do {
        self->CheckEncodeCRIImage();
        SleepFor(self->m_encodingSleep, EncodingPause);
    } while (self->m_encoding);
}

void CameraInterface::StartEncoding()
{
    std::lock_guard control(m_encoderControlMutex);
    if (m_encoding)
        return;
    // Assigning to a std::thread that is still joinable ends the program, so a finished thread is
    // joined first.
    if (m_encodingThread.joinable())
        m_encodingThread.join();
    m_encoding = true;
    m_encodingThread = std::thread(&CameraInterface::EncodingThread, this);
}

void CameraInterface::StopEncoding()
{
    std::lock_guard control(m_encoderControlMutex);
    m_encoding = false;
    // A thread cannot join itself; called from the encoder, this only clears the flag.
    if (m_encodingThread.joinable() && m_encodingThread.get_id() != std::this_thread::get_id())
        m_encodingThread.join();
}

} // namespace Zorvan::Camera
