/*
 * Builds both strings in one pass over a table of bits, so the row order of the table is the order
 * of the parts in each string.
 */
#include "hardware/JointErrorText.h"

namespace Zorvan::Hardware {

namespace {
struct BitText {
    JointErrorCode bit;
    const char* text;
    const char* shortText;
};

// Short parts join without a separator, so the rows after the first carry their own underscore:
// over-temperature with position lag gives "TEMP_LAG", position lag alone "_LAG".
constexpr BitText BitTexts[] = {
    {JointErrorCode::OverTemperature, " - temp", "TEMP"},
    {JointErrorCode::EStopLowSupply, " - estop / low supply", "_ESTOP"},
    {JointErrorCode::MotorNotEnabled, " - motor not enabled", "_MNE"},
    {JointErrorCode::CommWatchdog, " - comm watch dog", "_COM"},
    {JointErrorCode::PositionLag, " - position lag", "_LAG"},
    {JointErrorCode::EncoderError, " - encoder error", "_ENC"},
    {JointErrorCode::OverCurrent, " - over current", "_OC"},
    {JointErrorCode::DriverError, " - driver/svm", "_DRV"},
    {JointErrorCode::BusDead, " - bus dead", "_BUS"},
    {JointErrorCode::ModuleDead, " - module dead", "_DEAD"},
    {JointErrorCode::NotReady, " - not ready", "_NOTREADY"},
};
} // namespace

void DecodeJointErrorCode(JointErrorCode code, std::string& text, std::string& shortText)
{
    text.clear();
    shortText.clear();
    for (const BitText& entry : BitTexts) {
        if (HasError(code, entry.bit)) {
            text += entry.text;
            shortText += entry.shortText;
        }
    }
    // Each row has a non-empty long text, so an empty result means that no row matched.
    if (text.empty()) {
        text = "no error";
        shortText = "NoError";
    }
}

} // namespace Zorvan::Hardware
