#include "core/FixedFormat.h"

#include <cstdio>

namespace DataTypes {

void AppendFixed(std::string& text, double value, int decimals)
{
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (length < 0)
        return;
    if (length < static_cast<int>(sizeof buffer)) {
        text.append(buffer, static_cast<std::size_t>(length));
        return;
    }
    // Large magnitudes or many decimals: write straight into the string at
    // the size the first pass reported.
    const std::size_t start = text.size();
    text.resize(start + static_cast<std::size_t>(length));
    std::snprintf(text.data() + start, static_cast<std::size_t>(length) + 1, "%.*f", decimals, value);
}

} // namespace DataTypes
