#pragma once
// Texts of interface messages: a parameter type's name (the app exceptions),
// a function parameter's value (the app command's log line) and a UI
// element's state as the CRI protocol carries it. Pure functions.

#include "apps/proto/zorvanapp.pb.h"

#include <string>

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

} // namespace Zorvan::Utils
