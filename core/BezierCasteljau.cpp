#include "core/BezierCasteljau.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace DataTypes {

namespace {
constexpr const char* kWrongDimension = "Bezier: wrong dimension!";
} // namespace

BezierCasteljau::BezierCasteljau(int dimension) : m_Dimension(dimension)
{
    if (dimension < 1)
        throw std::invalid_argument(kWrongDimension);
    m_Previous.resize(static_cast<std::size_t>(dimension));
    m_Current.resize(static_cast<std::size_t>(dimension));
}

int BezierCasteljau::GetPointCount() const
{
    return static_cast<int>(m_Points.size() / static_cast<std::size_t>(m_Dimension));
}

void BezierCasteljau::AddStartPoint(const VectorN& p)
{
    if (p.size() != static_cast<std::size_t>(m_Dimension))
        throw std::invalid_argument(kWrongDimension);
    AddStartPoint(p.data());
}

void BezierCasteljau::AddStartPoint(const Vector3& p)
{
    if (m_Dimension != 3)
        throw std::invalid_argument(kWrongDimension);
    const float values[3] = {p.x, p.y, p.z};
    AddStartPoint(values);
}

void BezierCasteljau::AddStartPoint(const float* p)
{
    m_Points.insert(m_Points.end(), p, p + m_Dimension);
    m_Work.resize(static_cast<std::size_t>(GetPointCount()));
}

void BezierCasteljau::AddStartPoint(float v)
{
    m_Points.push_back(v);
    m_Points.insert(m_Points.end(), static_cast<std::size_t>(m_Dimension - 1), 0.0f);
    m_Work.resize(static_cast<std::size_t>(GetPointCount()));
}

int BezierCasteljau::Interpolate(float t, float* out)
{
    const int n = GetPointCount();
    if (n < 2)
        throw std::invalid_argument("BezierCasteljau: not enough points to interpolate");
    for (int d = 0; d < m_Dimension; ++d) {
        for (int k = 0; k < n; ++k)
            m_Work[static_cast<std::size_t>(k)] = m_Points[static_cast<std::size_t>(k * m_Dimension + d)];
        for (int left = n; left > 1; --left)
            for (int i = 0; i < left - 1; ++i) {
                float& e = m_Work[static_cast<std::size_t>(i)];
                e = std::fma(t, m_Work[static_cast<std::size_t>(i + 1)] - e, e);
            }
        out[d] = m_Work[0];
    }
    return 0;
}

double BezierCasteljau::Distance(const float* a, const float* b) const
{
    double sum = 0.0;
    for (int d = 0; d < m_Dimension; ++d) {
        const double diff = static_cast<double>(b[d] - a[d]);
        sum += diff * diff;
    }
    return std::sqrt(sum);
}

float BezierCasteljau::GetLength3D(int n)
{
    if (n <= 0)
        return 0.0f;
    if (GetPointCount() < 2)
        throw std::invalid_argument("BezierCasteljau: not enough points to interpolate");
    const float step = 1.0f / static_cast<float>(n);
    m_Previous.assign(m_Points.begin(), m_Points.begin() + m_Dimension);
    double length = 0.0;
    for (int j = 1; j <= n; ++j) {
        Interpolate(static_cast<float>(j) * step, m_Current.data());
        length += Distance(m_Previous.data(), m_Current.data());
        m_Previous.swap(m_Current);
    }
    return static_cast<float>(length);
}

VectorN BezierCasteljau::ProceedCart(double* t, double* distance, double step)
{
    VectorN result(static_cast<std::size_t>(m_Dimension));
    if (*t > 1.0) {
        Interpolate(1.0f, result.data());
        *t = 1.0;
        return result;
    }
    const double start = *t;
    double parameter = start;
    double covered = 0.0;
    Interpolate(static_cast<float>(parameter), m_Previous.data());
    while (covered < *distance) {
        parameter += step;
        if (parameter >= 1.0) {
            *distance = covered;
            break;
        }
        Interpolate(static_cast<float>(parameter), m_Current.data());
        covered += Distance(m_Previous.data(), m_Current.data());
        m_Previous.swap(m_Current);
    }
    // Half a step back lands between the last two samples; never before the
    // start, which a distance <= 0 (no step taken) would otherwise give.
    parameter -= 0.5 * step;
    if (parameter < start)
        parameter = start;
    if (parameter > 1.0)
        parameter = 1.0;
    Interpolate(static_cast<float>(parameter), result.data());
    *t = parameter;
    return result;
}

void BezierCasteljau::Test()
{
    if (m_Dimension < 3)
        throw std::invalid_argument(kWrongDimension);
    std::cout << "\n Bezier: " << GetPointCount() << " points, " << m_Dimension << " dim" << std::endl;
    for (int k = 0; k < GetPointCount(); ++k) {
        const float* p = &m_Points[static_cast<std::size_t>(k * m_Dimension)];
        std::cout << "    Point " << k << ": " << p[0] << " " << p[1] << " " << p[2] << std::endl;
    }
    float t = 0.0f;
    for (int i = 0; i < 50; ++i) {
        t += 0.02f;
        Interpolate(t, m_Current.data());
        std::cout << "t: " << t << " -> " << m_Current[0] << " " << m_Current[1] << " " << m_Current[2] << std::endl;
    }
    std::cout << std::endl;
}

} // namespace DataTypes
