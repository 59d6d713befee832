// What the error bounds of the sketches share: the confidence a caller asks for, as the
// standard normal quantile that leaves that much of the distribution between -z and z.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "messages.hpp"

namespace tallyloom {

// Wichura's AS241 (PPND16): rational approximations of the normal quantile, relative error
// about 1e-16, on three ranges of the tail probability.
namespace as241 {

// Coefficients by falling power, for Horner's rule.
using Coefficients = std::array<double, 8>;

inline constexpr Coefficients kCentralNumerator = {
    2.5090809287301226727e+3, 3.3430575583588128105e+4, 6.7265770927008700853e+4,
    4.5921953931549871457e+4, 1.3731693765509461125e+4, 1.9715909503065514427e+3,
    1.3314166789178437745e+2, 3.3871328727963666080e+0};
inline constexpr Coefficients kCentralDenominator = {
    5.2264952788528545610e+3, 2.8729085735721942674e+4,
    3.9307895800092710610e+4, 2.1213794301586595867e+4,
    5.3941960214247511077e+3, 6.8718700749205790830e+2,
    4.2313330701600911252e+1, 1.0};
inline constexpr Coefficients kNearNumerator = {7.7454501427834140764e-4, 2.2723844989269184583e-2,
                                                2.4178072517745061177e-1, 1.2704582524523683826e+0,
                                                3.6478483247632046050e+0, 5.7694972214606914055e+0,
                                                4.6303378461565452959e+0, 1.4234371107496835773e+0};
inline constexpr Coefficients kNearDenominator = {
    1.0507500716444168432e-9, 5.4759380849953449460e-4,
    1.5198666563616457197e-2, 1.4810397642748007459e-1,
    6.8976733498510000455e-1, 1.6763848301838038494e+0,
    2.0531916266377588219e+0, 1.0};
inline constexpr Coefficients kFarNumerator = {2.0103343992922881327e-7, 2.7115555687434875782e-5,
                                               1.2426609473880784386e-3, 2.6532189526576123093e-2,
                                               2.9656057182850489123e-1, 1.7848265399172913358e+0,
                                               5.4637849111641143699e+0, 6.6579046435011037772e+0};
inline constexpr Coefficients kFarDenominator = {
    2.0442631033899397856e-15, 1.4215117583164458887e-7,
    1.8463183175100546818e-5,  7.8686913114561325910e-4,
    1.4875361290850614853e-2,  1.3692988092273580531e-1,
    5.9983220655588793769e-1,  1.0};

inline double horner(const Coefficients& coefficients, double x) {
    double value = coefficients[0];
    for (std::size_t i = 1; i < coefficients.size(); ++i) value = value * x + coefficients[i];
    return value;
}

}  // namespace as241

inline double checked_confidence(double confidence) {
    if (!(confidence > 0.0 && confidence < 1.0)) {
        throw std::invalid_argument(messages::kConfidenceRange);
    }
    return confidence;
}

// The z of a two-sided interval at `confidence`, in (0, 1): Φ(z) - Φ(-z) = confidence. The
// tail (1 - confidence) / 2 is used as it is, never as 1 minus a probability near 1, so
// confidences close to 1 keep their precision.
inline double two_sided_z(double confidence) {
    const double tail = (1.0 - checked_confidence(confidence)) * 0.5;
    const double q = tail - 0.5;
    if (q >= -0.425) {
        const double r = 0.180625 - q * q;
        return -(as241::horner(as241::kCentralNumerator, r) * q /
                 as241::horner(as241::kCentralDenominator, r));
    }
    double r = std::sqrt(-std::log(tail));
    if (r <= 5.0) {
        r -= 1.6;
        return as241::horner(as241::kNearNumerator, r) / as241::horner(as241::kNearDenominator, r);
    }
    r -= 5.0;
    return as241::horner(as241::kFarNumerator, r) / as241::horner(as241::kFarDenominator, r);
}

}  // namespace tallyloom
