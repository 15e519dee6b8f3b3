/*
 * Builds the settings tab for auto-save, tap modes, sessions folder, language, display scale,
 * startup and CPU meters. The constructor first fills the controls from their sources (session
 * manager, user settings, process-wide flags, startup entry) without notifications, and attaches
 * the handlers last. From then on a user's change goes from the control through its handler
 * straight to where the value lives; there is no apply step. The session manager and the
 * properties may be null, and the handlers that need them then do nothing. Combo boxes work with
 * item ids, so the code that fills a box and the code that reads it have to agree on them.
 */
#include "UI/Settings/StabilityTab.h"

#include "Foundation/Localization.h"
#include "Foundation/StartupOnBoot.h"
#include "Session/SessionManager.h"
#include "UI/Main/MainCommands.h"
#include "UI/Main/UiScale.h"
#include "UI/Settings/ButtonTapMode.h"
#include "UI/Settings/MeterDisplay.h"

namespace ko
{
namespace
{
    const juce::Colour white (0xFFFFFFFF), lightGrey (0xFFD3D3D3), grey (0xFF808080);

    // Shared base of heading(), caption() and note(), which differ in size, weight and colour.
    void style (juce::Label& label, const juce::String& text, float height, int fontStyle, juce::Colour colour)
    {
        label.setText (text, juce::dontSendNotification);
        label.setFont (juce::Font (height, fontStyle));
        label.setColour (juce::Label::textColourId, colour);
    }

    void heading (juce::Label& label, const juce::String& text, float height = 19.0f)
    {
        style (label, text, height, juce::Font::bold, white);
    }

    void caption (juce::Label& label, const juce::String& text)
    {
        style (label, text, 15.0f, juce::Font::plain, lightGrey);
    }

    void note (juce::Label& label, const juce::String& text, float height = 14.0f)
    {
        style (label, text, height, juce::Font::plain, grey);
        label.setJustificationType (juce::Justification::topLeft);
    }

    // Links a settings key to the flag that holds the meter's state while the program runs. The
    // strings have to equal the keys given to meterToggled() in the constructor; for an unknown
    // key the result is null, and the choice is then stored without changing a flag.
    std::atomic<bool>* meterFlagForKey (const juce::String& key)
    {
        if (key == "showPluginAvgMeter")
            return &MeterDisplay::pluginAvgFlag();
        if (key == "showPluginPeakMeter")
            return &MeterDisplay::pluginPeakFlag();
        if (key == "showChannelAvgMeter")
            return &MeterDisplay::channelAvgFlag();
        if (key == "showChannelPeakMeter")
            return &MeterDisplay::channelPeakFlag();
        return nullptr;
    }

    /** Takes a row of the given height off the top, never more than is left. */
    juce::Rectangle<int> take (juce::Rectangle<int>& area, int height)
    {
        return area.removeFromTop (juce::jmin (height, area.getHeight()));
    }

