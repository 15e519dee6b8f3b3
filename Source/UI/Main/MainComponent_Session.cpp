/*
 * Creates, opens, saves, renames by saving as, closes and recovers sessions, with the questions
 * and notices around each step. A flow first asks where unsaved changes or files in a folder are
 * at stake, then hands over to a step that does the work and reports failure in an alert. Answers
 * come later, so callbacks that use the component hold a weak reference and test it first. The
 * steps share the session manager's currentFile, dirty and dirtySinceAutosave, which have to agree
 * with the rack and the disk when the change message goes out.
 */
#include "UI/Main/MainComponent.h"

#include "Engine/AudioEngine.h"
#include "Session/SessionNames.h"
#include "UI/Main/AlertFit.h"
#include "UI/Main/AlertKeys.h"
#include "UI/Main/TouchKeyboard.h"
#include "UI/Main/WelcomeSessionPanel.h"

namespace ko
{
namespace
{
using Weak = juce::WeakReference<MainComponent>;

// Every session folder uses this same file name, so it is the folder's name that tells one session
// from another.
constexpr const char* sessionFileName = "session.kosn";
constexpr const char* presetsFolderName = "channel-presets";
// Put after the folder's name: a folder "Gig" has the autosave "Gig AutoSave.kosn". The leading
// space is part of the match.
constexpr const char* autosaveSuffix = " AutoSave.kosn";

// Hands an alert to the component's presenter and returns without a result; the answer comes
// through the callback. With no presenter set, nothing is shown and the callback does not run. An
// empty callback is replaced by one that does nothing, so the presenter is always given one it can
// call.
void present (MainComponent& main, const juce::MessageBoxOptions& options, std::function<void (int)> callback = {})
{
    if (main.alertPresenter)
        main.alertPresenter (
            options, callback ? std::move (callback) : [] (int) {});
}

/** A warning with one "OK" button. */
juce::MessageBoxOptions notice (const juce::String& title, const juce::String& message)
{
    return juce::MessageBoxOptions()
        .withIconType (juce::MessageBoxIconType::WarningIcon)
        .withTitle (title)
        .withMessage (message)
        .withButton (juce::translate ("OK"));
}

/** A warning whose first button (result 1) goes on and "Cancel" (0) stops. */
juce::MessageBoxOptions question (const juce::String& title, const juce::String& message, const juce::String& goOn)
{
    return juce::MessageBoxOptions()
        .withIconType (juce::MessageBoxIconType::WarningIcon)
        .withTitle (title)
        .withMessage (message)
        .withButton (goOn)
        .withButton (juce::translate ("Cancel"));
}

/** A session written while a plugin is still being created would miss it, and the
        session manager refuses such a write anyway: refused here first, before anything
        is emptied or created, with a message the user can act on. */
bool refusedWhilePluginsLoad (MainComponent& main)
{
    // A count below 1 means that no plugin is being created. The acquire load lets this thread
    // also see what another thread wrote before a releasing store of the value read here.
    if (main.rack.pluginsLoading.load (std::memory_order_acquire) < 1)
        return false;

    present (main,
             notice (juce::translate ("Cannot save yet"),
                     juce::translate ("Some plugins are still loading. Wait a moment and try again.")));
    // True tells the caller to stop at once; the user has already been told why, so the caller
    // adds no message.
    return true;
}

void showCouldNotSave (MainComponent& main, const juce::String& reason)
{
    present (main, notice (juce::translate ("Could not save"), reason));
}

juce::String withPath (const juce::String& text, const juce::File& file)
{
    return text + "\n\n" + file.getFullPathName();
}

juce::String namePromptMessage (const juce::File& sessionsParent)
{
    return juce::translate ("Choose a name for the session. A folder with this name will be created in:") + "\n"
        + sessionsParent.getFullPathName();
}

// Looks at the folder's direct entries only and stops at the first, so the answer costs the same
// however full the folder is. A folder with no entries gives false.
bool holdsAnything (const juce::File& folder)
{
    // Hidden entries count: a folder holding only ".something" is still someone's.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
    {
        juce::ignoreUnused (entry);
        return true;
    }
    return false;
}

/** Whether the folder holds anything a save as into it would mix with or replace:
        everything but an empty-or-not "channel-presets" folder, and, in the open session's
        own folder, its session file, backups and autosave files. */
bool holdsOtherFiles (const juce::File& folder, bool isOpenSessionFolder)
{
    // For a folder "Gig" this is "Gig AutoSave.kosn", built from the folder's own name, so an
    // autosave carrying another name still counts as a foreign file.
    const auto autosaveName = folder.getFileName() + autosaveSuffix;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
    {
        const auto name = entry.getFile().getFileName();

        // Only a directory is passed over: a plain file called "channel-presets" counts as
        // something else in the folder.
        if (name == presetsFolderName && entry.isDirectory())
            continue;

        // Matched by prefix, so that files named after the session file or the autosave with more
        // text at the end pass too. In a folder that is not the open session's, even a plain
        // "session.kosn" is reported, since saving there would replace another session.
        if (isOpenSessionFolder && ! entry.isDirectory()
            && (name.startsWith (sessionFileName) || name.startsWith (autosaveName)))
            continue;

        return true;
    }
    return false;
}

/** Asks for a session name through the test seam when there is one; otherwise the
        prompt names the real sessions folder the new folder goes into. */
void askForName (MainComponent& main, const juce::String& title, const juce::String& initialName,
                 std::function<void (juce::String)> onDone);

// Shows the prompt and returns at once; onDone runs when the window is dismissed. It gets the
// trimmed text after OK and an empty string after Cancel, so callers take an empty name as "do
// nothing".
void showNamePrompt (const juce::String& title, const juce::String& message, const juce::String& initialName,
                     std::function<void (juce::String)> onDone)
{
    // A raw pointer because the window must outlive this function: the modal callback below
    // deletes it.
    auto* window = new juce::AlertWindow (title, message, juce::MessageBoxIconType::QuestionIcon, nullptr);
    window->addTextEditor ("name", initialName, juce::translate ("Session name:"));

    // The keyboard is tied to the text editor, so the editor has to be added to the window first.
    auto* keyboard = new TouchKeyboard (*window->getTextEditor ("name"));
    keyboard->setSize (520, 240);
    window->addCustomComponent (keyboard);

    window->addButton (juce::translate ("OK"), 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton (juce::translate ("Cancel"), 0, juce::KeyPress (juce::KeyPress::escapeKey));
    AlertKeys::focusFieldsFirst (*window);
    AlertFit::keepWhole (*window);

    // The last argument, false, keeps JUCE from deleting the window on dismissal. The callback
    // deletes it itself, after it has read the text out of it.
    window->enterModalState (true,
                             juce::ModalCallbackFunction::create (
                                 [window, keyboard, onDone = std::move (onDone)] (int result)
                                 {
                                     // Stays empty unless OK was chosen, and has to be a copy,
                                     // because the field goes with the window.
                                     juce::String name;
                                     if (result == 1)
                                         if (auto* field = window->getTextEditor ("name"))
                                             name = field->getText().trim();

                                     // An AlertWindow does not own its custom components, so the
                                     // keyboard needs its own delete. Both are gone before onDone
                                     // runs, so whatever that opens does not meet this prompt
                                     // still on screen.
                                     delete window;
                                     delete keyboard;

                                     if (onDone)
                                         onDone (name);
                                 }),
                             false);
}

void askForName (MainComponent& main, const juce::String& title, const juce::String& initialName,
                 std::function<void (juce::String)> onDone)
{
    // A set namePrompter takes over completely: it gets the title and the initial name but not the
    // message with the folder path. Either way the name comes back through the same onDone.
    if (main.namePrompter)
        main.namePrompter (title, initialName, std::move (onDone));
    else
        showNamePrompt (title, namePromptMessage (main.engine.sessionManager.getSessionsParent()), initialName,
                        std::move (onDone));
}

// Makes a file that has just been written the open session. Call it only after the write has
// succeeded, because it clears both dirty flags and unsaved work would otherwise pass for saved.
// The change message goes last, when the file and the flags agree.
void finishSessionAs (SessionManager& session, const juce::File& file)
{
    session.currentFile = file;
    session.addToRecents (file);
    session.writeLastOpenSessionMarker();
    session.dirty = false;
    session.dirtySinceAutosave = false;
    session.sendChangeMessage();
}

/** The save-as write once the folder is settled (made now, or reused). */
void writeSessionAs (MainComponent& main, const juce::File& folder)
{
    // Asked again here although the callers have asked already: this step can also run from the
    // answer to the "Replace?" question, and a plugin may have started loading while that was
    // open.
    if (refusedWhilePluginsLoad (main))
        return;

    // An existing folder is reused as it is; createDirectory is tried only when there is none.
    if (! folder.isDirectory() && ! folder.createDirectory())
    {
        showCouldNotSave (main, withPath (juce::translate ("The session folder could not be created."), folder));
        return;
    }

    // The result is not looked at: a save goes on even when the presets folder cannot be made.
    folder.getChildFile (presetsFolderName).createDirectory();

    auto& session = main.engine.sessionManager;
    const auto target = folder.getChildFile (sessionFileName);

    // On failure currentFile and the dirty flags keep their values, so the session that was open
    // stays open. The rack has not been touched, so nothing else needs undoing.
    if (! session.writeRackToFile (target, true))
    {
        showCouldNotSave (main, withPath (juce::translate ("The session file could not be written."), target));
        return;
    }

    finishSessionAs (session, target);
    juce::Logger::writeToLog ("Session saved as: " + target.getFullPathName());
}

/** A chosen "<name> AutoSave.kosn" opens as that folder's session with the autosave's
        content: were the autosave itself made current, every later save would land in it
        and the session's own file would never be written again. */
void openAutosaveAsSession (MainComponent& main, const juce::File& autosave)
{
    auto& session = main.engine.sessionManager;
    // For ".../Gig/Gig AutoSave.kosn" this is ".../Gig/session.kosn". It need not exist yet; the
    // next save writes it.
    const auto sessionFile = autosave.getParentDirectory().getChildFile (sessionFileName);

    // The session manager's own open handles a failed read (a partly replaced rack
    // leaves the session untitled) and the audio reminder.
    if (! session.openSession (autosave))
    {
        main.showCouldNotOpenSession (autosave);
        return;
    }

    // The recent list is to offer the session's own file and not the autosave, so one path is
    // taken out and the other put in.
    session.removeFromRecents (autosave);
    session.currentFile = sessionFile;
    session.addToRecents (sessionFile);
    session.writeLastOpenSessionMarker();
    // The rack now holds the autosave's content, which the session file does not have yet, so the
    // session is dirty. The autosave on disk does match the rack, so nothing has changed since it.
    session.dirty = true;
    session.dirtySinceAutosave = false;
    session.sendChangeMessage();
    juce::Logger::writeToLog ("Opened autosave " + autosave.getFullPathName() + " as session "
                              + sessionFile.getFullPathName());
}

void openChosenFile (MainComponent& main, const juce::File& file)
{
    // An empty File is what a cancelled chooser gives.
    if (file == juce::File())
        return;

    // The test ignores case, so "Gig autosave.KOSN" is taken for an autosave as well.
    if (file.getFileName().endsWithIgnoreCase (autosaveSuffix))
    {
        openAutosaveAsSession (main, file);
        return;
    }

    if (! main.engine.sessionManager.openSession (file))
        main.showCouldNotOpenSession (file);
}

// Loads the autosave into the rack and leaves currentFile alone, so a later save goes to the
// session already open. This differs from openAutosaveAsSession, which changes the current file to
// that of the autosave's folder.
void loadAutosaveNow (MainComponent& main)
{
    auto& session = main.engine.sessionManager;
    const auto file = session.getAutosaveFile();
    const auto title = juce::translate ("Could not load autosave");

    // Covers both a session without an autosave path and a file that has gone since the question
    // was asked. Nothing has been changed at this point.
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
    {
        present (main, notice (title, juce::translate ("Failed to load the autosave file.")));
        return;
    }

    // Emptied before the load, so that device info found afterwards comes from this file and not
    // from an earlier one.
    session.lastDeviceInfo.reset();

    if (! session.loadRackFromFile (file))
    {
        // The rack may hold part of the autosave now: it must not pass for the saved session.
        session.dirty = true;
        // Set to true here, unlike after a good load: a half-filled rack matches neither the
        // session file nor the autosave.
        session.dirtySinceAutosave = true;
        session.sendChangeMessage();
        present (main,
                 notice (title,
                         juce::translate ("Failed to load the autosave file. The rack may be "
                                          "incomplete: check it before saving.")));
        return;
    }

    // The same pair of values as in openAutosaveAsSession: the rack differs from the saved session
    // but equals the autosave.
    session.dirty = true;
    session.dirtySinceAutosave = false;
    session.sendChangeMessage();
    juce::Logger::writeToLog ("Loaded latest autosave: " + file.getFullPathName());

    // Passed on only after a complete load; a failed one returns above. An autosave without device
    // info leaves the pointer null and no one is told.
    if (session.lastDeviceInfo != nullptr && session.onSessionDeviceInfo)
        session.onSessionDeviceInfo (*session.lastDeviceInfo);
}
} // namespace

//==============================================================================
juce::String MainComponent::couldNotOpenMessage (const juce::File& file, const SessionManager::LoadFailure& failure)
{
    using Reason = SessionManager::LoadFailure::Reason;
    // Built up in parts: the path always, the reason when one is known, and the kept copy when
    // there is one. A failure with Reason::none and no copy gives the first line alone.
    auto message = juce::translate ("Failed to load") + " " + file.getFullPathName();

    const auto why = [&failure]() -> juce::String
    {
        // There is no default label, so a compiler can warn when a new Reason is added and not
        // handled. Reason::none leaves the switch and yields an empty text.
        switch (failure.reason)
        {
            case Reason::notFound:
                return juce::translate ("The file was not found.");
            case Reason::unreadable:
                return juce::translate ("The file could not be read.");
            case Reason::damaged:
                return juce::translate ("The file is damaged: it is not a session file this program can read.");
            case Reason::notASession:
                return juce::translate ("The file holds no session: it is not a session file.");
            case Reason::none:
                break;
        }
        return {};
    }();

    if (why.isNotEmpty())
        message << "\n\n" << why;

    if (failure.copy != juce::File())
        message << "\n\n" << juce::translate ("The file as it was is kept as:") << "\n" << failure.copy.getFullPathName();

    return message;
}

// Takes the reason from the session manager's lastLoadFailure, so call it straight after the
// failed open, before another load. The optional afterwards runs once the notice has been
// answered, whichever way it was closed.
void MainComponent::showCouldNotOpenSession (const juce::File& file, std::function<void()> afterwards)
{
    JUCE_ASSERT_MESSAGE_THREAD

    present (*this,
             notice (juce::translate ("Could not open session"),
                     couldNotOpenMessage (file, engine.sessionManager.lastLoadFailure)),
             [afterwards = std::move (afterwards)] (int)
             {
                 if (afterwards)
                     afterwards();
             });
}

// Ends at the welcome panel whether or not the session opens. An empty file means there is nothing
// to reopen: the test stops there, openSession is not called, and no notice is shown.
void MainComponent::reopenSessionThenWelcome (const juce::File& file)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (file == juce::File() || engine.sessionManager.openSession (file))
    {
        showWelcomeDialog();
        return;
    }

