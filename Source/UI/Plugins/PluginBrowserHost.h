#pragma once

#include "UI/Plugins/PluginPickerDialog.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace ko
{
/** The component that floats the plugin picker over the rack (the main component): it
    owns at most one picker, places it beside the slot that asked for it, and deletes it
    on the message loop turn after it closes. An insert slot finds its host as its nearest
    ancestor of this class. A picker that closes itself (a choice, Cancel, Esc) hands the
    keyboard focus it held back to the host.

    The picker is a child of the host, not a window of its own: it then opens exactly where
    it is placed and takes the keys typed right after it opened, whatever the window
    manager does. Windows kept above the host's window (plugin editors) would cover it, so
    the host is asked to keep them clear of it while it is open (keepWindowsClearOf). */
class PluginBrowserHost
{
public:
    virtual ~PluginBrowserHost();

    /** Replaces the current picker with a new panel titled `title`, placed beside anchor
        (placePicker), in front with the focus. */
    void showPluginBrowser (const juce::String& title, const juce::Array<juce::PluginDescription>& plugins,
                            PluginPickerDialog::Chosen chosen, PluginPickerDialog::Latency latency,
                            juce::Component* anchor);

    /** The open picker; null when none. */
    PluginPickerDialog* getPluginBrowser() const noexcept { return pluginBrowser.get(); }

    /** Deletes the open picker now. */
    void closePluginBrowser();

    /** Top edge of the area holding the channel strips, in the host's coordinates. */
    virtual int getRackViewTop() const { return 0; }

    /** Opens the settings window on its Plugins tab ("no plugins" alert's first button). */
    virtual void showPluginManager() {}

    /** Called once the picker is in place: windows of the host that would cover it are
        kept off it for as long as it is open. */
    virtual void keepWindowsClearOf (juce::Component& picker) { juce::ignoreUnused (picker); }

    /** Where a picker goes inside a host of the given size, beside an anchor whose bounds
        are given in host coordinates. */
    static juce::Rectangle<int> placePicker (int hostWidth, int hostHeight, int rackViewTop,
                                             juce::Rectangle<int> anchor);

private:
    juce::Component& hostComponent();

    std::unique_ptr<PluginPickerDialog> pluginBrowser;
    // The posted deletion of a closed picker checks this to know the host still exists.
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
};
} // namespace ko
