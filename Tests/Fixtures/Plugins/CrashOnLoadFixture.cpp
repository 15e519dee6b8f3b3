#include "FixtureProcessor.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace
{
// Dies with a real segmentation fault the moment a host creates an instance,
// the way a broken plugin does; the factory itself still answers.
//
// Describing a VST3 plugin means making an instance of it, so a test that needs this
// plugin in a catalogue sets KO_FIXTURE_CRASH_ON_LOAD=off while it scans it: the plugin
// that once scanned fine and crashes now.
class CrashOnLoad : public kofixture::FixtureProcessor
{
public:
    CrashOnLoad()
    {
        const char* switchText = std::getenv ("KO_FIXTURE_CRASH_ON_LOAD");

        if (switchText != nullptr && std::strcmp (switchText, "off") == 0)
            return;

        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new CrashOnLoad();
}
