#include "FixtureProcessor.h"

// A plain, well-behaved stereo effect.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new kofixture::FixtureProcessor();
}
