/*
 * Keeps named reference frames in a map and mirrors them to an XML file. A define, delete or copy
 * lowers the case of the name, edits the map under m_Mutex and republishes the active frame with
 * PublishActiveLocked; then, with that lock released, it writes the file and calls the change
 * callback. The control cycle reads the published value instead of the map, and the tool frame is
 * computed from the TCP source on request. Locks nest in the order m_StorageMutex, m_Mutex,
 * m_PublishMutex. SetRootPath has to come before the first change that is to be stored, since
 * StoredFile refuses writes before a read.
 */
#include "config/UserFramesSingleton.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace Zorvan {

namespace {

using Logging::LogLevel;

// Expects a key that is already lower-case: "#Tool" would not match.
bool IsBuiltIn(const std::string& key)
{
    return key == UserFramesSingleton::BASE_FRAME || key == UserFramesSingleton::TOOL_FRAME;
}

// A missing point reads as the origin and a missing coordinate as 0. A frame that lacks two of its
// points therefore gets two equal points, a case for the catch in ReadFromStorage.
DataTypes::Vector3 ReadPoint(const tinyxml2::XMLElement& frame, const char* name)
{
    const tinyxml2::XMLElement* point = frame.FirstChildElement(name);
    if (point == nullptr)
        return {0.0f, 0.0f, 0.0f};
    return {XmlUtils::QueryFloat(*point, "X", 0.0f), XmlUtils::QueryFloat(*point, "Y", 0.0f),
            XmlUtils::QueryFloat(*point, "Z", 0.0f)};
}

// "%.8g" gives up to eight significant digits without trailing zeros: the float 0.1 is stored as
// "0.1" and 1234.5 as "1234.5".
void WritePoint(tinyxml2::XMLElement& frame, const char* name, const DataTypes::Vector3& p)
{
    tinyxml2::XMLElement* point = frame.InsertNewChildElement(name);
    point->SetAttribute("X", StringUtils::Format("%.8g", static_cast<double>(p.x)).c_str());
    point->SetAttribute("Y", StringUtils::Format("%.8g", static_cast<double>(p.y)).c_str());
    point->SetAttribute("Z", StringUtils::Format("%.8g", static_cast<double>(p.z)).c_str());
}

// For log lines: the stream's default of six significant digits shows 1234.5678 as 1234.57, while
// the file gets eight digits from WritePoint.
std::string PointText(const DataTypes::Vector3& p)
{
    std::ostringstream out;
    out << "(" << p.x << ", " << p.y << ", " << p.z << ")";
    return out.str();
}

// Builds the whole file in memory, because StoredFile compares it with the text last written. The
// map iterates in key order, so equal frames give equal text in whatever order they were defined,
// and an unchanged set costs no write.
std::string FramesDocumentText(const std::map<std::string, DataTypes::UserFrame>& frames)
{
    tinyxml2::XMLDocument document;
    document.InsertEndChild(document.NewDeclaration("xml version=\"1.0\" standalone=\"yes\""));
    document.InsertEndChild(document.NewComment("Storage for Zorvan user defined frames"));
    tinyxml2::XMLElement* root = document.NewElement("UserFrames");
    document.InsertEndChild(root);
    for (const auto& [key, frame] : frames) {
        tinyxml2::XMLElement* element = root->InsertNewChildElement("UserFrame");
        element->SetAttribute("Name", key.c_str());
        WritePoint(*element, "PointA", frame.PointA());
        WritePoint(*element, "PointB", frame.PointB());
        WritePoint(*element, "PointC", frame.PointC());
    }
    // With a null FILE pointer the printer collects the text in memory; false selects the indented
    // form instead of the compact one.
    tinyxml2::XMLPrinter printer(nullptr, false);
    document.Print(&printer);
    // CStrSize counts the terminating NUL, which must not reach the file, hence the - 1.
    return std::string(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
}

} // namespace

// The message is built here and kept as a member, so what() can be noexcept and its pointer stays
// valid as long as the exception object.
UserFrameNotFoundException::UserFrameNotFoundException(const std::string& name)
    : m_Name(name), m_Message("User-defined reference frame \"" + name + "\" was not found.")
{
}

CannotOverwriteBuiltInUserFrameException::CannotOverwriteBuiltInUserFrameException(const std::string& name)
    : m_Name(name), m_Message("Built-in reference frame \"" + name + "\" cannot be overwritten.")
{
}

namespace {

// CR, LF, NUL and the other C0 characters and DEL do not survive the file.
bool HoldsControlCharacter(const std::string& name)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as
    // below 0x20 and get a name with an umlaut refused.
    return std::any_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Makes a refused name fit for one line of text: a line feed between a and b gives a\x0Ab. Other
// bytes, UTF-8 included, are copied unchanged.
std::string Printable(const std::string& name)
{
    std::string text;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            text += StringUtils::Format("\\x%02X", byte);
        else
            text += c;
    }
    return text;
}

} // namespace

