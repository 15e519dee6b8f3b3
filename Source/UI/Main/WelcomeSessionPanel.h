#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace ko
{
/** The panel every normal run starts at: new session, open one from disk, go on without
    one, or reopen one of the newest recent sessions; the audio device chooser sits inside
    it so the interface can be checked before the show, and a row offers a newer version
    when the update check finds one.

    The panel only reports the choice. The owner passes a result function, shows the panel
    with show(), and runs the chosen flow after the panel has gone (the result function is
    called while the panel still exists, so it should post the work, not do it).

    Typical use by the main component:

        auto panel = std::make_unique<WelcomeSessionPanel> (recents, deviceManager,
            [weak] (int code, juce::String path) { ...post dispatch of code/path... });
        welcomePanel = WelcomeSessionPanel::show (std::move (panel));

    Message thread only. */
class WelcomeSessionPanel : public juce::Component
{
public:
    /** What the result function and the modal return value carry. */
    enum Result
    {
        dismissed = 0,       // a click on another window; the result function is not called
        newSession = 1,      // "Create a new session..."
        openFromDisk = 2,    // "Open a session from disk..."
        continueWithout = 3, // "Continue without a session"
        openRecent = 4       // a recent-session button; the path is that session's file
    };

    static constexpr int panelWidth = 640;
    static constexpr int maxRecentButtons = 6;
    static constexpr int minWidth = 560, minHeight = 420, maxWidth = 1400, maxHeight = 1200;

    /** recentPaths: session files, newest first (only the first six get a button).
        onResult: called with a Result from 1 to 4 and, for 4, the session file's full path
        (empty otherwise), just before the panel leaves the modal state with the same code.
        Starts an update check of its own; its answer is dropped if the panel is gone. */
    WelcomeSessionPanel (const juce::StringArray& recentPaths, juce::AudioDeviceManager& deviceManager,
                         std::function<void (int, juce::String)> onResult);
    ~WelcomeSessionPanel() override;

    /** Puts the panel on the desktop as an undecorated window of its own (a normal window,
        so the window manager gives it the keyboard focus), 640 wide and as high as
        heightFor says, centred on the primary display, in front with the focus, and modal.
        The modal manager deletes it when it leaves the modal state; onDismissed (for tests)
        then gets the modal return value. Returns the panel, owned by the desktop now. */
    static WelcomeSessionPanel* show (std::unique_ptr<WelcomeSessionPanel> panel,
                                      std::function<void (int)> onDismissed = {});

    /** The panel's height for this many recent sessions, with or without the update row. */
    static int heightFor (int recentCount, bool updateRowVisible);

    /** What the update check's completion does when a newer version exists: shows the row
        "Update available  (<version>)", grows the panel and centres it again. url is kept
        for "Update now", which opens it only when it is on the maker's site. */
    void showUpdate (const juce::String& version, const juce::String& url);
    bool isUpdateRowVisible() const noexcept { return updateRowVisible; }

    /** Opens addresses for "Update now"; empty means the desktop's opener. Tests capture. */
    std::function<bool (const juce::String&)> urlOpener;

    // The children, for the owner's keyboard handling, tests and screenshots.
    juce::TextButton& getNewButton() noexcept { return newButton; }
    juce::TextButton& getOpenButton() noexcept { return openButton; }
    juce::TextButton& getContinueButton() noexcept { return continueButton; }
    juce::TextButton& getUpdateNowButton() noexcept { return updateNowButton; }
    juce::TextButton& getNoButton() noexcept { return noButton; }
    juce::Label& getTitleLabel() noexcept { return titleLabel; }
    juce::Label& getSubtitleLabel() noexcept { return subtitleLabel; }
    juce::Label& getUpdateLabel() noexcept { return updateLabel; }
    juce::Label& getRecentListLabel() noexcept { return recentListLabel; }
    juce::Component& getDeviceChooser() noexcept { return *deviceChooser; }
    juce::Component& getCornerResizer() noexcept { return cornerResizer; }
    int getNumRecentButtons() const noexcept { return recentButtons.size(); }
    juce::TextButton* getRecentButton (int index) const noexcept { return recentButtons[index]; }

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;
    /** A click on another window of the application closes the panel with 0. */
    void inputAttemptWhenModal() override;

private:
    void choose (int code, const juce::String& path);
    void hideUpdateRow();
    void openUpdatePage();
    void setHeightKeepingPosition (int height);
    void centreOnPrimaryDisplay();

    juce::StringArray recentPaths;
    std::function<void (int, juce::String)> onResult;
    // The audio device chooser (a ko::DeviceChooserComponent on the engine's device manager).
    std::unique_ptr<juce::Component> deviceChooser;
    juce::Label titleLabel, subtitleLabel, recentListLabel;
    juce::TextButton newButton, openButton, continueButton;
    juce::OwnedArray<juce::TextButton> recentButtons;
    juce::Label updateLabel;
    juce::TextButton updateNowButton, noButton;
    bool updateRowVisible = false;
    juce::String updateUrl;
    juce::ComponentDragger dragger;
    juce::ComponentBoundsConstrainer constrainer;
    juce::ResizableCornerComponent cornerResizer { this, &constrainer };

    JUCE_DECLARE_WEAK_REFERENCEABLE (WelcomeSessionPanel)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WelcomeSessionPanel)
};
} // namespace ko
