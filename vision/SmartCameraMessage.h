#pragma once
// The smart camera's message forms, matched by hand: the result message
// (200-series form, 500-series image form, object list), the first object
// of an object list and the device-information line. Each matcher gives
// what the documented patterns below give under ECMAScript rules (leftmost,
// greedy, first success) with the same group numbers, but allocates
// nothing and costs one pass over the text: the result messages arrive
// at the camera's rate on the loop thread.
//
// Pure functions, [any] thread.

#include <array>
#include <cstddef>
#include <string_view>

namespace Zorvan::Camera {

// The forms as patterns, the reference the matchers follow (the tests and
// the benchmark compare against them).
inline constexpr const char* SmartCameraResultPattern =
    R"(0000start?(?:([PASFIL]{4})#\d{1,10}(?:\.\d{0,5})?#\d{1,10}(#(\d{1,10})#(\d+)#(\d+)#([\+-]?\d+(?:\.\d+)?)#\d{1,3}(?:\.\d?)?)?(?:#([BMPRAW]{3})#(\d{9})#)?)?(#(\d)#([\+-]?\d{1,2})#([\+-]?\d{1,4})#([\+-]?\d{1,3})#(?:\d\.\d{1,4})#(([\+-]?\d{1,3}\.\d{1,4})#([\+-]?\d{1,4})#([\+-]?\d{1,4})#(\d\.\d{1,4})#)?stop)?((M(\d{1,3})#(\d{1,2})(O([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#)*)+stop)?)";
inline constexpr const char* SmartCameraObjectPattern =
    R"(M(\d{1,3})#\d{1,2}O([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#)";
inline constexpr const char* SmartCameraDevicePattern = "IFM ELECTRONIC\t(\\w+)\t[^\\r\\n]*";

// One group of a match: unmatched groups have matched false and an empty
// text.
struct MessageGroup {
    bool matched = false;
    std::string_view text;
    // Matched and not empty.
    bool Filled() const { return matched && !text.empty(); }
};

// Groups 0 (the whole match) to 19 of the result pattern. Groups 20 to 27
// (the object list's repeated parts) are not kept: the object matcher
// reads the first object.
struct ResultMessageMatch {
    std::array<MessageGroup, 20> group{};
    std::size_t Length() const { return group[0].text.size(); }
};

// The result pattern anchored at the start of text; false when text does
// not start with "0000star".
bool MatchResultMessage(std::string_view text, ResultMessageMatch& match);

// Groups 0 to 5 of the object pattern at its leftmost place in text.
bool FindFirstObject(std::string_view text, std::array<MessageGroup, 6>& match);

// The model word (group 1 of the device pattern) at its leftmost place in
// text.
bool FindDeviceModel(std::string_view text, std::string_view& model);

} // namespace Zorvan::Camera
