#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace ko
{
/** Where and how the user settings file is kept. The scan bench has a file of its own,
    so a bench run never touches the user's settings or plugin catalogue. */
juce::PropertiesFile::Options settingsOptions (bool scanBench = false);
} // namespace ko
