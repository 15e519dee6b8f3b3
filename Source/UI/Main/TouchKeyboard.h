#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace ko
{
/** On-screen keyboard for touch screens, bound to one text editor: digits, lower-case
    letters, blank, backspace and Clear. The keys never take keyboard focus, so the editor
    keeps its caret while keys are tapped. The owner places it and decides when it shows. */
class TouchKeyboard : public juce::Component
{
public:
    /** The editor must outlive every click on the keys; the destructor does not touch it. */
    explicit TouchKeyboard (juce::TextEditor& editor);
    ~TouchKeyboard() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    int getNumKeys() const noexcept { return keys.size(); }
    juce::TextButton* getKey (int index) const noexcept { return keys[index]; }
    /** The key whose label is exactly `label` (the translated "Clear" for the clear key). */
    juce::TextButton* findKey (const juce::String& label) const noexcept;

    /** Mouse listener for the bound editor: calls onTap for touch presses only, so an
        owner can show the keyboard on demand without it popping up for mouse users. */
    class TapToggler : public juce::MouseListener
    {
    public:
        TapToggler();
        ~TapToggler() override;

        std::function<void()> onTap;

        void mouseDown (const juce::MouseEvent&) override;
    };

private:
    juce::TextButton& makeKey (const juce::String& label, std::function<void()> action);

    juce::TextEditor& editor;
    juce::OwnedArray<juce::TextButton> keys;
    int rowStarts[5] { 0, 0, 0, 0, 0 };
    juce::TextButton* backspaceKey = nullptr;
    juce::TextButton* clearKey = nullptr;
    juce::TextButton* spaceKey = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TouchKeyboard)
};
} // namespace ko
