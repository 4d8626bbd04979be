/*
 * Turns protobuf values of the app interface into text and rewrites raw app output so that a
 * terminal can show it. The message functions switch on the member that is set in a oneof, and
 * fall back to a fixed text or an empty one for a case they don't know. The escaping walks its
 * input from left to right and asks a UTF-8 check how many bytes to take at each step. Nothing is
 * kept between calls.
 */
#include "apps/AppTexts.h"

#include "apps/AppConversions.h"

#include "core/Base64.h"
#include "core/Matrix44.h"
#include "core/StringUtils.h"

#include <cstdio>
#include <iomanip>
#include <sstream>

namespace Zorvan::Utils {

std::string type_to_string(const zorvanapp::AppFunction_Parameter::ValueCase& type)
{
    switch (type) {
    case zorvanapp::AppFunction_Parameter::kBoolValue: return "bool";
    case zorvanapp::AppFunction_Parameter::kInt64Value: return "int64";
    case zorvanapp::AppFunction_Parameter::kDoubleValue: return "double";
    case zorvanapp::AppFunction_Parameter::kStringValue: return "string";
    case zorvanapp::AppFunction_Parameter::kVector3Value: return "Vector3";
    case zorvanapp::AppFunction_Parameter::kCartesianValue: return "Cartesian";
    default: return "PARAM_TYPE_NOT_KNOWN";
    }
}

std::string grpc_to_string(zorvanapp::AppFunction_Parameter parameter)
{
    char buffer[64];
    std::ostringstream text;
    switch (parameter.value_case()) {
    case zorvanapp::AppFunction_Parameter::kBoolValue: return parameter.bool_value() ? "true" : "false";
    case zorvanapp::AppFunction_Parameter::kInt64Value:
        // The longest 64-bit value takes 20 characters with its sign, so the buffer holds it with
        // room for the end mark.
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(parameter.int64_value()));
        return buffer;
    case zorvanapp::AppFunction_Parameter::kDoubleValue:
        // "%f" gives six decimals and no exponent: 0.5 becomes "0.500000", and 0.0000001 becomes
        // "0.000000".
        std::snprintf(buffer, sizeof buffer, "%f", parameter.double_value());
        return buffer;
    case zorvanapp::AppFunction_Parameter::kStringValue: return "\"" + parameter.string_value() + "\"";
    case zorvanapp::AppFunction_Parameter::kVector3Value: {
        const zorvanapp::Vector3& v = parameter.vector3_value();
        // The stream's default of six significant digits applies, so 1234.5678 is written as
        // 1234.57.
        text << "(X=" << v.x() << " Y=" << v.y() << " Z=" << v.z() << ")";
        return text.str();
    }
    case zorvanapp::AppFunction_Parameter::kCartesianValue: {
        DataTypes::Matrix44 pose;
        // Position and angles are both read from the one matrix made here, not from the message's
        // own fields.
        convert_from_grpc_type(parameter.cartesian_value(), pose);
        const DataTypes::Vector3 t = pose.GetTranslation();
        float a = 0.0f, b = 0.0f, c = 0.0f;
        pose.GetABCDeg(&a, &b, &c);
        // Adding 0 turns a negative zero (the identity's B) into "0".
        text << "(X=" << t.x + 0.0f << " Y=" << t.y + 0.0f << " Z=" << t.z + 0.0f << " A=" << a + 0.0f
             << " B=" << b + 0.0f << " C=" << c + 0.0f << ")";
        return text.str();
    }
    default: return "invalid type";
    }
}

std::string grpc_to_cri_msg(const zorvanapp::AppUIElement& element)
{
    const zorvanapp::AppUIElement::AppUIState& state = element.state();
    std::ostringstream text;
    text << element.element_name();
    switch (state.state_case()) {
    case zorvanapp::AppUIElement::AppUIState::kCheckboxState:
        // Any value other than CHECKED reads as "false".
        text << " boolean " << (state.checkbox_state() == zorvanapp::CHECKED ? "true" : "false");
        break;
    case zorvanapp::AppUIElement::AppUIState::kDropdownState:
        // The selected option comes first and the full list follows, so it normally appears twice:
        // "b" chosen from "a" and "b" gives combo "b" "a" "b".
        text << " combo \"" << StringUtils::EscapeBackslash(state.dropdown_state().selected_option()) << "\"";
        for (const std::string& option : state.dropdown_state().options())
            text << " \"" << StringUtils::EscapeBackslash(option) << "\"";
        break;
    case zorvanapp::AppUIElement::AppUIState::kTextfieldState:
        text << " text \"" << StringUtils::EscapeBackslash(state.textfield_state().current_text()) << "\"";
        break;
    case zorvanapp::AppUIElement::AppUIState::kNumberfieldState:
        // With the default six digits 1234567.5 would become 1.23457e+06; ten keep it whole.
        text << " number " << std::setprecision(10) << state.numberfield_state().current_number();
        break;
    case zorvanapp::AppUIElement::AppUIState::kImageState: {
        const std::string& data = state.image_state().image_data().data();
        // Image bytes may contain zeros, so the size is passed along. Base64 has no blanks or
        // quotes, so this value needs no quoting.
        text << " image " << Base64::Encode(data.data(), data.size());
        break;
    }
    // The name already written to the stream is dropped here, so the result is empty and not a
    // lone name.
    default: return "";
    }
    return text.str();
}

namespace {

// The length of the UTF-8 sequence text starts with; 0 when it starts with
// no valid one (a stray continuation byte, an overlong form, a surrogate,
// beyond U+10FFFF, cut off).
std::size_t Utf8SequenceLength(std::string_view text)
{
    // Plain char may be signed, and a byte such as 0xE2 would then compare as negative. Byte 0 is
    // read unchecked, so text must not be empty.
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // These bounds hold for the second byte only. Some lead bytes narrow them: E0 80 80 is refused
    // as overlong, and ED A0 80 as the surrogate U+D800.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else
        return 0;
    // The size is tested first, which keeps byte(1) and the loop below within the text.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

} // namespace

void AppendEscapedControls(std::string& out, std::string_view text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // Tab is the one control byte kept; a line feed goes on to the escape and comes out as
        // "\x0A".
        if (byte == '\t') {
            out += '\t';
            ++i;
            continue;
        }
        const std::size_t length = byte < 0x80 ? 0 : Utf8SequenceLength(text.substr(i));
        if (length == 0) {
            out += "\\x";
            out += Hex[byte >> 4];
            out += Hex[byte & 15];
            // Only one byte is passed over, so the next one is judged afresh: E2 82 41 gives
            // "\xE2\x82A" and the letter survives.
            ++i;
            continue;
        }
        // C2 80 to C2 9F: U+0080 to U+009F.
        if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            out += "\\u00";
            out += Hex[second >> 4];
            out += Hex[second & 15];
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
}

} // namespace Zorvan::Utils
