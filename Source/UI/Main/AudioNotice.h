#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
/** A band across the top of the main window's rack, just below the toolbar, saying that
    the audio is stopped and what is being done about it. It lies over the rack without
    taking its clicks and follows the window's width. Message thread only. */
class AudioNotice : public juce::Component,
                    private juce::ComponentListener,
                    private juce::Timer
{
public:
    static constexpr int height = 40;

    /** Shows the text on parent, in place of the notice shown there before; an empty text
        takes the notice away. With hideAfterMs above 0 it goes by itself after that long. */
    static void show (juce::Component& parent, const juce::String& text, int hideAfterMs = 0);

    /** The notice on parent; null when none is shown. */
    static AudioNotice* find (juce::Component& parent);

    juce::String getText() const { return text; }

    ~AudioNotice() override;
    void paint (juce::Graphics&) override;

private:
    explicit AudioNotice (juce::Component& parent);
    void place();
    void componentMovedOrResized (juce::Component&, bool, bool) override;
    void componentBeingDeleted (juce::Component&) override;
    void timerCallback() override;

    juce::Component& parentComponent;
    juce::String text;
};
} // namespace ko
