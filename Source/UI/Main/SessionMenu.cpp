/*
 * Builds the session popup menu from a snapshot of the session's state and keeps the stored list
 * of recent sessions free of paths that no longer name a file. readSessionMenuState prunes that
 * list and fills a SessionMenuState; makeSessionMenu turns the state into items without touching
 * the session. Item ids carry the position in recentPaths, so a chosen id has to be resolved
 * against the same state the menu was built from.
 */
#include "UI/Main/SessionMenu.h"

#include "Session/SessionManager.h"

namespace ko
{
juce::Font SessionMenuLookAndFeel::getPopupMenuFont()
{
    // The default sans-serif name: this look-and-feel resolves it to its own face.
    return juce::Font (popupFontHeight, juce::Font::plain);
}

namespace
{
/** A recent path still names a session file. A relative path names nothing we wrote
        (and juce::File would resolve it against whatever the working folder is). */
bool namesExistingFile (const juce::String& path)
{
    return path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile();
}
} // namespace

// Returns true only when a path was dropped and the shorter list saved; null settings give false.
bool pruneStoredRecentSessions (juce::PropertiesFile* settings)
{
    if (settings == nullptr)
        return false;

    juce::StringArray lines;
    lines.addLines (settings->getValue ("recentSessions"));

    // Runs backwards so that a removal doesn't shift the entries still to be checked.
    for (int i = lines.size(); --i >= 0;)
        if (lines[i].trim().isEmpty())
            lines.remove (i);

    lines.removeDuplicates (false);

    juce::StringArray kept;
    for (const auto& path : lines)
        if (namesExistingFile (path))
            kept.add (path);

    // Blank lines and duplicates alone cause no write: with "/a", "", "/a" stored and /a existing,
    // both counts are 1 and the stored text stays as it was.
    if (kept.size() == lines.size())
        return false;

    settings->setValue ("recentSessions", kept.joinIntoString ("\n"));
    settings->saveIfNeeded();
    return true;
}

SessionMenuState readSessionMenuState (SessionManager& session)
{
    SessionMenuState state;
    state.hasSessionFile = session.currentFile != juce::File();
    state.header = state.hasSessionFile ? session.getSessionName() : juce::translate ("No session loaded");
    state.hasAutosave = session.hasAutosave();

    // Done before the recent paths are fetched, so entries without a file have left the settings
    // by then.
    pruneStoredRecentSessions (session.settings.getUserSettings());
    state.recentPaths = session.getRecentSessionPaths();
    return state;
}

juce::String recentSessionFolderName (const juce::String& path)
{
    return juce::File (path).getParentDirectory().getFileName();
}

// For "/music/Gig/one.dat" this gives "Gig  ( /music/Gig/one.dat )".
juce::String recentSessionItemText (const juce::String& path)
{
    return recentSessionFolderName (path) + "  ( " + path + " )";
}

juce::PopupMenu makeSessionMenu (const SessionMenuState& state, juce::LookAndFeel* lookAndFeel)
{
    juce::PopupMenu menu;
    menu.setLookAndFeel (lookAndFeel);

    menu.addSectionHeader (state.header);
    menu.addItem (sessionMenuNew, juce::translate ("New session..."));
    menu.addItem (sessionMenuOpen, juce::translate ("Open session..."));

    if (! state.recentPaths.isEmpty())
    {
        juce::PopupMenu openRecent, removeRecent;
        openRecent.setLookAndFeel (lookAndFeel);
        removeRecent.setLookAndFeel (lookAndFeel);

        // Paths are shown as they are: a folder name is the user's, not ours to translate.
        for (int i = 0; i < state.recentPaths.size(); ++i)
        {
            // Both submenus use the same index: the third path gets each base plus 2. The list
            // must stay shorter than the gap between the bases, or ids would collide.
            openRecent.addItem (sessionMenuOpenRecentBase + i, recentSessionItemText (state.recentPaths[i]));
            removeRecent.addItem (sessionMenuRemoveRecentBase + i, recentSessionFolderName (state.recentPaths[i]));
        }

        // The submenu is passed by value, so it has to be filled before this.
        menu.addSubMenu (juce::translate ("Open recent"), openRecent);
        menu.addSubMenu (juce::translate ("Remove from recent list"), removeRecent);
    }

    menu.addItem (sessionMenuLoadAutosave, juce::translate ("Load latest autosave"), state.hasAutosave);
    menu.addSeparator();
    menu.addItem (sessionMenuSave, juce::translate ("Save session"), state.hasSessionFile);
    menu.addItem (sessionMenuSaveAs, juce::translate ("Save session as..."));
    menu.addSeparator();
    menu.addItem (sessionMenuClose, juce::translate ("Close session"), state.hasSessionFile);
    menu.addSeparator();
    menu.addItem (sessionMenuWelcome, juce::translate ("Welcome screen..."));
    return menu;
}
} // namespace ko