    // The welcome panel is modal and in front: the notice comes first, and the panel
    // once it has been read, as after the recovery question.
    showCouldNotOpenSession (file,
                             [self = Weak (this)]
                             {
                                 if (self != nullptr)
                                     self->showWelcomeDialog();
                             });
}

// With 16 played and 4 not played the text speaks of 20 channels. Named placeholders let a
// translation put the three numbers in any order, and as each is matched with its brackets,
// "<played>" does not match inside "<notPlayed>".
void MainComponent::showChannelsNotPlayed (int played, int notPlayed)
{
    JUCE_ASSERT_MESSAGE_THREAD

    present (*this, notice (juce::translate ("Not every channel is played"),
                            juce::translate ("This session has <total> channels. The rack plays the first <played>; "
                                             "the other <notPlayed> are kept in the session as they are and saved "
                                             "with it, but they are not played.")
                                .replace ("<total>", juce::String (played + notPlayed))
                                .replace ("<notPlayed>", juce::String (notPlayed))
                                .replace ("<played>", juce::String (played))));
}

void MainComponent::showWelcomeDialog()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // One panel at a time: asking again brings the open one forward.
    if (welcomePanel != nullptr)
    {
        welcomePanel->toFront (true);
        return;
    }

    // The panel gets the recent paths as they are now, and a callback that does nothing once this
    // component has gone.
    auto panel
        = std::make_unique<WelcomeSessionPanel> (engine.sessionManager.getRecentSessionPaths(), engine.deviceManager,
                                                 [self = Weak (this)] (int code, juce::String path)
                                                 {
                                                     if (self != nullptr)
                                                         self->dispatchWelcomeChoice (code, path);
                                                 });
    // Set before show takes the panel over, because the unique_ptr is empty after the move. What
    // show returns is kept in welcomePanel for the test above.
    panel->urlOpener = urlOpener;
    welcomePanel = WelcomeSessionPanel::show (std::move (panel));
}

