"""What the error bounds of the sketches share: a confidence as a standard normal quantile."""

import math

# Wichura's AS241 (PPND16): rational approximations of the normal quantile, relative error
# about 1e-16, on three ranges of the tail probability. Coefficients by falling power.
_CENTRAL_NUMERATOR = (
    2.5090809287301226727e3,
    3.3430575583588128105e4,
    6.7265770927008700853e4,
    4.5921953931549871457e4,
    1.3731693765509461125e4,
    1.9715909503065514427e3,
    1.3314166789178437745e2,
    3.3871328727963666080e0,
)
_CENTRAL_DENOMINATOR = (
    5.2264952788528545610e3,
    2.8729085735721942674e4,
    3.9307895800092710610e4,
    2.1213794301586595867e4,
    5.3941960214247511077e3,
    6.8718700749205790830e2,
    4.2313330701600911252e1,
    1.0,
)
_NEAR_NUMERATOR = (
    7.7454501427834140764e-4,
    2.2723844989269184583e-2,
    2.4178072517745061177e-1,
    1.2704582524523683826e0,
    3.6478483247632046050e0,
    5.7694972214606914055e0,
    4.6303378461565452959e0,
    1.4234371107496835773e0,
)
_NEAR_DENOMINATOR = (
    1.0507500716444168432e-9,
    5.4759380849953449460e-4,
    1.5198666563616457197e-2,
    1.4810397642748007459e-1,
    6.8976733498510000455e-1,
    1.6763848301838038494e0,
    2.0531916266377588219e0,
    1.0,
)
_FAR_NUMERATOR = (
    2.0103343992922881327e-7,
    2.7115555687434875782e-5,
    1.2426609473880784386e-3,
    2.6532189526576123093e-2,
    2.9656057182850489123e-1,
    1.7848265399172913358e0,
    5.4637849111641143699e0,
    6.6579046435011037772e0,
)
_FAR_DENOMINATOR = (
    2.0442631033899397856e-15,
    1.4215117583164458887e-7,
    1.8463183175100546818e-5,
    7.8686913114561325910e-4,
    1.4875361290850614853e-2,
    1.3692988092273580531e-1,
    5.9983220655588793769e-1,
    1.0,
)


def _horner(coefficients: tuple[float, ...], x: float) -> float:
    value = coefficients[0]
    for coefficient in coefficients[1:]:
        value = value * x + coefficient
    return value


def checked_confidence(confidence: float) -> float:
    if not 0.0 < confidence < 1.0:
        raise ValueError("Confidence must be in (0, 1)")
    return confidence


def two_sided_z(confidence: float) -> float:
    """The z with Φ(z) - Φ(-z) = confidence, as the native engine computes it.

    The tail (1 - confidence) / 2 is used as it is, never as 1 minus a probability near 1, so
    confidences close to 1 keep their precision.
    """
    tail = (1.0 - checked_confidence(confidence)) * 0.5
    q = tail - 0.5
    if q >= -0.425:
        r = 0.180625 - q * q
        return -(_horner(_CENTRAL_NUMERATOR, r) * q / _horner(_CENTRAL_DENOMINATOR, r))
    r = math.sqrt(-math.log(tail))
    if r <= 5.0:
        r -= 1.6
        return _horner(_NEAR_NUMERATOR, r) / _horner(_NEAR_DENOMINATOR, r)
    r -= 5.0
    return _horner(_FAR_NUMERATOR, r) / _horner(_FAR_DENOMINATOR, r)
