#pragma once
// Small stateless text helpers; safe to call from any thread.

#include <string>
#include <vector>

namespace StringUtils {

// Cuts at every separator; empty pieces are kept, and the piece after the
// last separator is always added ("" gives one empty piece).
std::vector<std::string> Split(const std::string& text, char separator);

// Splits at separators that are not escaped by an odd run of backslashes.
// quotedOnly: keep only the pieces between separator pairs (the contents of
// quoted strings when the separator is a double quote).
std::vector<std::string> SplitIgnoreEscaped(const std::string& text, char separator, bool quotedOnly);

// The part after the last occurrence of separator.
std::string SplitGetLast(const std::string& text, const std::string& separator);

std::string Trim(const std::string& text, char c);

// Replaces every occurrence, rescanning from the start after each one.
// Throws std::logic_error when from is empty or contained in to.
std::string Replace(const std::string& text, const std::string& from, const std::string& to);

std::string ToLower(const std::string& text);

// "true"/"1" and "false"/"0" in any letter case; anything else gives the default.
bool ParseBool(const std::string& text, bool defaultValue);
bool ParseBool(const char* text, bool defaultValue);

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string EscapeBackslash(const std::string& text);
std::string UnescapeBackslash(const std::string& text);

// Replaces "&quot;" and "&amp;" in one left-to-right pass.
std::string UnescapeHtml(const std::string& text);

// Sort predicate for file and folder names (folders end in '/'): empty
// names first, then folders, then files, each ignoring letter case.
bool FileComparator(const std::string& a, const std::string& b);

} // namespace StringUtils
