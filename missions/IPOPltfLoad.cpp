// Loading a mission file: the load requests with their one-load-at-a-time
// rule, the loader threads, the reading into commands and their chain.

#include "missions/IPOPltf.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "missions/CommandPltfMoveTo.h"
#include "missions/MissionElements.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <tinyxml2.h>

namespace Zorvan::ProgramsPltf {

using Logging::LogLevel;
namespace fs = std::filesystem;

namespace {

// Built anew on each call, so the folder follows the root path held at that moment.
fs::path MissionsFolder() { return StateSingleton::Instance().m_RootPath / "Data" / "Missions"; }

// Logs the text, shows it and fails the read with the exception text.
[[noreturn]] void Refuse(const std::string& line, const std::string& exceptionText)
{
    // The first text goes to the log and the display, the second travels in the exception. When
    // LoadXMLFile catches it, that text is logged too and "Error in loading" is sent to the
    // display after this line.
    Log::addError(line);
    StateSingleton::DisplayAndServerSetMessage(line);
    throw std::runtime_error(exceptionText);
}

} // namespace

void IPOPltf::ReapLoaders(bool all)
{
    // Entries are moved out under the lock and joined after it is released, so a join that waits
    // for a long load does not block a thread that needs m_LoadersMutex.
    std::list<Loader> finished;
    {
        std::lock_guard lock(m_LoadersMutex);
        for (auto it = m_Loaders.begin(); it != m_Loaders.end();) {
            // Taken before the splice: afterwards the iterator belongs to the other list and
            // stepping it would leave m_Loaders.
            auto next = std::next(it);
            if (all || it->done->load())
                finished.splice(finished.end(), m_Loaders, it);
            it = next;
        }
    }
    for (Loader& loader : finished)
        loader.thread.join();
}

int IPOPltf::LoadProgramAsync(const std::string& file, bool quiet)
{
    // Each request joins the threads that have finished since the last one, which keeps the list
    // from growing with every load.
    ReapLoaders(false);
    std::promise<int> promise;
    std::future<int> answer = promise.get_future();
    // Shared by the thread and its list entry. It is set as the thread's last act, so joining an
    // entry marked done hardly waits.
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(m_LoadersMutex);
        // The file name is captured by copy because the caller's string may be gone once the
        // answer is returned, while the thread is still reading. The lambda is mutable so that the
        // promise can be moved out of it.
        m_Loaders.push_back({std::thread([this, file, quiet, done, promise = std::move(promise)]() mutable {
                                 LoadProgramInvoke(file, quiet, std::move(promise));
                                 done->store(true);
                             }),
                             done});
    }
    // Waits for the acceptance only, which is given before the file is read. LOAD_ACCEPTED
    // therefore does not mean that a mission is loaded.
    return answer.get();
}

int IPOPltf::LoadProgramSynchronous(const std::string& file, bool quiet)
{
    std::promise<int> promise;
    std::future<int> answer = promise.get_future();
    // Returns when the load is over, so the future is already filled. A failed read still answers
    // LOAD_ACCEPTED, since the promise was set before reading.
    LoadProgramInvoke(file, quiet, std::move(promise));
    return answer.get();
}

int IPOPltf::LoadDirectoryOrProgram(const std::string& file)
{
    if (!file.empty() && file.back() == '/') {
        Log::instance()->addInternal(LogLevel::INFO, "IPOPltf: Changing mission directory %s", file.c_str());
        return -1;
    }
    // A name from outside that leaves the folder changes nothing.
    if (!CheckMissionName(file))
        return LOAD_INVALID_PATH;
    Log::instance()->addInternal(LogLevel::INFO, "IPOPltf: Loading program %s", file.c_str());
    Stop(USER, "");
    DeleteAll();
    return LoadProgramAsync(file, false);
}

bool IPOPltf::CheckMissionName(const std::string& file) const
{
    // Short names fail as empty when read.
    if (file.size() <= 3)
        return true;
    // Only whether the join throws matters here; LoadXMLFile resolves the path again for its own
    // use.
    try {
        Filesystem::JoinInsideResolved(MissionsFolder(), file);
        return true;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "IPOPltf: Cannot load \"%s\" program: %s", file.c_str(),
                                     e.what());
        return false;
    }
}

void IPOPltf::LoadProgramInvoke(std::string file, bool quiet, std::promise<int> promise)
{
    // Tried, not waited for, so a second request gets LOAD_BUSY at once. After acceptance the lock
    // is held to the end of the function, which covers the read and the DeleteAll after a failure.
    std::unique_lock load(m_LoadMutex, std::try_to_lock);
    if (!load.owns_lock()) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "IPOPltf: Tried to load program %s but another program is still being loaded",
                                     file.c_str());
        promise.set_value(LOAD_BUSY);
        return;
    }
    if (file.find(' ') != std::string::npos) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "IPOPltf: Cannot load \"%s\" program, whitespace in filename not allowed!",
                                     file.c_str());
        // Free for the next request before the requester hears the refusal.
        load.unlock();
        promise.set_value(LOAD_BLANK_IN_NAME);
        return;
    }
    if (!CheckMissionName(file)) {
        load.unlock();
        promise.set_value(LOAD_INVALID_PATH);
        return;
    }
    promise.set_value(LOAD_ACCEPTED);
    m_Quiet = quiet;
    // A failed read can leave the old mission (refused before the swap) or a named one without
    // commands (failed after it); DeleteAll clears both. A file with nothing but Header elements
    // reads without error and is dropped by the second test.
    if (LoadXMLFile(0, file, quiet, -1) < 0 || m_Mission.load()->commands.empty())
        DeleteAll();
}

