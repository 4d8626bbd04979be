#include "core/BezierCasteljau.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZORVAN_BEZIER_AVX2 1
#endif

namespace DataTypes {

namespace {
constexpr const char* kWrongDimension = "Bezier: wrong dimension!";

// Every evaluation is the same chain of fused multiply-adds in float
// (de Casteljau's scheme), whatever runs it, so planned paths do not depend
// on the processor. Without FMA instructions std::fma is a library call of
// some 10 ns; with them the kernels below run the identical operations
// inline, the arc-length walk eight parameters at a time.
constexpr int kMaxKernelPoints = 8;
constexpr int kMaxKernelDimension = 16;
constexpr int kLanes = 8;

#if ZORVAN_BEZIER_AVX2
bool HasFmaKernels()
{
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

// The point at t of N points of D floats each (D up to four): the
// coordinates go through the chain side by side, one to a lane, and each
// lane takes the very operations it would alone.
template <int N, int D>
__attribute__((target("avx2,fma"))) void EvaluateLanes(const float* points, float t, float* out)
{
    static_assert(N <= kMaxKernelPoints && D <= 4);
    const __m128 tv = _mm_set1_ps(t);
    __m128 w[N];
    // Lane d of point k: its coordinate d (the lanes beyond D stay 0).
    const auto lane = [points](int k, int d) { return d < D ? points[k * D + d] : 0.0f; };
    for (int k = 0; k < N; ++k)
        w[k] = _mm_setr_ps(lane(k, 0), lane(k, 1), lane(k, 2), lane(k, 3));
    for (int left = N; left > 1; --left)
        for (int i = 0; i < left - 1; ++i)
            w[i] = _mm_fmadd_ps(tv, _mm_sub_ps(w[i + 1], w[i]), w[i]);
    float point[4];
    _mm_storeu_ps(point, w[0]);
    for (int d = 0; d < D; ++d)
        out[d] = point[d];
}

// EvaluateLanes for the curves' usual shapes (quadratic and cubic, up to
// four coordinates); false for any other.
template <int N>
__attribute__((target("avx2,fma"))) bool EvaluateShape(const float* points, int dimension, float t, float* out)
{
    switch (dimension) {
    case 1: EvaluateLanes<N, 1>(points, t, out); return true;
    case 2: EvaluateLanes<N, 2>(points, t, out); return true;
    case 3: EvaluateLanes<N, 3>(points, t, out); return true;
    case 4: EvaluateLanes<N, 4>(points, t, out); return true;
    default: return false;
    }
}

// The point at t into out; points: n points of `dimension` floats each.
__attribute__((target("avx2,fma"))) void EvaluateFma(const float* points, int n, int dimension, float t, float* out)
{
    if ((n == 3 && EvaluateShape<3>(points, dimension, t, out)) ||
        (n == 4 && EvaluateShape<4>(points, dimension, t, out)))
        return;
    const __m128 tv = _mm_set_ss(t);
    for (int d = 0; d < dimension; ++d) {
        __m128 w[kMaxKernelPoints];
        for (int k = 0; k < n; ++k)
            w[k] = _mm_set_ss(points[k * dimension + d]);
        for (int left = n; left > 1; --left)
            for (int i = 0; i < left - 1; ++i)
                w[i] = _mm_fmadd_ss(tv, _mm_sub_ss(w[i + 1], w[i]), w[i]);
        out[d] = _mm_cvtss_f32(w[0]);
    }
}

// The arc-length walk of ProceedCart from `start`: eight parameters are
// stepped on (the same double additions), evaluated at once, and their
// chord lengths (float differences, squares summed in double) added in
// order until `distance` is covered or the parameter reaches 1. Returns the
// last parameter; `covered` gets the sum, `ended` whether 1 was reached.
// N and D are the point count and dimension when known at compile time
// (the path elements' shapes), 0 for the general form.
template <int N, int D>
__attribute__((target("avx2,fma"))) double WalkFma(const float* points, int n, int dimension, double start,
                                                   double distance, double step, double& coveredOut, bool& ended)
{
    if constexpr (N > 0)
        n = N;
    if constexpr (D > 0)
        dimension = D;
    // Control point coordinates per dimension, and the last point of the
    // previous batch in lane 7 (the walk's start before the first batch).
    __m256 control[kMaxKernelDimension][kMaxKernelPoints];
    __m256 last[kMaxKernelDimension];
    float first[kMaxKernelDimension];
    EvaluateFma(points, n, dimension, static_cast<float>(start), first);
    for (int d = 0; d < dimension; ++d) {
        for (int k = 0; k < n; ++k)
            control[d][k] = _mm256_set1_ps(points[k * dimension + d]);
        last[d] = _mm256_set1_ps(first[d]);
    }
    // Lane j of the shifted vector is lane j - 1 of the batch, lane 0 the
    // previous batch's last point.
    const __m256i shift = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d target = _mm256_set1_pd(distance);

    // The parameters run on in a chain of their own, so that the next
    // batch is evaluated while this one's chords are still being added.
    double next = start;
    double covered = 0.0;
    ended = false;
    if (!(covered < distance)) {
        coveredOut = covered;
        return start;
    }
    for (;;) {
        double p[kLanes];
        for (int j = 0; j < kLanes; ++j) {
            next += step;
            p[j] = next;
        }
        const __m256d pLow = _mm256_setr_pd(p[0], p[1], p[2], p[3]);
        const __m256d pHigh = _mm256_setr_pd(p[4], p[5], p[6], p[7]);
        const __m256 t = _mm256_set_m128(_mm256_cvtpd_ps(pHigh), _mm256_cvtpd_ps(pLow));
        __m256d sumLow = _mm256_setzero_pd();
        __m256d sumHigh = _mm256_setzero_pd();
        for (int d = 0; d < dimension; ++d) {
            __m256 w[kMaxKernelPoints];
            for (int k = 0; k < n; ++k)
                w[k] = control[d][k];
            for (int left = n; left > 1; --left)
                for (int i = 0; i < left - 1; ++i)
                    w[i] = _mm256_fmadd_ps(t, _mm256_sub_ps(w[i + 1], w[i]), w[i]);
            const __m256 before =
                _mm256_blend_ps(_mm256_permutevar8x32_ps(w[0], shift), _mm256_permutevar8x32_ps(last[d], shift), 1);
            last[d] = w[0];
            const __m256 diff = _mm256_sub_ps(w[0], before);
            const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(diff));
            const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(diff, 1));
            sumLow = _mm256_add_pd(sumLow, _mm256_mul_pd(low, low));
            sumHigh = _mm256_add_pd(sumHigh, _mm256_mul_pd(high, high));
        }
        alignas(32) double chords[kLanes];
        _mm256_store_pd(chords, _mm256_sqrt_pd(sumLow));
        _mm256_store_pd(chords + 4, _mm256_sqrt_pd(sumHigh));
        // The running sums in order, then the first lane that reached 1 or
        // covered the distance (unordered counts as covered, as a NaN ends
        // the plain loop).
        double sums[kLanes];
        double running = covered;
        for (int j = 0; j < kLanes; ++j) {
            running += chords[j];
            sums[j] = running;
        }
        const int endMask = _mm256_movemask_pd(_mm256_cmp_pd(pLow, one, _CMP_GE_OQ)) |
            (_mm256_movemask_pd(_mm256_cmp_pd(pHigh, one, _CMP_GE_OQ)) << 4);
        const int doneMask =
            _mm256_movemask_pd(_mm256_cmp_pd(_mm256_setr_pd(sums[0], sums[1], sums[2], sums[3]), target, _CMP_NLT_UQ)) |
            (_mm256_movemask_pd(_mm256_cmp_pd(_mm256_setr_pd(sums[4], sums[5], sums[6], sums[7]), target, _CMP_NLT_UQ))
             << 4);
        const int endLane = endMask != 0 ? __builtin_ctz(static_cast<unsigned>(endMask)) : kLanes;
        const int doneLane = doneMask != 0 ? __builtin_ctz(static_cast<unsigned>(doneMask)) : kLanes;
        if (endLane <= doneLane && endLane < kLanes) {
            ended = true;
            coveredOut = endLane > 0 ? sums[endLane - 1] : covered;
            return p[endLane];
        }
        if (doneLane < kLanes) {
            coveredOut = sums[doneLane];
            return p[doneLane];
        }
        covered = sums[kLanes - 1];
    }
}

double Walk(const float* points, int n, int dimension, double start, double distance, double step, double& covered,
            bool& ended)
{
    if (n == 3 && dimension == 3)
        return WalkFma<3, 3>(points, n, dimension, start, distance, step, covered, ended);
    if (n == 4 && dimension == 3)
        return WalkFma<4, 3>(points, n, dimension, start, distance, step, covered, ended);
    if (n == 3 && dimension == 9)
        return WalkFma<3, 9>(points, n, dimension, start, distance, step, covered, ended);
    return WalkFma<0, 0>(points, n, dimension, start, distance, step, covered, ended);
}
#endif

// The two samples of a length walk: the calling thread's scratch.
std::pair<std::vector<float>, std::vector<float>>& Samples()
{
    thread_local std::pair<std::vector<float>, std::vector<float>> samples;
    return samples;
}

bool UseFmaKernels(int n, int dimension)
{
#if ZORVAN_BEZIER_AVX2
    return n <= kMaxKernelPoints && dimension <= kMaxKernelDimension && HasFmaKernels();
#else
    (void)n;
    (void)dimension;
    return false;
#endif
}

} // namespace

