#pragma once

#include "Bench/Records/RunRecord.h"

#include <gtest/gtest.h>

namespace ko::test
{
/** The value of a rendered key; a missing key fails the test and reads "<missing>". */
inline juce::String at (const RunRecord::KeyValues& kv, const juce::String& key)
{
    const auto it = kv.find (key);
    if (it == kv.end())
    {
        ADD_FAILURE() << "missing key " << key;
        return "<missing>";
    }
    return it->second;
}
} // namespace ko::test
