#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
/** A 12-key pad that types digits into one text editor, for touch screens. The keys never take
    the keyboard focus, so the editor keeps its caret; they never commit the value either (the
    editor's own Return and focus-loss handlers do). Message thread only. */
class TouchNumPad : public juce::Component
{
public:
    explicit TouchNumPad (juce::TextEditor& editor);
    ~TouchNumPad() override;

    /** The key showing the given text, or nullptr. */
    juce::TextButton* getKey (const juce::String& text) const;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void press (const juce::String& keyText);

    juce::TextEditor& editor;
    juce::OwnedArray<juce::TextButton> keys;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TouchNumPad)
};
} // namespace ko
