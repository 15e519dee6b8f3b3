/*
 * Checks the session menu at three points: the state read from the session manager, the popup
 * built from that state, and the main component's handling of a chosen item id. Menus are
 * flattened to text lines so a whole menu can be compared at once. Ids go straight to
 * handleSessionMenuResult, with the recents list the menu was built from, and the started flow is
 * seen through captured alerts, prompts, chooser calls, the log or the session itself. Some flows
 * run asynchronously, so messages are pumped before results are judged.
 */
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/SessionMenu.h"
#include "UI/Main/UpdateChecker.h"

#include <functional>
#include <memory>
#include <vector>

namespace
{
using ko::MainComponent;

/** The menu as lines: "# header", "-" separators, "<id> <text>" with " (off)" when
    disabled, "> <title>" for a submenu followed by its items indented by two blanks. */
juce::StringArray describe (const juce::PopupMenu& menu, const juce::String& indent = {})
{
    juce::StringArray lines;
    // A submenu is tested for before a plain item, so it prints by its title and not its id. The
    // recursion adds two blanks a level: item 100 inside "Open recent" becomes "  100 ...".
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        if (item.isSectionHeader)
            lines.add (indent + "# " + item.text);
        else if (item.isSeparator)
            lines.add (indent + "-");
        else if (item.subMenu != nullptr)
        {
            lines.add (indent + "> " + item.text + (item.isEnabled ? "" : " (off)"));
            lines.addArray (describe (*item.subMenu, indent + "  "));
        }
        else
            lines.add (indent + juce::String (item.itemID) + " " + item.text + (item.isEnabled ? "" : " (off)"));
    }
    return lines;
}

juce::StringArray lines (std::initializer_list<juce::String> items)
{
    juce::StringArray result;
    for (const auto& item : items)
        result.add (item);
    return result;
}

/** A real audio engine without a device and its main component on the (Xvfb) desktop;
    alerts, name prompts and the open chooser are captured instead of shown. Sessions
    live under <home>/sessions. */
class SessionMenuTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        // Set before the main component exists, so that an update check started by it goes to this
        // loopback URL. The setting is static and outlasts the fixture, which is why TearDown sets
        // it again.
        ko::UpdateChecker::setFeedUrlForTesting ("http://127.0.0.1:9/latest.json");
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);
        engine->rackEngine.clearAllChannels();
        session().setSessionsParent (sessionsParent());

        main = std::make_unique<MainComponent> (*engine);
        // The answer callback is dropped, so a flow that asks something stops at its question. The
        // same holds for the name prompt and the chooser below: tests see that they were
        // requested, not what an answer would do.
        main->alertPresenter = [this] (const juce::MessageBoxOptions& options, std::function<void (int)>)
        { alerts.add (options.getTitle()); };
        main->namePrompter = [this] (const juce::String& title, const juce::String&, std::function<void (juce::String)>)
        { prompts.add (title); };
        main->openFileChooser
            = [this] (const juce::File&, std::function<void (const juce::File&)>) { ++choosersShown; };
        ko::test::tolerateXErrors();
        main->setBounds (0, 0, 1600, 1000);
        main->addToDesktop (0);
        main->setVisible (true);
        ko::test::pumpMessagesFor (30);
    }

    void TearDown() override
    {
        // Menus and the welcome panel are closed first and messages pumped, so that pending
        // results arrive while the main component still exists. It goes next, because it was built
        // on a reference to the engine, and the engine goes last. A test may have destroyed the
        // component already, hence the null check.
        juce::PopupMenu::dismissAllActiveMenus();
        if (auto* panel = main != nullptr ? main->welcomePanel.getComponent() : nullptr)
            panel->exitModalState (0);
        ko::test::pumpMessagesFor (30);
        main.reset();
        engine->rackEngine.clearAllChannels();
        engine.reset();
        ko::UpdateChecker::setFeedUrlForTesting ({});
    }

    ko::SessionManager& session() { return engine->sessionManager; }
    juce::PropertiesFile& settings() { return *properties.getUserSettings(); }
    juce::File sessionsParent() const { return home.root().getChildFile ("sessions"); }

    /** A real session file of an empty rack at <sessions>/<name>/session.kosn. */
    juce::File makeSession (const juce::String& name)
    {
        auto file = sessionsParent().getChildFile (name).getChildFile ("session.kosn");
        file.getParentDirectory().createDirectory();
        // EXPECT and not ASSERT, since gtest's ASSERT returns without a value and this method has
        // to return the file.
        EXPECT_TRUE (session().writeRackToFile (file, false)) << name;
        return file;
    }

    void storeRecents (const juce::String& text)
    {
        // Entries are separated by newlines. They are saved at once because recentsOnDisk() reads
        // the file and not the values in memory.
        settings().setValue ("recentSessions", text);
        settings().saveIfNeeded();
    }

    /** "recentSessions" as the settings file on disk holds it now. */
    juce::String recentsOnDisk() const
    {
        // A second PropertiesFile with the same options loads the file anew, so a change made in
        // memory but not saved does not show up here.
        juce::PropertiesFile fresh (ko::settingsOptions());
        return fresh.getValue ("recentSessions");
    }

    juce::StringArray menuLines()
    {
        static ko::SessionMenuLookAndFeel lookAndFeel;
        return describe (ko::makeSessionMenu (ko::readSessionMenuState (session()), &lookAndFeel));
    }

    // Declared ahead of the engine and the component, so it is constructed before them and
    // destroyed after them, and the capture spans their whole life.
    ko::test::LogCapture log;
    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    std::unique_ptr<MainComponent> main;
    juce::StringArray alerts, prompts;
    int choosersShown = 0;
};

