#pragma once
// Texts of interface messages: a parameter type's name (the app exceptions),
// a function parameter's value (the app command's log line) and a UI
// element's state as the CRI protocol carries it. Pure functions.

#include "apps/proto/zorvanapp.pb.h"

#include <string>
#include <string_view>

namespace Zorvan::Utils {

// "bool", "int64", "double", "string", "Vector3", "Cartesian", else
// "PARAM_TYPE_NOT_KNOWN".
std::string type_to_string(const zorvanapp::AppFunction_Parameter::ValueCase& type);
// The value: true/false, "%lld", "%f", the string in double quotes (not
// escaped), "(X=.. Y=.. Z=..)", "(X=.. Y=.. Z=.. A=.. B=.. C=..)", else
// "invalid type".
std::string grpc_to_string(zorvanapp::AppFunction_Parameter parameter);
// "<name> boolean|combo|text|number|image <value...>"; "" for a button or an
// element without state.
std::string grpc_to_cri_msg(const zorvanapp::AppUIElement& element);

// Appends text to out with nothing left that steers a terminal: C0 bytes
// (but tab) and DEL as "\x1B", bytes that are no UTF-8 (C1 controls of
// 8-bit terminals among them) as "\x9B", the C1 code points U+0080 to
// U+009F as "\u009B"; other UTF-8 text as it is (app output in the log).
void AppendEscapedControls(std::string& out, std::string_view text);

} // namespace Zorvan::Utils
