#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>

namespace ko
{
class SessionManager;

/** The application's version, the project's one version (CMake's project version, which
    the build hands to JUCE): the About box, the toolbar and the update check show and
    compare what the start-up log and the records name. */
inline constexpr const char* applicationVersion = JUCE_APPLICATION_VERSION_STRING;

/** Shows an asynchronous message box and hands the chosen button's result to the function.
    The commands below ask through this so a test can answer in place of a person. */
using AlertPresenter = std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)>;

/** Shows an alert through the presenter when one is set (tests answer through it), else as
    JUCE's asynchronous alert window; the callback may be empty. */
void presentAlert (const AlertPresenter& presenter, const juce::MessageBoxOptions& options,
                   std::function<void (int)> callback);

/** juce::AlertWindow::showAsync. */
AlertPresenter asyncAlertPresenter();

//==============================================================================
// Quit

/** Buttons of the quit prompt, by result. */
enum QuitAnswer
{
    cancelQuit = 0,
    saveThenQuit = 1,
    quitWithoutSaving = 2
};

/** What the quit flow needs from the main window. Every function may be empty except
    presentAlert. */
struct QuitHooks
{
    AlertPresenter presentAlert;
    /** False once the main component is gone: a late answer then does nothing. */
    std::function<bool()> stillAlive;
    /** The save-as flow, for a session that has no file yet. */
    std::function<void()> saveAs;
    /** Ends the application; quitApplication when empty. */
    std::function<void()> quit;
};

/** The quit prompt: a question whatever the state, worded for unsaved changes when the
    session was modified. */
juce::MessageBoxOptions quitPromptOptions (bool sessionModified);

/** Asks whether to save before quitting, then acts on the answer (handleQuitAnswer). */
void requestQuit (SessionManager& session, QuitHooks hooks);

/** Cancel: nothing. Save: an untitled session goes to the save-as flow and the application
    stays (the user quits again once it is saved); a named one is saved, and the
    application quits only when that worked, else "Could not save" is shown. Don't save,
    or any other answer: quit. Nothing at all once the main component is gone. */
void handleQuitAnswer (int result, SessionManager& session, const QuitHooks& hooks);

/** Stops the message loop of the running application, when there is one. */
void quitApplication();

//==============================================================================
// Help menu

enum HelpMenuItem
{
    helpMenuHelp = 1,
    helpMenuAbout = 2,
    helpMenuOpenLogFolder = 3
};

/** "Help", "About Corradine Stagebay...", a separator, "Open log folder...". */
juce::PopupMenu makeHelpMenu();

struct HelpActions
{
    std::function<void()> showHelp;
    std::function<void()> showAbout;
    std::function<void()> openLogFolder;
};

/** Runs the action of the chosen item; a dismissed menu (0) or an unknown id does nothing. */
void handleHelpMenuResult (int result, const HelpActions& actions);

/** The About box: the application's name, version, brand and the maker's web site. */
juce::MessageBoxOptions aboutBoxOptions (const juce::String& webSite);

/** Shows the log folder in the file manager through the desktop opener (argument vector,
    no shell); a folder that does not exist is refused. `opener` replaces the desktop
    opener (tests). */
bool revealLogFolder (const juce::File& folder, std::function<bool (const juce::File&)> opener = {});

/** The help dialog around the given content (the help window): non-blocking, Escape
    closes it, native title bar, resizable, centred on the screen. */
void launchHelpDialog (std::unique_ptr<juce::Component> content);

//==============================================================================
// Settings window

inline constexpr int settingsWindowMinWidth = 900;
inline constexpr int settingsWindowMinHeight = 640;
inline constexpr int settingsWindowMaxSize = 4096;
inline constexpr int settingsWindowDefaultWidth = 1020;
inline constexpr int settingsWindowDefaultHeight = 880;
inline constexpr juce::uint32 commandWindowBackground = 0xFF1E1E2E;

/** Where the settings window opens. Saved bounds ("x y w h", as "settingsWindowBounds"
    holds them) are used when they are at least the minimum size and the window's title
    strip (its top `titleStripHeight` pixels) lies at least partly on some display's user
    area, so the window can always be grabbed and moved; otherwise the default size at
    `currentPosition`, centred on the primary display's user area when there is one.
    (A display lookup alone always answers while any display exists, so it cannot tell
    a window left on an unplugged monitor.) */
juce::Rectangle<int> settingsWindowBoundsToRestore (const juce::String& savedBounds,
                                                    const juce::Array<juce::Rectangle<int>>& userAreas,
                                                    std::optional<juce::Rectangle<int>> primaryUserArea,
                                                    juce::Point<int> currentPosition, int titleStripHeight);

/** The same against the desktop's displays now. */
juce::Rectangle<int> settingsWindowBoundsToRestore (const juce::String& savedBounds, juce::Point<int> currentPosition,
                                                    int titleStripHeight);
} // namespace ko
