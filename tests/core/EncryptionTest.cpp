/*
 * Exercises AES-256-CBC encryption and the storage of a user name and password as Base64 text
 * under a key kept in a file. The plain tests check fixed rules and compare bytes with the openssl
 * command line tool, which the machine running them must have. The fixture tests first point the
 * shared key file path into a folder of their own; the first encryption there creates the key, and
 * later calls in the same test reuse it. Texts in the older form, keyed by an identity string, are
 * built by the fixture and must still decrypt, with a flag that tells them from current ones.
 */
#include "core/Encryption.h"

#include "core/Base64.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The first 16 characters of a text as raw bytes.
std::array<std::uint8_t, 16> Bytes16(const char* text)
{
    // Exactly 16 characters are read without looking for a terminator, so the text must hold at
    // least that many.
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(text, bytes.size(), bytes.begin());
    return bytes;
}

// Gives two lower-case digits per byte with no separators, the form that openssl takes for -K and
// -iv. The zero padding matters: byte 10 must become "0a", since a lone "a" would shift all the
// digits after it.
std::string Hex(const unsigned char* bytes, std::size_t count)
{
    std::string text;
    // Two digits and the terminator that snprintf writes.
    char digits[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

// The C++ standard fixes the output of mt19937 for a given seed, so a failing case comes back with
// the same bytes in the next run.
std::vector<unsigned char> RandomBytes(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<unsigned char> bytes(count);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(generator() & 0xff);
    return bytes;
}

// The length comes from the range, so zero bytes inside the data are kept.
std::string AsText(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// openssl enc with an explicit key and IV, in either direction.
void OpensslEnc(bool decrypt, const std::string& keyHex, const std::string& ivHex, const fs::path& in,
                const fs::path& out)
{
    // With -K the tool derives nothing from a password and writes no salt header, so its output is
    // the bare cipher text, padding included. The single quotes keep spaces in a path together; a
    // path must not contain a single quote itself.
    std::string command = std::string("openssl enc -aes-256-cbc") + (decrypt ? " -d" : "") + " -K " + keyHex + " -iv " +
        ivHex + " -in '" + in.string() + "' -out '" + out.string() + "'";
    // A failed ASSERT returns from this helper alone; the calling test is marked as failed but
    // goes on.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Turns the outcome of a call into text, so that one comparison checks both that it threw and what
// it said. Exceptions not derived from std::runtime_error pass through and fail the test.
std::string ErrorText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Differs from the expected messages, so a call that wrongly succeeds shows up clearly in the
    // failure output.
    return "(no exception)";
}

// Points the key file into a folder of the test and back afterwards.
class CredentialTest : public ::testing::Test {
protected:
    // The path outlives a single test, so TearDown must put the default back or later code would
    // look for its key in a deleted folder.
    void SetUp() override { Encryption::CredentialKeyFile::SetPath(m_Dir / "credentials.key"); }
    void TearDown() override { Encryption::CredentialKeyFile::SetPath(Encryption::CredentialKeyFile::DEFAULT_PATH); }

    fs::path KeyPath() const { return m_Dir / "credentials.key"; }

    // The stored form as the identity-keyed format wrote it. A fixed IV keeps
    // wrong-key outcomes the same in every run.
    static std::string LegacyStored(const std::string& identity, const std::string& plain)
    {
        Encryption::Key256 key(identity);
        Encryption::InitializationVector iv(Bytes16("fixed-iv-16bytes"));
        // Room for the IV, the text and at most one block of padding. "cloud user\npass word\n"
        // has 21 bytes and encrypts to 32, so 48 of the 53 bytes are used.
        std::vector<unsigned char> stored(16 + plain.size() + 16);
        std::copy_n(iv.data(), 16, stored.begin());
        int length = Encryption::Encrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                                         static_cast<int>(plain.size()), key, iv, stored.data() + 16);
        // Encodes just the used part; the unused tail of the buffer would make the cipher text
        // length wrong.
        return Base64::Encode(stored.data(), 16 + static_cast<std::size_t>(length));
    }

    // googletest builds a new fixture object for each test, so each one starts with its own folder
    // and no key file.
    ZorvanTest::TempDir m_Dir;
};

} // namespace

TEST(Encryption, Key256TakesFirst32Bytes)
{
    Encryption::Key256 empty("");
    EXPECT_EQ(std::vector<unsigned char>(empty.data(), empty.data() + 32), std::vector<unsigned char>(32, 0));
    // Forty characters, eight more than the key holds; the last eight must have no effect.
    std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    Encryption::Key256 cut(forty);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut.data()), 32), forty.substr(0, 32));
    Encryption::Key256 shortKey("abc");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(shortKey.data()), 32),
              std::string("abc") + std::string(29, '\0'));
}

