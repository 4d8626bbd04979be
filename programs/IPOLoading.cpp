// Loading and unloading programs, start-at, and the browser's load.

#include "programs/IPO.h"

#include "programs/PathGenerator.h"
#include "programs/ProgramMemory.h"
#include "programs/ProgramReader.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"

#include <malloc.h>

// The sanitizers bring their own allocator: glibc's trim would walk arenas
// that were never set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORVAN_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORVAN_OWN_ALLOCATOR 1
#endif
#endif

#include <memory>
#include <stdexcept>
#include <utility>

namespace Zorvan::Programs {

using Logging::LogLevel;

std::filesystem::path IPO::GetProgramFolder() const
{
    std::filesystem::path folder;
    FillProgramFolder(folder);
    return folder;
}

void IPO::FillProgramFolder(std::filesystem::path& folder) const
{
    folder = StateSingleton::Instance().m_RootPath;
    folder /= "Data";
    folder /= "Programs";
}

int IPO::CheckProgramName(const std::string& file) const
{
    if (file.find(' ') != std::string::npos) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "IPO: Cannot load \"%s\" program, whitespace in filename not allowed!",
                                     file.c_str());
        return LOAD_BLANK_IN_NAME;
    }
    try {
        // A name under the program folder: not absolute, not above it after
        // normalisation, and not out of it through a link.
        const std::string normal = ResolveProgramName({}, file);
        if (!normal.empty())
            Filesystem::JoinInsideResolved(GetProgramFolder(), normal);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "IPO: Cannot load \"%s\" program: %s", file.c_str(), e.what());
        return LOAD_INVALID_PATH;
    }
    return LOAD_ACCEPTED;
}

ProgramReaderSettings IPO::ReaderSettings(bool quiet)
{
    ProgramReaderSettings settings;
    settings.ipoName = GetIPOName();
    settings.announceLoaded = m_IpoType == MOTION;
    settings.quiet = quiet;
    settings.programFolder = GetProgramFolder();
    settings.interpreter = m_Self;
    settings.control = m_Self != nullptr ? &m_Self->m_Control : nullptr;
    settings.memory = m_ProgramMemory;
    settings.context.jointOffset = &m_JointOffset;
    settings.context.cartOffset = &m_CartOffset;
    settings.context.ipoType = m_IpoType;

    std::shared_ptr<PathGenerator> generator;
    {
        std::lock_guard lock(m_PathGenMutex);
        generator = m_PathGen;
        settings.context.limits = m_Limits;
    }
    settings.context.cloneKinematic = [generator]() -> std::unique_ptr<Kinematic::RobotKinematic> {
        if (!generator)
            return nullptr;
        std::lock_guard lock(generator->m_KinematicMutex);
        return generator->m_Kinematic ? generator->m_Kinematic->clone() : nullptr;
    };
    // Made at the first command that asks; the reader hands each command a
    // copy of the context, and every copy holds the same clone.
    struct SharedClone {
        std::shared_ptr<const Kinematic::RobotKinematic> kinematic;
        bool made = false;
    };
    settings.context.sharedKinematic = [clone = settings.context.cloneKinematic,
                                        shared = std::make_shared<SharedClone>()]() {
        if (!shared->made) {
            shared->kinematic = clone();
            shared->made = true;
        }
        return shared->kinematic;
    };
    if (generator) {
        std::lock_guard lock(generator->m_KinematicMutex);
        if (generator->m_Kinematic) {
            settings.nrRobotJoints = generator->m_Kinematic->m_NumRobotJoints;
            settings.nrExternalJoints = static_cast<int>(generator->m_Kinematic->m_NumExtAxes);
        }
    }
    settings.ignoreConsistencyCheck = m_IgnoreConsistencyCheck.load();
    settings.velocitySetting = m_VelocitySetting.load();
    settings.maxPrograms = m_MaxPrograms.load();
    {
        std::lock_guard lock(m_HookMutex);
        if (std::shared_ptr<const EventHook> hook = m_EventHook)
            settings.eventHook = [hook](CRIEventType event, int command, int program, const std::string& file,
                                        const std::string& text) { (*hook)(event, command, program, file, text); };
    }
    return settings;
}

void IPO::CheckHeaderConsistency(tinyxml2::XMLElement* header, bool quiet)
{
    ProgramReader(ReaderSettings(quiet)).CheckHeaderConsistency(header);
}

int IPO::LoadProgramAsync(const std::string& file, bool quiet)
{
    auto acceptance = std::make_shared<std::promise<int>>();
    std::future<int> accepted = acceptance->get_future();
    RunDetached([this, file, quiet, acceptance] { LoadProgramInvoke(file, quiet, std::move(*acceptance)); });
    return accepted.get();
}

int IPO::LoadProgramSynchronous(const std::string& file, bool quiet)
{
    std::promise<int> acceptance;
    std::future<int> accepted = acceptance.get_future();
    LoadProgramInvoke(file, quiet, std::move(acceptance));
    return accepted.get();
}

