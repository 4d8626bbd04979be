#pragma once
// Attribute access over the tinyxml2 document model. Every attribute the
// system reads goes through these conversions, so all files follow one set of
// rules whatever the packaged tinyxml2 does on its own. A number is the whole
// text (blanks around it allowed) and nothing else, so that a typing error
// never turns into a different value:
// - integer: decimal digits with an optional sign ("12abc", "15O", "7.5",
//   "0x10" are malformed), within the int range;
// - floating point: decimal with optional fraction and exponent, finite in
//   the target type ("nan", "inf", "1e40" as a float, "3abc" are
//   malformed); an underflow reads as the nearest representable value;
// - boolean: any integer as above (non-zero is true, "2" and "-1" are true),
//   else "true" or "false" in any letter case; everything else is malformed;
// - text: as stored, entities already resolved by the reader.
// Query... returns a fallback for a missing or malformed attribute and never
// throws; a malformed one is logged (WARN) with its element and line, so a
// file's value never vanishes without a trace. Read... throws
// XMLAttribNotFoundException / XMLAttribParseException.
// Stateless: callable from any thread on documents no other thread touches.

#include <stdexcept>
#include <string>

#include <tinyxml2.h>

namespace XmlUtils {

class XMLException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Could not find attribute '<name>'"
class XMLAttribNotFoundException : public XMLException {
public:
    explicit XMLAttribNotFoundException(const std::string& attribute);
};

// "Could not parse attribute '<name>'"
class XMLAttribParseException : public XMLException {
public:
    explicit XMLAttribParseException(const std::string& attribute);
};

// The conversions themselves, for attribute or element text. They return
// false for a null or malformed text and leave value untouched then.
bool ParseInt(const char* text, int& value);
bool ParseFloat(const char* text, float& value);
bool ParseDouble(const char* text, double& value);
bool ParseBool(const char* text, bool& value);

int QueryInt(const tinyxml2::XMLElement& element, const std::string& name, int fallback);
float QueryFloat(const tinyxml2::XMLElement& element, const std::string& name, float fallback);
double QueryDouble(const tinyxml2::XMLElement& element, const std::string& name, double fallback);
bool QueryBool(const tinyxml2::XMLElement& element, const std::string& name, bool fallback);
std::string QueryString(const tinyxml2::XMLElement& element, const std::string& name, const std::string& fallback);

int ReadInt(const tinyxml2::XMLElement& element, const std::string& name);
float ReadFloat(const tinyxml2::XMLElement& element, const std::string& name);
double ReadDouble(const tinyxml2::XMLElement& element, const std::string& name);
bool ReadBool(const tinyxml2::XMLElement& element, const std::string& name);
// An empty text is a valid value.
std::string ReadString(const tinyxml2::XMLElement& element, const std::string& name);

// A deep copy of node (not a document) owned by target but not yet linked
// into its tree; children keep their order. Null for a document.
tinyxml2::XMLNode* DeepCopy(const tinyxml2::XMLNode& node, tinyxml2::XMLDocument& target);

// Clears target and makes a copy of source's root element its first child;
// declarations, comments and processing instructions outside the root are
// not copied. Returns the copy, or null (target left empty) when source has
// no root element.
tinyxml2::XMLNode* DeepCopy(const tinyxml2::XMLDocument& source, tinyxml2::XMLDocument& target);

} // namespace XmlUtils
