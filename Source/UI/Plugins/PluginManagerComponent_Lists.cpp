#include "UI/Plugins/PluginManagerComponent.h"

#include "Catalogue/PluginScanManager.h"
#include "UI/Main/AlertKeys.h"

#include <mutex>

namespace ko
{
namespace
{
// Scan-failed and DAW-locked paths are stored lower-cased while catalogue entries keep their
// case, so path comparisons between the two never look at letter case.
bool containsPath (const juce::StringArray& paths, const juce::String& path)
{
    return paths.contains (path, true);
}

// Copies the set while holding listMutex and returns the copy, so refreshLists can loop over the
// paths and call other code without keeping the lock.
juce::StringArray copyPaths (PluginScanManager& m, const CatalogueKeySet& set)
{
    juce::StringArray paths;
    const std::lock_guard<std::mutex> lock (m.listMutex);
    for (const auto& p : set)
        paths.add (juce::String::fromUTF8 (p.c_str()));
    return paths;
}
} // namespace

// Uses the provider's rate only when both its rate and its block size are usable, and otherwise
// falls back to 48000. The result is therefore above zero, which the high-latency sweep needs
// because it divides by it.
double PluginManagerComponent::displaySampleRate() const
{
    if (measureConfigProvider)
    {
        const auto config = measureConfigProvider();
        if (config.sampleRate > 0.0 && config.blockSize >= 1)
            return config.sampleRate;
    }
    return 48000.0;
}

// Builds a list row from nothing but a stored path. With Audio Units allowed,
// "AudioUnit:Effects/abc" gets the name "abc", the text after the last slash; "/x/comp.vst3" gets
// "comp". With allowAudioUnit false the path is treated as a VST3 file whatever its prefix.
juce::PluginDescription PluginManagerComponent::makeFileRow (const juce::String& storedPath,
                                                             const juce::String& stateText, bool allowAudioUnit)
{
    juce::PluginDescription row;
    row.fileOrIdentifier = storedPath;
    const bool audioUnit = allowAudioUnit && storedPath.startsWithIgnoreCase ("AudioUnit:");
    row.pluginFormatName = audioUnit ? "AudioUnit" : "VST3";
    if (audioUnit)
    {
        const int slash = storedPath.lastIndexOfChar ('/');
        row.name = slash >= 0 ? storedPath.substring (slash + 1) : storedPath;
    }
    else
    {
        // The unchecked factory takes the text as it is, so a stored path that is not absolute
        // does not trip JUCE's path assertion.
        row.name = juce::File::createFileWithoutCheckingPath (storedPath).getFileNameWithoutExtension();
    }
    // The manufacturer field carries the state text, so the row itself shows why the file is
    // listed.
    row.manufacturerName = stateText;
    return row;
}

// Sorts the known plugins into buckets, adds path-only rows to the Blacklist, filters and orders
// each bucket, then updates lists, titles and buttons. Must run on the message thread, and the
// caller must not hold listMutex, since copyPaths locks it and a std::mutex cannot be locked twice
// by one thread.
void PluginManagerComponent::refreshLists()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto query = searchBox.getText().trim();
    auto& m = scanManager;

    juce::Array<juce::PluginDescription> catalogueRows, myRows, blacklistRows;
    juce::StringArray blacklistedFiles;
    for (const auto& d : m.knownList.getTypes())
    {
        catalogueRows.add (d);
        // The user blacklist is tested first, so a plugin marked both ways appears in the
        // Blacklist and not in My list. The catalogue keeps a row for it either way.
        if (m.isUserBlacklisted (d))
        {
            blacklistRows.add (d);
            // Remembered so the two path loops below do not add a second row for a file that
            // already has a full description here.
            blacklistedFiles.add (d.fileOrIdentifier);
        }
        else if (m.isInMyList (d))
        {
            myRows.add (d);
        }
    }

    // Failed scans come before locked files and record their path, so a path in both sets yields
    // one row, marked "scan failed".
    for (const auto& path : copyPaths (m, m.scanFailedFiles))
    {
        if (containsPath (blacklistedFiles, path))
            continue;
        blacklistRows.add (makeFileRow (path, juce::translate ("scan failed"), true));
        blacklistedFiles.add (path);
    }
    for (const auto& path : copyPaths (m, m.dawLockedFiles))
    {
        if (containsPath (blacklistedFiles, path))
            continue;
        blacklistRows.add (makeFileRow (path, juce::translate ("DAW-locked"), false));
        blacklistedFiles.add (path);
    }

    catalogueRows = filterAndOrder (catalogueRows, query, sortField, ascending, m);
    myRows = filterAndOrder (myRows, query, sortField, ascending, m);
    blacklistRows = filterAndOrder (blacklistRows, query, sortField, ascending, m);
    catalogueList->setItems (std::move (catalogueRows));
    myListList->setItems (std::move (myRows));
    blacklistList->setItems (std::move (blacklistRows));