TEST(Encryption, InitializationVectors)
{
    std::set<std::string> seen;
    // The default constructor must give a new vector each time. The set drops duplicates, so a
    // single repeat would leave fewer than 50 entries.
    for (int i = 0; i < 50; ++i) {
        Encryption::InitializationVector iv;
        std::string text = iv.ToBase64();
        // 16 bytes are five groups of three and one byte over: 20 characters, then two more and
        // "==".
        EXPECT_EQ(text.size(), 24u);
        EXPECT_EQ(text.substr(22), "==");
        seen.insert(text);
        Encryption::InitializationVector back(text);
        EXPECT_EQ(Hex(back.data(), 16), Hex(iv.data(), 16));
    }
    EXPECT_EQ(seen.size(), 50u);

    // The array has 17 elements with its terminator, which is why the length 16 is passed
    // explicitly.
    const char raw[] = "0123456789abcdef";
    EXPECT_EQ(Encryption::InitializationVector(Bytes16(raw)).ToBase64(), Base64::Encode(raw, 16));
    // Valid Base64, but it decodes to 3 bytes instead of 16.
    EXPECT_THROW(Encryption::InitializationVector(std::string("AAAA")), std::runtime_error);
    // A C string is Base64 text: a short one is refused, never read as 16 raw bytes.
    EXPECT_THROW(Encryption::InitializationVector("AAAA"), std::runtime_error);
    EXPECT_EQ(Encryption::InitializationVector("MDEyMzQ1Njc4OWFiY2RlZg==").ToBase64(), Base64::Encode(raw, 16));
    // One byte too many is refused as well, not cut off as a long key text is.
    EXPECT_THROW(Encryption::InitializationVector(Base64::Encode(std::string(17, 'x').data(), 17)), std::runtime_error);
}

TEST(Encryption, AgreesWithOpensslCommandLine)
{
    ZorvanTest::TempDir dir;
    const std::vector<unsigned char> keyBytes = RandomBytes(32, 11);
    const std::vector<unsigned char> ivBytes = RandomBytes(16, 12);
    const std::string keyHex = Hex(keyBytes.data(), 32);
    const std::string ivHex = Hex(ivBytes.data(), 16);

    // No data, one byte short of a block, exactly one block, and many blocks with a partial last
    // one. The cipher lengths are 16, 16, 32 and 1008.
    for (std::size_t size : {0u, 15u, 16u, 1000u}) {
        SCOPED_TRACE(size);
        const std::vector<unsigned char> plain = RandomBytes(size, static_cast<unsigned>(size) + 1);
        // Padding adds between 1 and 16 bytes, so this is enough for every size.
        std::vector<unsigned char> cipher(size + 16);
        int length =
            Encryption::Encrypt(plain.data(), static_cast<int>(size), keyBytes.data(), ivBytes.data(), cipher.data());
        // A full last block still gets a whole block of padding, hence the + 1 even for 16 bytes.
        EXPECT_EQ(static_cast<std::size_t>(length), (size / 16 + 1) * 16);
        cipher.resize(static_cast<std::size_t>(length));

        fs::path plainFile = dir.WriteFile("plain.bin", AsText(plain));
        OpensslEnc(false, keyHex, ivHex, plainFile, dir / "cli.bin");
        // Key, IV and padding are the same on both sides, so the outputs must match byte for byte,
        // not merely decrypt to the same text.
        EXPECT_EQ(ZorvanTest::ReadWholeFile(dir / "cli.bin"), AsText(cipher));

        dir.WriteFile("ours.bin", AsText(cipher));
        OpensslEnc(true, keyHex, ivHex, dir / "ours.bin", dir / "back.bin");
        EXPECT_EQ(ZorvanTest::ReadWholeFile(dir / "back.bin"), AsText(plain));

        // Ours decrypts the tool's output into a buffer of exactly the cipher
        // length (AddressSanitizer watches the end).
        std::string cli = ZorvanTest::ReadWholeFile(dir / "cli.bin");
        std::vector<unsigned char> out(cli.size());
        int plainLength =
            Encryption::Decrypt(reinterpret_cast<const unsigned char*>(cli.data()), static_cast<int>(cli.size()),
                                keyBytes.data(), ivBytes.data(), out.data());
        // The returned length leaves out the padding: 1008 cipher bytes give back 1000.
        out.resize(static_cast<std::size_t>(plainLength));
        EXPECT_EQ(out, plain);
    }
}

