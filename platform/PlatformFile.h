#pragma once
// Opening the platform file for the readers of its sections (the sensor hub,
// the navigation hub, the generic sensor client): the file of a platform
// name, parsed, with its root element. A failure writes one line at the
// reader's level that says why, sets the numbered reason and returns the
// reader's status:
//   2  101  missing ("could not find platform ini file: <path>", then
//           "(no such file)" or "(not a regular file)")
//   3  102  not XML ("could not read platform ini file XML code correctly:
//           <path>", then "(line <n>: <tinyxml2 error>)", the line
//           left out when the file could not be read at all)
//   4  103  no root MobilePlatform ("line MobilePlatform not found in robot
//           ini file!", then "(root element <name>)" or "(no root element)")
//
// Threads: [setup] only (it reads a file and logs).

#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Zorvan::Configuration {
class ConfigFile;
}

namespace Zorvan::MobilePlatform {

// Loads the file of the platform name (PlatformKinematic::PlatformFilePath)
// into file's document. 0 with root set; else the status above, root null.
int OpenPlatformFile(const std::string& name, Configuration::ConfigFile& file, const tinyxml2::XMLElement*& root);

// Loads the platform file at path again for a writer that rewrites a
// section of it (the hubs' Configure and UpdateConfiguration), with its own
// texts. 0 with root set; else root null and the file left as it is:
//   1  it does not load: an ERROR line "<prefix>: could not read platform
//      ini file <path>" with why, as above; no serious fail
//   2  no root MobilePlatform: noRoot as file's failure, reason "config
//      file corrupt"
int ReloadPlatformFile(const std::string& path, tinyxml2::XMLDocument& document, const Configuration::ConfigFile& file,
                       const char* noRoot, tinyxml2::XMLElement*& root);

} // namespace Zorvan::MobilePlatform
