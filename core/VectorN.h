#pragma once
// Float vector of run-time length (joint vectors, curve control points).
// Its length is fixed by whoever fills it; operations on two vectors need
// equal lengths and throw std::invalid_argument otherwise. Unlike Vector3
// it allocates, so hot paths size it once and reuse it.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace DataTypes {

class VectorN {
public:
    VectorN() = default;
    explicit VectorN(std::size_t size, float value = 0.0f) : m_Values(size, value) {}
    VectorN(std::initializer_list<float> values) : m_Values(values) {}
    explicit VectorN(std::vector<float> values) : m_Values(std::move(values)) {}

    std::size_t size() const { return m_Values.size(); }
    bool empty() const { return m_Values.empty(); }
    void resize(std::size_t size, float value = 0.0f) { m_Values.resize(size, value); }
    void push_back(float value) { m_Values.push_back(value); }
    // Unchecked like std::vector; at() checks and throws std::out_of_range.
    float& operator[](std::size_t index) { return m_Values[index]; }
    float operator[](std::size_t index) const { return m_Values[index]; }
    float& at(std::size_t index) { return m_Values.at(index); }
    float at(std::size_t index) const { return m_Values.at(index); }
    float* data() { return m_Values.data(); }
    const float* data() const { return m_Values.data(); }
    std::vector<float>::iterator begin() { return m_Values.begin(); }
    std::vector<float>::iterator end() { return m_Values.end(); }
    std::vector<float>::const_iterator begin() const { return m_Values.begin(); }
    std::vector<float>::const_iterator end() const { return m_Values.end(); }
    const std::vector<float>& Values() const { return m_Values; }

    VectorN operator+(const VectorN& other) const;
    VectorN operator-(const VectorN& other) const;
    VectorN& operator+=(const VectorN& other);
    VectorN& operator-=(const VectorN& other);
    VectorN operator-() const;
    VectorN operator*(float factor) const;
    // Each element multiplied (divided) in double and rounded back to float.
    VectorN operator*(double factor) const;
    VectorN operator/(float divisor) const;
    VectorN operator/(double divisor) const;
    // Exact element-wise comparison; vectors of different lengths differ.
    bool operator==(const VectorN& other) const = default;

    // Euclidean length, summed in double; 0 for an empty vector.
    double Magnitude() const;
    // Sum of squares in double; 0 for an empty vector.
    double MagnitudeQ() const;
    // Scales to unit length in place; a zero vector stays unchanged.
    void Normalize();

    // "(e0, e1, ...)" in fixed notation with the given number of decimals.
    std::string ToString(int precision) const;

private:
    std::vector<float> m_Values;
};

} // namespace DataTypes
