#pragma once

#include "UI/Main/KOLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
class SessionManager;

/** The session menu's look: the program's own, with a larger popup font so the session
    paths stay readable from a stage distance. */
class SessionMenuLookAndFeel : public KOLookAndFeel
{
public:
    static constexpr float popupFontHeight = 22.0f;

    juce::Font getPopupMenuFont() override;
};

/** Item ids of the session menu. A recent entry i gets openRecentBase + i (open it) and
    removeRecentBase + i (forget it), in the order of the recent list. */
enum SessionMenuId
{
    sessionMenuNew = 1,
    sessionMenuOpen = 2,
    sessionMenuSave = 10,
    sessionMenuSaveAs = 11,
    sessionMenuClose = 12,
    sessionMenuLoadAutosave = 20,
    sessionMenuWelcome = 30,
    sessionMenuOpenRecentBase = 100,
    sessionMenuRemoveRecentBase = 200
};

/** What the session menu shows, read from the session manager when it is built. */
struct SessionMenuState
{
    juce::String header;
    bool hasSessionFile = false;
    bool hasAutosave = false;
    juce::StringArray recentPaths;
};

/** Drops the stored recent sessions whose files are gone (or are folders). The setting is
    written back only when such a path was dropped: blank lines and repeats alone leave it
    as it is, since the readers skip them anyway. True when it was written. Nothing
    without a settings file. */
bool pruneStoredRecentSessions (juce::PropertiesFile* settings);

/** Prunes the stored recent list, then reads what the menu shows. */
SessionMenuState readSessionMenuState (SessionManager& session);

/** The menu for the state; lookAndFeel (may be null) is given to it and its submenus. */
juce::PopupMenu makeSessionMenu (const SessionMenuState& state, juce::LookAndFeel* lookAndFeel);

/** A recent entry as the "Open recent" submenu shows it: folder name, then the full path. */
juce::String recentSessionItemText (const juce::String& path);

/** The name of the folder holding the session file. */
juce::String recentSessionFolderName (const juce::String& path);
} // namespace ko
