#pragma once
// Reading a robot file (root "Robot") and writing its limits back: the
// helpers every kinematic class reads its file with, on the configuration
// reader (config/ConfigFile.h): a failure writes "<prefix>: <text>" at the
// file's level (FATAL, or ERROR for a kinematic that reads on after a
// failure), then the state object's "Serious failure occured" line, and
// hands its numbered reason to the serious-fail state; nothing here throws.
// The caller decides whether to stop at a failure (keeping what it read
// before) or to go on.
//
// Threads: [setup] only.

#include "config/ConfigFile.h"
#include "core/Log.h"
#include "kinematics/RobotKinematic.h"

#include <tinyxml2.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace Zorvan::Kinematic {

// How RobotFile::Open treats a file that is missing or does not load.
struct RobotFileOptions {
    // Reason of a file that does not load.
    const char* notLoadable = "52 Robot Ini not correct";
    // Replaces the prefix in the line of a missing file.
    const char* notFoundPrefix = nullptr;
    // Go on after a missing or unloadable file, which reports the failures
    // that follow from it as well.
    bool goOn = false;
    // Reason of a missing file.
    const char* notFound = "51 Robot Ini not found";
    // Line of a file that does not load, in front of its path.
    const char* notLoadableLine = "could not read robot ini file correctly: ";
};

class RobotFile : public Configuration::ConfigFile {
public:
    // prefix names the class in every line ("RobotKinematicSCARALRRR").
    // quote, when not '\0', encloses element names.
    explicit RobotFile(const char* prefix, Logging::LogLevel level = Logging::LogLevel::FATAL, char quote = '\0');

    // Loads the file and returns its root "Robot", or null after the report:
    // "could not find robot ini file: <path>" (notFound), notLoadableLine
    // and the path (notLoadable), the missing root (53 Robot Ini not complete).
    const tinyxml2::XMLElement* Open(const std::string& path, const RobotFileOptions& options = {});
    // Loads the file and returns the document, or null after the report of
    // a missing or unloadable file as Open gives it; the caller looks for
    // the root itself (a reader to which a missing root is no failure).
    const tinyxml2::XMLDocument* Load(const std::string& path, const RobotFileOptions& options = {});
    // Open, then the root's Kinematic (54 Robot Ini not complete): null after
    // the first failure; robot is set when the root was found.
    const tinyxml2::XMLElement* OpenKinematic(const std::string& path, const tinyxml2::XMLElement*& robot,
                                              const RobotFileOptions& options = {});

    // The required SoftwareMinMax (reason) and the optional UnrefMinMaxIgnore
    // into k, for the first `joints` joints (at most six). False after the
    // report of a missing SoftwareMinMax; UnrefMinMaxIgnore is not read then.
    bool ReadLimits(RobotKinematic& k, const tinyxml2::XMLElement& robot, int joints, const char* reason,
                    bool ownUnrefLine = false) const;
    // UnrefMinMaxIgnore A1 .. of the first `joints` joints. A missing element
    // only warns, with the line every kinematic but the arms has always
    // written, which names the numeric six-axis it came from
    // ("RobotKinematicGenericSixAxis: line 'UnrefMinMaxIgnore' not found in
    // robot ini file!"), or with ownUnrefLine the file's own line.
    void ReadUnrefMinMaxIgnore(const tinyxml2::XMLElement& robot, std::array<bool, 9>& flags, int joints,
                               bool ownUnrefLine = false) const;
    // zOffset, A<n>Offset and A<n>Dir of ManufacturerJointConfig for the
    // first `joints` joints (at most six) into k. A direction of 0 or not a
    // number (every conversion back to the user format divides by it) is
    // refused with "joint direction A<n>Dir must be a number other than 0 in
    // robot ini file!" and zeroDirection: false, the joints before it read.
    bool ReadJointConfig(const tinyxml2::XMLElement& config, RobotKinematic& k, int joints,
                         const char* zeroDirection = "58 Robot Ini not valid") const;
};

// Reasons of the failures of the arms' files that differ between the arm
// classes; the file (51), root (53) and Kinematic (54) reasons are those of
// RobotFile::OpenKinematic.
struct ArmFileReasons {
    const char* prefix;
    const char* notLoadable;
    const char* noSoftwareMinMax = "55 Robot Ini not complete";
    const char* noJointConfig = "58 Robot Ini not complete";
    const char* noSingularities = "59 Robot Ini not complete";
    const char* zeroDirection = "58 Robot Ini not valid";
    // The missing-element line writes "SINGULARITIES" in double quotes.
    bool quoteSingularities = true;
};

using ElementReader = std::function<void(const tinyxml2::XMLElement&)>;

// Float attributes by name and the members they go to.
using FloatAttributes = std::initializer_list<std::pair<const char*, float*>>;

// Reads what every arm's file shares, in this order: Kinematic
// (readKinematic), SoftwareMinMax, UnrefMinMaxIgnore (a warning with the
// arm's own line when missing), the velocity elements,
// ManufacturerJointConfig, SINGULARITIES (the singularities attributes),
// for the first m_NumRobotJoints joints (at most six). Stops at the first
// failure with a FATAL line and a serious fail; values read before stay.
// True when everything was read.
bool ReadArmRobotFile(RobotKinematic& arm, const std::string& path, const ArmFileReasons& reasons,
                      const ElementReader& readKinematic, FloatAttributes singularities);

// Each named float attribute of the element into its member; a missing or
// malformed one keeps the member's value.
void ReadFloatAttributes(const tinyxml2::XMLElement& element, FloatAttributes attributes);
// The Kinematic's FourthAxis, read only when present; true sets joints to
// jointsWithFourth. Returns whether it switched the fourth axis on.
bool ReadFourthAxis(const tinyxml2::XMLElement& kinematic, bool& fourthAxis, int& joints, int jointsWithFourth);
// A<n>Min / A<n>Max of the first count joints (at most six, user format);
// absent or unreadable ones keep their values.
void ReadJointLimits(const tinyxml2::XMLElement& minMax, JointLimits& limits, int count);
// A<n>Min / A<n>Max of the first count joints set (or created) as floats;
// other attributes stay.
void WriteJointLimits(tinyxml2::XMLElement& minMax, const JointLimits& limits, int count);
// Text of three numbers separated by blanks ("1 0 0"); components that do
// not scan keep their values.
void ScanVector(const tinyxml2::XMLElement& element, const char* name, DataTypes::Vector3& vector);

// Loads the robot file, lets the kinematic write its part back
// (UpdateConfigurationFile) and replaces the file through a temporary file
// in the same folder, so that it is never left half-written. False with the
// reason in error when the file cannot be read or written.
bool UpdateRobotFile(RobotKinematic& kinematic, const std::string& path, std::string& error);

} // namespace Zorvan::Kinematic