    const auto titleOf = [] (const juce::String& name, int count) { return name + " (" + juce::String (count) + ")"; };
    // The counts are read back from the lists, so the titles must be set after the setItems calls
    // above.
    catalogueTitle.setText (titleOf (juce::translate ("All plugins"), catalogueList->getNumRows()),
                            juce::dontSendNotification);
    myListTitle.setText (titleOf (juce::translate ("My list"), myListList->getNumRows()), juce::dontSendNotification);
    blacklistTitle.setText (titleOf (juce::translate ("Blacklist"), blacklistList->getNumRows()),
                            juce::dontSendNotification);

    updateMoveButtonsEnabled();
}

// Moving plugins is blocked while the panel is locked, a scan thread exists or a measurement runs.
// Call this again whenever one of those three changes.
void PluginManagerComponent::updateMoveButtonsEnabled()
{
    const bool scanning = scanManager.scannerThread != nullptr;
    const bool enabled = ! locked && ! scanning && ! measuring;
    for (auto* b : { &addToMyListButton, &blacklistFromCatalogueButton, &blacklistFromMyListButton, &removeButton,
                     &restoreButton, &blacklistHighLatencyButton, &blacklistInstrumentButton,
                     &blacklistAuDuplicatesButton, &blacklistVst3DuplicatesButton })
        b->setEnabled (enabled);
    // Differs from the others: it stays enabled during a measurement, even if the panel is locked
    // or a scan is running by then.
    measureButton.setEnabled (measuring || (! locked && ! scanning));
}

// Applies one target state to a group of plugins, then refreshes and rewrites the status line. A
// caller with its own message must set it after this returns, as finishSweep does.
void PluginManagerComponent::moveToState (const juce::Array<juce::PluginDescription>& plugins, TargetState target)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (locked || plugins.isEmpty())
        return;

    auto& m = scanManager;
    int notAdded = 0;
    {
        // The inner braces end the batch before refreshLists runs, so the lists are not rebuilt in
        // the middle of it.
        PluginScanManager::ScopedExclusionBatch batch (m);
        for (const auto& d : plugins)
        {
            switch (target)
            {
                case toMyList:
                    // The file entry is removed only if My list accepted the plugin; a refusal
                    // leaves the blacklist as it was and is counted for the status line.
                    if (m.setInMyList (d, true))
                        m.removeFileFromBlacklist (d.fileOrIdentifier);
                    else
                        ++notAdded;
                    break;
                case toCatalogue:
                    // Clears the user blacklist mark, the file entry and the My list mark, so this
                    // one target serves both "Remove from My list" and "Restore to catalogue".
                    m.setUserBlacklisted (d, false, {});
                    m.removeFileFromBlacklist (d.fileOrIdentifier);
                    m.setInMyList (d, false);
                    break;
                case toBlacklist:
                default:
                    m.setUserBlacklisted (d, true, {});
                    break;
            }
        }
    }

    refreshLists();

    auto status = juce::translate ("Manager");
    if (notAdded > 0)
        status << "  -  " << juce::String (notAdded) << " "
               << juce::translate ("plugin(s) not added: they are in the Blacklist (use Restore first)");
    statusLabel.setText (status, juce::dontSendNotification);
}
} // namespace ko

