#pragma once
// AES-256-CBC (PKCS#7 padding) through OpenSSL's EVP interface, and the
// storage of the cloud credentials built on it.
//
// Stored credentials are Base64 of the 16 IV bytes followed by the cipher
// text of "<user>\n<password>\n". The key comes from a key file of random
// bytes readable only by its owner (CredentialKeyFile), not from the device
// identity: the identity is published, so a key made from it protects
// nothing. Texts stored under the old identity key are still read once and
// flagged for re-encryption.
//
// Every call uses its own cipher context, so calls on different threads do
// not interfere. Keys never go to the log.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Encryption {

// Exactly 32 bytes; wiped when destroyed.
class Key256 {
public:
    // Byte i of the text for i below its length, 0 after it; cut after 32.
    explicit Key256(const std::string& text);
    static Key256 FromBytes(const std::array<unsigned char, 32>& bytes);
    Key256(const Key256& other) = default;
    Key256& operator=(const Key256& other) = default;
    ~Key256();

    const unsigned char* data() const { return m_Bytes.data(); }

private:
    Key256() = default;
    std::array<unsigned char, 32> m_Bytes{};
};

// Exactly 16 bytes.
class InitializationVector {
public:
    // 16 bytes from OpenSSL's random generator; throws std::runtime_error
    // when no random bytes are available.
    InitializationVector();
    // The 16 given bytes. Raw bytes come only as an array of exactly 16, so
    // that a text (a Base64 C string) picks the Base64 form below and a
    // short buffer cannot be read past its end.
    explicit InitializationVector(const std::array<std::uint8_t, 16>& bytes);
    // From ToBase64's text; throws std::runtime_error when it does not
    // decode to exactly 16 bytes.
    explicit InitializationVector(const std::string& base64);

    // 24 characters ending in "==".
    std::string ToBase64() const;
    const unsigned char* data() const { return m_Bytes.data(); }

private:
    std::array<unsigned char, 16> m_Bytes{};
};

// [any] One-time library set-up; later calls do nothing.
void InitializeOpenSSL();

// Logs one OpenSSL error line at INFO ("OpenSSL: ..."); returns 0, so
// ERR_print_errors_cb stops after the first line.
int printErrorLog(const char* line, std::size_t length, void* userData);

// Encrypts length bytes into output, which must hold length + 16 bytes;
// returns the cipher length (length rounded up to the next multiple of 16,
// a whole block more when it already is one). Throws std::runtime_error
// "Encryption failed" (or "Encryption failed: Could not create context").
int Encrypt(const unsigned char* bytes, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* output);
int Encrypt(const unsigned char* bytes, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* output);
// Base64 of the cipher bytes (the IV is not included).
std::string Encrypt(const std::string& text, const unsigned char* key, const unsigned char* iv);
std::string Encrypt(const std::string& text, const Key256& key, const InitializationVector& iv);

// Decrypts length cipher bytes into output, which must hold length bytes;
// returns the plain length. Throws std::runtime_error "Decryption failed"
// (or "Decryption failed: Could not create context") for a wrong key or IV
// or damaged data (rarely a wrong key passes the padding check and yields
// garbage).
int Decrypt(const unsigned char* bytes, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* output);
int Decrypt(const unsigned char* bytes, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* output);
// From Base64 cipher text to the plain text.
std::string Decrypt(const std::string& text, const unsigned char* key, const unsigned char* iv);
std::string Decrypt(const std::string& text, const Key256& key, const InitializationVector& iv);
std::vector<unsigned char> Decrypt(const unsigned char* bytes, int length, const Key256& key,
                                   const InitializationVector& iv);

// The file that holds the credential key: 32 random bytes, mode 0600.
// Default ".credentials.key" in the working directory (the controller's root
// folder, outside Data/, so it travels neither with project files nor with
// backups of Data/).
class CredentialKeyFile {
public:
    static constexpr const char* DEFAULT_PATH = ".credentials.key";

    static void SetPath(const std::filesystem::path& path);
    static std::filesystem::path GetPath();

    // The key, or nothing when the file does not exist. Throws
    // std::runtime_error naming the file when it exists but cannot be used
    // (not a regular file, not 32 bytes, open to group or others, unreadable).
    static std::optional<Key256> Read();
    // The key, creating the file first when it does not exist: written to a
    // temporary file with mode 0600 in the same folder, synced and linked into
    // place, so the file appears complete or not at all and an existing key is
    // never replaced. Throws std::runtime_error as Read does, and when no
    // random bytes are available or the file cannot be written.
    static Key256 ReadOrCreate();
};

// The stored text for these credentials, under the key file's key (created
// on first use) and a fresh random IV. Throws std::runtime_error.
std::string EncryptCredentials(const std::string& user, const std::string& password);

// Reads a stored text: tries the key file's key, then the key the old format
// made from the device identity text. On success fills user and password and
// sets needsReencrypt when only the identity key fitted (the caller stores
// EncryptCredentials' text on its next save). Returns false, outputs
// unchanged, when the text decrypts but does not hold two lines; throws
// std::runtime_error when it decrypts under neither key (also when it is
// shorter than the IV) or the key file is unusable.
bool DecryptCredentials(const std::string& stored, const std::string& legacyIdentity, std::string& user,
                        std::string& password, bool& needsReencrypt);

} // namespace Encryption