InvalidUserFrameNameException::InvalidUserFrameNameException(const std::string& name)
    : m_Name(name), m_Message("User frame name \"" + Printable(name) + "\" is not valid: it holds a control character.")
{
}

UserFramesSingleton* UserFramesSingleton::Instance()
{
    static UserFramesSingleton s_Instance;
    return &s_Instance;
}

const DataTypes::UserFrame& UserFramesSingleton::GetEmptyFrame()
{
    // Built on the first call, which the registry's constructor makes at the latest, so the
    // control cycle does not have to construct it.
    static const DataTypes::UserFrame s_EmptyFrame({0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
    return s_EmptyFrame;
}

// Base matches the initial m_ActiveFrame, so the cycle finds a usable value before the first
// publish.
UserFramesSingleton::UserFramesSingleton() : m_Published{ActiveKind::Base, GetEmptyFrame()} {}

void UserFramesSingleton::SetToolTcpSource(ToolTcpSource source) { m_ToolTcpSource = std::move(source); }

void UserFramesSingleton::SetFramesChangedCallback(FramesChangedCallback callback)
{
    std::lock_guard lock(m_Mutex);
    m_FramesChangedCallback = std::move(callback);
}

void UserFramesSingleton::NotifyFramesChanged()
{
    // The callback is copied under the lock and called after its release. It may then use
    // CloneFrames or GetActiveFrame, which lock m_Mutex themselves and would otherwise deadlock.
    FramesChangedCallback callback;
    {
        std::lock_guard lock(m_Mutex);
        callback = m_FramesChangedCallback;
    }
    if (callback)
        callback();
}

// Has to run after a change to m_Frames or m_ActiveFrame and before m_Mutex is released; without
// it the cycle would go on with the old frame. The map look-up happens here so that the cycle
// needs none. For Tool and Missing the frame part is a filler that the cycle does not read.
void UserFramesSingleton::PublishActiveLocked()
{
    ActiveValue value{ActiveKind::Base, GetEmptyFrame()};
    if (m_ActiveFrame == TOOL_FRAME) {
        value.kind = ActiveKind::Tool;
    } else if (m_ActiveFrame != BASE_FRAME) {
        auto it = m_Frames.find(m_ActiveFrame);
        if (it != m_Frames.end()) {
            value.kind = ActiveKind::Stored;
            value.frame = it->second;
        } else {
            // Reached when a new read of the file no longer holds the active name. The name is
            // kept, so defining that frame again turns the kind back into Stored.
            value.kind = ActiveKind::Missing;
        }
    }
    // Taken for the assignment alone, since the control cycle may be waiting for this mutex.
    std::lock_guard publish(m_PublishMutex);
    m_Published = value;
}

std::filesystem::path UserFramesSingleton::GetStoragePath() const
{
    std::lock_guard lock(m_Mutex);
    return m_RootPath / FILE_NAME;
}

void UserFramesSingleton::SetRootPath(const std::filesystem::path& path)
{
    {
        // The lock must end before the read: ReadFromStorage takes m_StorageMutex first and then
        // m_Mutex, and one thread cannot lock a std::mutex twice.
        std::lock_guard lock(m_Mutex);
        m_RootPath = path;
    }
    // The read has to come first. A write before it would be refused in a fresh run, and after an
    // earlier read it would put the old folder's frames over the new file.
    ReadFromStorage();
    WriteToStorage();
}

DataTypes::UserFrame UserFramesSingleton::CreateToolFrame() const
{
    if (!m_ToolTcpSource)
        throw std::runtime_error("UserFramesSingleton: no robot TCP for the \"#tool\" frame");
    // The source is asked once, so the three points belong to the same pose. A TCP at (100, 0,
    // 200) without rotation gives A = (100, 0, 200), B = (101, 0, 200) and C = (100, 1, 200).
    const DataTypes::Matrix44 tcp = m_ToolTcpSource();
    return DataTypes::UserFrame(tcp * DataTypes::Vector3{0.0f, 0.0f, 0.0f}, tcp * DataTypes::Vector3{1.0f, 0.0f, 0.0f},
                                tcp * DataTypes::Vector3{0.0f, 1.0f, 0.0f});
}

std::string UserFramesSingleton::GetActiveFrame() const
{
    std::lock_guard lock(m_Mutex);
    return m_ActiveFrame;
}

DataTypes::UserFrame UserFramesSingleton::GetActiveUserFrame(std::string& name) const
{
    {
        std::lock_guard lock(m_Mutex);
        // Filled in before the look-up, so the caller has the name even when the exception
        // follows.
        name = m_ActiveFrame;
        if (name == BASE_FRAME)
            return GetEmptyFrame();
        if (name != TOOL_FRAME) {
            auto it = m_Frames.find(name);
            if (it == m_Frames.end())
                throw UserFrameNotFoundException(name);
            return it->second;
        }
    }
    // The TCP source takes the robot master's lock: never under ours.
    return CreateToolFrame();
}

bool UserFramesSingleton::GetActiveUserFrameCycle(DataTypes::UserFrame& frame) const
{
    {
        std::lock_guard publish(m_PublishMutex);
        if (m_Published.kind == ActiveKind::Base || m_Published.kind == ActiveKind::Stored) {
            frame = m_Published.frame;
            return true;
        }
        // With "#tool" active and a source installed, control leaves the block here, so the matrix
        // work runs without the publish lock and publishers need not wait for it.
        if (m_Published.kind == ActiveKind::Missing || !m_ToolTcpSource) {
            frame = GetEmptyFrame();
            return false;
        }
    }
    try {
        frame = CreateToolFrame();
        return true;
    } catch (const std::exception&) {
        // A TCP matrix without a usable rotation: the cycle goes on in base.
        frame = GetEmptyFrame();
        return false;
    }
}

DataTypes::UserFrame UserFramesSingleton::GetUserFrame(const std::string& name) const
{
    const std::string key = StringUtils::ToLower(name);
    if (key == BASE_FRAME)
        return GetEmptyFrame();
    if (key == TOOL_FRAME)
        return CreateToolFrame();
    std::lock_guard lock(m_Mutex);
    auto it = m_Frames.find(key);
    if (it == m_Frames.end())
        throw UserFrameNotFoundException(name);
    return it->second;
}

void UserFramesSingleton::SetActiveFrame(const std::string& name)
{
    const std::string key = StringUtils::ToLower(name);
    // Carries the name out of the locked block, so that the log call runs without m_Mutex.
    std::string active;
    {
        std::lock_guard lock(m_Mutex);
        // The test and the assignment share one lock, so no other thread can delete the frame
        // between them.
        if (m_Frames.count(key) == 0 && !IsBuiltIn(key))
            throw UserFrameNotFoundException(name);
        m_ActiveFrame = key;
        PublishActiveLocked();
        active = m_ActiveFrame;
    }
    Log::instance()->addInternal(LogLevel::INFO, "Setting active user frame: \"%s\"", active.c_str());
}

bool UserFramesSingleton::IsUserFrameDefined(const std::string& name) const
{
    const std::string key = StringUtils::ToLower(name);
    std::lock_guard lock(m_Mutex);
    return m_Frames.count(key) != 0;
}

std::map<std::string, DataTypes::UserFrame> UserFramesSingleton::CloneFrames() const
{
    std::lock_guard lock(m_Mutex);
    return m_Frames;
}

void UserFramesSingleton::DefineUserFrame(const std::string& name, const DataTypes::UserFrame& frame)
{
    // Tested first, so a refused name reaches neither the log, the map nor the file.
    if (HoldsControlCharacter(name))
        throw InvalidUserFrameNameException(name);
    const DataTypes::Vector3& a = frame.PointA();
    const DataTypes::Vector3& b = frame.PointB();
    const DataTypes::Vector3& c = frame.PointC();
    Log::instance()->addInternal(LogLevel::INFO,
                                 "Defining new user frame: A=(%f,%f,%f), B=(%f,%f,%f), C=(%f,%f,%f) with name \"%s\"",
                                 static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(a.z),
                                 static_cast<double>(b.x), static_cast<double>(b.y), static_cast<double>(b.z),
                                 static_cast<double>(c.x), static_cast<double>(c.y), static_cast<double>(c.z),
                                 name.c_str());
    const std::string key = StringUtils::ToLower(name);
    {
        std::lock_guard lock(m_Mutex);
        m_Frames.insert_or_assign(key, frame);
        // The frame just stored may be the active one, and the cycle would otherwise keep its old
        // points.
        PublishActiveLocked();
    }
    // A failed write does not reach the caller: the frame stays in memory and m_WritePending asks
    // for a retry.
    WriteToStorage();
    NotifyFramesChanged();
}

void UserFramesSingleton::DeleteUserFrame(const std::string& name)
{
    const std::string key = StringUtils::ToLower(name);
    if (IsBuiltIn(key))
        return;
    {
        std::lock_guard lock(m_Mutex);
        if (m_Frames.erase(key) == 0)
            throw UserFrameNotFoundException(name);
        // The fallback comes before the publish; the other way round the cycle would be given
        // Missing instead of Base.
        if (StringUtils::ToLower(m_ActiveFrame) == key)
            m_ActiveFrame = BASE_FRAME;
        PublishActiveLocked();
    }
    WriteToStorage();
    Log::instance()->addInternal(LogLevel::INFO, "Deleted user frame: \"%s\"", name.c_str());
    NotifyFramesChanged();
}

void UserFramesSingleton::CopyUserFrame(const std::string& source, const std::string& target)
{
    const std::string src = StringUtils::ToLower(source);
    const std::string dst = StringUtils::ToLower(target);
    // Built before the lock: the TCP source takes the robot master's lock.
    std::optional<DataTypes::UserFrame> toolFrame;
    // Without a source this stays empty, and the call under the lock below then throws
    // std::runtime_error, unless a frame is stored under "#tool" itself.
    if (src == TOOL_FRAME && m_ToolTcpSource)
        toolFrame = CreateToolFrame();
    std::string text;
    {
        std::lock_guard lock(m_Mutex);
        // Holds a copy of the source, so a later change of the source or of the TCP does not move
        // the target, and copying a frame onto itself leaves it as it was.
        std::optional<DataTypes::UserFrame> frame;
        if (auto it = m_Frames.find(src); it != m_Frames.end())
            frame = it->second;
        else if (src == BASE_FRAME)
            frame = GetEmptyFrame();
        else if (src == TOOL_FRAME)
            frame = toolFrame.has_value() ? *toolFrame : CreateToolFrame();
        else
            throw UserFrameNotFoundException(source);

        // An existing target is replaced whatever its name, so the two refusals concern new
        // entries. Both throw before the map changes, and nothing is written or announced.
        if (auto it = m_Frames.find(dst); it != m_Frames.end()) {
            it->second = *frame;
            text = "Copied user frame \"" + src + "\" to \"" + dst + "\"";
        } else if (IsBuiltIn(dst)) {
            throw CannotOverwriteBuiltInUserFrameException(dst);
        } else if (HoldsControlCharacter(dst)) {
            throw InvalidUserFrameNameException(target);
        } else {
            m_Frames.emplace(dst, *frame);
            text = "Created user frame \"" + dst + "\" as clone of \"" + src + "\"";
        }
        PublishActiveLocked();
    }
    WriteToStorage();
    Log::addInfo(text);
    NotifyFramesChanged();
}

bool UserFramesSingleton::WriteToStorage()
{
    // Held from the snapshot to the end of the write. Otherwise two writers could reach the file
    // in the wrong order and leave the older set of frames in it.
    std::lock_guard storage(m_StorageMutex);
    std::map<std::string, DataTypes::UserFrame> frames;
    std::filesystem::path path;
    {
        std::lock_guard lock(m_Mutex);
        // The copy lets the text be built and the file be written without m_Mutex, so look-ups do
        // not wait for the disk.
        frames = m_Frames;
        path = m_RootPath / FILE_NAME;
    }
    Log::instance()->addInternal(LogLevel::INFO, "Writing user frames to %s", path.c_str());
    const bool written = m_StorageFile.Write(path, FramesDocumentText(frames));
    m_WritePending.store(!written);
    return written;
}

void UserFramesSingleton::ReadFromStorage()
{
    std::lock_guard storage(m_StorageMutex);
    // Called before the early returns, so a missing or unusable file also counts as a read
    // attempt.
    m_StorageFile.ReadStarted();
    const std::filesystem::path path = GetStoragePath();
    Log::instance()->addInternal(LogLevel::INFO, "Reading user frames from %s", path.c_str());

    std::map<std::string, DataTypes::UserFrame> frames;
    // The exits share this step: the local map replaces the stored one in a single locked move. On
    // the failure paths it is still empty, which is what resets the frames. Until then other
    // threads see the old frames.
    auto commit = [&] {
        std::lock_guard lock(m_Mutex);
        m_Frames = std::move(frames);
        PublishActiveLocked();
    };
    std::error_code ignored;
    // The error_code overload does not throw; a path that cannot be examined, or a folder of that
    // name, is treated like a missing file.
    if (!std::filesystem::is_regular_file(path, ignored)) {
        Log::addWarn("User frames file not found - resetting user frames!");
        commit();
        return;
    }
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        Log::addError("Could not read file user frames file correctly! Resetting user frames!");
        m_StorageFile.KeepAside(path);
        commit();
        return;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("UserFrames");
    if (root == nullptr) {
        Log::addError("UserFramesSingleton: UserFrames tag not found in user frames file!");
        m_StorageFile.KeepAside(path);
        commit();
        return;
    }
    for (const tinyxml2::XMLElement* element = root->FirstChildElement("UserFrame"); element != nullptr;
         element = element->NextSiblingElement("UserFrame")) {
        const char* name = element->Attribute("Name");
        if (name == nullptr)
            continue;
        const std::string key = StringUtils::ToLower(name);
        const DataTypes::Vector3 a = ReadPoint(*element, "PointA");
        const DataTypes::Vector3 b = ReadPoint(*element, "PointB");
        const DataTypes::Vector3 c = ReadPoint(*element, "PointC");
        Log::instance()->addInternal(LogLevel::INFO, "  UserFrame: Name = \"%s\", A = %s, B = %s, C = %s", key.c_str(),
                                     PointText(a).c_str(), PointText(b).c_str(), PointText(c).c_str());
        try {
            // emplace keeps the first entry of a key: with "Table" and "table" in the file, the
            // later one is dropped. A throw from the frame's constructor skips this entry and the
            // loop goes on.
            frames.emplace(key, DataTypes::UserFrame(a, b, c));
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "UserFramesSingleton: User frame \"%s\" skipped: its points do not span a "
                                         "plane (%s)",
                                         key.c_str(), e.what());
        }
    }
    commit();
}

} // namespace Zorvan