void IPO::LoadProgramInvoke(std::string file, bool quiet, std::promise<int> acceptance)
{
    LoaderLock loader(*this, std::try_to_lock);
    if (!loader.OwnsLock()) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "IPO: Tried to load program %s but another program is still being loaded",
                                     file.c_str());
        acceptance.set_value(LOAD_BUSY);
        return;
    }
    const int code = CheckProgramName(file);
    acceptance.set_value(code);
    if (code != LOAD_ACCEPTED)
        return;

    try {
        if (!GetPrograms()->empty())
            DeleteAll();
        m_MainProgramFile = file;
        m_LastLoadQuiet = quiet;

        // The whole set is built apart and published at once: nothing that
        // runs ever reads programs being filled or freed.
        auto programs = std::make_shared<ProgramList>();
        ProgramReader reader(ReaderSettings(quiet));
        const int result = reader.LoadXMLFile(*programs, 0, m_MainProgramFile, -1);
        if (result < 0 || programs->empty() || programs->front().m_Commands.empty()) {
            DeleteAll();
            return;
        }
        {
            std::lock_guard lock(m_ProgramsMutex);
            m_LoadedProgramName = reader.LoadedProgramName();
        }
        m_LoadedCommandCount.store(reader.LoadedCommandCount());
        PublishPrograms(std::move(programs));
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "%s: Loading program %s failed: %s", GetIPOName(), file.c_str(),
                                     e.what());
        DeleteAll();
    }
    // The reading's working data (the XML document, a few kilobytes a
    // command) is free now but lies between the commands kept: handed
    // back, so that a long program's load does not stay resident beside
    // the path planned from it.
#if defined(__GLIBC__) && !defined(ZORVAN_OWN_ALLOCATOR)
    malloc_trim(0);
#endif
}

void IPO::DeleteAll()
{
    LoaderLock loader(*this, std::try_to_lock);
    if (!loader.OwnsLock()) {
        Log::addError("IPO: Could not delete programs, another program is being loaded");
        return;
    }
    if (m_IpoType != MOVETO)
        Log::addInfo("IPO:    Deleting All Programs");
    NewRunEpoch(true);
    SetReplayRunning(false);
    m_CurrentCommandIdx.store(-1);
    PublishPrograms(nullptr);
    if (m_IpoType != MOVETO && m_ProgramMemory != nullptr)
        m_ProgramMemory->Clear();
    m_ActiveProgramIdx.store(0);
    m_MainProgramFile.clear();
    std::lock_guard lock(m_ProgramsMutex);
    m_LoadedProgramName.clear();
}

bool IPO::StartAt(const std::string& file, int commandIdx, bool async)
{
    Log::instance()->addInternal(LogLevel::INFO, "IPO: Start at command requested: program '%s', command %d",
                                 file.c_str(), commandIdx);
    if (m_ReplayRunning.load()) {
        Log::addError("IPO: Can not set start command while program is running");
        throw std::runtime_error("program is running");
    }

    {
        // The program is looked up and positioned under one hold of the
        // loader lock: a load from another thread in between would leave
        // the index naming another program, or none.
        LoaderLock loader(*this);
        const int loaded = LoadedProgramIdx(file);
        if (loaded >= 0) {
            if (StartAtInternal(loaded, commandIdx) == 0) {
                Log::addError("IPO: Start at command failed");
                return false;
            }
            return true;
        }
        if (!async) {
            // Loaded on this thread (the lock is recursive) and positioned
            // before any other load can replace it.
            if (LoadProgramSynchronous(file, true) != LOAD_ACCEPTED) {
                Log::addError("IPO: Could not start at command: Load program failed");
                return false;
            }
            if (StartAtLoaded(file, commandIdx) == 0) {
                Log::addError("IPO: Start at command failed");
                return false;
            }
            return true;
        }
    }

    if (LoadProgramAsync(file, true) != LOAD_ACCEPTED)
        throw std::runtime_error("could not load program");
    // Takes the loader lock after the load; positions only in that program.
    RunDetached([this, file, commandIdx] {
        if (StartAtLoaded(file, commandIdx) == 0)
            Log::addError("IPO: Start at command failed");
    });
    return true;
}

int IPO::LoadedProgramIdx(const std::string& file) const
{
    const std::shared_ptr<const ProgramList> programs = GetPrograms();
    for (std::size_t k = 0; k < programs->size(); ++k)
        if ((*programs)[k].m_FileName == file)
            return static_cast<int>(k);
    return -1;
}

int IPO::StartAtLoaded(const std::string& file, int commandIdx)
{
    LoaderLock loader(*this);
    // Another load may have come between this start-at's load and here.
    if (m_MainProgramFile != file) {
        Log::instance()->addInternal(LogLevel::ERROR, "IPO: Could not set start command, program %s is not loaded",
                                     file.c_str());
        return 0;
    }
    return StartAtInternal(0, commandIdx);
}

int IPO::LoadDirectoryOrProgram(const std::string& entry)
{
    if (!entry.empty() && entry.back() == '/') {
        Log::instance()->addInternal(LogLevel::INFO, "IPO: Changing program directory %s", entry.c_str());
        SetProgPath(entry);
        SendCurrentProgShowName();
        return -1;
    }
    Log::instance()->addInternal(LogLevel::INFO, "IPO: Loading program %s", entry.c_str());
    Stop(USER, "");
    DeleteAll();
    OffsetReset();
    return LoadProgramAsync(entry, false);
}

int IPO::LoadCurrentDirectoryOrProgram() { return LoadDirectoryOrProgram(GetCurrentProgShowName()); }

} // namespace Zorvan::Programs