TEST(Encryption, TextAndVectorForms)
{
    Encryption::Key256 key("device key text");
    Encryption::InitializationVector iv;
    // Lengths 0, 14 and 100. The run of zero bytes would come back cut short if the text were
    // handled as a C string anywhere on the way.
    for (const std::string& text : {std::string(), std::string("user\npassword\n"), std::string(100, '\0')}) {
        std::string encoded = Encryption::Encrypt(text, key, iv);
        EXPECT_EQ(Base64::Decode(encoded).size(), (text.size() / 16 + 1) * 16);
        EXPECT_EQ(Encryption::Decrypt(encoded, key, iv), text);
        std::vector<unsigned char> cipher = Base64::Decode(encoded);
        EXPECT_EQ(AsText(Encryption::Decrypt(cipher.data(), static_cast<int>(cipher.size()), key, iv)), text);
    }
}

TEST(Encryption, FailuresThrowTheirTexts)
{
    Encryption::Key256 key("right");
    Encryption::Key256 wrong("wrong");
    // A fixed vector keeps the wrong-key result the same in every run. With a random one, roughly
    // one attempt in 256 would end in bytes that look like valid padding and would not throw.
    Encryption::InitializationVector iv(std::string("AAAAAAAAAAAAAAAAAAAAAA=="));
    std::string encoded = Encryption::Encrypt(std::string("user\npassword\n"), key, iv);

    EXPECT_EQ(ErrorText([&] { Encryption::Decrypt(encoded, wrong, iv); }), "Decryption failed");
    // Cut to a length that is not a whole block.
    std::vector<unsigned char> cipher = Base64::Decode(encoded);
    // The 14 characters encrypt to one block of 16 bytes, so 15 stays inside the buffer.
    EXPECT_EQ(ErrorText([&] { Encryption::Decrypt(cipher.data(), 15, key, iv); }), "Decryption failed");
    // Even an empty text encrypts to one block, so cipher text of length zero cannot be valid.
    EXPECT_EQ(ErrorText([&] { Encryption::Decrypt(cipher.data(), 0, key, iv); }), "Decryption failed");
    EXPECT_EQ(ErrorText([&] { Encryption::Decrypt(cipher.data(), -1, key, iv); }), "Decryption failed");
    unsigned char out[32];
    EXPECT_EQ(ErrorText([&] { Encryption::Encrypt(cipher.data(), -1, key, iv, out); }), "Encryption failed");
}

