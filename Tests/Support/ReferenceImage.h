#pragma once

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

namespace ko::test
{
// Compares a rendered component with its reviewed reference image,
// Tests/UI/reference/<name>.png. Small differences (font hinting, a meter one pixel
// off) pass: at most 1 % of the pixels may differ by more than 48 in a channel.
// On a failure the image seen is written to <build>/snapshots/<name>-actual.png for a
// person to compare. With KO_UPDATE_REFERENCE_IMAGES=1 in the environment the image is
// written as the new reference instead (scripts/update-reference-images.sh).
::testing::AssertionResult matchesReferenceImage (const juce::Image& image, const juce::String& name);
} // namespace ko::test