// Turns the panel's code into a flow: 1 creates, 2 opens through the chooser, 4 opens the given
// path. 0 and codes not listed start nothing.
void MainComponent::dispatchWelcomeChoice (int code, const juce::String& path)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (code == 0)
        return;

    // The panel closes first; the chosen flow starts on a later turn of the message loop.
    juce::MessageManager::callAsync (
        [self = Weak (this), code, path]
        {
            if (self == nullptr)
                return;

            switch (code)
            {
                case 1:
                    self->newSessionFlow();
                    break;
                case 2:
                    self->openSessionFlow();
                    break;
                case 4:
                    // Only an absolute path is opened, because juce::File needs one; an empty or
                    // relative path is ignored.
                    if (path.isNotEmpty() && juce::File::isAbsolutePath (path))
                        self->engine.sessionManager.openSession (juce::File (path));
                    break;
                default:
                    break;
            }
        });
}

//==============================================================================
void MainComponent::newSessionFlow()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! engine.sessionManager.dirty)
    {
        promptNameThenCreate();
        return;
    }

    showAlert (question (juce::translate ("Discard unsaved changes?"),
                         juce::translate ("The current session has unsaved changes. Create a new session and discard "
                                          "them?"),
                         juce::translate ("Discard and create new")),
               [self = Weak (this)] (int result)
               {
                   // Result 1 is the first button. Cancel gives 0 and leaves the session as it
                   // was.
                   if (self != nullptr && result == 1)
                       self->promptNameThenCreate();
               });
}

