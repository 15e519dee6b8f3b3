#pragma once
#include <juce_gui_basics/juce_gui_basics.h>
namespace ko
{
class KOStagebayApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Corradine Stagebay"; }
    const juce::String getApplicationVersion() override { return "0.1.0"; }
    void initialise (const juce::String&) override { quit(); }
    void shutdown() override {}
};
}
