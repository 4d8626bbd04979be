/*
 * Encrypts and decrypts with AES-256-CBC and keeps user and password pairs as Base64 text under a
 * key held in a local file. The overloads end in one raw-pointer Encrypt and one raw-pointer
 * Decrypt, which set up OpenSSL, check the length and do the cipher work. Storing a pair reads or
 * creates the key file, draws a random IV and puts it before the cipher text; reading splits the
 * IV off and tries the file's key before one built from the identity text. One mutex guards the
 * key file's path and stays held while the file is read or created.
 */
#include "core/Encryption.h"

#include "core/Base64.h"
#include "core/Log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

namespace Encryption {

namespace {

constexpr int blockBytes = 16;

// Logs the first queued OpenSSL error and drops the rest, so a later failure
// does not report this one's leftovers.
void LogOpenSslErrors()
{
    ERR_print_errors_cb(printErrorLog, nullptr);
    ERR_clear_error();
}

void Cleanse(void* bytes, std::size_t length)
{
    // An empty string or vector has nothing to wipe. OPENSSL_cleanse is used because a plain
    // memset on a buffer about to die may be optimized away.
    if (length > 0)
        OPENSSL_cleanse(bytes, length);
}

void Cleanse(std::string& text) { Cleanse(text.data(), text.size()); }

void CheckLength(int length, std::size_t extra, const char* failure)
{
    // The limit is reduced instead of adding extra to length, so the check itself cannot overflow.
    // With extra 16 the largest length accepted is 2147483631.
    if (length < 0 || static_cast<std::size_t>(length) > static_cast<std::size_t>(INT_MAX) - extra)
        throw std::runtime_error(failure);
}

// Owns one OpenSSL context, so it is freed on the throwing paths too. Copying is barred because
// two owners would free it twice.
class CipherContext {
public:
    explicit CipherContext(const char* failure) : m_Context(EVP_CIPHER_CTX_new())
    {
        if (m_Context == nullptr) {
            LogOpenSslErrors();
            throw std::runtime_error(std::string(failure) + ": Could not create context");
        }
    }
    ~CipherContext() { EVP_CIPHER_CTX_free(m_Context); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    EVP_CIPHER_CTX* get() const { return m_Context; }

private:
    EVP_CIPHER_CTX* m_Context;
};

} // namespace

Key256::Key256(const std::string& text)
{
    // Bytes past the end of a short text keep the zeros the array starts with; of a 64-character
    // identity text only the first 32 characters count. Texts stored under such a key can be read
    // only while this rule stays as it is.
    std::copy_n(text.begin(), std::min(text.size(), m_Bytes.size()), m_Bytes.begin());
}

Key256 Key256::FromBytes(const std::array<unsigned char, 32>& bytes)
{
    Key256 key;
    key.m_Bytes = bytes;
    return key;
}

Key256::~Key256() { Cleanse(m_Bytes.data(), m_Bytes.size()); }

InitializationVector::InitializationVector()
{
    InitializeOpenSSL();
    // RAND_bytes reports success only with 1; its failures are 0 or -1, so a test for zero would
    // miss one.
    if (RAND_bytes(m_Bytes.data(), static_cast<int>(m_Bytes.size())) != 1) {
        LogOpenSslErrors();
        throw std::runtime_error("Encryption failed: No random bytes for the initialization vector");
    }
}

InitializationVector::InitializationVector(const std::array<std::uint8_t, 16>& bytes)
{
    std::copy(bytes.begin(), bytes.end(), m_Bytes.begin());
}

InitializationVector::InitializationVector(const std::string& base64)
{
    std::vector<unsigned char> bytes = Base64::Decode(base64);
    // Must come before the copy, which would run past the 16-byte array for a longer text and
    // leave zeros for a shorter one.
    if (bytes.size() != m_Bytes.size())
        throw std::runtime_error("Invalid initialization vector");
    std::copy(bytes.begin(), bytes.end(), m_Bytes.begin());
}

std::string InitializationVector::ToBase64() const { return Base64::Encode(m_Bytes.data(), m_Bytes.size()); }

void InitializeOpenSSL()
{
    static std::mutex initializationMutex;
    static bool isInitialized = false;
    // Held through the whole set-up, so a second thread arriving meanwhile returns only once the
    // first has finished.
    std::lock_guard<std::mutex> lock(initializationMutex);
    if (isInitialized)
        return;
    Zorvan::Log::instance()->addInternal(Zorvan::Logging::LogLevel::DEBUG, "Initializing OpenSSL (compiled with %s)",
                                         OPENSSL_VERSION_TEXT);
    isInitialized = true;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

int printErrorLog(const char* line, std::size_t length, void*)
{
    // Copied by length, then stripped of its line end, because the log call writes one entry per
    // line given.
    std::string text(line, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    Zorvan::Log::instance()->addInternal(Zorvan::Logging::LogLevel::INFO, "OpenSSL: %s", text.c_str());
    return 0;
}

int Encrypt(const unsigned char* bytes, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* output)
{
    InitializeOpenSSL();
    // Padding can add a whole block, so length + 16 must still fit the int that is returned.
    CheckLength(length, blockBytes, "Encryption failed");
    CipherContext context("Encryption failed");
    int updateLength = 0;
    int finalLength = 0;
    // The final call appends the padded last block behind what the update wrote. For 20 bytes the
    // update gives 16 and the final 16, in all 32; for 32 bytes they give 32 and 16, in all 48.
    bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
        EVP_EncryptUpdate(context.get(), output, &updateLength, bytes, length) == 1 &&
        EVP_EncryptFinal_ex(context.get(), output + updateLength, &finalLength) == 1;
    if (!ok) {
        LogOpenSslErrors();
        throw std::runtime_error("Encryption failed");
    }
    return updateLength + finalLength;
}

int Encrypt(const unsigned char* bytes, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* output)
{
    return Encrypt(bytes, length, key.data(), iv.data(), output);
}

std::string Encrypt(const std::string& text, const unsigned char* key, const unsigned char* iv)
{
    // The size is clamped before the cast, so a text too long for an int arrives as INT_MAX and is
    // refused instead of turning into a negative or small length.
    CheckLength(static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX)), blockBytes, "Encryption failed");
    std::vector<unsigned char> cipher(text.size() + blockBytes);
    int length = Encrypt(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), key, iv,
                         cipher.data());
    return Base64::Encode(cipher.data(), static_cast<std::size_t>(length));
}

std::string Encrypt(const std::string& text, const Key256& key, const InitializationVector& iv)
{
    return Encrypt(text, key.data(), iv.data());
}

int Decrypt(const unsigned char* bytes, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* output)
{
    InitializeOpenSSL();
    CheckLength(length, blockBytes, "Decryption failed");
    CipherContext context("Decryption failed");
    // OpenSSL may write up to length + one block while it holds back the
    // padding block; the caller's buffer only promises room for the plain
    // text, which is never longer than length.
    std::vector<unsigned char> plain(static_cast<std::size_t>(length) + blockBytes);
    int updateLength = 0;
    int finalLength = 0;
    // The update holds back the last block until the final call has checked its padding: 32 cipher
    // bytes give 16 from the update and 0 to 15 from the final. Empty input, or input that is not
    // whole blocks, fails in the final call.
    bool ok = EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
        EVP_DecryptUpdate(context.get(), plain.data(), &updateLength, bytes, length) == 1 &&
        EVP_DecryptFinal_ex(context.get(), plain.data() + updateLength, &finalLength) == 1;
    int plainLength = updateLength + finalLength;
    // Output is written only after the padding was accepted and the size is known to fit, so a
    // failed call leaves the caller's buffer untouched.
    if (ok && plainLength <= length)
        std::copy_n(plain.begin(), plainLength, output);
    // Runs before the throw below, so decrypted bytes are wiped on both outcomes.
    Cleanse(plain.data(), plain.size());
    if (!ok || plainLength > length) {
        LogOpenSslErrors();
        throw std::runtime_error("Decryption failed");
    }
    return plainLength;
}

int Decrypt(const unsigned char* bytes, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* output)
{
    return Decrypt(bytes, length, key.data(), iv.data(), output);
}

std::vector<unsigned char> Decrypt(const unsigned char* bytes, int length, const Key256& key,
                                   const InitializationVector& iv)
{
    // Checked here as well as in the inner call, because a negative length would become a huge
    // vector size on the next line.
    CheckLength(length, blockBytes, "Decryption failed");
    std::vector<unsigned char> plain(static_cast<std::size_t>(length));
    plain.resize(static_cast<std::size_t>(Decrypt(bytes, length, key, iv, plain.data())));
    return plain;
}

std::string Decrypt(const std::string& text, const unsigned char* key, const unsigned char* iv)
{
    std::vector<unsigned char> cipher = Base64::Decode(text);
    CheckLength(static_cast<int>(std::min<std::size_t>(cipher.size(), INT_MAX)), blockBytes, "Decryption failed");
    std::string plain(cipher.size(), '\0');
    int length = Decrypt(cipher.data(), static_cast<int>(cipher.size()), key, iv,
                         reinterpret_cast<unsigned char*>(plain.data()));
    plain.resize(static_cast<std::size_t>(length));
    return plain;
}

std::string Decrypt(const std::string& text, const Key256& key, const InitializationVector& iv)
{
    return Decrypt(text, key.data(), iv.data());
}

// ---------------------------------------------------------------------------
// Credential key file

namespace {

// The mutex covers the path and, in Read and ReadOrCreate, the work on the file it names.
struct KeyFileState {
    std::mutex mutex;
    std::filesystem::path path{CredentialKeyFile::DEFAULT_PATH};
};

KeyFileState& KeyFile()
{
    // Built on first use, so it exists even when called while other static objects are being set
    // up.
    static KeyFileState state;
    return state;
}

// Logs and throws the same text, which names the path and the problem but no key bytes. Being
// noreturn, it may end a function that has to return a value.
[[noreturn]] void KeyFileError(const std::filesystem::path& path, const std::string& problem)
{
    std::string text = "Credential key file '" + path.string() + "' " + problem;
    Zorvan::Log::instance()->addInternal(Zorvan::Logging::LogLevel::ERROR, "Encryption: %s", text.c_str());
    throw std::runtime_error(text);
}

// Owns a descriptor. A negative value means none, so the result of open can be passed in directly
// and tested through get().
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_Fd(fd) {}
    ~FileDescriptor()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_Fd; }
    // Closes now and reports whether the close succeeded.
    bool Close()
    {
        // Given up before closing, even if the close fails: a second close in the destructor could
        // hit a number that another thread has been handed since.
        int fd = m_Fd;
        m_Fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_Fd;
};

using KeyBytes = std::array<unsigned char, 32>;

std::optional<Key256> ReadKeyFile(const std::filesystem::path& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only a missing file counts as having no key. Any other error throws, because
        // ReadOrCreate takes an empty result as leave to create a key.
        if (errno == ENOENT)
            return std::nullopt;
        KeyFileError(path, std::string("cannot be opened: ") + std::strerror(errno));
    }
    struct stat info {};
    // Examines the open descriptor, not the path, so the checks below apply to the very file that
    // is read even if the name is changed meanwhile.
    if (::fstat(fd.get(), &info) != 0)
        KeyFileError(path, std::string("cannot be examined: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        KeyFileError(path, "is not a regular file");
    // Any group or other bit refuses the file: 0600 and 0400 pass, 0640 does not.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
        KeyFileError(path,
                     std::string("has mode ") + mode +
                         ", it must be accessible only by its owner (0600); refusing to use it");
    }
    KeyBytes bytes{};
    if (info.st_size != static_cast<off_t>(bytes.size()))
        KeyFileError(path,
                     "holds " + std::to_string(info.st_size) + " bytes instead of " + std::to_string(bytes.size()) +
                         "; refusing to use it");
    std::size_t done = 0;
    // A read may deliver fewer bytes than asked, so each round goes on at done. An interrupted
    // read is repeated; a result of 0 means that the file shrank after its size was checked.
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Cleanse(bytes.data(), bytes.size());
            KeyFileError(path,
                         n < 0 ? std::string("cannot be read: ") + std::strerror(errno) : std::string("ended early"));
        }
        done += static_cast<std::size_t>(n);
    }
    Key256 key = Key256::FromBytes(bytes);
    // The key has its own copy and wipes that itself; this local array has to be wiped by hand.
    Cleanse(bytes.data(), bytes.size());
    return key;
}

