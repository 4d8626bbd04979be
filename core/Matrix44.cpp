#include "core/Matrix44.h"

#include "core/FixedFormat.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

static_assert(std::is_same_v<DataTypes::Matrix44::EigenMatrix, Eigen::Matrix<float, 4, 4>>,
              "the forward declaration must name Eigen's default 4x4 float matrix");

namespace DataTypes {

namespace {
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
// The rotation operations by single axis have always used this value of pi;
// stored poses and robot files are built on it.
constexpr double kPiShort = 3.141592;
constexpr double kHalfPi = 1.5707963267948966;
constexpr float kSolveLimit = 1e-4f;

enum class SingleUnknown { NoEquation, Inconsistent, Solved };

// Equations coefficient_i · value = rhs_i of which only those with a
// usable coefficient count; all of them must give the same value.
SingleUnknown SolveSingleUnknown(const float coefficient[3], const float rhs[3], float& value)
{
    bool found = false;
    float candidates[3];
    int count = 0;
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(coefficient[i]) > kSolveLimit) {
            candidates[count++] = rhs[i] / coefficient[i];
            found = true;
        }
    }
    if (!found)
        return SingleUnknown::NoEquation;
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j)
            if (std::fabs(static_cast<double>(candidates[i]) - candidates[j]) > kSolveLimit)
                return SingleUnknown::Inconsistent;
    value = candidates[count - 1];
    return SingleUnknown::Solved;
}
} // namespace

Matrix44::Matrix44() : m_Values{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}

Matrix44::Matrix44(const EigenMatrix& matrix)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            At(r, c) = matrix(r, c);
}

Matrix44::Matrix44(const Vector3& x, const Vector3& y, const Vector3& z, const Vector3& t)
    : m_Values{x.x, y.x, z.x, t.x, x.y, y.y, z.y, t.y, x.z, y.z, z.z, t.z, 0, 0, 0, 1}
{
}

void Matrix44::ThrowIndexOutOfRange() { throw std::out_of_range("matrix index out of range"); }

void Matrix44::SetColumn(int col, const Vector3& v)
{
    At(0, col) = v.x;
    At(1, col) = v.y;
    At(2, col) = v.z;
}

Matrix44 Matrix44::Product(const Matrix44& a, const Matrix44& b)
{
    Matrix44 result;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += a.At(r, k) * b.At(k, c);
            result.At(r, c) = sum;
        }
    }
    return result;
}

Matrix44 Matrix44::operator*(const Matrix44& other) const { return Product(other, *this); }

Vector3 Matrix44::operator*(const Vector3& p) const
{
    return {At(0, 0) * p.x + At(0, 1) * p.y + At(0, 2) * p.z + At(0, 3),
            At(1, 0) * p.x + At(1, 1) * p.y + At(1, 2) * p.z + At(1, 3),
            At(2, 0) * p.x + At(2, 1) * p.y + At(2, 2) * p.z + At(2, 3)};
}

VectorN Matrix44::operator*(const VectorN& v) const
{
    if (v.size() != 4)
        throw std::length_error("Matrix44: multiplication with VectorN of this length is not implemented");
    VectorN result(4);
    for (int r = 0; r < 4; ++r) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k)
            sum += At(r, k) * v[static_cast<std::size_t>(k)];
        result[static_cast<std::size_t>(r)] = sum;
    }
    return result;
}

bool Matrix44::operator==(const Matrix44& other) const
{
    // Element-wise float comparison: NaN differs from itself, 0 equals -0.
    for (int i = 0; i < 16; ++i)
        if (!(m_Values[i] == other.m_Values[i]))
            return false;
    return true;
}

bool Matrix44::Equals(const Matrix44& other, float tolerance) const
{
    for (int i = 0; i < 16; ++i) {
        const float a = m_Values[i];
        const float b = other.m_Values[i];
        if (!std::isfinite(a) || !std::isfinite(b) || !(std::fabs(a - b) <= tolerance))
            return false;
    }
    return true;
}

void Matrix44::SetRotationDeg(Axis axis, double degrees) { SetRotationRad(axis, degrees * kPiShort / 180.0); }

void Matrix44::SetRotationRad(Axis axis, double radians)
{
    const float c = static_cast<float>(std::cos(radians));
    const float s = static_cast<float>(std::sin(radians));
    switch (axis) {
    case X:
        SetColumn(0, {1, 0, 0});
        SetColumn(1, {0, c, s});
        SetColumn(2, {0, -s, c});
        break;
    case Y:
        SetColumn(0, {c, 0, -s});
        SetColumn(1, {0, 1, 0});
        SetColumn(2, {s, 0, c});
        break;
    case Z:
        SetColumn(0, {c, s, 0});
        SetColumn(1, {-s, c, 0});
        SetColumn(2, {0, 0, 1});
        break;
    }
}

