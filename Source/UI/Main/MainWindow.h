#pragma once

#include "UI/Main/WindowFit.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace ko
{
/** The main window. Closing it asks the application to quit; deleting it deletes the
    whole user interface. F11 and Ctrl+Cmd+F toggle full screen (the desktop's kiosk
    mode, no menu bar or dock), Esc leaves it. Whenever it comes to the front or becomes
    active, the plugin editor windows are put back above it. It cannot be made smaller
    than the main component's minimum size, where nothing in the toolbar overlaps.
    Message thread only. */
class MainWindow : public juce::DocumentWindow
{
public:
    MainWindow (const juce::String& title, juce::ApplicationProperties* settings);
    ~MainWindow() override;

    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;
    void moved() override;
    void broughtToFront() override;
    void activeWindowStatusChanged() override;
    void closeButtonPressed() override;
    /** The window itself is given the keyboard when it is activated with nothing inside it
        to take it back (a panel, a question or another window of the host has just
        closed): it hands it on to its content, which handles the shortcuts (Ctrl+S). */
    void focusGained (FocusChangeType cause) override;

    /** Centres the window on the primary display at the given size (in the desktop's units,
        whatever the interface scale), or at as much of it as the display leaves beside its
        title bar and borders (never below the minimum size). */
    void centreFitted (int width, int height);

    /** Enters or leaves full screen; leaving puts the window back where it was (and with its
        size, the rack back where it was scrolled to). Where the
        window manager offers full screen, it is asked too, so the window has its whole
        monitor without title bar or borders. Either way, once the window system has
        settled the new size, the window takes the size it really has, so its content
        follows the window into and out of full screen. */
    void toggleFullScreen();
    bool isFullScreenNow() const;

    /** The bounds the window had before full screen. */
    juce::Rectangle<int> getWindowedBounds() const noexcept { return windowedBounds; }

private:
    class SizeFollower;

    void keepEditorsAbove();
    void leaveFullScreen();

    juce::ApplicationProperties* settings = nullptr;
    juce::Rectangle<int> windowedBounds;
    WindowFit fit { *this };
    std::unique_ptr<SizeFollower> sizeFollower;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
} // namespace ko
