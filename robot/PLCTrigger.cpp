/*
 * Checks and normalises the description of a signal that starts a program or mission. The
 * constructor stores its arguments and runs Validate, which cuts the file name down to its part
 * below the data folder and switches an unusable trigger off. Validate never sets the active flag,
 * so after correcting a field the caller must set it again.
 */
#include "robot/PLCTrigger.h"

#include "core/Log.h"

#include <algorithm>
#include <utility>

namespace Zorvan::PLCTrigger {

namespace {

// Relative, without a drive and without a ".." component.
bool IsNameBelowFolder(const std::string& name)
{
    if (name.empty() || name.front() == '/' || (name.size() >= 2 && name[1] == ':'))
        return false;
    std::size_t start = 0;
    // Whole components are compared: "sub/../a.xml" is refused, "a..b.xml" passes. After the last
    // component start becomes size + 1, which ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

PLCInterfaceTrigger::PLCInterfaceTrigger(bool active, SignalType signal, int channel, TargetType target,
                                         std::string fileName)
    : m_LastSignal(true), m_Active(active), m_SignalType(signal), m_Channel(channel), m_TargetType(target),
      m_FileName(std::move(fileName))
{
    Validate();
}

void PLCInterfaceTrigger::Validate()
{
    const int maxChannel = m_SignalType == SignalType::DIn ? MaxDInChannel : MaxGSigChannel;
    if (m_Channel < 0 || m_Channel > maxChannel || m_FileName.empty())
        m_Active = false;
    if (m_FileName.empty())
        return;
    // Has to precede the search, as the markers are spelled with slashes.
    std::replace(m_FileName.begin(), m_FileName.end(), '\\', '/');
    // Both markers are tried whatever the target type: "D:/Data/Programs/sub/a.xml" becomes
    // "sub/a.xml", and a name without a marker stays whole.
    for (const char* folder : {"/Programs/", "/Missions/"}) {
        const std::string marker = folder;
        if (const std::size_t at = m_FileName.find(marker); at != std::string::npos)
            m_FileName = m_FileName.substr(at + marker.size());
    }
    // The name must stay below the program or mission folder.
    if (!IsNameBelowFolder(m_FileName)) {
        // A trigger that is already inactive, for instance through its channel, gets no warning.
        if (m_Active)
            Log::instance()->addInternal(Logging::LogLevel::WARN,
                                         "PLCTrigger: file name '%s' leaves the program and mission folders, trigger "
                                         "inactive",
                                         m_FileName.c_str());
        m_Active = false;
    }
}

std::string PLCInterfaceTrigger::ToString() const
{
    return std::string("Active=") + (m_Active ? "True" : "False") +
        ", SignalType=" + (m_SignalType == SignalType::DIn ? "DIn" : "GSig") +
        ", Channel=" + std::to_string(m_Channel) +
        ", TargetType=" + (m_TargetType == TargetType::Program ? "Program" : "Mission") + ", FileName=" + m_FileName;
}

} // namespace Zorvan::PLCTrigger