void Matrix44::SetTranslation(float x, float y, float z) { SetColumn(3, {x, y, z}); }

void Matrix44::SetTranslation(const Vector3& t) { SetColumn(3, t); }

void Matrix44::SetRotationABCDeg(double a, double b, double c)
{
    const double cA = std::cos(a * kDegToRad), sA = std::sin(a * kDegToRad);
    const double cB = std::cos(b * kDegToRad), sB = std::sin(b * kDegToRad);
    const double cC = std::cos(c * kDegToRad), sC = std::sin(c * kDegToRad);
    At(0, 0) = static_cast<float>(cA * cB);
    At(0, 1) = static_cast<float>(cA * sB * sC - sA * cC);
    At(0, 2) = static_cast<float>(cA * sB * cC + sA * sC);
    At(1, 0) = static_cast<float>(sA * cB);
    At(1, 1) = static_cast<float>(sA * sB * sC + cA * cC);
    At(1, 2) = static_cast<float>(sA * sB * cC - cA * sC);
    At(2, 0) = static_cast<float>(-sB);
    At(2, 1) = static_cast<float>(cB * sC);
    At(2, 2) = static_cast<float>(cB * cC);
}

void Matrix44::GetABCDeg(float* a, float* b, float* c) const
{
    const float squares = At(0, 0) * At(0, 0) + At(1, 0) * At(1, 0);
    const float bRad =
        static_cast<float>(std::atan2(-static_cast<double>(At(2, 0)), std::sqrt(static_cast<double>(squares))));
    // Within the gimbal band only C − A (B = +90°) or C + A (B = −90°) is
    // defined; A is reported as 0.
    constexpr double kGimbalBand = 0.001f;
    double aRad;
    double cRad;
    if (std::fabs(bRad - kHalfPi) < kGimbalBand) {
        aRad = 0.0;
        cRad = std::atan2(At(0, 1), At(1, 1));
    } else if (std::fabs(bRad + kHalfPi) < kGimbalBand) {
        aRad = 0.0;
        cRad = -std::atan2(At(0, 1), At(1, 1));
    } else {
        const float cB = static_cast<float>(std::cos(bRad));
        aRad = std::atan2(At(1, 0) / cB, At(0, 0) / cB);
        cRad = std::atan2(At(2, 1) / cB, At(2, 2) / cB);
    }
    *a = static_cast<float>(aRad * kRadToDeg);
    *b = static_cast<float>(bRad * kRadToDeg);
    *c = static_cast<float>(cRad * kRadToDeg);
}

void Matrix44::Normalize()
{
    std::optional<Vector3> columns[3];
    for (int col = 0; col < 3; ++col) {
        columns[col] = Column(col).Normalized();
        if (!columns[col])
            throw std::runtime_error("Tried to normalize matrix with zero column");
    }
    for (int col = 0; col < 3; ++col)
        SetColumn(col, *columns[col]);
}