// Writes fresh random bytes to a temporary file beside path and links it into
// place; link() never replaces a key that appeared meanwhile.
std::optional<Key256> CreateKeyFile(const std::filesystem::path& path)
{
    InitializeOpenSSL();
    KeyBytes bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        LogOpenSslErrors();
        throw std::runtime_error("Encryption failed: No random bytes for the credential key");
    }
    // Placed in the same folder because link and rename work only within one file system. mkstemp
    // replaces the X characters in this string, which afterwards names the real file.
    std::string temporary = path.string() + ".XXXXXX";
    FileDescriptor fd(::mkstemp(temporary.data()));
    if (fd.get() < 0) {
        Cleanse(bytes.data(), bytes.size());
        KeyFileError(path, std::string("cannot be created: ") + std::strerror(errno));
    }
    // Does not return, since KeyFileError throws. Callers build the problem text from errno before
    // the unlink in here can change it.
    auto fail = [&](const std::string& problem) {
        Cleanse(bytes.data(), bytes.size());
        ::unlink(temporary.c_str());
        KeyFileError(path, problem);
    };
    // Set before the first key byte is written, and to the 0600 that ReadKeyFile accepts.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
        fail(std::string("cannot be created: ") + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(std::string("cannot be written: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    // The content is synced before the file gets its final name, so a crash should not leave that
    // name on an incomplete key. After a failed sync the descriptor is closed by its destructor.
    if (::fsync(fd.get()) != 0 || !fd.Close())
        fail(std::string("cannot be written: ") + std::strerror(errno));
    // A successful link leaves the file with two names, and the unlink below drops the temporary
    // one. After a rename that unlink finds nothing to remove.
    bool placed = ::link(temporary.c_str(), path.c_str()) == 0;
    // Saved at once, because the unlink below may overwrite errno before the error is judged.
    int linkError = errno;
    // EEXIST must not reach the rename, which would replace the key that someone else has just put
    // there.
    if (!placed && linkError != EEXIST) {
        // File systems without hard links: a plain rename.
        placed = ::rename(temporary.c_str(), path.c_str()) == 0;
        linkError = errno;
    }
    ::unlink(temporary.c_str());
    if (!placed) {
        Cleanse(bytes.data(), bytes.size());
        if (linkError == EEXIST)
            return std::nullopt; // someone else created it first: use theirs
        KeyFileError(path, std::string("cannot be created: ") + std::strerror(linkError));
    }
    // A bare file name such as the default path has no parent, so the working directory is named
    // explicitly.
    std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder makes the new name itself durable. The key is already in place, so a
    // failure here does not undo the creation.
    if (dir.get() >= 0)
        ::fsync(dir.get());
    Zorvan::Log::instance()->addInternal(Zorvan::Logging::LogLevel::INFO,
                                         "Encryption: Created credential key file '%s'", path.c_str());
    Key256 key = Key256::FromBytes(bytes);
    Cleanse(bytes.data(), bytes.size());
    return key;
}

// Assigns the outputs only once both line feeds are found. "ann\npw\n" has them at 3 and 6, giving
// "ann" and the 2 characters from 4, "pw"; anything after the second is ignored.
bool SplitCredentials(const std::string& plain, std::string& user, std::string& password)
{
    std::size_t first = plain.find('\n');
    if (first == std::string::npos)
        return false;
    std::size_t second = plain.find('\n', first + 1);
    if (second == std::string::npos)
        return false;
    user = plain.substr(0, first);
    password = plain.substr(first + 1, second - first - 1);
    return true;
}

} // namespace

void CredentialKeyFile::SetPath(const std::filesystem::path& path)
{
    std::lock_guard<std::mutex> lock(KeyFile().mutex);
    KeyFile().path = path;
}

std::filesystem::path CredentialKeyFile::GetPath()
{
    std::lock_guard<std::mutex> lock(KeyFile().mutex);
    // Returned as a copy, made while the lock is held, so a later SetPath does not affect it.
    return KeyFile().path;
}

std::optional<Key256> CredentialKeyFile::Read()
{
    std::lock_guard<std::mutex> lock(KeyFile().mutex);
    return ReadKeyFile(KeyFile().path);
}

Key256 CredentialKeyFile::ReadOrCreate()
{
    // Held over all three steps, so two threads here cannot both create a file. The steps call
    // ReadKeyFile instead of Read because this mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(KeyFile().mutex);
    const std::filesystem::path& path = KeyFile().path;
    if (std::optional<Key256> key = ReadKeyFile(path))
        return *key;
    if (std::optional<Key256> key = CreateKeyFile(path))
        return *key;
    // CreateKeyFile came back empty because another process placed a key first; that file now
    // passes the same checks as any other.
    if (std::optional<Key256> key = ReadKeyFile(path))
        return *key;
    KeyFileError(path, "vanished while it was created");
}

std::string EncryptCredentials(const std::string& user, const std::string& password)
{
    // Fetched first, so an unusable key file throws before the plain text is put together.
    Key256 key = CredentialKeyFile::ReadOrCreate();
    InitializationVector iv;
    std::string plain = user + "\n" + password + "\n";
    // Room for the IV, the text and at most one block of padding. "ann" and "pw" make 7 plain
    // bytes and 16 cipher bytes, so 32 bytes are stored as 44 Base64 characters.
    std::vector<unsigned char> stored(blockBytes + plain.size() + blockBytes);
    std::copy_n(iv.data(), blockBytes, stored.begin());
    int length = 0;
    try {
        length = Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()), key, iv,
                         stored.data() + blockBytes);
    } catch (...) {
        Cleanse(plain);
        throw;
    }
    Cleanse(plain);
    return Base64::Encode(stored.data(), blockBytes + static_cast<std::size_t>(length));
}

