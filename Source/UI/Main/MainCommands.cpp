/*
 * Builds the quit prompt, the help menu, the About box and the help dialog, and decides what
 * follows from the user's answers, holding no state of its own. A quit runs from requestQuit
 * through the presenter to handleQuitAnswer, which saves, diverts to the save-as flow or ends the
 * application. Alerts, the quit step and the folder opener can be passed in as functions, so these
 * decisions can run without real windows. The settings window placement is split in the same
 * spirit: one overload reads the displays, the other only computes on rectangles.
 */
#include "UI/Main/MainCommands.h"

#include "Platform/DesktopOpen.h"
#include "Session/SessionManager.h"

namespace ko
{
AlertPresenter asyncAlertPresenter()
{
    return [] (const juce::MessageBoxOptions& options, std::function<void (int)> onResult)
    { juce::AlertWindow::showAsync (options, std::move (onResult)); };
}

//==============================================================================
juce::MessageBoxOptions quitPromptOptions (bool sessionModified)
{
    const auto message = sessionModified
        ? juce::translate ("This session has unsaved changes. Save before closing Corradine Stagebay?")
        : juce::translate ("Do you want to save the session before closing Corradine Stagebay?");

    // Button order gives the results: 1, 2, then 0 for the last.
    return juce::MessageBoxOptions()
        .withIconType (juce::MessageBoxIconType::QuestionIcon)
        .withTitle (juce::translate ("Save changes before quitting?"))
        .withMessage (message)
        .withButton (juce::translate ("Save"))
        .withButton (juce::translate ("Don't save"))
        .withButton (juce::translate ("Cancel"));
}

void requestQuit (SessionManager& session, QuitHooks hooks)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (hooks.presentAlert);
    const auto options = quitPromptOptions (session.dirty);
    // Copied out before the lambda below moves hooks away. Calling hooks.presentAlert directly
    // would run a member that the capture in its own argument list had just emptied.
    auto present = hooks.presentAlert;

    // The presenter may return before the answer comes, so the lambda owns the hooks, while the
    // session is held by reference and has to live until then.
    present (options,
             [&session, hooks = std::move (hooks)] (int result)
             {
                 // The session manager lives with the engine, which outlives the main component: it
                 // is touched only after the component was found alive.
                 handleQuitAnswer (result, session, hooks);
             });
}

void handleQuitAnswer (int result, SessionManager& session, const QuitHooks& hooks)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (result == cancelQuit || (hooks.stillAlive && ! hooks.stillAlive()))
        return;

    if (result == saveThenQuit)
    {
        // A default juce::File has an empty path, which is how a session without a file is
        // recognised.
        if (session.currentFile.getFullPathName().isEmpty())
        {
            // The return below applies even when no saveAs hook is set: going on to quit would
            // drop the session the user asked to keep.
            if (hooks.saveAs)
                hooks.saveAs();
            return;
        }

        if (! session.saveSession())
        {
            // Only the message depends on a presenter being set; a failed save leaves the
            // application running either way.
            if (hooks.presentAlert)
                hooks.presentAlert (
                    juce::MessageBoxOptions()
                        .withIconType (juce::MessageBoxIconType::WarningIcon)
                        .withTitle (juce::translate ("Could not save"))
                        .withMessage (juce::translate ("The session could not be saved (plugins may still be loading, "
                                                       "or the file could not be written). The app was not closed."))
                        .withButton (juce::translate ("OK")),
                    [] (int) {});
            return;
        }
    }

    if (hooks.quit)
        hooks.quit();
    else
        quitApplication();
}

void quitApplication()
{
    // With no application object getInstance gives null, and the cast of null is null again, so
    // the call does nothing.
    if (dynamic_cast<juce::JUCEApplication*> (juce::JUCEApplicationBase::getInstance()) != nullptr)
        juce::JUCEApplicationBase::quit();
}

//==============================================================================
juce::PopupMenu makeHelpMenu()
{
    juce::PopupMenu menu;
    // handleHelpMenuResult switches on these ids. JUCE reports 0 for a dismissed menu, so an item
    // must not use 0.
    menu.addItem (helpMenuHelp, juce::translate ("Help"));
    menu.addItem (helpMenuAbout, juce::translate ("About") + " Corradine Stagebay...");
    menu.addSeparator();
    menu.addItem (helpMenuOpenLogFolder, juce::translate ("Open log folder..."));
    return menu;
}

void handleHelpMenuResult (int result, const HelpActions& actions)
{
    const auto run = [] (const std::function<void()>& action)
    {
        // Calling an empty std::function throws std::bad_function_call, so an action nobody set is
        // skipped.
        if (action)
            action();
    };

    switch (result)
    {
        case helpMenuHelp:
            run (actions.showHelp);
            break;
        case helpMenuAbout:
            run (actions.showAbout);
            break;
        case helpMenuOpenLogFolder:
            run (actions.openLogFolder);
            break;
        default:
            break;
    }
}

