#pragma once

#include "UI/Settings/AudioSettingsComponent.h"

#include <functional>
#include <memory>

/** The "Configuration" page: session auto-save, the one-tap modes of the bypass and mute
    buttons, the sessions folder, language, UI size, the start-up options and the CPU
    figures of slots and strips. Every control acts at once and saves the settings file
    at once; there is no Apply button.

    Values are read once, when the page is built: it listens to nothing, so a change made
    elsewhere while it is open shows the next time it is built. The settings window
    disables the whole page when it is built in Live mode. Message thread only. */
class ko::AudioSettingsComponent::StabilityTab : public juce::Component
{
public:
    /** The session manager may be null (the auto-save controls are then disabled and the
        folder buttons do nothing); without application properties nothing that writes a
        setting acts. The NaN/Inf configuration and the scan manager are kept for the
        owner's sake and not used here. */
    StabilityTab (WatchdogConfig* watchdog, SessionManager* sessionManager, juce::ApplicationProperties* props,
                  PluginScanManager* scanManager, std::function<void()> onPreferencesChanged);
    ~StabilityTab() override;

    void resized() override;

    /** Shows the full path of the sessions folder, or "(default)" without a session manager. */
    void refreshSessionsFolderLabel();

    /** Shows an alert without waiting for it; defaults to JUCE's asynchronous alert window.
        Tests answer in place of a person. */
    std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)> alertPresenter;

    /** Asks for a folder (title, start folder) and answers with it, or with the empty file
        when cancelled. Defaults to JUCE's asynchronous folder chooser, held in folderChooser
        so that it outlives the click. */
    std::function<void (const juce::String&, const juce::File&, std::function<void (const juce::File&)>)>
        folderPrompter;

    WatchdogConfig* const watchdog;
    SessionManager* const sessionManager;
    juce::ApplicationProperties* const props;
    PluginScanManager* const scanManager;
    const std::function<void()> onPreferencesChanged;

    // Public so the owner can look at them and tests can drive them.
    juce::Label autoSaveHeading, intervalCaption, autoSaveNote;
    juce::ToggleButton autoSaveToggle;
    juce::ComboBox intervalCombo;

    juce::Label tapHeading, tapNote;
    juce::ToggleButton bypassTapToggle, muteTapToggle;

    juce::Label folderHeading, folderLabel;
    juce::TextButton changeFolderButton, resetFolderButton;

    juce::Label languageHeading, languageCaption;
    juce::ComboBox languageCombo;

    juce::Label scaleHeading, scaleCaption;
    juce::ComboBox scaleCombo;

    juce::Label startupHeading;
    juce::ToggleButton openLastSessionToggle, warmSessionToggle, launchAtLoginToggle;

    juce::Label metersHeading, metersNote;
    juce::ToggleButton pluginAvgToggle, pluginPeakToggle, channelAvgToggle, channelPeakToggle;

    std::unique_ptr<juce::FileChooser> folderChooser;

    /** The "uiScalePercent" a UI size item stands for (0: automatic), and back. */
    static int percentForScaleItem (int itemId);
    static int scaleItemForPercent (int percent);

private:
    void intervalChosen();
    void changeFolderClicked();
    void resetFolderClicked();
    void languageChosen();
    void scaleChosen();
    void storeToggle (juce::ToggleButton&, const char* key);
    void meterToggled (juce::ToggleButton&, const char* key);
    void launchAtLoginClicked();
    void showAlert (const juce::MessageBoxOptions&);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StabilityTab)
};