void Matrix44::Orthonormalize()
{
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = At(i, j);
    // Newton's step towards the orthogonal factor of R, R·(3I − RᵀR)/2: it
    // squares the deviation from a rotation, and moves R by no more than
    // that deviation.
    for (int pass = 0; pass < 4; ++pass) {
        double e[3][3]; // RᵀR − I
        double worst = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                e[i][j] = r[0][i] * r[0][j] + r[1][i] * r[1][j] + r[2][i] * r[2][j] - (i == j ? 1.0 : 0.0);
                worst = std::max(worst, std::fabs(e[i][j]));
            }
        if (!(worst > 1e-15))
            break;
        double next[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                next[i][j] = r[i][j] - 0.5 * (r[i][0] * e[0][j] + r[i][1] * e[1][j] + r[i][2] * e[2][j]);
        std::copy(&next[0][0], &next[0][0] + 9, &r[0][0]);
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            At(i, j) = static_cast<float>(r[i][j]);
}

void Matrix44::GetAxisAngle(Vector3* axisOut, float* angleOut) const
{
    // In double: near a half turn the antisymmetric part is a small
    // difference of float entries and carries their rounding.
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = At(i, j);
    // 2·sin(angle)·axis.
    const double v[3] = {r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1]};
    const double c = std::clamp((r[0][0] + r[1][1] + r[2][2] - 1.0) * 0.5, -1.0, 1.0);
    const double vLength = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const double s = std::min(0.5 * vLength, 1.0);
    const double theta = std::atan2(s, c);

    double k[3] = {0.0, 0.0, 0.0};
    double angle = theta;
    if (c >= 0.0) {
        if (s > 1e-6) {
            for (int i = 0; i < 3; ++i)
                k[i] = v[i] / vLength;
        } else {
            // Too small a turn to name an axis: the rotation vector itself,
            // whose length is the angle in radians.
            for (int i = 0; i < 3; ++i)
                k[i] = 0.5 * v[i];
            angle = 0.5 * vLength;
            if (angle > 1e-6)
                for (int i = 0; i < 3; ++i)
                    k[i] /= angle;
        }
    } else {
        // Beyond a quarter turn the axis comes from the symmetric part,
        // (R + Rᵀ)/2 − cos·I = (1 − cos)·k·kᵀ, whose column of the largest
        // diagonal entry is exact where the antisymmetric part fades out.
        int m = 0;
        for (int i = 1; i < 3; ++i)
            if (r[i][i] > r[m][m])
                m = i;
        double length = 0.0;
        for (int i = 0; i < 3; ++i) {
            k[i] = 0.5 * (r[i][m] + r[m][i]) - (i == m ? c : 0.0);
            length += k[i] * k[i];
        }
        length = std::sqrt(length);
        for (int i = 0; i < 3; ++i)
            k[i] /= length;
        // Its sign: that of the antisymmetric part where that still stands
        // out from the rounding, else the largest component positive (at a
        // half turn both signs are the same rotation).
        const double dot = k[0] * v[0] + k[1] * v[1] + k[2] * v[2];
        if (dot < -4e-7)
            for (double& component : k)
                component = -component;
    }
    *axisOut = {static_cast<float>(k[0]), static_cast<float>(k[1]), static_cast<float>(k[2])};
    *angleOut = static_cast<float>(angle * kRadToDeg);
}

void Matrix44::RotateAxisAngle(const Vector3& axis, float degrees)
{
    if (std::fabs(degrees) < 1e-4f)
        return;
    const std::optional<Vector3> unit = axis.Normalized();
    if (!unit)
        throw std::invalid_argument("rotation axis vector has 0 length");
    const Vector3 k = *unit;
    const double theta = degrees * kDegToRad;
    const float cosT = static_cast<float>(std::cos(theta));
    const float sinT = static_cast<float>(std::sin(theta));
    // Rodrigues on each column: Rot(k, θ)·R.
    for (int col = 0; col < 3; ++col) {
        const Vector3 v = Column(col);
        SetColumn(col, v * cosT + Vector3::Cross(k, v) * sinT + k * ((k * v) * (1.0f - cosT)));
    }
}

float Matrix44::Trace3x3() const { return At(0, 0) + At(1, 1) + At(2, 2); }

void Matrix44::Transpose()
{
    for (int r = 0; r < 4; ++r)
        for (int c = r + 1; c < 4; ++c)
            std::swap(At(r, c), At(c, r));
}

void Matrix44::SwapRowsNegating(int to, int from)
{
    if (to == from)
        return;
    for (int c = 0; c < 4; ++c) {
        const float moved = At(to, c);
        At(to, c) = At(from, c);
        At(from, c) = -moved;
    }
}

void Matrix44::SwapColumnsNegating(int to, int from)
{
    if (to == from)
        return;
    for (int r = 0; r < 4; ++r) {
        const float moved = At(r, to);
        At(r, to) = At(r, from);
        At(r, from) = -moved;
    }
}

Matrix44 Matrix44::Inverse() const
{
    // Gauss-Jordan in place with full pivoting. Row and column swaps negate
    // what they move out, so the product of the pivots stays the
    // determinant; each swap is undone on the result at the end.
    Matrix44 m(*this);
    int pivotRows[4];
    int pivotCols[4];
    float determinant = 1.0f;

    for (int j = 0; j < 4; ++j) {
        int pivotRow = j;
        int pivotCol = j;
        float largest = std::fabs(m.At(j, j));
        for (int r = j; r < 4; ++r) {
            for (int c = j; c < 4; ++c) {
                if (std::fabs(m.At(r, c)) > largest) {
                    largest = std::fabs(m.At(r, c));
                    pivotRow = r;
                    pivotCol = c;
                }
            }
        }
        determinant *= m.At(pivotRow, pivotCol);
        if (std::fabs(static_cast<double>(determinant)) < 1e-10)
            throw std::runtime_error("Matrix inversion: determinant is zero");

        m.SwapRowsNegating(j, pivotRow);
        m.SwapColumnsNegating(j, pivotCol);
        pivotRows[j] = pivotRow;
        pivotCols[j] = pivotCol;

        const float pivot = m.At(j, j);
        for (int r = 0; r < 4; ++r)
            if (r != j)
                m.At(r, j) = -m.At(r, j) / pivot;
        for (int r = 0; r < 4; ++r) {
            if (r == j)
                continue;
            for (int c = 0; c < 4; ++c)
                if (c != j)
                    m.At(r, c) += m.At(r, j) * m.At(j, c);
        }
        for (int c = 0; c < 4; ++c)
            if (c != j)
                m.At(j, c) /= pivot;
        m.At(j, j) = 1.0f / pivot;
    }

    // A row swap of the input is a column swap of the inverse and vice
    // versa; undo them in reverse order, negating what moves back.
    for (int j = 3; j >= 0; --j) {
        m.SwapColumnsNegating(pivotRows[j], j);
        m.SwapRowsNegating(pivotCols[j], j);
    }
    return m;
}

