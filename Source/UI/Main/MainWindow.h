#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
/** The main window. Closing it asks the application to quit; deleting it deletes the
    whole user interface. */
class MainWindow : public juce::DocumentWindow
{
public:
    MainWindow (const juce::String& title, juce::ApplicationProperties* settings);
    ~MainWindow() override;

    void closeButtonPressed() override;

private:
    juce::ApplicationProperties* settings = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
} // namespace ko