    // Takes a strip and drops it. Near the bottom a gap shrinks like a row, so it cannot push the
    // area below zero height.
    void gap (juce::Rectangle<int>& area, int height) { take (area, height); }
} // namespace

//==============================================================================
AudioSettingsComponent::StabilityTab::StabilityTab (WatchdogConfig* watchdogToKeep, SessionManager* sessions,
                                                    juce::ApplicationProperties* properties,
                                                    PluginScanManager* scanManagerToKeep,
                                                    std::function<void()> preferencesChanged)
    : watchdog (watchdogToKeep),
      sessionManager (sessions),
      props (properties),
      scanManager (scanManagerToKeep),
      onPreferencesChanged (std::move (preferencesChanged))
{
    // Null without properties or without a settings file. The controls read from it below then
    // show fixed fallbacks.
    auto* user = props != nullptr ? props->getUserSettings() : nullptr;

    // Session auto-save
    heading (autoSaveHeading, TRANS ("Session auto-save"));
    autoSaveToggle.setButtonText (TRANS ("Auto-save the current session"));
    autoSaveToggle.setToggleState (sessionManager != nullptr && sessionManager->autoSaveEnabled,
                                   juce::dontSendNotification);
    caption (intervalCaption, TRANS ("Save every:"));
    // The ids 1 to 3 are what intervalChosen() turns back into seconds. They start at 1 because a
    // combo box uses 0 for "nothing selected".
    intervalCombo.addItem ("30 s", 1);
    intervalCombo.addItem ("60 s", 2);
    intervalCombo.addItem ("120 s", 3);
    {
        const auto seconds = sessionManager != nullptr ? sessionManager->autoSaveIntervalSec : 60;
        // An interval that is not in the list is shown as 60 s: with 45 stored, neither test
        // matches and item 2 is selected. The manager's own value stays 45, since nothing is
        // notified.
        intervalCombo.setSelectedId (seconds == 30 ? 1 : (seconds == 120 ? 3 : 2), juce::dontSendNotification);
    }
    note (autoSaveNote,
          TRANS ("Auto-save writes to a SEPARATE recovery file inside the session folder; it never overwrites your "
                 "manual save.\nUse 'Load latest autosave' in the session menu to restore it. Skipped during a "
                 "performance and while plugins are still loading."));
    // Without a session manager there is nowhere to put the choice, so both controls are greyed
    // out.
    autoSaveToggle.setEnabled (sessionManager != nullptr);
    intervalCombo.setEnabled (sessionManager != nullptr);

    // One-tap buttons
    heading (tapHeading, TRANS ("One-tap buttons"));
    bypassTapToggle.setButtonText (TRANS ("Bypass with ONE tap (channel + plugin bypass buttons)"));
    bypassTapToggle.setTooltip (TRANS ("Bypass tap mode.\nOFF: channel + plugin BYPASS need a double tap (arm, then "
                                       "confirm).\nON: they flip on a single tap.\nDoes not affect Bypass All. Starts "
                                       "OFF every launch."));
    bypassTapToggle.setToggleState (ButtonTapMode::bypassSingleTapFlag(), juce::dontSendNotification);
    muteTapToggle.setButtonText (TRANS ("Mute with ONE tap (channel mute buttons)"));
    muteTapToggle.setTooltip (TRANS ("Mute tap mode.\nOFF: channel MUTE needs a double tap (arm, then confirm).\nON: "
                                     "it flips on a single tap.\nDoes not affect Mute All. Starts OFF every launch."));
    muteTapToggle.setToggleState (ButtonTapMode::muteSingleTapFlag(), juce::dontSendNotification);
    note (tapNote, TRANS ("Both start OFF on every launch (double tap: arm, then confirm) so a show always begins "
                          "safe. Bypass All / Mute All are never affected."));

    // Sessions folder
    heading (folderHeading, TRANS ("Sessions folder"), 17.0f);
    // Left empty here; refreshSessionsFolderLabel() fills it at the end of the constructor.
    style (folderLabel, {}, 14.0f, juce::Font::plain, lightGrey);
    changeFolderButton.setButtonText ("Change folder...");
    resetFolderButton.setButtonText ("Reset to Desktop");

    // Language
    heading (languageHeading, TRANS ("Language / Idioma"));
    caption (languageCaption, TRANS ("Language / Idioma") + ":");
    languageCombo.addItem (TRANS ("English"), 1);
    languageCombo.addItem (TRANS ("Spanish"), 2);
    // Without properties the language is unknown and the box stays without a selection.
    if (props != nullptr)
        languageCombo.setSelectedId (Localization::getLanguage (*props) == Localization::Language::Spanish ? 2 : 1,
                                     juce::dontSendNotification);

    // Display scale
    heading (scaleHeading, TRANS ("Display scale"));
    caption (scaleCaption, TRANS ("UI size") + ":");
    // These ids have to match percentForScaleItem() and scaleItemForPercent(); a new entry needs a
    // change in all three places.
    scaleCombo.addItem (TRANS ("Auto (fit screen)"), 1);
    scaleCombo.addItem ("100%", 2);
    scaleCombo.addItem ("90%", 3);
    scaleCombo.addItem ("80%", 4);
    scaleCombo.addItem ("75%", 5);
    scaleCombo.setTooltip (TRANS ("Scales the whole interface so it fits your screen. 'Auto' picks a size from your "
                                  "resolution; lower percentages make everything smaller. Applies immediately."));
    // 0 stands for Auto, so a missing key, a missing settings file and an unlisted percentage such
    // as 85 all select item 1.
    scaleCombo.setSelectedId (scaleItemForPercent (user != nullptr ? user->getIntValue ("uiScalePercent", 0) : 0),
                              juce::dontSendNotification);

    // Startup
    heading (startupHeading, TRANS ("Startup"));
    openLastSessionToggle.setButtonText (TRANS ("Open the last session on startup"));
    openLastSessionToggle.setTooltip (TRANS ("When on, the host reopens the session you used last instead of showing "
                                             "the New/Open/Recent welcome panel."));
    openLastSessionToggle.setToggleState (user != nullptr && user->getBoolValue ("openLastSessionOnStartup", false),
                                          juce::dontSendNotification);
    warmSessionToggle.setButtonText (TRANS ("Pre-load a session's plugins into RAM when it opens"));
    warmSessionToggle.setTooltip (TRANS ("Reads the session's plugin files into the OS cache (RAM) the moment you "
                                         "open it, so their first load is faster. Pure prefetch; no effect on the "
                                         "audio itself."));
    // The default of true applies when the file exists but lacks the key. With no settings file
    // the toggle shows off.
    warmSessionToggle.setToggleState (user != nullptr && user->getBoolValue ("warmSessionOnOpen", true),
                                      juce::dontSendNotification);
    launchAtLoginToggle.setButtonText (TRANS ("Start KO Stagebay when the system starts"));
    launchAtLoginToggle.setTooltip (TRANS ("Launches the host automatically at logon (per-user, no admin). "
                                           "Uses the current location of the program."));
    // Asks for the actual startup entry instead of a stored setting, so the toggle follows what is
    // really registered.
    launchAtLoginToggle.setToggleState (StartupOnBoot::isEnabled(), juce::dontSendNotification);

    // Performance meters
    heading (metersHeading, TRANS ("Performance meters"));
    pluginAvgToggle.setButtonText (TRANS ("Show plugin average CPU %"));
    pluginPeakToggle.setButtonText (TRANS ("Show plugin peak CPU %"));
    channelAvgToggle.setButtonText (TRANS ("Show channel average CPU %"));
    channelPeakToggle.setButtonText (TRANS ("Show channel peak CPU %"));
    // Relaxed order is enough for these flags: each one stands alone, and no other data is
    // published through it.
    pluginAvgToggle.setToggleState (MeterDisplay::pluginAvgFlag().load (std::memory_order_relaxed),
                                    juce::dontSendNotification);
    pluginPeakToggle.setToggleState (MeterDisplay::pluginPeakFlag().load (std::memory_order_relaxed),
                                     juce::dontSendNotification);
    channelAvgToggle.setToggleState (MeterDisplay::channelAvgFlag().load (std::memory_order_relaxed),
                                     juce::dontSendNotification);
    channelPeakToggle.setToggleState (MeterDisplay::channelPeakFlag().load (std::memory_order_relaxed),
                                      juce::dontSendNotification);
    note (metersNote,
          TRANS ("Meters show the average and recent peak CPU use of each plugin and channel. The global host meter "
                 "is always shown."),
          13.0f);

    // The element type is spelled out because labels, toggles, combo boxes and buttons have
    // different types, from which no common list type could be deduced.
    for (auto* child : std::initializer_list<juce::Component*> {
             &autoSaveHeading, &autoSaveToggle, &intervalCaption, &intervalCombo, &autoSaveNote,
             &tapHeading, &bypassTapToggle, &muteTapToggle, &tapNote,
             &folderHeading, &folderLabel, &changeFolderButton, &resetFolderButton,
             &languageHeading, &languageCaption, &languageCombo,
             &scaleHeading, &scaleCaption, &scaleCombo,
             &startupHeading, &openLastSessionToggle, &warmSessionToggle, &launchAtLoginToggle,
             &metersHeading, &pluginAvgToggle, &pluginPeakToggle, &channelAvgToggle, &channelPeakToggle, &metersNote })
        addAndMakeVisible (child);

    // Handlers last: nothing above may act.
    autoSaveToggle.onClick = [this]
    {
        if (sessionManager != nullptr)
            sessionManager->setAutoSaveEnabled (autoSaveToggle.getToggleState());
    };
    intervalCombo.onChange = [this] { intervalChosen(); };

    bypassTapToggle.onClick = [this]
    {
        // Writes straight to the process-wide flag and stores no setting here, in keeping with the
        // note that both tap modes start off on every launch. The callback, if there is one, then
        // tells the owner of the tab about the change.
        ButtonTapMode::bypassSingleTapFlag() = bypassTapToggle.getToggleState();
        if (onPreferencesChanged)
            onPreferencesChanged();
    };
    muteTapToggle.onClick = [this]
    {
        ButtonTapMode::muteSingleTapFlag() = muteTapToggle.getToggleState();
        if (onPreferencesChanged)
            onPreferencesChanged();
    };

    changeFolderButton.onClick = [this] { changeFolderClicked(); };
    resetFolderButton.onClick = [this] { resetFolderClicked(); };
    languageCombo.onChange = [this] { languageChosen(); };
    scaleCombo.onChange = [this] { scaleChosen(); };

    // The key has to be the same string the constructor reads above, or the choice would not come
    // back the next time the tab is built.
    openLastSessionToggle.onClick = [this] { storeToggle (openLastSessionToggle, "openLastSessionOnStartup"); };
    warmSessionToggle.onClick = [this] { storeToggle (warmSessionToggle, "warmSessionOnOpen"); };
    launchAtLoginToggle.onClick = [this] { launchAtLoginClicked(); };

    pluginAvgToggle.onClick = [this] { meterToggled (pluginAvgToggle, "showPluginAvgMeter"); };
    pluginPeakToggle.onClick = [this] { meterToggled (pluginPeakToggle, "showPluginPeakMeter"); };
    channelAvgToggle.onClick = [this] { meterToggled (channelAvgToggle, "showChannelAvgMeter"); };
    channelPeakToggle.onClick = [this] { meterToggled (channelPeakToggle, "showChannelPeakMeter"); };

    refreshSessionsFolderLabel();
}

AudioSettingsComponent::StabilityTab::~StabilityTab() = default;

//==============================================================================
void AudioSettingsComponent::StabilityTab::refreshSessionsFolderLabel()
{
    // Shows the folder the session manager reports, not the one that was asked for, so the label
    // stays right after both a change and a reset.
    folderLabel.setText (sessionManager != nullptr ? sessionManager->getSessionsParent().getFullPathName()
                                                   : juce::String ("(default)"),
                         juce::dontSendNotification);
}

// Gives 100, 90 and 80 for items 2, 3 and 4: item 3 is 120 - 30 = 90. Item 5 breaks the pattern,
// which would give 70, and is handled apart. Item 1 and "nothing selected" (0) give 0, meaning
// Auto.
int AudioSettingsComponent::StabilityTab::percentForScaleItem (int itemId)
{
    if (itemId >= 2 && itemId <= 4)
        return 120 - 10 * itemId;
    return itemId == 5 ? 75 : 0;
}

// The inverse of percentForScaleItem() for the listed sizes: 80 gives item 4, and 120 - 40 is 80
// again. Other values fall back to Auto, so a hand-edited setting still selects an entry.
int AudioSettingsComponent::StabilityTab::scaleItemForPercent (int percent)
{
    switch (percent)
    {
        case 100:
            return 2;
        case 90:
            return 3;
        case 80:
            return 4;
        case 75:
            return 5;
        default:
            return 1;
    }
}

void AudioSettingsComponent::StabilityTab::intervalChosen()
{
    if (sessionManager == nullptr)
        return;

    const auto id = intervalCombo.getSelectedId();
    // With nothing selected the id is 0. Without this test it would fall through to the last case
    // below and set 120 seconds.
    if (id < 1 || id > 3)
        return;

    // Stores both auto-save keys and restarts a running timer from now at the new period;
    // the same interval again does nothing.
    sessionManager->setAutoSaveIntervalSec (id == 1 ? 30 : (id == 2 ? 60 : 120));
}

void AudioSettingsComponent::StabilityTab::changeFolderClicked()
{
    if (sessionManager == nullptr)
        return;

    // The answer may come after the settings window has closed.
    auto done = [safeThis = juce::Component::SafePointer<StabilityTab> (this)] (const juce::File& chosen)
    {
        // A cancelled dialog answers with an empty File. It has to stop here, because
        // resetFolderClicked() passes that same value on purpose to go back to the default folder.
        if (safeThis == nullptr || safeThis->sessionManager == nullptr || chosen == juce::File())
            return;

        safeThis->sessionManager->setSessionsParent (chosen);
        safeThis->refreshSessionsFolderLabel();
    };

    const auto title = TRANS ("Choose where to keep your sessions");
    const auto start = sessionManager->getSessionsParent();

    if (folderPrompter)
    {
        // The callback is moved away on this path, which therefore has to return; the dialog below
        // needs it intact.
        folderPrompter (title, start, std::move (done));
        return;
    }

    // Kept in a member because the chooser has to outlive this call: destroying it would end the
    // dialog before the user answers. A second click replaces the earlier chooser.
    folderChooser = std::make_unique<juce::FileChooser> (title, start, juce::String());
    folderChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                                [done] (const juce::FileChooser& chooser) { done (chooser.getResult()); });
}