// Same order as newSessionFlow. Agreeing to discard only opens the chooser, so cancelling there
// still keeps the current session and its changes.
void MainComponent::openSessionFlow()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! engine.sessionManager.dirty)
    {
        launchOpenChooser();
        return;
    }

    showAlert (question (juce::translate ("Discard unsaved changes?"),
                         juce::translate ("The current session has unsaved changes. Open another session and discard "
                                          "them?"),
                         juce::translate ("Discard and open")),
               [self = Weak (this)] (int result)
               {
                   if (self != nullptr && result == 1)
                       self->launchOpenChooser();
               });
}

void MainComponent::launchOpenChooser()
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto start = engine.sessionManager.getSessionsParent();
    // Shared by both ways of choosing below, so a file from the hook and one from the real dialog
    // are handled alike.
    auto onChosen = [self = Weak (this)] (const juce::File& file)
    {
        if (self != nullptr)
            openChosenFile (*self, file);
    };

    // When set, this hook replaces the dialog and receives the start folder and the callback.
    if (openFileChooser)
    {
        openFileChooser (start, std::move (onChosen));
        return;
    }

    // An earlier chooser goes before the new one is built; assignment alone would construct the
    // second while the first still existed. The chooser is a member because it must stay alive
    // while its dialog is open.
    openChooser.reset();
    openChooser = std::make_unique<juce::FileChooser> (juce::translate ("Open session"), start, "*.kosn", false);
    openChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [onChosen] (const juce::FileChooser& chooser) { onChosen (chooser.getResult()); });
}