//==============================================================================
TEST (SessionMenuLook, LargerPlainPopupFontWithTheTouchItemHeightKept)
{
    ko::SessionMenuLookAndFeel big;
    ko::KOLookAndFeel base;

    const auto font = big.getPopupMenuFont();
    EXPECT_FLOAT_EQ (font.getHeight(), 22.0f);
    EXPECT_FALSE (font.isBold());
    EXPECT_FALSE (font.isItalic());
    EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
    EXPECT_FLOAT_EQ (base.getPopupMenuFont().getHeight(), 17.0f);

    int width = 0, height = 0;
    // The standard height passed in, 10, is below the expected 38, so the result shows a minimum
    // and not the given height.
    big.getIdealPopupMenuItemSize ("Item", false, 10, width, height);
    EXPECT_GE (height, 38);
}

TEST_F (SessionMenuTest, ItemsFollowTheSessionTheAutosaveAndTheRecents)
{
    // No session, nothing recent: no submenus, save and close off, save as on.
    EXPECT_EQ (menuLines(),
               lines ({ "# No session loaded", "1 New session...", "2 Open session...", "20 Load latest autosave (off)",
                        "-", "10 Save session (off)", "11 Save session as...", "-", "12 Close session (off)", "-",
                        "30 Welcome screen..." }));

    const auto older = makeSession ("Older Show");
    const auto current = makeSession ("Main Show");
    // Added oldest first: the newest entry comes out in front, so Main Show has index 0 with ids
    // 100 and 200, and Older Show has 101 and 201.
    session().addToRecents (older);
    session().addToRecents (current);
    session().currentFile = current;
    // The content need not be a valid session: one letter is enough for the menu to enable item
    // 20.
    ASSERT_TRUE (session().getAutosaveFile().replaceWithText ("x"));

    const auto p0 = current.getFullPathName(), p1 = older.getFullPathName();
    EXPECT_EQ (
        menuLines(),
        lines ({ "# Main Show", "1 New session...", "2 Open session...", "> Open recent",
                 "  100 Main Show  ( " + p0 + " )", "  101 Older Show  ( " + p1 + " )", "> Remove from recent list",
                 "  200 Main Show", "  201 Older Show", "20 Load latest autosave", "-", "10 Save session",
                 "11 Save session as...", "-", "12 Close session", "-", "30 Welcome screen..." }));
}

TEST_F (SessionMenuTest, HeaderAndItemTextsAreTranslated)
{
    juce::LocalisedStrings::setCurrentMappings (new juce::LocalisedStrings (
        "language: test\n\"No session loaded\" = \"Sin sesion\"\n\"Open recent\" = \"Recientes\"\n", false));
    const auto recent = makeSession ("Show");
    session().addToRecents (recent);

    // The menu text is taken while the global mappings are active. They are removed before the
    // checks, so later tests do not see them. The local name hides the lines() helper here.
    const auto lines = menuLines();
    juce::LocalisedStrings::setCurrentMappings (nullptr);

    EXPECT_EQ (lines[0], "# Sin sesion");
    EXPECT_TRUE (lines.contains ("> Recientes"));
    // Recent entries are the user's folder names: never looked up.
    EXPECT_TRUE (lines.contains ("  200 Show"));
}