namespace ko
{
namespace
{
// Numbering starts at 1 because a JUCE popup menu reports 0 when it is dismissed without a choice.
enum RowMenuItem
{
    addToMyListItem = 1,
    sendToBlacklistItem,
    removeFromMyListItem,
    restoreItem,
    timeBypassItem,
    reasonItem
};

// Reads the leading decimal number of the text, 0 when there is none.
double leadingNumber (const juce::String& text)
{
    return text.trimStart().getDoubleValue();
}
} // namespace

// Builds the menu from the plugin's current marks without changing anything. While the panel is
// locked or scanning the items still show but are disabled.
juce::PopupMenu PluginManagerComponent::buildRowMenu (PluginBucket bucket, const juce::PluginDescription& d)
{
    auto& m = scanManager;
    const bool blacklisted = m.isUserBlacklisted (d);
    const bool mine = m.isInMyList (d);
    const bool canEdit = ! locked && scanManager.scannerThread == nullptr;

    juce::PopupMenu menu;
    // The last two arguments are enabled and ticked: a plugin already in My list shows a tick and
    // cannot be added again.
    menu.addItem (addToMyListItem, juce::translate ("Add to My list"), canEdit && ! mine && ! blacklisted, mine);
    menu.addItem (sendToBlacklistItem, juce::translate ("Send to Blacklist"), canEdit && ! blacklisted, blacklisted);
    menu.addItem (removeFromMyListItem, juce::translate ("Remove from My list"), canEdit && mine, false);
    // Rows made from a failed or locked path may carry no user blacklist mark, so the bucket is
    // tested as well; otherwise they would have no way back.
    if (blacklisted || bucket == blacklistBucket)
        menu.addItem (restoreItem, juce::translate ("Restore to catalogue"), canEdit, false);
    menu.addSeparator();

    auto bypassText = juce::translate ("Set Time Bypass...");
    const double seconds = m.getTimeBypassSeconds (d);
    if (seconds > 0.0)
        bypassText << " (" << juce::String (seconds, 1) << " s)";
    menu.addItem (timeBypassItem, bypassText, canEdit, false);
    if (blacklisted)
        menu.addItem (reasonItem, juce::translate ("Edit blacklist reason..."), canEdit, false);
    return menu;
}

void PluginManagerComponent::runRowMenuChoice (int itemId, const juce::PluginDescription& d)
{
    switch (itemId)
    {
        case addToMyListItem:
            moveToState ({ d }, toMyList);
            break;
        case sendToBlacklistItem:
            moveToState ({ d }, toBlacklist);
            break;
        case removeFromMyListItem:
        case restoreItem:
            moveToState ({ d }, toCatalogue);
            break;
        case timeBypassItem:
            editTimeBypass (d);
            break;
        case reasonItem:
            editBlacklistReason (d);
            break;
        default:
            break;
    }
}

void PluginManagerComponent::showRowContextMenu (PluginBucket bucket, const juce::PluginDescription& description)
{
    // The menu returns at once and answers later. The description is captured by value and the
    // panel through a SafePointer, so neither the row nor the panel has to outlive the menu.
    juce::Component::SafePointer<PluginManagerComponent> panel (this);
    buildRowMenu (bucket, description)
        .showMenuAsync ({},
                        [panel, description] (int result)
                        {
                            if (result != 0 && panel != nullptr)
                                panel->runRowMenuChoice (result, description);
                        });
}

namespace
{
// A question with one text field and Save / Cancel. onSave gets the text after Save, while
// the panel still exists; Cancel or a vanished panel does nothing.
void askForText (PluginManagerComponent& owner, const juce::String& title, const juce::String& message,
                 const juce::String& field, const juce::String& initial, const juce::String& placeholder,
                 std::function<void (PluginManagerComponent&, const juce::String&)> onSave)
{
    auto* window = new juce::AlertWindow (title, message, juce::AlertWindow::QuestionIcon, nullptr);
    window->addTextEditor (field, initial, placeholder);
    window->addButton (juce::translate ("Save"), 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton (juce::translate ("Cancel"), 0, juce::KeyPress (juce::KeyPress::escapeKey));
    AlertKeys::focusFieldsFirst (*window);

    juce::Component::SafePointer<PluginManagerComponent> panel (&owner);
    window->enterModalState (true, juce::ModalCallbackFunction::create (
                                       [panel, window, field, onSave = std::move (onSave)] (int result)
                                       {
                                           // Takes ownership of the window first, so it is deleted
                                           // on Save, on Cancel and when the panel is gone. The
                                           // text is read while the window is still alive.
                                           std::unique_ptr<juce::AlertWindow> owned (window);
                                           if (result == 1 && panel != nullptr)
                                               onSave (*panel, owned->getTextEditorContents (field));
                                       }));
}
} // namespace

void PluginManagerComponent::editTimeBypass (const juce::PluginDescription& description)
{
    if (locked)
        return;

    const double seconds = scanManager.getTimeBypassSeconds (description);
    askForText (*this, juce::translate ("Time Bypass"),
                juce::translate ("Seconds the channel stays on the DRY signal after loading this plugin (it "
                                 "processes/warms up meanwhile), then switches to the plugin. 0 = off."),
                "sec", seconds > 0.0 ? juce::String (seconds, 1) : juce::String(), juce::translate ("e.g. 6"),
                [description] (PluginManagerComponent& panel, const juce::String& text)
                {
                    // The entry is limited to 0 to 60 seconds: "90" stores 60, while "-3" or a
                    // text without a number becomes 0 and removes the bypass.
                    const double value = juce::jlimit (0.0, 60.0, leadingNumber (text));
                    auto& m = panel.scanManager;
                    {
                        // The lock covers only the map change. It must be released before
                        // refreshLists, which locks the same mutex through copyPaths.
                        const std::lock_guard<std::mutex> lock (m.listMutex);
                        const auto id = description.createIdentifierString().toStdString();
                        if (value > 0.0)
                            m.pluginTimeBypass[id] = value;
                        else
                            m.pluginTimeBypass.erase (id);
                    }
                    m.saveToProperties();
                    panel.refreshLists();
                });
}

void PluginManagerComponent::editBlacklistReason (const juce::PluginDescription& description)
{
    // Saving a reason also sets the blacklist mark, so the dialog opens only for a plugin that
    // already has it; otherwise editing a reason would blacklist the plugin.
    if (locked || ! scanManager.isUserBlacklisted (description))
        return;

    askForText (*this, juce::translate ("Reason for blacklist"), juce::translate ("Why is this plugin in the blacklist?"),
                "reason", scanManager.getUserBlacklistReason (description),
                juce::translate ("Examples: requires licence, high latency, VSTi not used"),
                [description] (PluginManagerComponent& panel, const juce::String& text)
                {
                    panel.scanManager.setUserBlacklisted (description, true, text);
                    panel.refreshLists();
                });
}
} // namespace ko