BezierCasteljau::BezierCasteljau(int dimension) : m_Dimension(dimension)
{
    if (dimension < 1)
        throw std::invalid_argument(kWrongDimension);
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
#if ZORVAN_BEZIER_AVX2
    if (UseFmaKernels(n, m_Dimension)) {
        EvaluateFma(m_Points.data(), n, m_Dimension, t, out);
        return 0;
    }
#endif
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
    std::vector<float>& previous = Samples().first;
    std::vector<float>& current = Samples().second;
    previous.assign(m_Points.begin(), m_Points.begin() + m_Dimension);
    current.resize(static_cast<std::size_t>(m_Dimension));
    double length = 0.0;
    for (int j = 1; j <= n; ++j) {
        Interpolate(static_cast<float>(j) * step, current.data());
        length += Distance(previous.data(), current.data());
        previous.swap(current);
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
#if ZORVAN_BEZIER_AVX2
    if (GetPointCount() >= 2 && UseFmaKernels(GetPointCount(), m_Dimension)) {
        bool ended = false;
        parameter = Walk(m_Points.data(), GetPointCount(), m_Dimension, start, *distance, step, covered, ended);
        if (ended)
            *distance = covered;
        Finish(t, parameter, start, step, result);
        return result;
    }
#endif
    std::vector<float>& previous = Samples().first;
    std::vector<float>& current = Samples().second;
    previous.resize(static_cast<std::size_t>(m_Dimension));
    current.resize(static_cast<std::size_t>(m_Dimension));
    Interpolate(static_cast<float>(parameter), previous.data());
    while (covered < *distance) {
        parameter += step;
        if (parameter >= 1.0) {
            *distance = covered;
            break;
        }
        Interpolate(static_cast<float>(parameter), current.data());
        covered += Distance(previous.data(), current.data());
        previous.swap(current);
    }
    Finish(t, parameter, start, step, result);
    return result;
}

void BezierCasteljau::Finish(double* t, double parameter, double start, double step, VectorN& result)
{
    // Half a step back lands between the last two samples; never before the
    // start, which a distance <= 0 (no step taken) would otherwise give.
    parameter -= 0.5 * step;
    if (parameter < start)
        parameter = start;
    if (parameter > 1.0)
        parameter = 1.0;
    Interpolate(static_cast<float>(parameter), result.data());
    *t = parameter;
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
    std::vector<float> sample(static_cast<std::size_t>(m_Dimension));
    float t = 0.0f;
    for (int i = 0; i < 50; ++i) {
        t += 0.02f;
        Interpolate(t, sample.data());
        std::cout << "t: " << t << " -> " << sample[0] << " " << sample[1] << " " << sample[2] << std::endl;
    }
    std::cout << std::endl;
}

} // namespace DataTypes
