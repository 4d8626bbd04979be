#pragma once
// 4x4 homogeneous transform in float. Row-major storage (element (r, c) at
// 4·r + c), points are column vectors: the rotation is the upper-left 3x3
// block, the translation the last column. Orientation angles A, B, C in
// degrees mean R = Rz(A)·Ry(B)·Rx(C).
//
// Product convention: a * b yields b·a, the transform that applies a first
// and then b.
//
// Everything except ToString and the VectorN product is fixed-size
// arithmetic without allocation, fit for the control cycle.

#include "core/Vector3.h"
#include "core/VectorN.h"

#include <array>
#include <string>

// Declared here so that including this header does not pull Eigen into
// every file; Matrix<float, 4, 4> with Eigen's default options.
namespace Eigen {
template <typename Scalar, int Rows, int Cols, int Options, int MaxRows, int MaxCols>
class Matrix;
} // namespace Eigen

namespace DataTypes {

class Matrix44 {
public:
    using EigenMatrix = Eigen::Matrix<float, 4, 4, 0, 4, 4>;

    enum Axis : int { X = 0, Y = 1, Z = 2 };

    // Identity.
    Matrix44();
    // Element (r, c) of the Eigen matrix becomes element (r, c).
    Matrix44(const EigenMatrix& matrix);
    // Columns x, y, z (rotation) and t (translation), bottom row (0, 0, 0, 1).
    Matrix44(const Vector3& x, const Vector3& y, const Vector3& z, const Vector3& t);

    // Row and column 0..3, else std::out_of_range. Inline: the kinematics
    // and the path planning index element by element, and the check folds
    // away wherever the indices are constants.
    float operator()(int row, int col) const
    {
        CheckIndex(row, col);
        return At(row, col);
    }
    float& operator()(int row, int col)
    {
        CheckIndex(row, col);
        return At(row, col);
    }

    // other·this: apply this, then other.
    Matrix44 operator*(const Matrix44& other) const;
    // Rotation times p plus the translation.
    Vector3 operator*(const Vector3& p) const;
    // Full product with a 4-element vector; other lengths throw std::length_error.
    VectorN operator*(const VectorN& v) const;

    // Exact comparison of all sixteen elements.
    bool operator==(const Matrix44& other) const;
    bool operator!=(const Matrix44& other) const { return !(*this == other); }
    // Every element within tolerance of its counterpart, none NaN or infinite.
    bool Equals(const Matrix44& other, float tolerance) const;

    // Replace the 3x3 block by an elementary rotation; an unknown axis
    // changes nothing.
    void SetRotationDeg(Axis axis, double degrees);
    void SetRotationRad(Axis axis, double radians);

    void SetTranslation(float x, float y, float z);
    void SetTranslation(const Vector3& t);
    Vector3 GetTranslation() const { return Column(3); }

    // 3x3 block from A, B, C in degrees; the translation stays.
    void SetRotationABCDeg(double a, double b, double c);
    // A, B, C in degrees, each in (-180, 180]. Within 0.001 rad of B = ±90°
    // A is reported as 0 and C carries C − A (B = +90°) or C + A (B = −90°).
    void GetABCDeg(float* a, float* b, float* c) const;

    // Scales each rotation column to unit length (no orthogonalisation);
    // throws std::runtime_error, leaving the matrix unchanged, when a
    // column is zero.
    void Normalize();
    // The 3x3 block, which float rounding moved a little off a rotation,
    // made the nearest rotation again (computed in double; the translation
    // stays). A block far from any rotation comes nearer one, not onto it.
    void Orthonormalize();
    // Unit axis and angle in degrees (0..180) of the 3x3 block; the
    // identity gives axis (0, 0, 0) and angle 0. Computed in double, with
    // the axis taken from the symmetric part beyond a quarter turn, so that
    // it stays exact up to the half turn (where the largest component is
    // positive).
    void GetAxisAngle(Vector3* axis, float* angle) const;
    // Rotates the 3x3 block about an axis of the reference frame
    // (premultiplies); angles below 1e-4 degrees change nothing.
    void RotateAxisAngle(const Vector3& axis, float degrees);

    float Trace3x3() const;
    void Transpose();
    // General inverse (Gauss-Jordan, full pivoting); throws
    // std::runtime_error for a (near) singular matrix.
    Matrix44 Inverse() const;
    // Solves x·u + y·v = w with u, v, w the first three columns (rows 0..2);
    // writes (x, y, 0), or (0, 0, 0) and returns false when it cannot.
    bool SolveLinear2(Vector3& result) const;
    // Angle in radians of the rotation between the two 3x3 blocks.
    float RotationalDistance(const Matrix44& other) const;

    EigenMatrix ToEigen() const;

    // Translation, then A, B, C in radians of Inverse(this)·other.
    std::array<float, 6> ComputeDifference(const Matrix44& other) const;

    // Four lines "( e0 e1 e2 e3 )" with three decimals.
    std::string ToString() const;

private:
    static void CheckIndex(int row, int col)
    {
        if (static_cast<unsigned>(row) > 3u || static_cast<unsigned>(col) > 3u) [[unlikely]]
            ThrowIndexOutOfRange();
    }
    [[noreturn]] static void ThrowIndexOutOfRange();
    float& At(int row, int col) { return m_Values[4 * row + col]; }
    float At(int row, int col) const { return m_Values[4 * row + col]; }
    Vector3 Column(int col) const { return {At(0, col), At(1, col), At(2, col)}; }
    void SetColumn(int col, const Vector3& v);
    // Row (column) "from" moves to "to", the old "to" moves to "from"
    // negated: a swap that keeps the determinant.
    void SwapRowsNegating(int to, int from);
    void SwapColumnsNegating(int to, int from);
    // Ordinary matrix product a·b.
    static Matrix44 Product(const Matrix44& a, const Matrix44& b);

    std::array<float, 16> m_Values;
};

} // namespace DataTypes