void AudioSettingsComponent::StabilityTab::resetFolderClicked()
{
    if (sessionManager == nullptr)
        return;

    // An empty File stands for "no folder of my own". The label is then refreshed to show which
    // folder the manager uses instead.
    sessionManager->setSessionsParent (juce::File());
    refreshSessionsFolderLabel();
}

void AudioSettingsComponent::StabilityTab::languageChosen()
{
    if (props == nullptr)
        return;

    // Every selection other than item 2 counts as English, matching the fallback in the
    // constructor.
    const bool spanish = languageCombo.getSelectedId() == 2;
    if (auto* user = props->getUserSettings())
    {
        // Saved at once, since the alert below asks for a restart and the next start has to find
        // the choice. Without a settings file the language still switches, but for this run only.
        user->setValue ("uiLanguage", spanish ? "es" : "en");
        user->saveIfNeeded();
    }

    // Affects texts translated from now on. Labels and buttons already built keep their old
    // strings, which is why a restart is asked for.
    Localization::installLanguage (spanish ? Localization::Language::Spanish : Localization::Language::English);

    // Built after the switch, so the alert already speaks the chosen language.
    showAlert (juce::MessageBoxOptions()
                   .withIconType (juce::MessageBoxIconType::InfoIcon)
                   .withTitle (TRANS ("Restart required"))
                   .withMessage (TRANS ("Restart Corradine Stagebay to apply the language change."))
                   .withButton (TRANS ("OK")));
}