bool Matrix44::SolveLinear2(Vector3& result) const
{
    float a[3], b[3], c[3];
    for (int i = 0; i < 3; ++i) {
        a[i] = At(i, 0);
        b[i] = At(i, 1);
        c[i] = At(i, 2);
    }
    result = Vector3{};

    // x does not occur: y alone.
    if (a[0] * a[0] + a[1] * a[1] + a[2] * a[2] < kSolveLimit) {
        float y = 0.0f;
        switch (SolveSingleUnknown(b, c, y)) {
        case SingleUnknown::Inconsistent: return false;
        case SingleUnknown::Solved: result = Vector3{0.0f, y, 0.0f}; return true;
        case SingleUnknown::NoEquation: break;
        }
    }
    // y does not occur: x alone.
    if (b[0] * b[0] + b[1] * b[1] + b[2] * b[2] < kSolveLimit) {
        float x = 0.0f;
        switch (SolveSingleUnknown(a, c, x)) {
        case SingleUnknown::Inconsistent: return false;
        case SingleUnknown::Solved: result = Vector3{x, 0.0f, 0.0f}; return true;
        case SingleUnknown::NoEquation: break;
        }
    }

    int pivot = -1;
    for (int i = 0; i < 3 && pivot < 0; ++i)
        if (std::fabs(a[i]) > kSolveLimit)
            pivot = i;
    if (pivot < 0)
        return false;
    b[pivot] /= a[pivot];
    c[pivot] /= a[pivot];
    for (int i = 0; i < 3; ++i) {
        if (i == pivot || !(std::fabs(a[i]) > kSolveLimit))
            continue;
        b[i] = b[i] / a[i] - b[pivot];
        c[i] = c[i] / a[i] - c[pivot];
    }

    float y = 0.0f;
    for (int i = 0; i < 3; ++i) {
        if (i != pivot && std::fabs(b[i]) > kSolveLimit) {
            y = c[i] / b[i];
            break;
        }
    }
    const double x = static_cast<double>(c[pivot]) - static_cast<double>(b[pivot]) * y;
    result = Vector3{static_cast<float>(x), y, 0.0f};
    return true;
}

float Matrix44::RotationalDistance(const Matrix44& other) const
{
    // Trace of otherᵀ·this over the 3x3 blocks.
    float trace = 0.0f;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            trace += other.At(r, c) * At(r, c);
    // Rounding pushes the cosine of (nearly) equal rotations past 1, where
    // acos would give NaN.
    return std::acos(std::clamp((trace - 1.0f) * 0.5f, -1.0f, 1.0f));
}

Matrix44::EigenMatrix Matrix44::ToEigen() const
{
    EigenMatrix matrix;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            matrix(r, c) = At(r, c);
    return matrix;
}

std::array<float, 6> Matrix44::ComputeDifference(const Matrix44& other) const
{
    const Matrix44 d = Product(Inverse(), other);
    float a, b, c;
    d.GetABCDeg(&a, &b, &c);
    const Vector3 t = d.GetTranslation();
    return {t.x,
            t.y,
            t.z,
            static_cast<float>(a * kDegToRad),
            static_cast<float>(b * kDegToRad),
            static_cast<float>(c * kDegToRad)};
}

std::string Matrix44::ToString() const
{
    std::string text;
    for (int r = 0; r < 4; ++r) {
        text += "(";
        for (int c = 0; c < 4; ++c) {
            text += " ";
            AppendFixed(text, At(r, c), 3);
        }
        text += " )\n";
    }
    return text;
}

} // namespace DataTypes
