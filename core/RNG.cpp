/*
 * Draws numbers from one generator per object and builds UUID texts from kernel random bytes; the
 * two parts share no state. The constructor seeds the generator from the random device, and Seed
 * replaces that state. Integer, uniform and Gaussian draws advance the same generator, so call
 * order decides their values.
 */
#include "core/RNG.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace Utils {

RNG::RNG()
    : m_Device("default"), m_Generator(m_Device()), m_IntDistribution(0, std::numeric_limits<int>::max()),
      m_RealDistribution(0.0, 1.0)
{
}

void RNG::Seed(std::uint32_t seed)
{
    m_Generator.seed(seed);
    m_IntDistribution.reset();
    m_RealDistribution.reset();
}

int RNG::GetRandomInt(int a, int b)
{
    return m_IntDistribution(m_Generator, std::uniform_int_distribution<int>::param_type(a, b));
}

double RNG::SampleRandomDouble() { return m_RealDistribution(m_Generator); }

double RNG::GetRandomGauss(double mean, double sigma)
{
    // Each call uses two uniform draws. 1.0 - u1 lies in (0, 1], which keeps zero out of the
    // logarithm.
    const double u1 = SampleRandomDouble();
    const double u2 = SampleRandomDouble();
    return mean + sigma * std::sqrt(-2.0 * std::log(1.0 - u1)) * std::sin(6.283185307179586 * (1.0 - u2));
}

double RNG::GetProbabilityGauss(double x, double scale, double mean, double sigma)
{
    const double d = x - mean;
    // Rounding to float here limits the result to float precision.
    const float exponent = static_cast<float>(-(d * d) / (2.0 * sigma * sigma));
    return scale * static_cast<double>(std::exp(exponent));
}

double RNG::Normalize(double x, double min, double max)
{
    // Testing max first lets min == max give 1 or 0 for a finite x, without dividing by zero.
    if (x >= max)
        return 1.0;
    if (x <= min)
        return 0.0;
    return (x - min) / (max - min);
}

} // namespace Utils

namespace uuid {

namespace {

void FillRandom(unsigned char* buffer, std::size_t length)
{
    std::size_t done = 0;
    // getrandom may return fewer bytes than asked, so the loop continues after those already
    // filled.
    while (done < length) {
        const ssize_t n = getrandom(buffer + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::string generate_uuid_v4()
{
    unsigned char bytes[16];
    FillRandom(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // variant 10xx: 8, 9, a, b

    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes group the digits 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace uuid
