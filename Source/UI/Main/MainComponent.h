#pragma once

#include "Session/SessionManager.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Channel/RackChannelComponent.h"
#include "UI/Main/ChannelNumberPad.h"
#include "UI/Main/CpuBar.h"
#include "UI/Main/MainCommands.h"
#include "UI/Main/RackView.h"
#include "UI/Main/TapTempo.h"
#include "UI/Main/UpdateChecker.h"
#include "UI/Plugins/PluginBrowserHost.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace ko
{
class AudioEngine;
class RackEngine;

/** The whole content of the main window: the toolbar across the top and the rack view
    below it (the channel strips in blocks of eight, the block bar, the add/remove panel).

    It ties the user interface to the engine: its hooks in the rack, the MIDI learn manager
    and the session manager; it listens to the performance mode, the session manager and
    the audio device manager; a 250 ms timer keeps the CPU and dropout indicators current.
    It is the drag container of every strip and slot drag, and floats the plugin picker
    and the channel number pad over the rack.

    The toolbar's children are public so that tests and the screenshot tool can reach
    them the way a person's click would. Message thread only. */
class MainComponent : public juce::Component,
                      public juce::DragAndDropContainer,
                      public juce::KeyListener,
                      public juce::ChangeListener,
                      public juce::Timer,
                      public PluginBrowserHost,
                      public ChannelNumberPadHost
{
public:
    static constexpr const char* installedVersion = applicationVersion;
    static constexpr int toolbarHeight = 48;
    /** The smallest size at which no toolbar control overlaps another, in either language;
        the rack scrolls below its own full size. */
    static constexpr int minimumWidth = 1200;
    static constexpr int minimumHeight = 600;
    static constexpr int timerPeriodMs = 250;
    static constexpr int burstWindowMs = 10000;
    static constexpr int burstAlertCount = 5;

    explicit MainComponent (AudioEngine& engine);
    ~MainComponent() override;

    //==============================================================================
    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    bool keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void timerCallback() override;
    void dragOperationEnded (const juce::DragAndDropTarget::SourceDetails& details) override;

    // PluginBrowserHost
    int getRackViewTop() const override;
    void showPluginManager() override;
    /** Plugin editor windows over the picker are set aside while it is open. */
    void keepWindowsClearOf (juce::Component& picker) override;

    // ChannelNumberPadHost
    /** Replaces the open pad with a new one beside the control at targetScreenArea. */
    void showChannelNumberPad (const juce::String& title, const juce::StringArray& entryNames,
                               const juce::Array<int>& channelIds, juce::Rectangle<int> targetScreenArea,
                               std::function<void (int)> onPick) override;

    /** The open pad; null when none. */
    ChannelNumberPad* getChannelNumberPad() const noexcept { return channelPad.get(); }

    //==============================================================================
    // Toolbar actions.

    /** Engaging saves every channel's bypass flag and bypasses all; releasing restores
        each position's saved flag (positions beyond the saved list are released). The
        button always follows, without notification. */
    void setBypassAll (bool on);
    /** As setBypassAll, for the channels' mutes. */
    void setMuteAll (bool on);

    /** Live: back to Config at once. Config: asks before entering Live. */
    void toggleModeFromBadge();
    /** The main window's kiosk full screen; nothing outside a MainWindow. */
    void toggleFullScreen();
    /** Path A <-> B for every channel; the first switch to B copies A into B. */
    void switchAbPath();
    /** Adds a channel of the type and shows its block; "Channel limit" at 48. */
    void addChannel (int channelType);
    /** Asks, then removes the last channel of the rack. In Live Mode a channel with
        latency-adding plugins is refused. */
    void onRemoveClicked();
    /** The answer to the removal question: 1 removes the last channel. */
    void handleRemoveLastResult (int result);
    /** Every plugin editor window closes. */
    void closeAllPluginWindows();

    /** One tap of TAP (the tempo follows the taps). */
    void onTapTempoClicked();
    /** TAP's click: the typed-tempo dialog with Alt (key or latch), else a tap. */
    void onTapButtonClicked();
    void showTempoEntryDialog();
    void refreshTapTempoLabel();

    /** Re-reads the editor display preference and pushes the tap modes and routing lists
        to every strip. */
    void applyLivePreferences();

    /** Opens the process-wide settings window, or closes it when it is open. */
    void onSettingsClicked();
    /** The help menu (help, About, log folder). */
    void onHelpClicked();
    /** The quit question; the answer may save, quit or do nothing. */
    void requestQuit();
    /** Closes the file choosers this window and its strips have open, and the settings
        window with its folder chooser, without an answer to them. A quit calls it before
        the modal manager goes: JUCE's chooser keeps its dialog inside itself, so only the
        chooser's owner may delete it. */
    void closeFileChoosers();

    //==============================================================================
    // Sessions (MainComponent_Session.cpp): the welcome panel, new / open / create,
    // save / save as / close / latest autosave. Every question and prompt is
    // asynchronous; its completion does nothing once this component is gone.

    /** Shows the welcome panel, modal over the main window; the choice is dispatched
        after the panel has closed. */
    void showWelcomeDialog();
    /** What a welcome-panel choice does: 1 new, 2 open, 4 open the recent session at
        path; anything else nothing. */
    void dispatchWelcomeChoice (int code, const juce::String& path);

    /** The start's reopening of a session nobody chose just now (the last one, or the
        one recovered after a crash): opens the file, and when it does not open tells the
        user as the open flow does; then the welcome panel, after that notice is answered.
        An empty file opens nothing. */
    void reopenSessionThenWelcome (const juce::File& file);
    /** The notice of a session file that did not open: which file, why (the session
        manager's lastLoadFailure) and where the copy of it kept aside is. afterwards runs
        once it has been answered. */
    void showCouldNotOpenSession (const juce::File& file, std::function<void()> afterwards = {});
    static juce::String couldNotOpenMessage (const juce::File& file, const SessionManager::LoadFailure& failure);

    void newSessionFlow();
    void openSessionFlow();
    void launchOpenChooser();
    void promptNameThenCreate();
    /** The create step after the name prompt: a new session folder under the sessions
        parent, an empty rack, the first session file. */
    void createSession (const juce::String& name);
    /** The modal session-name prompt with its touch keyboard; onDone gets the trimmed name
        after OK, or an empty text after Cancel. */
    static void promptForSessionName (const juce::String& title, const juce::String& initialName,
                                      std::function<void (juce::String)> onDone);

    /** Saves the session when it has a file; the save-as flow otherwise. */
    void saveSessionFlow();
    void saveSessionAsFlow();
    /** The save-as step after the name prompt. */
    void saveSessionAs (const juce::String& name);
    void closeSessionFlow();
    void loadLatestAutosaveFlow();

    /** The session menu (MainComponent_SessionMenu.cpp), opened from the session label. */
    void onSessionClicked();
    /** What a session-menu choice does, against the recent list the menu was built from. */
    void handleSessionMenuResult (int result, const juce::StringArray& recentPaths);

    /** Asks for a session file to open, starting in the folder; the completion gets the
        chosen file, or the empty file when cancelled. Defaults to JUCE's file chooser
        (kept in openChooser while it is open); tests answer in place of a person. */
    std::function<void (const juce::File& startFolder, std::function<void (const juce::File&)>)> openFileChooser;
    /** Asks for a session name; defaults to promptForSessionName. */
    std::function<void (const juce::String& title, const juce::String& initialName,
                        std::function<void (juce::String)>)>
        namePrompter;
    std::unique_ptr<juce::FileChooser> openChooser;
    /** The welcome panel while it is on screen. */
    juce::Component::SafePointer<juce::Component> welcomePanel;

    /** The MIDI learn manager's action: "bypassAll", "muteAll", "tapTempo",
        "channelMute:<index>", "channelBypass:<index>" (rack order, 0-based). */
    void dispatchMidiAction (const juce::String& action);

    /** The session manager's hook for a loaded session's "DeviceInfo": logs what it was
        saved with and reminds the user when it differs from the device now in use. The
        device is never changed. */
    void resolveSessionDevice (const juce::XmlElement& deviceInfo);

    /** Tells the user that a session read holds channels beyond the rack's cap, which are
        kept in the session but not played. */
    void showChannelsNotPlayed (int played, int notPlayed);

    /** Remembers an available update and turns the version label into a pulsing notice;
        an address off the maker's site is replaced by the product page. */
    void showUpdateAvailable (const juce::String& version, const juce::String& url);

    //==============================================================================
    // Indicators.

    void refreshDropIndicator();
    void resetDropCounter();
    void refreshLiveBadge();
    void applyLockableControlState();
    void refreshSessionLabel();
    void refreshAbPathButton();
    void rebuildRackUI();

    /** Both CPU figures of the last blocks, in percent of the block budget: the mean of
        the 187 most recent timed blocks and the worst of the 47 most recent. */
    struct CpuFigures
    {
        float average = 0.0f, peak = 0.0f;
    };
    static CpuFigures readCpuFigures (const RackEngine& rack);

    /** The answer to the MIDI action text: name and index (-1 without ":"). */
    struct MidiAction
    {
        juce::String name;
        int index = -1;
    };
    static MidiAction parseMidiAction (const juce::String& action);

    /** The message of the session audio reminder for saved and current driver, rate and
        buffer; empty when the two setups do not differ. */
    static juce::String sessionDeviceReminder (const juce::String& savedDriver, const juce::String& savedRate,
                                               const juce::String& savedBuffer, const juce::String& currentDriver,
                                               const juce::String& currentRate, const juce::String& currentBuffer);

    /** The version label's colour on a pulse phase (orange, alpha 102..255). */
    static juce::Colour pulseColour (float phase) noexcept;

    //==============================================================================
    /** Shows an asynchronous alert; the callback gets the button's result. Defaults to
        JUCE's alert windows; tests answer in place of a person. Also handed to the rack
        view and every strip. */
    AlertPresenter alertPresenter;

    /** Opens a web address; defaults to the desktop opener (xdg-open, no shell). */
    std::function<bool (const juce::String&)> urlOpener;

    /** Ends the application once the quit question allows it; quitApplication when empty. */
    std::function<void()> onQuit;

    //==============================================================================
    AudioEngine& engine;
    RackEngine& rack;
    PluginWindowManager pluginWindows;

    juce::TooltipWindow tooltipWindow { this, 600 };
    juce::Label logoLabel, versionLabel;
    juce::String updateUrl;
    bool updateAvailable = false;
    float pulsePhase = 0.0f;

    /** Pulses the version label while an update is available. */
    struct VersionPulse : public juce::Timer
    {
        std::function<void()> onTick;
        void timerCallback() override
        {
            if (onTick)
                onTick();
        }
    };
    VersionPulse versionPulse;

    juce::Label sessionLabel, cpuLabel;
    CpuBar cpuBar;
    juce::Label dropsLabel;
    juce::TextButton liveBadge;
    juce::TextButton bypassAllButton, muteAllButton, closePluginsButton;
    juce::TextButton fullScreenButton, settingsButton, tapButton, altButton, abPathButton;
    RackView rackView;

    bool bypassAllActive = false, muteAllActive = false;
    std::vector<bool> savedBypassStates, savedMuteStates;
    TapTempo tapTempo;

    // CPU display.
    float cpuAvgDisplay = 0.0f, cpuPeakHold = 0.0f;
    juce::uint32 cpuPeakHoldTime = 0;

    // Dropout counter.
    int lastDriverXruns = 0;
    int dropoutsTotal = 0;
    juce::uint32 lastDropoutTime = 0;
    juce::uint32 burstWindowStart = 0;
    int burstCount = 0;
    bool dropoutAlertShown = false;

private:
    void buildToolbar();
    void installEngineHooks();
    void engageChannelMutes();
    void showAlert (const juce::MessageBoxOptions& options, std::function<void (int)> callback);
    /** What the settings window is handed: each does nothing once this component is gone. */
    std::function<void()> preferencesCallback();
    std::function<void()> helpCallback();
    std::function<void (const juce::MessageBoxOptions&)> refusalPresenter();
    void showDropoutsAlert();
    void openUrl (const juce::String& url);
    void updateTimingFlags();
    void updateCpuDisplay();
    void markSessionModified();
    /** The text with "<driver>" replaced by the audio system in use (JACK, ALSA). */
    juce::String driverWording (const juce::String& text) const;

    std::unique_ptr<ChannelNumberPad> channelPad;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
} // namespace ko
