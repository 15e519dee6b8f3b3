#include "FixtureProcessor.h"

#include <csignal>

namespace
{
// Dies with a real segmentation fault the moment a host creates an instance,
// the way a broken plugin does; the factory itself still answers.
class CrashOnLoad : public kofixture::FixtureProcessor
{
public:
    CrashOnLoad()
    {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new CrashOnLoad();
}