void AudioSettingsComponent::StabilityTab::scaleChosen()
{
    if (props == nullptr)
        return;

    if (auto* user = props->getUserSettings())
    {
        // Stored before the scale is applied: UiScale::apply() is given no percentage, just the
        // properties, so the new value has to be in them by then. Choosing "90%" is item 3 and
        // stores 90; Auto stores 0.
        user->setValue ("uiScalePercent", percentForScaleItem (scaleCombo.getSelectedId()));
        user->saveIfNeeded();
    }

    UiScale::apply (*props);
}

// Shared by the startup toggles and the meter toggles. It writes the toggle's present state, which
// the click has already changed, and saves at once so that the choice does not depend on a clean
// exit.
void AudioSettingsComponent::StabilityTab::storeToggle (juce::ToggleButton& toggle, const char* key)
{
    if (props == nullptr)
        return;

    if (auto* user = props->getUserSettings())
    {
        user->setValue (key, toggle.getToggleState());
        user->saveIfNeeded();
    }
}

void AudioSettingsComponent::StabilityTab::meterToggled (juce::ToggleButton& toggle, const char* key)
{
    if (props == nullptr)
        return;

    // The flag is set first so that code reading it sees the change right away; the settings file
    // then keeps the choice for later.
    if (auto* flag = meterFlagForKey (key))
        flag->store (toggle.getToggleState(), std::memory_order_relaxed);

    storeToggle (toggle, key);
}