TEST_F(CredentialTest, KeyFileIsCreatedOnceWithOwnerOnlyMode)
{
    EXPECT_FALSE(fs::exists(KeyPath()));
    // Reading reports a missing key as an empty optional and does not create the file.
    EXPECT_FALSE(Encryption::CredentialKeyFile::Read().has_value());

    std::string stored = Encryption::EncryptCredentials("robot", "s3cret");
    ASSERT_TRUE(fs::exists(KeyPath()));
    struct stat info {};
    ASSERT_EQ(::stat(KeyPath().c_str(), &info), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so none of
    // those extra bits may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    // No temporary files left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_Dir.Path()), fs::directory_iterator()), 1);

    std::string key = ZorvanTest::ReadWholeFile(KeyPath());
    // The result is not needed; the call must find the existing key and leave it alone, or the
    // text stored before could no longer be decrypted.
    Encryption::EncryptCredentials("robot", "again");
    EXPECT_EQ(ZorvanTest::ReadWholeFile(KeyPath()), key);

    // The stored form: Base64 of the IV and the cipher text, readable by the
    // openssl tool with the file's key.
    std::vector<unsigned char> data = Base64::Decode(stored);
    // "robot\ns3cret\n" has 13 bytes and pads to 16; the IV in front makes 32.
    ASSERT_EQ(data.size(), 32u);
    // Written only after the folder was counted, because that check allows the key file alone.
    fs::path cipherFile = m_Dir.WriteFile("cipher.bin", std::string(data.begin() + 16, data.end()));
    OpensslEnc(true, Hex(reinterpret_cast<const unsigned char*>(key.data()), 32), Hex(data.data(), 16), cipherFile,
               m_Dir / "plain.txt");
    EXPECT_EQ(ZorvanTest::ReadWholeFile(m_Dir / "plain.txt"), "robot\ns3cret\n");

    // The outputs start with values other than the expected ones, so the checks below prove that
    // the call set them.
    std::string user = "x", password = "y";
    bool needsReencrypt = true;
    ASSERT_TRUE(Encryption::DecryptCredentials(stored, "identity", user, password, needsReencrypt));
    EXPECT_EQ(user, "robot");
    EXPECT_EQ(password, "s3cret");
    EXPECT_FALSE(needsReencrypt);
}

TEST_F(CredentialTest, IdentityKeyedTextIsReadOnceAndFlagged)
{
    const std::string identity = "4f1e0a9c2b7d";
    std::string legacy = LegacyStored(identity, "cloud user\npass word\n");
    std::string user, password;
    bool needsReencrypt = false;

    // Without a key file, and without creating one.
    ASSERT_TRUE(Encryption::DecryptCredentials(legacy, identity, user, password, needsReencrypt));
    EXPECT_EQ(user, "cloud user");
    EXPECT_EQ(password, "pass word");
    EXPECT_TRUE(needsReencrypt);
    EXPECT_FALSE(fs::exists(KeyPath()));
    // The wrong identity does not read it.
    EXPECT_EQ(ErrorText([&] { Encryption::DecryptCredentials(legacy, "other", user, password, needsReencrypt); }),
              "Decryption failed");
    // A call that throws leaves the earlier output in place.
    EXPECT_EQ(user, "cloud user");

    // With a key file in place the old text still reads; the new one does not
    // need the identity.
    std::string renewed = Encryption::EncryptCredentials(user, password);
    // Cleared so that the next check sees a value set by this call, not the one left from before.
    needsReencrypt = false;
    ASSERT_TRUE(Encryption::DecryptCredentials(legacy, identity, user, password, needsReencrypt));
    EXPECT_TRUE(needsReencrypt);
    // The flag is still true from the legacy text, so this call has to clear it itself.
    ASSERT_TRUE(Encryption::DecryptCredentials(renewed, "", user, password, needsReencrypt));
    EXPECT_FALSE(needsReencrypt);
    EXPECT_EQ(password, "pass word");
}

TEST_F(CredentialTest, UnreadableTexts)
{
    std::string user = "u", password = "p";
    bool flag = false;
    // All calls share the same outputs, which lets the checks further down see whether any failed
    // call changed them.
    auto decrypt = [&](const std::string& stored) {
        return Encryption::DecryptCredentials(stored, "id", user, password, flag);
    };
    // Shorter than the IV, or not decryptable at all.
    EXPECT_EQ(ErrorText([&] { decrypt(Base64::Encode("0123456789", 10)); }), "Decryption failed");
    EXPECT_EQ(ErrorText([&] { decrypt(""); }), "Decryption failed");
    // Well formed by length, 16 bytes of IV and two cipher blocks, so the failure comes from the
    // decryption itself.
    EXPECT_EQ(ErrorText([&] { decrypt(Base64::Encode(std::string(48, 'z').data(), 48)); }), "Decryption failed");

    // Decrypts, but not two lines: false, outputs unchanged.
    EXPECT_FALSE(decrypt(LegacyStored("id", "only one line\n")));
    EXPECT_FALSE(decrypt(LegacyStored("id", "")));
    EXPECT_EQ(user, "u");
    EXPECT_EQ(password, "p");
    // Empty fields are the caller's business.
    EXPECT_TRUE(decrypt(LegacyStored("id", "\n\nrest")));
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "");
}

