#pragma once

#include "UI/Channel/RackChannelComponent.h"
#include "UI/Main/ChannelNumberPad.h"
#include "UI/Plugins/PluginBrowserHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace ko
{
class AudioEngine;

/** The main user interface for one audio engine. It is the drag container of the rack's
    strip and slot drags, and floats its two overlays over the rack: the plugin picker of
    an insert slot and the channel number pad of a routing menu, at most one of each. */
class MainComponent : public juce::Component,
                      public juce::DragAndDropContainer,
                      public PluginBrowserHost,
                      public ChannelNumberPadHost
{
public:
    explicit MainComponent (AudioEngine& engine);
    ~MainComponent() override;

    void paint (juce::Graphics&) override;

    /** Replaces the open pad with a new one beside the control at targetScreenArea. */
    void showChannelNumberPad (const juce::String& title, const juce::StringArray& entryNames,
                               const juce::Array<int>& channelIds, juce::Rectangle<int> targetScreenArea,
                               std::function<void (int)> onPick) override;

    /** The open pad; null when none. */
    ChannelNumberPad* getChannelNumberPad() const noexcept { return channelPad.get(); }

private:
    AudioEngine& engine;
    std::unique_ptr<ChannelNumberPad> channelPad;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
} // namespace ko
