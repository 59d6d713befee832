"""What the error bounds of the sketches share: a confidence as a standard normal quantile."""

import math

from tallyloom._core_constants import (
    AS241_CENTRAL_DENOMINATOR,
    AS241_CENTRAL_NUMERATOR,
    AS241_FAR_DENOMINATOR,
    AS241_FAR_NUMERATOR,
    AS241_NEAR_DENOMINATOR,
    AS241_NEAR_NUMERATOR,
    CONFIDENCE_RANGE,
)


# Wichura's AS241 (PPND16): rational approximations of the normal quantile, relative error
# about 1e-16, on three ranges of the tail probability; the coefficients are the core's.
def _horner(coefficients: tuple[float, ...], x: float) -> float:
    value = coefficients[0]
    for coefficient in coefficients[1:]:
        value = value * x + coefficient
    return value


def checked_confidence(confidence: float) -> float:
    if not 0.0 < confidence < 1.0:
        raise ValueError(CONFIDENCE_RANGE)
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
        return -(_horner(AS241_CENTRAL_NUMERATOR, r) * q / _horner(AS241_CENTRAL_DENOMINATOR, r))
    r = math.sqrt(-math.log(tail))
    if r <= 5.0:
        r -= 1.6
        return _horner(AS241_NEAR_NUMERATOR, r) / _horner(AS241_NEAR_DENOMINATOR, r)
    r -= 5.0
    return _horner(AS241_FAR_NUMERATOR, r) / _horner(AS241_FAR_DENOMINATOR, r)
