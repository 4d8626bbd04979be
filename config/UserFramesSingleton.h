#pragma once
// The registry of named user reference frames: the user's frames under
// case-insensitive names, the built-in frames "#base" (the robot base, the
// identity) and "#tool" (built on every request from the robot's current
// TCP), the active frame, and their file "userFrames.xml".
//
// Threads: the CRI readers, the interpreters and the main thread define,
// delete, copy, select and look up frames; the control cycle reads the
// active frame through GetActiveUserFrameCycle. m_Mutex guards the frames
// and the active name and is held only for map work, never across file
// input or output or a hook. The active frame is also published as a
// value under a second, very short lock that only the publishers and the
// cycle take, so the cycle never waits on anything but a copy of a frame.
// File writers are serialised by their own mutex, taken before m_Mutex.

#include "config/StoredFile.h"
#include "core/Matrix44.h"
#include "core/UserFrame.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Zorvan {

// "User-defined reference frame \"<name>\" was not found."
class UserFrameNotFoundException : public std::exception {
public:
    explicit UserFrameNotFoundException(const std::string& name);
    const char* what() const noexcept override { return m_Message.c_str(); }
    const std::string& GetName() const { return m_Name; }

private:
    std::string m_Name;
    std::string m_Message;
};

// "Built-in reference frame \"<name>\" cannot be overwritten."
class CannotOverwriteBuiltInUserFrameException : public std::exception {
public:
    explicit CannotOverwriteBuiltInUserFrameException(const std::string& name);
    const char* what() const noexcept override { return m_Message.c_str(); }
    const std::string& GetName() const { return m_Name; }

private:
    std::string m_Name;
    std::string m_Message;
};

// "User frame name \"<name>\" is not valid: it holds a control character."
// (control characters shown as \xNN): a name that would not survive the
// file (CR, LF, NUL and the other C0 characters, DEL).
class InvalidUserFrameNameException : public std::exception {
public:
    explicit InvalidUserFrameNameException(const std::string& name);
    const char* what() const noexcept override { return m_Message.c_str(); }
    const std::string& GetName() const { return m_Name; }

private:
    std::string m_Name;
    std::string m_Message;
};

class UserFramesSingleton {
public:
    static constexpr const char* BASE_FRAME = "#base";
    static constexpr const char* TOOL_FRAME = "#tool";
    static constexpr const char* FILE_NAME = "userFrames.xml";

    // A consistent copy of the robot's current TCP matrix (base coordinates).
    // Installed by the robot master; called on the control cycle when "#tool"
    // is active, so it must be bounded and must not allocate.
    using ToolTcpSource = std::function<DataTypes::Matrix44()>;
    // Sends the active frame and the stored frames to the CRI client that
    // controls the robot (if any). Installed by the CRI server; called after
    // every define, delete and copy, with no lock of the registry held.
    using FramesChangedCallback = std::function<void()>;

    // The one registry, created on first use.
    static UserFramesSingleton* Instance();
    // The "#base" frame: A = (0, 0, 0), B = (1, 0, 0), C = (0, 1, 0).
    static const DataTypes::UserFrame& GetEmptyFrame();

    // Separate objects are for tests only; the system uses Instance().
    UserFramesSingleton();
    UserFramesSingleton(const UserFramesSingleton&) = delete;
    UserFramesSingleton& operator=(const UserFramesSingleton&) = delete;

    // Install before the control cycle starts; not changed afterwards.
    void SetToolTcpSource(ToolTcpSource source);
    void SetFramesChangedCallback(FramesChangedCallback callback);

    // Sets the folder of the frames file, reads it and writes it back in
    // canonical form (lower-case names, duplicates dropped, "%.8g" numbers).
    void SetRootPath(const std::filesystem::path& path);
    std::filesystem::path GetStoragePath() const;

    // Name of the active frame: a stored key, "#base" or "#tool".
    std::string GetActiveFrame() const;
    // The active frame, its name written into name; throws
    // UserFrameNotFoundException when the active name is no longer stored.
    DataTypes::UserFrame GetActiveUserFrame(std::string& name) const;
    // Control cycle: the active frame without allocation, map look-up or
    // waiting on file work. False (and the "#base" frame) when the active
    // frame is not stored, or "#tool" is active without a TCP source.
    bool GetActiveUserFrameCycle(DataTypes::UserFrame& frame) const;

    // "#base" and "#tool" first, then the stored frame of that name in any
    // letter case; UserFrameNotFoundException with the name as given.
    DataTypes::UserFrame GetUserFrame(const std::string& name) const;
    // A stored frame, else "#base" or "#tool"; UserFrameNotFoundException
    // otherwise (the active frame stays).
    void SetActiveFrame(const std::string& name);
    // Whether the name is stored (the built-in names only when defined).
    bool IsUserFrameDefined(const std::string& name) const;
    std::map<std::string, DataTypes::UserFrame> CloneFrames() const;

    // Stores the frame under the lower-cased name (replacing one), writes
    // the file and informs the CRI client. A name with a control character
    // throws InvalidUserFrameNameException and changes nothing.
    void DefineUserFrame(const std::string& name, const DataTypes::UserFrame& frame);
    // Deletes a stored frame ("#base" and "#tool": nothing happens); the
    // active frame falls back to "#base" when it was this one.
    void DeleteUserFrame(const std::string& name);
    // Copies a stored frame (or "#base", "#tool") to another name; a
    // built-in target that is not stored throws
    // CannotOverwriteBuiltInUserFrameException, a new target name with a
    // control character InvalidUserFrameNameException.
    void CopyUserFrame(const std::string& source, const std::string& target);

    // The "#tool" frame from the TCP source: origin at the TCP, the tool's
    // axes. Throws std::runtime_error without a source.
    DataTypes::UserFrame CreateToolFrame() const;

    // Writes the file through a temporary file. Refused (pending, false)
    // before the file was read in this run; a failed write logs an ERROR
    // line and stays pending, to be retried with the next change or by the
    // main loop through IsWritePending.
    bool WriteToStorage();
    // Replaces the stored frames by the file's; an unreadable file is
    // renamed to ".bak" so that the next write does not destroy it, and a
    // degenerate frame is skipped with an ERROR line.
    void ReadFromStorage();
    bool IsWritePending() const { return m_WritePending.load(); }

private:
    enum class ActiveKind { Base, Tool, Stored, Missing };
    struct ActiveValue {
        ActiveKind kind;
        DataTypes::UserFrame frame; // for Base and Stored
    };

    // m_Mutex held: publishes the active frame for the cycle.
    void PublishActiveLocked();
    void NotifyFramesChanged();

    ToolTcpSource m_ToolTcpSource;

    mutable std::mutex m_StorageMutex;
    // Guarded by m_StorageMutex.
    Configuration::StoredFile m_StorageFile{"UserFramesSingleton", "user frames"};
    std::atomic<bool> m_WritePending{false};

    mutable std::mutex m_Mutex;
    // Guarded by m_Mutex.
    std::map<std::string, DataTypes::UserFrame> m_Frames;
    std::string m_ActiveFrame = BASE_FRAME;
    std::filesystem::path m_RootPath;
    FramesChangedCallback m_FramesChangedCallback;

    mutable std::mutex m_PublishMutex;
    // Guarded by m_PublishMutex.
    ActiveValue m_Published;
};

} // namespace Zorvan
