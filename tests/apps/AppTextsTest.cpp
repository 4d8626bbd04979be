// The texts of parameter types, parameter values and UI element states.

#include "apps/AppTexts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using Zorvan::Utils::grpc_to_cri_msg;
using Zorvan::Utils::grpc_to_string;
using Zorvan::Utils::type_to_string;

// Each row's expected text is the element's name, a word for the kind of state, then the value,
// with single spaces between: "door" with a checked box gives "door boolean true". An element
// without a value to send must give an empty text.
TEST(AppTextsTest, UiElementStatesAsCriText)
{
    using Element = zorvanapp::AppUIElement;
    struct Row {
        std::function<void(Element&)> fill;
        std::string text;
    };
    const std::vector<Row> rows = {
        {[](Element& e) {
             e.set_element_name("door");
             e.mutable_state()->set_checkbox_state(zorvanapp::CHECKED);
         },
         "door boolean true"},
        {[](Element& e) {
             e.set_element_name("door");
             e.mutable_state()->set_checkbox_state(zorvanapp::UNCHECKED);
         },
         "door boolean false"},
        {[](Element& e) {
             e.set_element_name("mode");
             auto* d = e.mutable_state()->mutable_dropdown_state();
             // The selected option comes first and then the whole option list, so "a" stands twice
             // in the text. The quote inside b"c must come out escaped, or it would end the quoted
             // option early.
             d->set_selected_option("a");
             d->add_options("a");
             d->add_options("b\"c");
         },
         "mode combo \"a\" \"a\" \"b\\\"c\""},
        {[](Element& e) {
             e.set_element_name("n");
             e.mutable_state()->mutable_numberfield_state()->set_current_number(0.1);
         },
         "n number 0.1"},
        {[](Element& e) {
             e.set_element_name("n");
             // Ten significant digits must survive; a stream's default precision of six would give
             // 1.23457e+06. The 0.1 row guards the other side: no digits of rounding noise.
             e.mutable_state()->mutable_numberfield_state()->set_current_number(1234567.891);
         },
         "n number 1234567.891"},
        {[](Element& e) {
             e.set_element_name("t");
             // The line break becomes a backslash and an n, so the text stays on one line.
             e.mutable_state()->mutable_textfield_state()->set_current_text("say \"hi\"\n");
         },
         "t text \"say \\\"hi\\\"\\n\""},
        {[](Element& e) {
             e.set_element_name("img");
             // Image bytes are sent as base64: the three bytes of abc make exactly four
             // characters, without padding.
             e.mutable_state()->mutable_image_state()->mutable_image_data()->set_data("abc");
         },
         "img image YWJj"},
        {[](Element& e) {
             e.set_element_name("img");
             // Calling the mutable accessor selects the image state without giving it data. The
             // keyword and its trailing space remain.
             e.mutable_state()->mutable_image_state();
         },
         "img image "},
        {[](Element& e) {
             e.set_element_name("go");
             e.mutable_state()->set_button_state(zorvanapp::CLICKED);
         },
         ""},
        {[](Element& e) {
             // A name and visibility alone are no state, so the text is empty, as for the button
             // above.
             e.set_element_name("bare");
             e.set_is_visible(true);
         },
         ""},
    };
    for (const Row& row : rows) {
        Element element;
        row.fill(element);
        EXPECT_EQ(grpc_to_cri_msg(element), row.text) << element.ShortDebugString();
    }
}

TEST(AppTextsTest, ParameterValues)
{
    using Parameter = zorvanapp::AppFunction_Parameter;
    struct Row {
        std::function<void(Parameter&)> fill;
        std::string text;
    };
    // Doubles have six fixed decimals here, and a quote inside a string stays unescaped, unlike in
    // the UI element texts.
    const std::vector<Row> rows = {
        {[](Parameter& p) { p.set_int64_value(-5); }, "-5"},
        {[](Parameter& p) { p.set_double_value(2.5); }, "2.500000"},
        {[](Parameter& p) { p.set_string_value("a\"b"); }, "\"a\"b\""},
        {[](Parameter& p) { p.set_bool_value(true); }, "true"},
        {[](Parameter& p) {
             p.mutable_vector3_value()->set_x(1);
             p.mutable_vector3_value()->set_y(2.5);
             p.mutable_vector3_value()->set_z(-3);
         },
         "(X=1 Y=2.5 Z=-3)"},
        {[](Parameter& p) { p.mutable_cartesian_value(); }, "(X=0 Y=0 Z=0 A=0 B=0 C=0)"},
        {[](Parameter& p) {
             // Five values still yield all six fields: the fourth, 10, becomes X and the others
             // read 0.
             for (const double v : {1.0, 0.0, 0.0, 10.0, 0.0})
                 p.mutable_cartesian_value()->add_data(v);
         },
         "(X=10 Y=0 Z=0 A=0 B=0 C=0)"},
        {[](Parameter&) {}, "invalid type"},
    };
    for (const Row& row : rows) {
        Parameter parameter;
        row.fill(parameter);
        // The rows have no names, so the printed message tells which one failed; the remaining
        // rows still run.
        EXPECT_EQ(grpc_to_string(parameter), row.text) << parameter.ShortDebugString();
    }
}

TEST(AppTextsTest, TypeNames)
{
    using P = zorvanapp::AppFunction_Parameter;
    EXPECT_EQ(type_to_string(P::kBoolValue), "bool");
    EXPECT_EQ(type_to_string(P::kInt64Value), "int64");
    EXPECT_EQ(type_to_string(P::kDoubleValue), "double");
    EXPECT_EQ(type_to_string(P::kStringValue), "string");
    EXPECT_EQ(type_to_string(P::kVector3Value), "Vector3");
    EXPECT_EQ(type_to_string(P::kCartesianValue), "Cartesian");
    // An unset value has a type text of its own, different from the "invalid type" that
    // grpc_to_string gives.
    EXPECT_EQ(type_to_string(P::VALUE_NOT_SET), "PARAM_TYPE_NOT_KNOWN");
}

} // namespace
} // namespace ZorvanTest