int IPOPltf::LoadXMLFile(int, const std::string& file, bool quiet, int)
{
    try {
        if (file.size() <= 3)
            Refuse("IPOPltf - Empty filename to load!", "Empty filename!");
        const fs::path path = Filesystem::JoinInsideResolved(MissionsFolder(), file);
        Log::addInfo(" ");
        Log::instance()->addInternal(LogLevel::INFO, "IPOPltf: Starting to read program from %s", path.c_str());
        // With an error code these calls report failure instead of throwing, so each case gets its
        // own message.
        std::error_code error;
        if (!fs::is_regular_file(path, error))
            Refuse("IPOPltf - Program not found: " + file, "Program file " + file + " not found!");
        const std::uintmax_t size = fs::file_size(path, error);
        if (error || size == 0)
            Refuse("File empty: " + file, "Program file " + file + " empty!");
        // Checked before the text is read into memory. A file of exactly the limit, 1048576 bytes
        // by default, still passes.
        if (size > m_MaxFileBytes.load())
            Refuse("IPOPltf - Program too large: " + file, "Program file " + file + " too large!");

        // The old mission's commands go now; callers stopped it.
        PublishMission(file, file, {});
        // From here on a failure leaves the mission published with its name but no commands, and
        // the caller has to delete it.
        const std::string text = Filesystem::ReadFile(path.string());
        std::vector<std::shared_ptr<CommandPltf>> commands = ReadMission(text, file, quiet, this, m_Robot.get());
        // Counted before the vector is moved into the mission.
        const int count = static_cast<int>(commands.size());
        PublishMission(file, file, std::move(commands));
        Log::instance()->addInternal(LogLevel::INFO, "IPOPltf: Program: %s with %d points", file.c_str(), count);
        Log::addInfo(" ");
        StateSingleton::DisplayAndServerSetMessage("Program loaded: " + file);
        return 0;
    } catch (const std::exception& e) {
        Log::addError("Could not parse program " + file + ": " + e.what());
        StateSingleton::DisplayAndServerSetMessage("Error in loading");
        return READ_FAILED;
    }
}

std::vector<std::shared_ptr<CommandPltf>> IPOPltf::ReadMission(const std::string& text, const std::string& name,
                                                               bool quiet, IPOPltf* ipo, MissionRobotLink* robot)
{
    // The elements belong to this local document and end with it, so a command must not keep
    // pointers into it after ReadXML.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
        Refuse("XML parsing failed!", "XML parsing failed!");
    tinyxml2::XMLElement* program = document.FirstChildElement("Program");
    if (program == nullptr)
        throw std::runtime_error("'Program' not found in programfile " + name + "!");
    if (program->FirstChildElement() == nullptr)
        throw std::runtime_error("No entries in program");

    std::vector<std::shared_ptr<CommandPltf>> commands;
    // Mission elements never branch: every command follows its predecessor
    // through its first successor.
    int predecessor = 0;
    for (tinyxml2::XMLElement* element = program->FirstChildElement(); element != nullptr;
         element = element->NextSiblingElement()) {
        const char* name = element->Name();
        if (std::string_view(name) == "Header")
            continue;
        // May be null: the cast below then yields null as well, and the check before the set-up
        // refuses the element.
        std::shared_ptr<CommandPltf> command = CreateMissionCommand(name);
        // A move to a pose steers with the platform file's gains.
        if (auto* moveTo = dynamic_cast<CommandPltfMoveTo*>(command.get()); moveTo != nullptr && ipo != nullptr) {
            double kPOri = 0, kIOri = 0, kPPos = 0, kIPos = 0;
            ipo->GetControlParams(kPOri, kIOri, kPPos, kIPos);
            moveTo->SetControlParams(kPOri, kIOri, kPPos, kIPos);
        }
        // The null test comes first because the set-up dereferences the command. One bad element
        // fails the whole mission; no partial chain is returned.
        if (!command || !SetupAndAddCommand(command, element, quiet, ipo, robot, commands)) {
            char message[256];
            std::snprintf(message, sizeof message, "Unknown or invalid command '%s' in program", name);
            throw std::runtime_error(message);
        }
        // With three commands, index 0 sets no successor and gets itself (0) as predecessor, index
        // 1 becomes the successor of 0, and index 2 the successor of 1 with predecessor 1. Skipped
        // Header elements use up no index.
        const int index = static_cast<int>(commands.size()) - 1;
        if (index != 0)
            commands[static_cast<std::size_t>(predecessor)]->m_Successors[0] = index;
        command->m_Predecessor = predecessor;
        predecessor = index;
    }
    return commands;
}

bool IPOPltf::SetupAndAddCommand(const std::shared_ptr<CommandPltf>& command, tinyxml2::XMLElement* element, bool quiet,
                                 IPOPltf* ipo, MissionRobotLink* robot,
                                 std::vector<std::shared_ptr<CommandPltf>>& commands)
{
    // Must run before the flags are tested below. The interpreter and robot pointers are set only
    // afterwards, so reading cannot count on them.
    command->ReadXML(element, quiet);
    command->m_Ipo = ipo;
    command->m_Robot = robot;
    if (command->m_Valid)
        commands.push_back(command);
    // Tested after the append, so a valid disabled command is already in the list when this
    // throws; ReadMission's list is discarded with the exception.
    if (command->m_Disabled)
        throw std::runtime_error("Disabled commands are not supported yet, please update the Corvane software!");
    return command->m_Valid;
}

} // namespace Zorvan::ProgramsPltf
