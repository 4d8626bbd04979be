// The smart camera's hand-written message matchers against the patterns
// they follow, run by std::regex: every group of every message form, each
// cut at every length, and seeded random edits of them (a failure prints
// its text so it can become a row).

#include "vision/SmartCameraMessage.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using namespace Zorvan::Camera;

const std::regex& ResultRegex()
{
    // Compiled on the first call and kept, since building a std::regex is slow and the tests below
    // match tens of thousands of texts.
    static const std::regex pattern(SmartCameraResultPattern, std::regex::ECMAScript);
    return pattern;
}
const std::regex& ObjectRegex()
{
    static const std::regex pattern(SmartCameraObjectPattern, std::regex::ECMAScript);
    return pattern;
}
const std::regex& DeviceRegex()
{
    static const std::regex pattern(SmartCameraDevicePattern, std::regex::ECMAScript);
    return pattern;
}

// "-" for an unmatched group, else its text in brackets.
std::string Show(bool matched, std::string_view text) { return matched ? "[" + std::string(text) + "]" : "-"; }

// Takes the pattern's answer as the expected one, so a text needs no hand-written result. The
// ASSERTs return from this function alone; a caller that wants to stop has to ask HasFatalFailure.
void ExpectSameResult(const std::string& text)
{
    // Holds pointers into text, so text has to outlive the comparisons; a temporary argument does,
    // as it lives until the call returns.
    std::cmatch expected;
    // match_continuous ties the match to the first character but not to the last, so characters
    // may be left over after a match.
    const bool regexFound = std::regex_search(text.data(), text.data() + text.size(), expected, ResultRegex(),
                                              std::regex_constants::match_continuous);
    ResultMessageMatch ours;
    const bool found = MatchResultMessage(text, ours);
    ASSERT_EQ(found, regexFound) << "text: " << text;
    if (!found)
        return;
    for (std::size_t g = 0; g < ours.group.size(); ++g) {
        const std::csub_match& group = expected[g];
        ASSERT_EQ(Show(ours.group[g].matched, ours.group[g].text),
                  Show(group.matched, std::string_view(group.first, static_cast<std::size_t>(group.length()))))
            << "group " << g << " of text: " << text;
        // Group 19 holds the objects' text, which is matched a second time for its first object.
        // This search is not tied to the start of the group.
        if (g == 19 && group.matched) {
            std::cmatch object;
            std::array<MessageGroup, 6> first;
            const bool objectFound = std::regex_search(group.first, group.second, object, ObjectRegex());
            ASSERT_EQ(FindFirstObject(ours.group[19].text, first), objectFound) << "object of text: " << text;
            // The expected side is always shown as matched, so once an object is found all six of
            // its groups must be set, index 0 being the whole object.
            for (std::size_t o = 0; objectFound && o < first.size(); ++o)
                ASSERT_EQ(Show(first[o].matched, first[o].text), Show(true, object.str(o)))
                    << "object group " << o << " of text: " << text;
        }
    }
}

// Both tests below start from these texts. Each must have at least 8 characters, because cuts and
// edits leave the first 8 alone.
const std::vector<std::string>& Messages()
{
    static const std::vector<std::string> messages = {
        "0000startPASS#1.5#2#7#100#200#45.5#3.0",
        "0000startPASS#1.#2#7#100#200#+45.25#3.",
        "0000startFAIL#1.5#2#7#100#200#45.5#3.0#BMP#000001000#",
        "0000startPASS#1.5#2#RAW#000000000#",
        "0000startPASS#1#2#12#640#480#-170.25#3",
        "0000startPASS#1.123456#2#7#1#2#0#3.0",
        "0000startPASS#12345678901#2",
        "0000start#1#0#10#20#0.5#12.5#100#200#0.9#stop",
        "0000start#1#-5#+10#-20#0.5#stop",
        "0000start#1#0#10#20#0.5#12.5#100#200#stop",
        "0000start#0#0#10#20#0.5#stop",
        "0000startM3#1O12.5#-30.25#40#190#stop",
        "0000startM3#1O12.5#-30.25#40#190#O1#2#3#4#M12#34O+1.123456789#2#3#4#stop",
        "0000startM3#1M4#2O1#2#3#4#stop",
        "0000startM1234#1O1#2#3#4#stop",
        "0000startM3#1O123456#2#3#4#stop",
        "0000startPASS#1.5#2#7#100#200#45.5#3.0#1#0#10#20#0.5#stopM3#1O1#2#3#4#stop",
        "0000starXYZ",
        "0000startXYZ",
    };
    return messages;
}

TEST(SmartCameraMessageTest, EveryFormAndEveryCutMatchesAsThePatternDoes)
{
    for (const std::string& message : Messages())
        for (std::size_t length = 8; length <= message.size(); ++length) {
            // Each cut is tried bare and with a line end: the 11 characters of "0000starXYZ" give
            // lengths 8 to 11, so eight texts.
            ExpectSameResult(message.substr(0, length));
            ExpectSameResult(message.substr(0, length) + "\r\n");
        }
}

TEST(SmartCameraMessageTest, RandomEditsMatchAsThePatternDoes)
{
    // Edits from the characters the forms are made of, so that many edits
    // still come close to a form.
    const std::string alphabet = "0123456789#.+-MOstopPASFILBMPRAWx\r";
    // The fixed seed and plain remainders, instead of a standard distribution, give the same edits
    // on every run and with every standard library.
    std::mt19937 random(20261213);
    for (int round = 0; round < 20000; ++round) {
        std::string text = Messages()[random() % Messages().size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // Ranges from 8 to text.size() inclusive: for 11 characters the remainder is 0 to 3,
            // so 11, the end, can come up. Erasing never goes below 8 characters, which keeps the
            // divisor at 1 or more.
            const std::size_t at = 8 + random() % (text.size() - 7);
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0:
                // At the end there is no character to replace or erase, so only an insertion
                // changes the text there.
                if (at < text.size())
                    text[at] = c;
                break;
            case 1: text.insert(at, 1, c); break;
            default:
                if (at < text.size())
                    text.erase(at, 1);
                break;
            }
        }
        ExpectSameResult(text);
        // Stops at the first differing text instead of going through the remaining rounds.
        if (HasFatalFailure())
            return;
    }
}

TEST(SmartCameraMessageTest, TheDeviceModelIsFoundAsThePatternFindsIt)
{
    const std::vector<std::string> texts = {
        "IFM ELECTRONIC\tO2D500\tX\r\n", "IFM ELECTRONIC\tO2D_22\t",
        "IFM ELECTRONIC\tO2D500",        "IFM ELECTRONIC\t\tO2D500\t",
        "IFM ELECTRONIC\tO2D 500\tx",    "xxIFM ELECTRONIC\tbad word\tIFM ELECTRONIC\tO2D222\t1",
        "IFM ELECTRONIC O2D500\t",
    };
    for (const std::string& text : texts) {
        std::cmatch expected;
        // Searches the whole text, so the name may begin further in, as in the row that starts
        // with "xx".
        const bool regexFound = std::regex_search(text.data(), text.data() + text.size(), expected, DeviceRegex());
        std::string_view model;
        ASSERT_EQ(FindDeviceModel(text, model), regexFound) << text;
        // Group 1 is the model, and it is compared only when the pattern found one.
        if (regexFound) {
            EXPECT_EQ(model, expected.str(1)) << text;
        }
    }
}

} // namespace
} // namespace ZorvanTest