// Cancelling the prompt arrives as an empty name, which createSession ignores.
void MainComponent::promptNameThenCreate()
{
    JUCE_ASSERT_MESSAGE_THREAD

    askForName (*this, juce::translate ("New session"), juce::translate ("New Session"),
                [self = Weak (this)] (juce::String name)
                {
                    if (self != nullptr)
                        self->createSession (name);
                });
}

// Checks everything that can refuse the name or the folder first, and only then empties the rack.
// Up to that point a return leaves the open session untouched; keep new checks above
// clearAllChannels.
void MainComponent::createSession (const juce::String& name)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (name.trim().isEmpty())
        return;

    // Checked before anything is emptied: a refused first write would otherwise leave the
    // old session current over an empty rack, which the next save writes over it.
    if (refusedWhilePluginsLoad (*this))
        return;

    auto& session = engine.sessionManager;
    const auto title = juce::translate ("Could not create session");
    const auto parent = session.getSessionsParent();
    // The result carries either a folder or the text of a refusal; ok() tells which one to read.
    const auto target = SessionNames::folderFor (parent, name);

    if (! target.ok())
    {
        showAlert (notice (title, target.refusal), [] (int) {});
        return;
    }

    const auto folder = target.folder;

    // An empty folder is accepted and reused. One with anything in it is refused outright, whereas
    // saving as offers to write into it.
    if (folder.isDirectory() && holdsAnything (folder))
    {
        juce::Logger::writeToLog ("SessionManager: target folder already exists and is not empty: "
                                  + folder.getFullPathName());
        showAlert (notice (title,
                           withPath (juce::translate ("A folder with that name already exists in the sessions "
                                                      "folder and is not empty. Choose another name."),
                                     folder)),
                   [] (int) {});
        return;
    }

    if (! folder.isDirectory() && ! folder.createDirectory())
    {
        showAlert (notice (title, withPath (juce::translate ("The session folder could not be created."), folder)),
                   [] (int) {});
        return;
    }

    folder.getChildFile (presetsFolderName).createDirectory();

    // From here on the old rack is gone, so a failure below can no longer just return.
    rack.clearAllChannels();
    // Cleared when there are snapshots or when an index is still selected; -1 stands for none
    // selected.
    if (! engine.snapshotManager.snapshots.isEmpty() || engine.snapshotManager.currentIndex != -1)
        engine.snapshotManager.clear();

    const auto file = folder.getChildFile (sessionFileName);

    if (! session.writeRackToFile (file, true))
    {
        // The rack is empty now: the old session must not stay current, or its next save
        // would write the empty rack over it.
        session.currentFile = juce::File();
        // Written after currentFile has been emptied, the same order closeSessionFlow uses.
        session.writeLastOpenSessionMarker();
        // Both flags are set because no file holds the present state of the rack.
        session.dirty = true;
        session.dirtySinceAutosave = true;
        session.sendChangeMessage();
        showAlert (notice (title, withPath (juce::translate ("The session file could not be written."), file)),
                   [] (int) {});
        return;
    }

    finishSessionAs (session, file);
    juce::Logger::writeToLog ("Session created: " + folder.getFullPathName());
}

