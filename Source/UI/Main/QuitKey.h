#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
/** Ctrl+Q, the keyboard's way to quit, in every window of the process: the main window,
    the settings window (plugin manager included), help, questions and plugin editors. It
    asks the application to quit as the main window's close button does, so the question
    about saving comes up the same way. Message thread only. */
class QuitKey : private juce::KeyListener, private juce::FocusChangeListener
{
public:
    /** Starts listening; later calls do nothing. The listener lives as long as the process. */
    static void install();

    /** Ctrl+Q (JUCE's Command on this platform), with no other modifier. */
    static bool matches (const juce::KeyPress& key);

private:
    QuitKey() = default;

    bool keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent) override;
    void globalFocusChanged (juce::Component* focusedComponent) override;
};
} // namespace ko
