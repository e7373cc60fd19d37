#pragma once
// IEEE 754 half-precision (16-bit) floats, for images kept in memory at half
// the size: conversion with rounding to the nearest even value; infinities
// and NaN stay what they are, values beyond the half range become infinite.

#include <cstddef>
#include <cstdint>

namespace fennik {

// One value, portably.
uint16_t toHalf(float value);
float fromHalf(uint16_t half);

// `count` values; the processor's conversion instructions where it has them
// (the same results, but for the payload bits of NaN), else the portable
// conversion.
void toHalves(const float* in, uint16_t* out, size_t count);
void fromHalves(const uint16_t* in, float* out, size_t count);

} // namespace fennik
