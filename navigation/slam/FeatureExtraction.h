#pragma once
// Line features from one 2-D range scan (the sensor hub's contour: points in
// metres in the platform frame, in scan order) by sequential segmentation
// with an adaptive breakpoint distance: a segment is seeded from three
// consecutive points that pass a wall-incidence test, grown point by point
// while the adaptive gap threshold and the perpendicular-distance limit
// hold, dropped when it ends with too few points and otherwise closed by
// projecting its end points onto its fitted line.
//
// The extractor keeps only its parameters. Threads: Initialize,
// SetParameters and SetAccuracy [setup, front end]; SequentialSegmentation
// on the navigation thread under the hub's SLAM lock; one pass over the scan
// and no heap allocation beyond the growth of the output vector.
//
// Points that are not finite never seed or grow a segment, and a closed
// segment whose θ, ρ or terminal points are not finite is dropped.

#include "core/Vector3.h"
#include "navigation/slam/LineSegment.h"

#include <cstddef>
#include <limits>
#include <vector>

namespace Zorvan::Navigation::SLAM {

class FeatureExtraction {
public:
    FeatureExtraction() = default;
    // Hough-style resolutions: stored, never read.
    FeatureExtraction(float angleStep, float rhoStep, float range);
    FeatureExtraction(float angleStep, int cells);
    FeatureExtraction(float, float, float, float);

    // Minimum points per feature (minPointsPerFeature), neighbour-distance
    // factor (lineMaxNeighbourDist), maximal perpendicular distance in m
    // (ResidualFactor), λ (lambda) and angular resolution Δφ
    // (AngularResolution), both in rad.
    void Initialize(int minPoints, float neighbourFactor, float maxPerpendicular, float lambda,
                    float angularResolution);
    void SetParameters(int minPoints, float neighbourFactor, float maxPerpendicular, float lambda,
                       float angularResolution);
    void GetParameters(int& minPoints, float& neighbourFactor, float& maxPerpendicular, float& lambda,
                       float& angularResolution) const;

    // Appends the segments found in points to segments (the caller passes
    // an emptied vector).
    void SequentialSegmentation(const std::vector<DataTypes::Vector3>& points, std::vector<LineSegment>& segments);
    // A segment fitted to the points (at least one): sums in single
    // precision, start and end point the first and last point.
    LineSegment LeastSquareLineFit(std::vector<DataTypes::Vector3> points) const;

    static float Dist2DPoints(const DataTypes::Vector3& a, const DataTypes::Vector3& b);
    // Incidence angle of the beam through b on the wall through a and b
    // (NaN when a and b coincide or the sine would exceed 1).
    float WallAngle(const DataTypes::Vector3& a, const DataTypes::Vector3& b) const;
    float AdaptiveNeighbourDistance(const DataTypes::Vector3& p, float alpha) const;
    float AdaptiveThreshold(const LineSegment& segment, float range) const;
    // Angle between the segment and the direction from its start to p (not
    // wrapped into ±π).
    static float AngleCriterion(const LineSegment& segment, const DataTypes::Vector3& p);
    // Removes, in place and in order, every point nearer than 1 m.
    static void FilterScan(std::vector<DataTypes::Vector3>& points);
    // Parameters from one accuracy value a in [0, 1]; λ and Δφ stay.
    void SetAccuracy(float a);
    float GetAccuracy() const { return m_Accuracy; }

    static constexpr float kSeedNeighbourDistance = 0.05f;
    static constexpr float kResidualFactor = 3.0f;

    // Hough-style values of the three extra constructors.
    float m_HoughAngleStep = 0.0f;
    float m_HoughRhoStep = 0.0f;
    float m_HoughRange = 0.0f;
    int m_HoughAngleCells = 0;
    int m_HoughRhoCells = 0;

private:
    // The segment being grown: its sums, terminal points and residual, kept
    // out of the output vector until it closes.
    struct Growth;

    void DeriveSines();
    // The fit of LeastSquareLineFit over count points, without a copy.
    LineSegment Fit(const DataTypes::Vector3* points, std::size_t count) const;
    // The adaptive threshold for a residual sum over n points at range.
    float Threshold(double residualSum, double n, float range) const;
    // The three seed points summed and measured as Fit does, without the
    // fit's trigonometry (θ and ρ wait for the close).
    static Growth Seed(const DataTypes::Vector3* points);
    // Grows g point by point from points[i] on and returns the index of the
    // first point not taken (count at the end of the scan).
    std::size_t Grow(const DataTypes::Vector3* points, std::size_t count, std::size_t i, Growth& g) const;
    // The gap and perpendicular checks where their quick forms cannot
    // decide: the threshold's and the refit line's own arithmetic.
    bool WithinGapExactly(const Growth& g, const DataTypes::Vector3& p) const;
    bool WithinPerpendicularExactly(const Growth& g, const DataTypes::Vector3& p) const;
    // Appends g refitted, its end points projected onto its line, unless it
    // has too few points or is not finite.
    void Close(const Growth& g, std::vector<LineSegment>& segments) const;

    int m_MinPoints = 15;
    float m_NeighbourFactor = 0.0f;
    float m_MaxPerpendicular = 1.1f;
    float m_Lambda = 0.0f;
    float m_AngularResolution = 0.0f;
    float m_SinResolution = 0.0f;
    float m_SinLambdaMinusResolution = 0.0f;
    float m_CosResolution = 0.0f; // derived, never read
    float m_SinRatio = std::numeric_limits<float>::quiet_NaN(); // sin Δφ / sin(λ − Δφ), single precision
    float m_Accuracy = 0.0f;
};

} // namespace Zorvan::Navigation::SLAM
