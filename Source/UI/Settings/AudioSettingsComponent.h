#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace ko
{
struct WatchdogConfig;
class SessionManager;
class MidiLearnManager;
class RackEngine;
class SnapshotManager;
class PerformanceMode;
class PluginScanManager;
class PluginManagerComponent;
class MidiLearnTab;
class PerformanceModePanel;
class DiagnosticsTab;

/** The settings window's content: six tabs ("Performance", "Audio", "Configuration",
    "Plugins", "MIDI", "Diagnostics") and a "Help" button. It owns every tab's content; the
    engine objects it is built on outlive it. Message thread only. */
class AudioSettingsComponent : public juce::Component, public juce::ChangeListener
{
public:
    /** The "Audio" tab: device chooser, hidden-channel filter, driver latency. */
    class DeviceTab;
    /** The page of the "Configuration" tab. */
    class StabilityTab;
    /** The inner "MIDI Devices" page of the "MIDI" tab. */
    class MidiDevicesTab;

    /** Shows one page in a viewport that scrolls vertically when the window is too short
        for the page, never sideways. Without a minimum height the page is as tall as its
        rows reach (the Configuration page); with one, the page fills the panel but never
        gets shorter than that (pages whose lists take whatever height is left). */
    class ScrollPanel : public juce::Component
    {
    public:
        ScrollPanel();
        void resized() override;
        juce::Viewport viewport;
        std::function<int()> minimumHeight;
    };

    /** The "MIDI" tab: its two inner pages. */
    class MidiParentTab : public juce::Component
    {
    public:
        MidiParentTab();
        void resized() override;
        juce::TabbedComponent tabs { juce::TabbedButtonBar::TabsAtTop };
    };

    AudioSettingsComponent (juce::AudioDeviceManager& deviceManager, WatchdogConfig* watchdog,
                            SessionManager* sessionManager, juce::ApplicationProperties* props,
                            MidiLearnManager* midiLearn, RackEngine* rack, SnapshotManager* snapshots,
                            PerformanceMode* performanceMode, PluginScanManager* scanManager,
                            std::function<void()> onPreferencesChanged, std::function<void()> onHelp);
    ~AudioSettingsComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    /** Makes the tab with this (translated) name the current one; false when there is none. */
    bool showTab (const juce::String& translatedName);

    juce::TabbedComponent tabs { juce::TabbedButtonBar::TabsAtTop };
    std::unique_ptr<DeviceTab> deviceTab;
    std::unique_ptr<StabilityTab> stabilityTab;
    ScrollPanel stabilityScroll;
    /** The "Audio" and "Plugins" pages, scrolled when the window is shorter than they need. */
    ScrollPanel deviceScroll, pluginsScroll;
    juce::TooltipWindow tooltipWindow { this, 600 };
    juce::TextButton helpButton;
    std::unique_ptr<PluginManagerComponent> pluginManager;
    std::unique_ptr<MidiParentTab> midiTab;
    std::unique_ptr<MidiDevicesTab> midiDevicesTab;
    std::unique_ptr<MidiLearnTab> midiLearnTab;
    std::unique_ptr<PerformanceModePanel> performancePanel;
    std::unique_ptr<DiagnosticsTab> diagnosticsTab;

private:
    void wirePluginManager (juce::AudioDeviceManager&, WatchdogConfig*, juce::ApplicationProperties*,
                            PluginScanManager&, const std::function<void()>& onPreferencesChanged,
                            const std::function<void()>& onHelp, bool live);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioSettingsComponent)
};
} // namespace ko
