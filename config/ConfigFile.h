#pragma once
// The one reader for configuration files whose failures are numbered: the
// robot file (kinematic part and bus section) today, the platform file, the
// CANopen bus section and the Modbus settings next. A failure writes
// "<prefix>: <text>" at the reader's level, stores its numbered reason
// ("63 Robot ini file not complete") in the state object and switches the
// operation mode to serious failure (StateSingleton::SetSeriousFail);
// nothing here throws. A missing element reads "line <name> not found in
// robot ini file!", the name in quotes for a reader that quotes. The caller
// decides whether to stop at a failure (keeping what it read before) or to
// read on.
//
// Threads: [setup] only (it reads files and logs).

#include "core/Log.h"

#include <tinyxml2.h>

#include <string>

namespace Zorvan::Configuration {

class ConfigFile {
public:
    // What Load reports for a file that is missing or does not load: the
    // texts ("%s" stands for the path) and their reasons.
    struct LoadFailures {
        const char* missing;
        const char* missingReason;
        const char* unloadable;
        const char* unloadableReason;
        // Replaces the prefix in the line of a missing file (null: the prefix).
        const char* missingPrefix = nullptr;
        // Tries to load a missing file all the same, so that the failures
        // that follow from it are reported too.
        bool goOn = false;
    };

    // prefix names the reader in every line ("QTXCANv2",
    // "RobotKinematicSCARALRRR"). quote, when not '\0', encloses element
    // names. announce adds the state object's own FATAL line ("Serious
    // failure occured: <reason>", SetOpModeSeriousFail) after each failure,
    // as the kinematic files have always logged.
    explicit ConfigFile(std::string prefix, Logging::LogLevel level = Logging::LogLevel::FATAL, char quote = '\0',
                        bool announce = false);
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // Loads the file; false after reporting a missing or unloadable file
    // (the line of a file that is there but cannot be read ends in the
    // system's reason, LoadDocument).
    bool Load(const std::string& path, const LoadFailures& failures);
    // [any] Loads the XML file at path into document (a fresh one); false
    // with why not: the system's reason when the file cannot be read ("No
    // such file or directory", "Permission denied", "Is a directory"; the
    // document then reports no error), else the parser's error with its
    // line and detail ("line 3: XML_ERROR_MISMATCHED_ELEMENT, XMLElement
    // name=Brake"). Every reader of a file names its failure with this
    // reason.
    static bool LoadDocument(tinyxml2::XMLDocument& document, const std::string& path, std::string& reason);
    // [any] Why a path that is no regular file is none, beyond its not
    // being there: "Is a directory" (a folder in the file's place), "Not a
    // directory" (a path through a file), "Permission denied" (a folder on
    // the way that cannot be looked into). Empty for a missing file or a
    // regular one.
    static std::string NoFileReason(const std::string& path);
    const tinyxml2::XMLDocument& Document() const { return m_Document; }
    tinyxml2::XMLDocument& Document() { return m_Document; }

    // The document's root element of that name, or null after its
    // missing-element line and the reason.
    const tinyxml2::XMLElement* RequireRoot(const tinyxml2::XMLDocument& document, const char* name,
                                            const char* reason) const;
    // The named child, or null after its missing-element line and the reason.
    const tinyxml2::XMLElement* Require(const tinyxml2::XMLElement& parent, const char* name, const char* reason) const;
    // The named child, or null after its missing-element line as a warning.
    const tinyxml2::XMLElement* Optional(const tinyxml2::XMLElement& parent, const char* name) const;

    // "<prefix>: <text>" at the reader's level and the serious failure with
    // the reason. Returns false.
    bool Fail(const std::string& text, const char* reason) const;
    // The serious failure with the reason of a failure whose line is
    // written already (a refused name). Returns false.
    bool FailLogged(const char* reason) const;
    // The range a number attribute must lie in; a bound may be infinite.
    struct Range {
        double min;
        double max;
        bool minExclusive = false; // min itself is outside (a positive number)
    };
    // A present attribute must read as a finite number within range, else
    // "attribute "<name>" in line "<line>" of robot ini file must be
    // <range>: <text>" and the reason; false then. An absent attribute is
    // no failure (true).
    bool CheckNumber(const tinyxml2::XMLElement& element, const char* attribute, const Range& range,
                     const char* reason) const;
    // Every attribute of the element whose text reads as a number ("nan",
    // "inf" and overflowing ones included) must be finite; the first that
    // is not fails as CheckNumber does.
    bool CheckFiniteNumbers(const tinyxml2::XMLElement& element, const char* reason) const;
    // "line <name> not found in robot ini file!", the name quoted as the reader quotes.
    std::string MissingLine(const char* name) const;

    const std::string& Prefix() const { return m_Prefix; }
    Logging::LogLevel Level() const { return m_Level; }
    char Quote() const { return m_Quote; }

private:
    // The line at the reader's level, then the reason and serious failure.
    void Report(const std::string& prefix, const std::string& text, const char* reason) const;

    std::string m_Prefix;
    Logging::LogLevel m_Level;
    char m_Quote;
    bool m_Announce;
    tinyxml2::XMLDocument m_Document;
};

} // namespace Zorvan::Configuration
