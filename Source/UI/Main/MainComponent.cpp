#include "UI/Main/MainComponent.h"

namespace ko
{
MainComponent::MainComponent (AudioEngine& engineToUse)
    : engine (engineToUse)
{
    setSize (1280, 720);
}

MainComponent::~MainComponent() = default;

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e1e2e));
}
} // namespace ko