// Always shows the real prompt, even when a namePrompter is set, and names the sessions folder in
// words instead of by its path.
void MainComponent::promptForSessionName (const juce::String& title, const juce::String& initialName,
                                          std::function<void (juce::String)> onDone)
{
    JUCE_ASSERT_MESSAGE_THREAD
    showNamePrompt (title,
                    juce::translate ("Choose a name for the session. A folder with this name will be created in the "
                                     "sessions folder."),
                    initialName, std::move (onDone));
}

//==============================================================================
void MainComponent::saveSessionFlow()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (refusedWhilePluginsLoad (*this))
        return;

    auto& session = engine.sessionManager;

    // A session without a file has nowhere to be written, so it is given a name first.
    if (session.currentFile == juce::File())
    {
        saveSessionAsFlow();
        return;
    }

    if (! session.saveSession())
        showCouldNotSave (*this,
                          withPath (juce::translate ("The session file could not be written."), session.currentFile));
}

// Refuses before the prompt, so that no one types a name for a save that cannot happen.
// saveSessionAs asks again, since loading may begin while the prompt is open.
void MainComponent::saveSessionAsFlow()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (refusedWhilePluginsLoad (*this))
        return;

    const auto& session = engine.sessionManager;
    // Offers the open session's own name, so confirming it unchanged saves into the same folder.
    const auto initial
        = session.currentFile != juce::File() ? session.getSessionName() : juce::translate ("New Session");

    askForName (*this, juce::translate ("Save session as"), initial,
                [self = Weak (this)] (juce::String name)
                {
                    if (self != nullptr)
                        self->saveSessionAs (name);
                });
}

