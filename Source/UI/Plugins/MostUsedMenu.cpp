/*
 * Builds a popup menu from a snapshot of the most-used plugins and turns the chosen item id back
 * into a change of the usage store. An id carries only a position, so build and apply must be
 * given the same snapshot.
 */
#include "UI/Plugins/MostUsedMenu.h"

namespace ko
{
juce::PopupMenu MostUsedMenu::build (const juce::Array<PluginUsageStats::Entry>& snapshot)
{
    juce::PopupMenu menu;

    if (snapshot.isEmpty())
    {
        // Disabled, so it only informs: it can't be chosen and its id doesn't come back as a
        // result.
        menu.addItem (emptyPlaceholderId, juce::translate ("(empty - load plugins to build the list)"), false);
        return menu;
    }

    for (int i = 0; i < snapshot.size(); ++i)
    {
        const auto& entry = snapshot.getReference (i);
        menu.addItem (firstRemoveId + i,
                      juce::translate ("Remove") + ": " + entry.name + "  (x" + juce::String (entry.count) + ")");
    }

    menu.addSeparator();
    menu.addItem (removeAllId, juce::translate ("Remove all"));
    return menu;
}

void MostUsedMenu::apply (int result, const juce::Array<PluginUsageStats::Entry>& snapshot, PluginUsageStats& stats)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (result == removeAllId)
    {
        stats.removeAll();
        stats.save();
        return;
    }

    // Undoes the offset added in build: id 102 is entry 2. A dismissed menu's 0 gives -100, which
    // the range check turns away.
    const int index = result - firstRemoveId;
    if (! juce::isPositiveAndBelow (index, snapshot.size()))
        return;

    // Saved even when the entry has gone meanwhile: the stored value then simply stays as it is.
    stats.remove (snapshot.getReference (index).identifier);
    stats.save();
}

void MostUsedMenu::show (juce::Component& button)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto snapshot = PluginUsageStats::get().topEntries (shownEntries);

    build (snapshot).showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&button),
                                    [snapshot] (int result) { apply (result, snapshot, PluginUsageStats::get()); });
}
} // namespace ko
