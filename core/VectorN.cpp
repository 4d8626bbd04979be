/*
 * Element-wise arithmetic, length and text for vectors sized at run time. The binary operators
 * copy the left operand and work on the copy; addition and subtraction hand over to their compound
 * forms, which hold the size check. Normalize builds on Magnitude, which is the root of
 * MagnitudeQ.
 */
#include "core/VectorN.h"

#include "core/FixedFormat.h"

#include <cmath>
#include <stdexcept>

namespace DataTypes {

namespace {
void RequireSameSize(const VectorN& a, const VectorN& b, const char* message)
{
    if (a.size() != b.size())
        throw std::invalid_argument(message);
}

constexpr const char* kAddSizes = "tried to add VectorN with different sizes";
constexpr const char* kSubtractSizes = "tried to subtract VectorN with different sizes";
} // namespace

VectorN VectorN::operator+(const VectorN& other) const
{
    VectorN result(*this);
    return result += other;
}

VectorN VectorN::operator-(const VectorN& other) const
{
    VectorN result(*this);
    return result -= other;
}

VectorN& VectorN::operator+=(const VectorN& other)
{
    // Checked before the first element changes, so a mismatch throws with this vector untouched.
    RequireSameSize(*this, other, kAddSizes);
    for (std::size_t i = 0; i < m_Values.size(); ++i)
        m_Values[i] += other.m_Values[i];
    return *this;
}

VectorN& VectorN::operator-=(const VectorN& other)
{
    RequireSameSize(*this, other, kSubtractSizes);
    for (std::size_t i = 0; i < m_Values.size(); ++i)
        m_Values[i] -= other.m_Values[i];
    return *this;
}

VectorN VectorN::operator-() const
{
    VectorN result(*this);
    for (float& value : result.m_Values)
        value = -value;
    return result;
}

VectorN VectorN::operator*(float factor) const
{
    VectorN result(*this);
    for (float& value : result.m_Values)
        value *= factor;
    return result;
}

VectorN VectorN::operator*(double factor) const
{
    VectorN result(*this);
    // The double factor makes the product a double, so rounding to float happens once, at the
    // cast.
    for (float& value : result.m_Values)
        value = static_cast<float>(value * factor);
    return result;
}

VectorN VectorN::operator/(float divisor) const
{
    VectorN result(*this);
    for (float& value : result.m_Values)
        value /= divisor;
    return result;
}

VectorN VectorN::operator/(double divisor) const
{
    VectorN result(*this);
    for (float& value : result.m_Values)
        value = static_cast<float>(value / divisor);
    return result;
}

double VectorN::MagnitudeQ() const
{
    double sum = 0.0;
    for (float value : m_Values)
        sum += static_cast<double>(value) * value;
    return sum;
}

double VectorN::Magnitude() const { return std::sqrt(MagnitudeQ()); }

void VectorN::Normalize()
{
    const double length = Magnitude();
    // Only an exact zero length, which an empty vector also has, is left alone. There is no
    // minimum length as in Vector3, so (3e-6, 4e-6) still becomes about (0.6, 0.8).
    if (length == 0.0)
        return;
    for (float& value : m_Values)
        value = static_cast<float>(value / length);
}

std::string VectorN::ToString(int precision) const
{
    std::string text = "(";
    for (std::size_t i = 0; i < m_Values.size(); ++i) {
        // The separator goes before each element but the first, so an empty vector gives "()".
        if (i > 0)
            text += ", ";
        AppendFixed(text, m_Values[i], precision);
    }
    text += ")";
    return text;
}

} // namespace DataTypes