// Settles which folder to use and whether to ask, then leaves the writing to writeSessionAs. An
// empty name, as from a cancelled prompt, ends here without a message.
void MainComponent::saveSessionAs (const juce::String& name)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (name.trim().isEmpty() || refusedWhilePluginsLoad (*this))
        return;

    auto& session = engine.sessionManager;
    const auto target = SessionNames::folderFor (session.getSessionsParent(), name);

    if (! target.ok())
    {
        showCouldNotSave (*this, target.refusal);
        return;
    }

    const auto folder = target.folder;

    // A plain file of that name stands in the way of the folder. It is not a directory, so the
    // test for other files below would pass it by.
    if (folder.existsAsFile())
    {
        showCouldNotSave (*this, withPath (juce::translate ("The session folder could not be created."), folder));
        return;
    }

    // With ".../Gig/session.kosn" open, saving as "Gig" gives true: its session file and autosaves
    // then raise no question, but any unrelated file there still does.
    const bool ownFolder = session.currentFile != juce::File() && session.currentFile.getParentDirectory() == folder;

    if (folder.isDirectory() && holdsOtherFiles (folder, ownFolder))
    {
        // The folder is captured by value because the answer comes after this function has
        // returned. Until then nothing is written.
        showAlert (question (juce::translate ("Replace?"),
                             withPath (juce::translate ("A folder with that name already exists in the sessions folder "
                                                        "and holds other files. Save the session into it? A session "
                                                        "file already there is replaced; its previous version is kept "
                                                        "as a backup."),
                                       folder),
                             juce::translate ("Replace")),
                   [self = Weak (this), folder] (int result)
                   {
                       if (self != nullptr && result == 1)
                           writeSessionAs (*self, folder);
                   });
        return;
    }

    writeSessionAs (*this, folder);
}

//==============================================================================
void MainComponent::closeSessionFlow()
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto message = engine.sessionManager.dirty
        ? juce::translate ("Close the current session and clear the rack?\nUnsaved changes will "
                           "be lost.")
        : juce::translate ("Close the current session and clear the rack?");

    showAlert (question (juce::translate ("Close session?"), message, juce::translate ("Close")),
               [self = Weak (this)] (int result)
               {
                   if (self == nullptr || result != 1)
                       return;

                   auto& session = self->engine.sessionManager;
                   auto& snapshots = self->engine.snapshotManager;

                   // Emptied before the rack is cleared, so the old file is never current over an
                   // empty rack, where a save would overwrite it.
                   session.currentFile = juce::File();
                   self->rack.clearAllChannels();

                   if (! snapshots.snapshots.isEmpty() || snapshots.currentIndex != -1)
                       snapshots.clear();

                   session.writeLastOpenSessionMarker();
                   // Clean, unlike after a failed create: an empty rack with no file is the
                   // intended result and holds nothing to save.
                   session.dirty = false;
                   session.dirtySinceAutosave = false;
                   session.sendChangeMessage();
                   self->closeAllPluginWindows();
                   self->rebuildRackUI();
               });
}

// Does nothing without an autosave, and asks only if there are unsaved changes. The file may
// vanish while the question is open; loadAutosaveNow looks for it again.
void MainComponent::loadLatestAutosaveFlow()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! engine.sessionManager.hasAutosave())
        return;

    if (! engine.sessionManager.dirty)
    {
        loadAutosaveNow (*this);
        return;
    }

    showAlert (question (juce::translate ("Discard unsaved changes?"),
                         juce::translate ("The current session has unsaved changes. Load the latest autosave and "
                                          "discard them?"),
                         juce::translate ("Discard and load autosave")),
               [self = Weak (this)] (int result)
               {
                   if (self != nullptr && result == 1)
                       loadAutosaveNow (*self);
               });
}
} // namespace ko
