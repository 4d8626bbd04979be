// Base64 decoding and the stored cloud credentials: the input as Base64
// text, as a stored credential text (under a fixed key file) and as the
// text of an initialization vector.

#include "FuzzTarget.h"

#include "core/Base64.h"
#include "core/Encryption.h"

#include <exception>
#include <fstream>
#include <string>
#include <sys/stat.h>

ZORVAN_FUZZ_ENTRY(base64_credentials)
{
    const std::string text = ZorvanFuzz::Text(data, size);
    const std::vector<unsigned char> bytes = Base64::Decode(text);
    const std::string again = Base64::Encode(bytes.data(), bytes.size());
    Base64::Decode(again);

    // A fixed key file, so that the same input gives the same run.
    static const std::filesystem::path key = [] {
        const std::filesystem::path path = ZorvanFuzz::ScratchFolder() / "credentials.key";
        std::ofstream(path, std::ios::binary) << std::string(32, 'k');
        ::chmod(path.c_str(), 0600);
        return path;
    }();
    Encryption::CredentialKeyFile::SetPath(key);
    std::string user;
    std::string password;
    bool reencrypt = false;
    try {
        Encryption::DecryptCredentials(text, "device identity", user, password, reencrypt);
    } catch (const std::exception&) {
    }
    try {
        Encryption::InitializationVector iv(text);
    } catch (const std::exception&) {
    }
    return 0;
}
