#include "UI/Main/MainComponent.h"

namespace ko
{
MainComponent::MainComponent (AudioEngine& engineToUse)
    : engine (engineToUse)
{
    setSize (1280, 720);
}

MainComponent::~MainComponent()
{
    channelPad.reset();
    closePluginBrowser();
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e1e2e));
}

void MainComponent::showChannelNumberPad (const juce::String& title, const juce::StringArray& entryNames,
                                          const juce::Array<int>& channelIds, juce::Rectangle<int> targetScreenArea,
                                          std::function<void (int)> onPick)
{
    channelPad.reset();
    channelPad = std::make_unique<ChannelNumberPad> (title, entryNames, channelIds, std::move (onPick));

    // Never deleted inside its own callbacks (a click, the automatic pick, "X"): the
    // release waits for the next turn of the message loop.
    auto* pad = channelPad.get();
    pad->onClose = [weak = juce::WeakReference<MainComponent> (this), pad] {
        juce::MessageManager::callAsync ([weak, pad] {
            if (auto* self = weak.get(); self != nullptr && self->channelPad.get() == pad)
                self->channelPad.reset();
        });
    };

    addAndMakeVisible (*pad);
    pad->setTopLeftPosition (ChannelNumberPad::placementFor (getLocalArea (nullptr, targetScreenArea), getWidth(),
                                                             getHeight(), pad->getWidth(), pad->getHeight()));
    pad->toFront (true);
}
} // namespace ko
