#pragma once

#include "UI/Plugins/PluginUsageStats.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
/** The menu behind "Edit most-used plugins...": removes one of the five plugins the slot
    picker lists first, or empties the whole usage store. Message thread only. */
class MostUsedMenu
{
public:
    enum ItemId
    {
        emptyPlaceholderId = 1,
        removeAllId = 2,
        firstRemoveId = 100
    };

    static constexpr int shownEntries = 5;

    /** Shows the menu for the store's current top entries, attached to the button. The
        result handler works on its own copy of those entries and keeps no reference to the
        button, which may be gone when the menu closes. */
    static void show (juce::Component& button);

    /** The menu for a snapshot of the top entries. */
    static juce::PopupMenu build (const juce::Array<PluginUsageStats::Entry>& snapshot);

    /** What a menu result does to the store: removeAllId empties it, a removal item drops
        its snapshot entry (if still there); both save. Anything else (0: dismissed) does
        nothing. */
    static void apply (int result, const juce::Array<PluginUsageStats::Entry>& snapshot, PluginUsageStats& stats);
};
} // namespace ko