void AudioSettingsComponent::StabilityTab::launchAtLoginClicked()
{
    // Trusts the outcome, not the click: the request may fail, so the state is read back and the
    // toggle may jump back to off. Setting it silently keeps this handler from running again.
    StartupOnBoot::setEnabled (launchAtLoginToggle.getToggleState());

    // An entry that could not be written is removed again: show what the desktop will do.
    launchAtLoginToggle.setToggleState (StartupOnBoot::isEnabled(), juce::dontSendNotification);
}

void AudioSettingsComponent::StabilityTab::showAlert (const juce::MessageBoxOptions& options)
{
    // The callback is empty because the one alert shown here has a single OK button and nothing
    // depends on the answer.
    presentAlert (alertPresenter, options, {});
}

//==============================================================================
void AudioSettingsComponent::StabilityTab::resized()
{
    // The rows and gaps add up to 884 pixels, or 908 with the margins. On a lower tab the controls
    // at the bottom suffer first: at a height of 900 the area is 876, the items before the last
    // note use 844, and the note gets 32 instead of 40.
    auto area = getLocalBounds().reduced (16, 12);

    // Captures the area by reference, so that row() and gap() eat into the same rectangle and
    // their calls decide the order from top to bottom.
    auto row = [&area] (int height) { return take (area, height); };

    autoSaveHeading.setBounds (row (30));
    gap (area, 4);
    {
        // The widest row: 280 + 10 + 110 + 110 is 510, so the tab needs 542 pixels with its
        // margins. On a narrower one the interval box is cut first.
        auto r = row (32);
        autoSaveToggle.setBounds (r.removeFromLeft (280));
        r.removeFromLeft (10);
        intervalCaption.setBounds (r.removeFromLeft (110));
        intervalCombo.setBounds (r.removeFromLeft (110));
    }
    gap (area, 4);
    autoSaveNote.setBounds (row (44));
    gap (area, 10);

    tapHeading.setBounds (row (30));
    gap (area, 4);
    bypassTapToggle.setBounds (row (32));
    muteTapToggle.setBounds (row (32));
    gap (area, 2);
    tapNote.setBounds (row (30));
    gap (area, 10);

    folderHeading.setBounds (row (30));
    gap (area, 4);
    folderLabel.setBounds (row (32));
    gap (area, 2);
    {
        // Works on a copy of the row, so cutting it from the left does not change the height still
        // left in the area.
        auto r = row (32);
        changeFolderButton.setBounds (r.removeFromLeft (150));
        r.removeFromLeft (10);
        resetFolderButton.setBounds (r.removeFromLeft (150));
    }
    gap (area, 10);

    languageHeading.setBounds (row (30));
    gap (area, 4);
    {
        auto r = row (32);
        languageCaption.setBounds (r.removeFromLeft (160));
        languageCombo.setBounds (r.removeFromLeft (160));
    }
    gap (area, 12);

    scaleHeading.setBounds (row (30));
    gap (area, 4);
    {
        auto r = row (32);
        scaleCaption.setBounds (r.removeFromLeft (160));
        scaleCombo.setBounds (r.removeFromLeft (300)); // "Auto (fit to the display)" in full, in Spanish too
    }
    gap (area, 12);

    // The three startup toggles follow each other without a gap, unlike the meter toggles below
    // with 2 pixels between them; both differences count towards the total height.
    startupHeading.setBounds (row (30));
    gap (area, 4);
    openLastSessionToggle.setBounds (row (32));
    warmSessionToggle.setBounds (row (32));
    launchAtLoginToggle.setBounds (row (32));
    gap (area, 12);

    // This last section begins 684 pixels below the top of the tab (672 of rows and gaps plus the
    // 12 pixel margin) and needs 212 more. A row added above moves it down, and the tab's height
    // has to grow by as much.
    metersHeading.setBounds (row (30));
    gap (area, 4);
    pluginAvgToggle.setBounds (row (32));
    gap (area, 2);
    pluginPeakToggle.setBounds (row (32));
    gap (area, 2);
    channelAvgToggle.setBounds (row (32));
    gap (area, 2);
    channelPeakToggle.setBounds (row (32));
    gap (area, 4);
    metersNote.setBounds (row (40));
}
} // namespace ko