bool DecryptCredentials(const std::string& stored, const std::string& legacyIdentity, std::string& user,
                        std::string& password, bool& needsReencrypt)
{
    std::vector<unsigned char> data = Base64::Decode(stored);
    // Must precede the IV copy, which reads 16 bytes. Exactly 16 bytes get past here but leave no
    // cipher text, so both keys fail below.
    if (data.size() < static_cast<std::size_t>(blockBytes))
        throw std::runtime_error("Decryption failed");
    std::array<std::uint8_t, blockBytes> ivBytes;
    std::copy_n(data.begin(), ivBytes.size(), ivBytes.begin());
    const InitializationVector iv(ivBytes);
    const unsigned char* cipher = data.data() + blockBytes;
    // Capped at the largest length CheckLength accepts, so the cast cannot wrap.
    const int cipherLength = static_cast<int>(std::min<std::size_t>(data.size() - blockBytes, INT_MAX - blockBytes));

    bool decryptedAny = false;
    // A wrong key passes the padding check now and then; only two complete
    // lines count as a hit.
    auto tryKey = [&](const Key256& key) {
        std::vector<unsigned char> plainBytes;
        try {
            // A failure here only means that this key does not fit, so it is swallowed and the
            // next key gets its turn. Key file errors arise outside this lambda and do reach the
            // caller.
            plainBytes = Decrypt(cipher, cipherLength, key, iv);
        } catch (const std::runtime_error&) {
            return false;
        }
        decryptedAny = true;
        std::string plain(plainBytes.begin(), plainBytes.end());
        Cleanse(plainBytes.data(), plainBytes.size());
        bool ok = SplitCredentials(plain, user, password);
        Cleanse(plain);
        return ok;
    };

    // Uses Read, not ReadOrCreate, since a newly made key could not fit an existing text; without
    // a file only the identity key is tried.
    if (std::optional<Key256> fileKey = CredentialKeyFile::Read()) {
        if (tryKey(*fileKey)) {
            needsReencrypt = false;
            return true;
        }
    }
    if (tryKey(Key256(legacyIdentity))) {
        needsReencrypt = true;
        return true;
    }
    // Tells a text that some key decrypted, but without two lines, from one that no key could
    // decrypt.
    if (decryptedAny)
        return false;
    throw std::runtime_error("Decryption failed");
}

} // namespace Encryption