TEST_F(CredentialTest, UnsafeOrDamagedKeyFilesAreRefused)
{
    std::string stored = Encryption::EncryptCredentials("robot", "s3cret");
    std::string user, password;
    bool flag = false;

    // Gives mode 0644: read and write for the owner, read for group and others.
    fs::permissions(KeyPath(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::string error = ErrorText([] { Encryption::EncryptCredentials("robot", "s3cret"); });
    EXPECT_NE(error.find(KeyPath().string()), std::string::npos) << error;
    EXPECT_NE(error.find("mode 0644"), std::string::npos) << error;
    // Decrypting reports the same problem instead of falling back to the identity.
    EXPECT_EQ(ErrorText([&] { Encryption::DecryptCredentials(stored, "id", user, password, flag); }), error);
    EXPECT_THROW(Encryption::CredentialKeyFile::Read(), std::runtime_error);

    // Restoring the mode is enough for the old text to decrypt, so the refusals did not change the
    // key.
    fs::permissions(KeyPath(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(Encryption::DecryptCredentials(stored, "id", user, password, flag));

    // A damaged file is reported, never replaced by a new key.
    std::string key = ZorvanTest::ReadWholeFile(KeyPath());
    {
        // Opening for writing empties the file but keeps its mode, so the length is the one thing
        // wrong with it.
        std::FILE* f = std::fopen(KeyPath().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(key.data(), 1, 31, f);
        std::fclose(f);
    }
    error = ErrorText([] { Encryption::EncryptCredentials("robot", "s3cret"); });
    EXPECT_NE(error.find("holds 31 bytes instead of 32"), std::string::npos) << error;
    EXPECT_EQ(fs::file_size(KeyPath()), 31u);

    fs::remove(KeyPath());
    // A folder of the same name can be created only once the file is gone.
    fs::create_directory(KeyPath());
    error = ErrorText([] { Encryption::EncryptCredentials("robot", "s3cret"); });
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
}

TEST_F(CredentialTest, ConcurrentFirstUseAgreesOnOneKey)
{
    // Sized before the threads start and not resized afterwards, so each thread can write its own
    // element without a lock.
    std::vector<std::string> stored(8);
    std::vector<std::thread> threads;
    // The index is captured by value, as the loop changes it while the threads run.
    for (std::size_t i = 0; i < stored.size(); ++i)
        threads.emplace_back(
            [&stored, i] { stored[i] = Encryption::EncryptCredentials("u" + std::to_string(i), "p"); });
    for (std::thread& t : threads)
        t.join();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        std::string user, password;
        bool flag = true;
        // If two threads had each used a key of their own, only one key would remain in the file
        // and the texts made with the other would fail here.
        ASSERT_TRUE(Encryption::DecryptCredentials(stored[i], "", user, password, flag)) << i;
        EXPECT_EQ(user, "u" + std::to_string(i));
        EXPECT_FALSE(flag);
    }
}