juce::MessageBoxOptions aboutBoxOptions (const juce::String& webSite)
{
    juce::StringArray lines;
    lines.add ("Corradine Stagebay");
    lines.add (juce::translate ("Version") + " " + applicationVersion);
    lines.add (juce::translate ("Brand") + ": Corradine");
    lines.add (juce::translate ("Web") + ": " + webSite);

    return juce::MessageBoxOptions()
        .withIconType (juce::MessageBoxIconType::InfoIcon)
        .withTitle (juce::translate ("About Corradine Stagebay"))
        .withMessage (lines.joinIntoString ("\n"))
        .withButton (juce::translate ("Close"));
}

bool revealLogFolder (const juce::File& folder, std::function<bool (const juce::File&)> opener)
{
    // The default path hands the folder on as it is; the directory check below applies to an
    // injected opener only.
    if (! opener)
        return platform::revealFolder (folder);

    // Checked here too, so an injected opener sees only folders that exist.
    if (! folder.isDirectory())
    {
        juce::Logger::writeToLog ("Log folder not found: " + folder.getFullPathName());
        return false;
    }

    return opener (folder);
}

void presentAlert (const AlertPresenter& presenter, const juce::MessageBoxOptions& options,
                   std::function<void (int)> callback)
{
    if (presenter)
    {
        // The callback is passed on even when empty, so a presenter has to accept an empty
        // function.
        presenter (options, std::move (callback));
        return;
    }

    // nullptr selects the overload taking a callback object, where null means that nobody is told
    // the result.
    if (callback)
        juce::AlertWindow::showAsync (options, std::move (callback));
    else
        juce::AlertWindow::showAsync (options, nullptr);
}

void launchHelpDialog (std::unique_ptr<juce::Component> content)
{
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = juce::translate ("Corradine Stagebay - Help");
    options.dialogBackgroundColour = juce::Colour (commandWindowBackground);
    // release and setOwned hand the component over in one step: from here the dialog options own
    // it, and the launched window deletes it.
    options.content.setOwned (content.release());
    options.componentToCentreAround = nullptr;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = true;
    options.useBottomRightCornerResizer = false;
    options.launchAsync();
}

//==============================================================================
juce::Rectangle<int> settingsWindowBoundsToRestore (const juce::String& savedBounds,
                                                    const juce::Array<juce::Rectangle<int>>& userAreas,
                                                    std::optional<juce::Rectangle<int>> primaryUserArea,
                                                    juce::Point<int> currentPosition, int titleStripHeight)
{
    if (savedBounds.isNotEmpty())
    {
        const auto saved = juce::Rectangle<int>::fromString (savedBounds);

        // Numbers missing from the text parse as 0, so "800 700" gives a width and height of 0,
        // fails this test and ends at the fallback.
        if (saved.getWidth() >= settingsWindowMinWidth && saved.getHeight() >= settingsWindowMinHeight)
        {
            // The strip alone decides, not the whole window: bounds of 100 -50 1020 880 with a 30
            // pixel title give a strip from y -50 to -20, which misses a display starting at 0
            // although the body would meet it. At least 1 pixel is kept because an empty rectangle
            // meets no area.
            const auto titleStrip = saved.withHeight (juce::jmax (1, titleStripHeight));

            for (const auto& area : userAreas)
                if (area.intersects (titleStrip))
                    return saved;
        }
    }

    const juce::Rectangle<int> fallback (currentPosition.x, currentPosition.y, settingsWindowDefaultWidth,
                                         settingsWindowDefaultHeight);

    // On a primary area of 0 0 1920 1080 the centre is 960, 540, so the default 1020 by 880 window
    // opens at 450, 100.
    return primaryUserArea.has_value() ? fallback.withCentre (primaryUserArea->getCentre()) : fallback;
}

juce::Rectangle<int> settingsWindowBoundsToRestore (const juce::String& savedBounds, juce::Point<int> currentPosition,
                                                    int titleStripHeight)
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    juce::Array<juce::Rectangle<int>> userAreas;

    for (const auto& display : displays.displays)
        userAreas.add (display.userArea);

    std::optional<juce::Rectangle<int>> primary;

    // Without a primary display the optional stays empty, and the fallback then keeps the current
    // position.
    if (const auto* display = displays.getPrimaryDisplay())
        primary = display->userArea;

    return settingsWindowBoundsToRestore (savedBounds, userAreas, primary, currentPosition, titleStripHeight);
}
} // namespace ko