TEST_F (SessionMenuTest, StoredRecentsArePrunedOnDiskOnlyWhenAPathIsGone)
{
    const auto a = makeSession ("A").getFullPathName();
    const auto b = makeSession ("B").getFullPathName();
    const auto gone = sessionsParent().getChildFile ("Gone").getChildFile ("session.kosn").getFullPathName();
    // A directory that exists, so a mere test for existence would keep it.
    const auto folder = sessionsParent().getChildFile ("A").getFullPathName();

    struct Case
    {
        const char* name;
        juce::String stored, storedAfter;
        juce::StringArray shown;
    };
    // One missing path makes the stored text be rewritten from the cleaned list: B, blank, Gone, B
    // becomes a single B. With both paths present the text stays as it was, although the menu gets
    // A, blanks, B, A as just A, B.
    const Case cases[] = {
        { "blank lines and repeats alone are left as stored",
          a + "\n\n  \n" + b + "\n" + a,
          a + "\n\n  \n" + b + "\n" + a,
          { a, b } },
        { "a missing file is dropped, order kept", a + "\n" + gone + "\n" + b, a + "\n" + b, { a, b } },
        { "a folder counts as missing", folder + "\n" + b, b, { b } },
        { "a missing path also drops blanks and repeats", b + "\n\n" + gone + "\n" + b, b, { b } },
        { "a relative path names no session", "A/session.kosn\n" + a, a, { a } },
        { "only stale entries: emptied", gone + "\n" + folder, "", {} },
        { "nothing stored", "", "", {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        storeRecents (c.stored);

        // This read also does the pruning, so the file is checked after it.
        const auto state = ko::readSessionMenuState (session());

        EXPECT_EQ (recentsOnDisk(), c.storedAfter);
        EXPECT_EQ (state.recentPaths, c.shown);
        EXPECT_EQ (describe (ko::makeSessionMenu (state, nullptr)).contains ("> Open recent"), ! c.shown.isEmpty());
    }

    EXPECT_FALSE (ko::pruneStoredRecentSessions (nullptr));
}

//==============================================================================
TEST_F (SessionMenuTest, CommandItemsStartTheirFlows)
{
    const auto current = makeSession ("Current");
    ASSERT_TRUE (session().writeRackToFile (current.getSiblingFile ("Current AutoSave.kosn"), false));

    struct Row
    {
        int id;
        const char* what;
        std::function<void()> prepare;
        std::function<bool()> started;
    };
    // prepare may be empty and adds to the common reset; started is polled until the flow shows
    // its effect. Save begins with a dirty session, so that a cleared flag proves it ran. The
    // welcome row comes last because its panel stays open until TearDown.
    const Row rows[] = {
        { 1,
          "new: the name prompt (nothing unsaved)",
          {},
          [&] { return prompts == juce::StringArray ("New session"); } },
        { 2, "open: the chooser (nothing unsaved)", {}, [&] { return choosersShown == 1; } },
        { 10, "save: over the current file", [&] { session().markDirty(); },
          [&] { return ! session().dirty && alerts.isEmpty(); } },
        { 11, "save as: the name prompt", {}, [&] { return prompts == juce::StringArray ("Save session as"); } },
        { 12, "close: asks first", {}, [&] { return alerts == juce::StringArray ("Close session?"); } },
        { 20,
          "autosave: loaded at once, the session counts as modified",
          {},
          [&] {
              // The autosave does not become the current file, and the session is dirty because
              // its own file does not hold the loaded content yet.
              return session().dirty && session().currentFile == current && log.contains ("Loaded latest autosave: ");
          } },
        { 30,
          "welcome screen, after the menu has gone",
          {},
          [&] { return main->welcomePanel.getComponent() != nullptr; } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        // The rows share one fixture, so what a former row left behind is reset. Otherwise "save
        // as" would find the title from "new" in prompts as well, and its comparison would fail.
        session().currentFile = current;
        session().dirty = false;
        alerts.clear();
        prompts.clear();
        choosersShown = 0;
        if (row.prepare)
            row.prepare();

        main->handleSessionMenuResult (row.id, {});
        EXPECT_TRUE (ko::test::pumpUntil (row.started, 1000));
    }
}

TEST_F (SessionMenuTest, RecentItemsOpenOrForgetTheEntryOfTheListTheMenuWasBuiltFrom)
{
    const auto current = makeSession ("Current");
    const auto first = makeSession ("First");
    const auto second = makeSession ("Second");
    session().addToRecents (second);
    session().addToRecents (first);
    // Kept for the whole test, as an open menu would keep it: the ids below index this list, so
    // 101 is second, and 100 and 200 are first.
    const auto recents = ko::readSessionMenuState (session()).recentPaths;
    ASSERT_EQ (recents, lines ({ first.getFullPathName(), second.getFullPathName() }));

    // Unsaved changes are not asked about: the chosen session opens.
    session().currentFile = current;
    session().markDirty();
    main->handleSessionMenuResult (101, recents);
    EXPECT_EQ (session().currentFile, second);
    EXPECT_FALSE (session().dirty);
    EXPECT_TRUE (alerts.isEmpty());

    // A recent file deleted while the menu was open is forgotten by "Remove".
    ASSERT_TRUE (first.deleteFile());
    // The path comes from the list passed in, so it can be forgotten although its file is gone.
    // The second entry has to survive, which shows that just this one was removed.
    main->handleSessionMenuResult (200, recents);
    EXPECT_FALSE (recentsOnDisk().contains (first.getFullPathName()));
    EXPECT_TRUE (recentsOnDisk().contains (second.getFullPathName()));

    // ... and "Open" on such an entry is left to the session manager to report.
    main->handleSessionMenuResult (100, recents);
    // A failed open leaves the earlier session current.
    EXPECT_EQ (session().currentFile, second);
    EXPECT_TRUE (log.contains ("cannot open '" + first.getFullPathName() + "'"));
}

TEST_F (SessionMenuTest, DismissalAndIdsOutsideEveryRangeChangeNothing)
{
    const auto current = makeSession ("Current");
    const auto other = makeSession ("Other");
    session().addToRecents (other);
    session().addToRecents (current);
    session().currentFile = current;
    session().markDirty();
    const auto recents = ko::readSessionMenuState (session()).recentPaths;
    // Two entries make 100, 101, 200 and 201 the valid recent ids. The loop below tries their
    // direct neighbours 99, 102, 199 and 202, and 0, which JUCE reports for a dismissed menu.
    ASSERT_EQ (recents.size(), 2);
    ko::test::pumpMessagesFor (30);
    const auto storedBefore = recentsOnDisk();

    // No autosave exists, so 20 does nothing either.
    for (const int result : { 0, -1, 3, 13, 20, 31, 99, 102, 199, 202, 300 })
    {
        SCOPED_TRACE (result);
        main->handleSessionMenuResult (result, recents);
        // A flow that starts asynchronously would show up only after pumping.
        ko::test::pumpMessagesFor (20);

        EXPECT_EQ (session().currentFile, current);
        EXPECT_TRUE (session().dirty);
        EXPECT_EQ (recentsOnDisk(), storedBefore);
        EXPECT_TRUE (alerts.isEmpty());
        EXPECT_TRUE (prompts.isEmpty());
        EXPECT_EQ (choosersShown, 0);
        EXPECT_EQ (main->welcomePanel.getComponent(), nullptr);
    }
}

TEST_F (SessionMenuTest, TheMenuOpensWithoutBlockingAndOutlivesTheComponentSafely)
{
    main->onSessionClicked();

    // The call has returned with the menu on screen, at least 360 pixels wide.
    juce::Component* menuWindow = nullptr;
    ASSERT_TRUE (ko::test::pumpUntil (
        [&]
        {
            // The menu is a top-level window of its own, so it is looked for among the desktop's
            // components; the main component is skipped because it is showing too.
            for (int i = juce::Desktop::getInstance().getNumComponents(); --i >= 0;)
                if (auto* c = juce::Desktop::getInstance().getComponent (i); c != main.get() && c->isShowing())
                    menuWindow = c;
            return menuWindow != nullptr;
        },
        2000));
    EXPECT_GE (menuWindow->getWidth(), 360);

    // Closing it after the component is gone reaches nothing of it.
    main.reset();
    // True means a menu was still open, so it did outlive the component.
    EXPECT_TRUE (juce::PopupMenu::dismissAllActiveMenus());
    // Gives the menu's callback time to run with the component already destroyed. One that held a
    // plain pointer to it would use freed memory.
    ko::test::pumpMessagesFor (30);
}
} // namespace
