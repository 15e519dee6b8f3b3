#include "Scanning/ScanWindowContext.h"

#include <cstdlib>

namespace ko
{
class ScanWindowContext::LicenceContextWindow : public juce::TopLevelWindow
{
public:
    LicenceContextWindow()
        : juce::TopLevelWindow (juce::translate (windowTitle), true)
    {
        setUsingNativeTitleBar (true);
        centreWithSize (220, 60);
        setVisible (true);
        toFront (false);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
};

bool ScanWindowContext::displayAvailable()
{
    const char* display = std::getenv ("DISPLAY");
    return display != nullptr && *display != 0;
}

ScanWindowContext::ScanWindowContext (bool showWindow)
{
    // There is no foreground/background application switch on this platform: the window
    // alone is what a licence engine can attach its prompts to.
    if (showWindow && displayAvailable())
        window = std::make_unique<LicenceContextWindow>();
}

ScanWindowContext::~ScanWindowContext() = default;
} // namespace ko
