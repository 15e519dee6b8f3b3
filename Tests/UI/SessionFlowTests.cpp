/*
 * Runs the main component's session commands (create, save, save as, open, close, load autosave,
 * welcome panel) against a real engine and real files, then checks the rack, the session state,
 * the alerts and the folder tree. The fixture replaces three hooks of the component: alerts are
 * recorded with their callbacks, which a test calls later with a button number, while name prompts
 * and the file chooser are answered at once from nextName and nextChoice. A test has to call
 * make() before it uses the engine accessors, and has to set the answers before it starts a flow.
 * Flows that go through the message loop need a pump before their result can be checked.
 */
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Session/SessionFiles.h"
#include "Support/HomeTest.h"
#include "Support/JackServer.h"
#include "Support/LogCapture.h"
#include "Support/FileSizeLimit.h"
#include "Support/MessagePump.h"
#include "Support/WithoutFileOverride.h"
#include "Support/X11Errors.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/TouchKeyboard.h"
#include "UI/Main/UpdateChecker.h"
#include "UI/Main/WelcomeSessionPanel.h"

#include <fcntl.h>
#include <functional>
#include <linux/capability.h>
#include <memory>
#include <optional>
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{
using ko::MainComponent;
using ko::RackChannel;

// An alert the component wanted to show. The callback is kept instead of run, so a test can look
// at the state while the question is still open and then answer it: 0 stands for Cancel, 1 for the
// confirming button.
struct ShownAlert
{
    juce::String title, message;
    std::function<void (int)> callback;
};

// What a name prompt was opened with. It is recorded although the prompt is answered right away,
// so that a test can count the prompts and check the suggested name.
struct NamePrompt
{
    juce::String title, initialName;
};

/** Every file and folder below `folder`, as paths relative to it, sorted. */
juce::StringArray treeOf (const juce::File& folder)
{
    // Holds names, not contents: two equal trees show that nothing was created, removed or
    // renamed, but a file rewritten in place goes unnoticed. Tests that care about contents
    // compare those separately.
    juce::StringArray paths;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
        paths.add (entry.getFile().getRelativePathFrom (folder));
    // Directory iteration has no fixed order, so two listings of the same tree are comparable only
    // once sorted.
    paths.sort (false);
    return paths;
}

using ko::test::WithoutFileOverride;

using ko::test::FileSizeLimit;

/** The bytes of a session file and of each of its backups, in that order ("" when missing). */
std::vector<std::string> versionsOf (const juce::File& file)
{
    std::vector<std::string> versions;
    for (int index = 0; index <= ko::SessionFiles::numBackups; ++index)
    {
        // Index 0 is the session file and backups are numbered from 1, so entry n of the result is
        // backup n and there are numBackups + 1 entries.
        const auto f = index == 0 ? file : ko::SessionFiles::getBackupFile (file, index);
        juce::MemoryBlock bytes;
        // The result of the load is not checked: a missing file leaves the block empty and still
        // adds an entry, so the positions of the later versions do not shift.
        f.loadFileAsData (bytes);
        versions.emplace_back (static_cast<const char*> (bytes.getData()), bytes.getSize());
    }
    return versions;
}

// Finds out by trying whether this process can create a file in the folder, because the permission
// bits alone do not decide it for a process that may override them. The probe file is deleted
// again, so a later treeOf does not see it.
bool canWriteInto (const juce::File& folder)
{
    const auto probe = folder.getChildFile ("probe");
    const int fd = ::open (probe.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return false;
    ::close (fd);
    probe.deleteFile();
    return true;
}

/** A real engine without a device and its main component on the (Xvfb) desktop. The
    sessions folder is <home>/outer/Shows, so a write that escapes it shows up in "outer".
    Alerts, name prompts and the open chooser are answered by the test. */
class SessionFlowTest : public ko::test::HomeTest
{
protected:
    // Points the update check at the local machine before a main component exists, so a run does
    // not depend on an outside server.
    void SetUp() override { ko::UpdateChecker::setFeedUrlForTesting ("http://127.0.0.1:9/latest.json"); }

    // Takes things down in the reverse of the order make() builds them: the component goes before
    // the engine it was constructed on. The engine may be null when a test ended before make(),
    // and rack() would then dereference a null pointer.
    void TearDown() override
    {
        main.reset();
        if (engine != nullptr)
        {
            // A test that stops early can leave this counter raised, so it goes back to zero
            // before the rack is cleared.
            rack().pluginsLoading.store (0);
            rack().clearAllChannels();
        }
        engine.reset();
        // Replaces the address set in SetUp, so that it does not carry over to other tests in the
        // same process.
        ko::UpdateChecker::setFeedUrlForTesting ({});
    }

    // Builds the engine, the sessions folder paths and the component. It is separate from SetUp so
    // that a test can ask for a real audio device, and it may be called again once main and engine
    // have been reset, as the audio setup test does on each try.
    void make (bool openDevice = false)
    {
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, openDevice);
        // The channel counts expected by the tests start from zero, whatever the engine put into
        // the rack when it was constructed.
        rack().clearAllChannels();
        if (! openDevice)
        {
            // With no device open, the test supplies what a device would: 8 inputs, 8 outputs, and
            // a prepareToPlay call at 48000 Hz with blocks of 256.
            rack().deviceInputs = 8;
            rack().deviceOutputs = 8;
            rack().deviceCountsKnown = true;
            rack().prepareToPlay (48000.0, 256);
        }

        outer = home.root().getChildFile ("outer");
        parent = outer.getChildFile ("Shows");
        session().setSessionsParent (parent);

        main = std::make_unique<MainComponent> (*engine);
        main->alertPresenter = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> callback) {
            // A busy machine can make a test's device drop out; no test here is about that.
            if (options.getTitle() == "Audio dropouts detected")
                return;
            alerts.push_back ({ options.getTitle(), options.getMessage(), std::move (callback) });
        };
        main->namePrompter = [this] (const juce::String& title, const juce::String& initialName,
                                     std::function<void (juce::String)> onDone)
        {
            prompts.push_back ({ title, initialName });
            // Answers inside the call, so the completion has already run with the current nextName
            // by the time the prompter returns.
            onDone (nextName);
        };
        main->openFileChooser = [this] (const juce::File& start, std::function<void (const juce::File&)> onChosen)
        {
            chooserStarts.push_back (start);
            // Also answers inside the call. A default-constructed nextChoice plays the part of a
            // cancelled chooser.
            onChosen (nextChoice);
        };
        // Comes before addToDesktop, which creates the X11 window, so that errors raised during
        // that step are covered too.
        ko::test::tolerateXErrors();
        main->setBounds (0, 0, 1200, 800);
        main->addToDesktop (0);
        main->setVisible (true);
        // Lets the messages posted while the window was created and shown run before the test
        // itself begins.
        ko::test::pumpMessagesFor (30);
    }

    ko::RackEngine& rack() { return engine->rackEngine; }
    ko::SessionManager& session() { return engine->sessionManager; }
    ko::SnapshotManager& snapshots() { return engine->snapshotManager; }

    void addChannels (int count)
    {
        for (int i = 0; i < count; ++i)
            rack().addChannel (RackChannel::mono);
    }

    // Puts a snapshot straight into the manager's list and makes it current, so a test can see
    // whether a flow empties the list and resets the index to -1. Index 0 is the new snapshot only
    // if the list was empty before.
    void addSnapshot()
    {
        auto* s = snapshots().snapshots.add (new ko::SnapshotManager::Snapshot());
        s->name = "Verse";
        snapshots().currentIndex = 0;
    }

    /** A session of `channels` channels saved through save as. */
    juce::File savedSession (const juce::String& name, int channels)
    {
        // Empties the rack first, so the file holds exactly the requested number and not what an
        // earlier step left. The session stays open afterwards. The returned path is built from
        // the name, not read back from the session, so it is the place where the file is expected
        // rather than proof that it was saved.
        rack().clearAllChannels();
        addChannels (channels);
        nextName = name;
        main->saveSessionAs (name);
        return parent.getChildFile (name).getChildFile ("session.kosn");
    }

    /** Four saved versions, of `channels` to `channels` + 3 channels: the file and its
        three backups. */
    juce::File savedWithBackups (const juce::String& name, int channels)
    {
        // With 40 channels the first save writes 40 and the next three write 41, 42 and 43. The
        // file then holds 43 and backups 1 to 3 hold 42, 41 and 40. The added channel matters: a
        // save without a change would move no backup.
        const auto file = savedSession (name, channels);
        for (int version = 1; version <= 3; ++version)
        {
            addChannels (1);
            main->saveSessionFlow();
        }
        return file;
    }

    // Parses the file instead of asking the session, so it checks what was written and not what is
    // in memory. It gives -1 when the file cannot be parsed or has no Rack element, which keeps
    // those cases apart from the 0 of an empty rack.
    int channelsIn (const juce::File& file)
    {
        const auto root = juce::XmlDocument::parse (file);
        const auto* rackElement = root != nullptr ? root->getChildByName ("Rack") : nullptr;
        return rackElement == nullptr ? -1 : rackElement->getNumChildElements();
    }

    // Gives an empty title when no alert was shown, so a comparison fails with a message instead
    // of reading the back of an empty vector.
    juce::String lastTitle() const { return alerts.empty() ? juce::String() : alerts.back().title; }

    // Declared before the engine and the component. Members are destroyed in reverse order, so the
    // properties outlive both even if one of them is still there after TearDown.
    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    std::unique_ptr<MainComponent> main;
    juce::File outer, parent;
    std::vector<ShownAlert> alerts;
    std::vector<NamePrompt> prompts;
    std::vector<juce::File> chooserStarts;
    // This answer and nextChoice stay in force until a test changes them. savedSession overwrites
    // nextName.
    juce::String nextName;
    juce::File nextChoice;
};

//==============================================================================
// Names.

TEST_F (SessionFlowTest, SessionNamesStayFoldersOfTheSessionsFolder)
{
    make();
    // Where the log folder lives when the sessions folder is set: its name is not a session's.
    parent.getChildFile ("KO Stagebay Logs").createDirectory();
    // Taken after the log folder was made, so that folder belongs to the tree that must stay
    // unchanged.
    const auto before = treeOf (outer);

    struct Case
    {
        // A fragment the alert text must contain. Create and save as are both held to the same
        // reason.
        juce::String name, reasonMentions;
    };
    // Each name comes with a fragment of the reason expected for it, so a name refused on other
    // grounds fails here as well.
    const Case refused[] = {
        { "..", "\"..\"" },
        { ".", "\".\"" },
        { ".hidden", "hidden" },
        { "-x", "\"-\"" },
        { juce::String ("bad") + juce::String::charToString (0x01) + "name", "control characters" },
        { "KO Stagebay Logs", "log folder" },
        { "~", "directly inside the sessions folder" },
        { "///", "Type a name" },
    };

    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.name.quoted());
        // The rack grows by one channel a round, from 1 to 8. It is therefore not empty when the
        // refusal comes, and a rack emptied too early would show in the count.
        addChannels (1);
        const auto channels = rack().channels.size();

        alerts.clear();
        main->createSession (c.name);
        // An ASSERT, because the checks below read alerts[0] and must not run on an empty vector.
        ASSERT_EQ (alerts.size(), 1u);
        EXPECT_EQ (alerts[0].title, "Could not create session");
        EXPECT_TRUE (alerts[0].message.contains (c.reasonMentions)) << alerts[0].message;
        EXPECT_EQ (rack().channels.size(), channels) << "the rack is untouched";

        alerts.clear();
        // Set by hand so that a refused save as which still cleared the flag would be caught.
        session().dirty = true;
        main->saveSessionAs (c.name);
        ASSERT_EQ (alerts.size(), 1u);
        EXPECT_EQ (alerts[0].title, "Could not save");
        EXPECT_TRUE (alerts[0].message.contains (c.reasonMentions)) << alerts[0].message;
        EXPECT_TRUE (session().dirty);

        EXPECT_EQ (treeOf (outer), before) << "nothing written anywhere";
        EXPECT_EQ (session().currentFile, juce::File());
    }
    // "~" read as a path means the home folder. That lies above `outer`, where the tree comparison
    // cannot see a stray file, so it is checked on its own.
    EXPECT_FALSE (home.root().getChildFile ("session.kosn").exists());

    // A good name, with blanks around it: the folder, its presets folder and the first
    // session file; the rack and the snapshots start empty.
    addSnapshot();
    // createSession asks nothing about unsaved changes itself: the alerts must stay empty although
    // the session is dirty here.
    session().dirty = true;
    alerts.clear();
    main->createSession (" Show 1 ");
    EXPECT_TRUE (alerts.empty()) << lastTitle();
    const auto file = parent.getChildFile ("Show 1/session.kosn");
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_TRUE (parent.getChildFile ("Show 1/channel-presets").isDirectory());
    EXPECT_EQ (session().currentFile, file);
    EXPECT_EQ (session().getSessionName(), "Show 1");
    EXPECT_FALSE (session().dirty);
    EXPECT_EQ (rack().channels.size(), 0);
    EXPECT_TRUE (snapshots().snapshots.isEmpty());
    EXPECT_EQ (snapshots().currentIndex, -1);
    EXPECT_EQ (session().getRecentSessionPaths()[0], file.getFullPathName());
    EXPECT_EQ (ko::SessionManager::readLastOpenSessionMarker(), file);
}

TEST_F (SessionFlowTest, ExistingFoldersAreReusedOnlyWhenNothingElseIsInThem)
{
    make();
    // Has to exist before the refusal below, whose log line is checked.
    ko::test::LogCapture log;

    // Create: any entry, a hidden one included, refuses the folder before the rack is touched.
    parent.getChildFile ("Taken/.keep").create();
    addChannels (2);
    main->createSession ("Taken");
    EXPECT_EQ (lastTitle(), "Could not create session");
    EXPECT_TRUE (alerts.back().message.contains (parent.getChildFile ("Taken").getFullPathName()))
        << "the error names the real folder, not the Desktop";
    EXPECT_TRUE (log.contains ("SessionManager: target folder already exists and is not empty: "
                               + parent.getChildFile ("Taken").getFullPathName()));
    EXPECT_EQ (rack().channels.size(), 2);

    // An empty folder is reused; a file of that name cannot become one.
    parent.getChildFile ("Empty").createDirectory();
    main->createSession ("Empty");
    EXPECT_EQ (session().currentFile, parent.getChildFile ("Empty/session.kosn"));
    parent.getChildFile ("Plain").create();
    alerts.clear();
    main->createSession ("Plain");
    EXPECT_EQ (lastTitle(), "Could not create session");

    // Save as: into a folder holding other files only after "Replace".
    const auto other = parent.getChildFile ("Other");
    ASSERT_TRUE (other.createDirectory());
    other.getChildFile ("notes.txt").replaceWithText ("mine");
    // Creating "Empty" emptied the rack and the refused "Plain" added nothing, so these three
    // channels are the whole rack. The count after "Replace" relies on that.
    addChannels (3);
    alerts.clear();
    main->saveSessionAs ("Other");
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].title, "Replace?");
    // The save waits in this callback: nothing is written until the question is answered. Cancel
    // ends that attempt, so the save as has to be started again to get a new question.
    alerts[0].callback (0);
    EXPECT_FALSE (other.getChildFile ("session.kosn").exists()) << "Cancel writes nothing";
    main->saveSessionAs ("Other");
    alerts.back().callback (1);
    EXPECT_EQ (channelsIn (other.getChildFile ("session.kosn")), 3);
    EXPECT_EQ (session().currentFile, other.getChildFile ("session.kosn"));
    EXPECT_EQ (other.getChildFile ("notes.txt").loadFileAsString(), "mine");

    // Another session's folder is somebody else's too; the open session's own folder
    // (session file, backups, autosave, presets) is reused without a question.
    alerts.clear();
    // "Empty" now holds the session file created above, while the open session is "Other". The
    // question is left unanswered, so that folder is not written to.
    main->saveSessionAs ("Empty");
    EXPECT_EQ (lastTitle(), "Replace?");
    main->saveSessionAs ("Own");
    // Puts an autosave next to the session file, so the following saves meet a folder that holds
    // more than session.kosn and must still recognise it as their own.
    ASSERT_TRUE (session().writeRackToFile (session().getAutosaveFile(), false));
    alerts.clear();
    addChannels (1);
    main->saveSessionAs ("Own");
    addChannels (1);
    main->saveSessionAs ("Own");
    EXPECT_TRUE (alerts.empty()) << lastTitle();
    const auto own = parent.getChildFile ("Own/session.kosn");
    // Three channels were carried over from "Other" and one was added before each of the two later
    // saves, which makes 5. "Own" was saved three times, with 3, 4 and 5 channels, so two backups
    // exist.
    EXPECT_EQ (channelsIn (own), 5);
    EXPECT_TRUE (ko::SessionFiles::getBackupFile (own, 2).existsAsFile());
}

// Runs the real prompt window, which the other tests bypass, and drives it through its text field,
// its on-screen keys and its key handler.
TEST_F (SessionFlowTest, TheNamePromptNamesTheRealSessionsFolderAndTypesIntoItsField)
{
    make();
    // Removes the fixture's own answer, so that the component opens its real alert window.
    main->namePrompter = nullptr;

    // Pumps first, so that a window being opened has appeared and a dismissed one has gone, then
    // looks for an alert window among the modal components. Null means there is none, which the
    // last check of this test relies on.
    const auto openPrompt = []() -> juce::AlertWindow*
    {
        ko::test::pumpMessagesFor (30);
        auto& modal = *juce::ModalComponentManager::getInstance();
        for (int i = modal.getNumModalComponents(); --i >= 0;)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (i)))
                return alert;
        return nullptr;
    };

    main->newSessionFlow();
    auto* prompt = openPrompt();
    ASSERT_NE (prompt, nullptr);
    EXPECT_EQ (prompt->getName(), "New session");
    EXPECT_TRUE (prompt->getDescription().contains (parent.getFullPathName())) << prompt->getDescription();
    EXPECT_FALSE (prompt->getDescription().contains ("Desktop"));
    auto* field = prompt->getTextEditor ("name");
    ASSERT_NE (field, nullptr);
    EXPECT_EQ (field->getText(), "New Session");

    ko::TouchKeyboard* keyboard = nullptr;
    for (auto* child : prompt->getChildren())
        if (auto* k = dynamic_cast<ko::TouchKeyboard*> (child))
            keyboard = k;
    ASSERT_NE (keyboard, nullptr);
    EXPECT_EQ (keyboard->getWidth(), 520);
    EXPECT_EQ (keyboard->getHeight(), 240);

    // The keyboard types into the field; Return confirms the trimmed name.
    field->setText ("  Gig ");
    ASSERT_NE (keyboard->findKey ("A"), nullptr);
    keyboard->findKey ("A")->triggerClick();
    ko::test::pumpMessagesFor (30);
    const auto typed = field->getText();
    // "  Gig " has six characters and the one click on the key adds the seventh. Where the letter
    // lands and in which case is left open, so the folder expected below is derived from the typed
    // text instead of being spelled out.
    EXPECT_EQ (typed.length(), 7) << typed;
    // The call goes through the Component base because AlertWindow does not make its keyPressed
    // override public. Handing the key over directly also means the window needs no keyboard
    // focus.
    EXPECT_TRUE (static_cast<juce::Component*> (prompt)->keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
    // The prompt's completion runs from the message loop after the window is dismissed, so the
    // session is not created yet when keyPressed returns.
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return session().currentFile != juce::File(); }, 2000));
    EXPECT_EQ (session().currentFile, parent.getChildFile (typed.trim()).getChildFile ("session.kosn"));

    // Escape cancels: the completion gets an empty name and nothing happens.
    // Shared with the callback: a prompt left open when the test fails is dismissed at the
    // tear-down, and that answer must not land in this frame once it has gone.
    const auto answers = std::make_shared<juce::StringArray>();
    MainComponent::promptForSessionName ("Save session as", "Keep", [answers] (juce::String n) { answers->add (n); });
    prompt = openPrompt();
    ASSERT_NE (prompt, nullptr);
    EXPECT_TRUE (static_cast<juce::Component*> (prompt)->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    ASSERT_TRUE (ko::test::pumpUntil ([answers] { return answers->size() == 1; }, 2000));
    EXPECT_EQ ((*answers)[0], "");
    EXPECT_EQ (openPrompt(), nullptr);
}

//==============================================================================
// Plugins still loading.

TEST_F (SessionFlowTest, WhilePluginsLoadNothingIsEmptiedCreatedOrSaved)
{
    make();
    const auto file = savedSession ("Gig", 2);
    addSnapshot();
    session().dirty = true;
    const auto before = treeOf (outer);
    // Raising the counter is enough to make the commands refuse, so no real plugin is needed.
    rack().pluginsLoading.store (1);

    alerts.clear();
    main->createSession ("Next");
    main->saveSessionFlow();
    main->saveSessionAsFlow();
    main->saveSessionAs ("Else");

    // One refusal for each of the four commands above. createSession counts among them: it would
    // empty the rack while a plugin is still on its way into it.
    ASSERT_EQ (alerts.size(), 4u);
    for (const auto& a : alerts)
    {
        EXPECT_EQ (a.title, "Cannot save yet");
        EXPECT_EQ (a.message, "Some plugins are still loading. Wait a moment and try again.");
    }
    EXPECT_TRUE (prompts.empty()) << "save as asks for no name while it cannot save";
    EXPECT_EQ (rack().channels.size(), 2) << "the rack is not emptied";
    EXPECT_EQ (snapshots().snapshots.size(), 1);
    EXPECT_EQ (session().currentFile, file);
    EXPECT_TRUE (session().dirty);
    EXPECT_EQ (treeOf (outer), before);

    // Loaded: the same commands work.
    rack().pluginsLoading.store (0);
    alerts.clear();
    main->saveSessionFlow();
    EXPECT_TRUE (alerts.empty()) << lastTitle();
    EXPECT_FALSE (session().dirty);
}

//==============================================================================
// Opening.

TEST_F (SessionFlowTest, OpenFromTheChooserAndFromRecentsRestoresTheRack)
{
    make();
    const auto file = savedSession ("Gig", 3);
    // The rack is emptied while the file keeps its three channels, so a count of 3 later shows
    // that the file was really loaded.
    rack().clearAllChannels();
    session().dirty = true;

    // Unsaved changes: asked first; Cancel keeps everything, the chooser never opens.
    nextChoice = file;
    main->openSessionFlow();
    ASSERT_EQ (lastTitle(), "Discard unsaved changes?");
    alerts.back().callback (0);
    EXPECT_TRUE (chooserStarts.empty());
    EXPECT_EQ (rack().channels.size(), 0);

    // The cancelled question is spent, so the flow starts over and asks again. This time the
    // confirming answer leads on to the chooser.
    main->openSessionFlow();
    alerts.back().callback (1);
    ASSERT_EQ (chooserStarts.size(), 1u);
    EXPECT_EQ (chooserStarts[0], parent);
    EXPECT_EQ (rack().channels.size(), 3);
    EXPECT_EQ (session().currentFile, file);
    EXPECT_FALSE (session().dirty);

    // A cancelled chooser changes nothing; a file that does not load says so.
    nextChoice = juce::File();
    main->launchOpenChooser();
    EXPECT_EQ (rack().channels.size(), 3);
    const auto junk = parent.getChildFile ("junk.kosn");
    junk.replaceWithText ("not a session");
    nextChoice = junk;
    alerts.clear();
    main->launchOpenChooser();
    ASSERT_EQ (lastTitle(), "Could not open session");
    EXPECT_EQ (alerts.back().message, "Failed to load " + junk.getFullPathName()
                                          + "\n\nThe file is damaged: it is not a session file this program can read."
                                            "\n\nThe file as it was is kept as:\n"
                                          + junk.getFullPathName() + ".bad");

    // The welcome panel's recent entry: opened after the panel has gone, without a question.
    rack().clearAllChannels();
    session().dirty = true;
    alerts.clear();
    // Code 4 carries the path of the recent entry to open. The codes without a path are covered by
    // the next test.
    main->dispatchWelcomeChoice (4, file.getFullPathName());
    EXPECT_EQ (rack().channels.size(), 0) << "not before the next turn of the message loop";
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return rack().channels.size() == 3; }, 2000));
    EXPECT_TRUE (alerts.empty());
    EXPECT_FALSE (session().dirty);
}

// The choice is handed to the message loop instead of being run inside the dispatch call. Each
// case therefore checks twice: nothing directly after the call, the expected flow after a pump.
TEST_F (SessionFlowTest, WelcomeChoicesStartTheirFlowsLater)
{
    make();

    struct Case
    {
        int code;
        size_t prompts, chooserStarts;
    };
    // Code 1 opens the name prompt and 2 the file chooser. 3, 0 and the unassigned 9 open neither
    // and must pass without effect.
    const Case cases[] = { { 1, 1, 0 }, { 2, 0, 1 }, { 3, 0, 0 }, { 0, 0, 0 }, { 9, 0, 0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.code);
        prompts.clear();
        chooserStarts.clear();
        // nextName is not set in this test, so the prompt opened by code 1 gets an empty name,
        // which counts as cancelled.
        main->dispatchWelcomeChoice (c.code, {});
        EXPECT_TRUE (prompts.empty() && chooserStarts.empty());
        ko::test::pumpMessagesFor (30);
        EXPECT_EQ (prompts.size(), c.prompts);
        EXPECT_EQ (chooserStarts.size(), c.chooserStarts);
        if (! prompts.empty())
        {
            EXPECT_EQ (prompts[0].title + "/" + prompts[0].initialName, "New session/New Session");
        }
    }

    // A main component gone before the dispatch drops the choice.
    main->dispatchWelcomeChoice (1, {});
    // The choice is already queued when the component is destroyed. The queued call has to notice
    // that and do nothing, instead of running a flow on a deleted component.
    main.reset();
    prompts.clear();
    ko::test::pumpMessagesFor (30);
    EXPECT_TRUE (prompts.empty());
}

TEST_F (SessionFlowTest, TheWelcomePanelListsRecentsAndItsChoiceRunsAfterItCloses)
{
    make();
    savedSession ("Older", 1);
    savedSession ("Newer", 2);
    rack().clearAllChannels();

    main->showWelcomeDialog();
    auto* panel = dynamic_cast<ko::WelcomeSessionPanel*> (main->welcomePanel.getComponent());
    ASSERT_NE (panel, nullptr);
    ASSERT_EQ (panel->getNumRecentButtons(), 2);
    EXPECT_EQ (panel->getRecentButton (0)->getButtonText(), "Newer");

    // The list starts with the newest, so index 1 is "Older". It has one channel and "Newer" has
    // two, so the count below also tells which of them was opened.
    panel->getRecentButton (1)->triggerClick();
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return rack().channels.size() == 1; }, 2000));
    EXPECT_EQ (main->welcomePanel.getComponent(), nullptr) << "the panel has gone";
    EXPECT_EQ (session().getSessionName(), "Older");

    main->showWelcomeDialog();
    ASSERT_NE (main->welcomePanel.getComponent(), nullptr);
    dynamic_cast<ko::WelcomeSessionPanel*> (main->welcomePanel.getComponent())->getNewButton().triggerClick();
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return ! prompts.empty(); }, 2000));
    EXPECT_EQ (main->welcomePanel.getComponent(), nullptr);
}

// An autosave picked in the chooser supplies the rack, but the session remains that of its folder.
// Were the autosave itself to become the current file, later saves would go into it and
// session.kosn would stay behind.
TEST_F (SessionFlowTest, AChosenAutosaveOpensAsItsFoldersSession)
{
    make();
    const auto file = savedSession ("Gig", 1);
    const auto autosave = session().getAutosaveFile();
    addChannels (2);
    // The autosave holds 1 + 2 = 3 channels and session.kosn still holds 1, so the counts below
    // show which of the two was read or written.
    ASSERT_TRUE (session().writeRackToFile (autosave, false));
    main->closeSessionFlow();
    alerts.back().callback (1);
    ASSERT_EQ (rack().channels.size(), 0);

    nextChoice = autosave;
    main->launchOpenChooser();
    EXPECT_EQ (rack().channels.size(), 3) << "the autosave's rack";
    EXPECT_EQ (session().currentFile, file) << "the session's own file, never the autosave";
    // The rack now differs from session.kosn, so the session counts as modified until it is saved.
    EXPECT_TRUE (session().dirty);
    EXPECT_EQ (session().getRecentSessionPaths(), juce::StringArray (file.getFullPathName()));
    EXPECT_EQ (ko::SessionManager::readLastOpenSessionMarker(), file);

    // Saving lands in session.kosn; the autosave stays as it was.
    const auto autosaveText = autosave.loadFileAsString();
    main->saveSessionFlow();
    EXPECT_EQ (channelsIn (file), 3);
    EXPECT_EQ (autosave.loadFileAsString(), autosaveText);
    EXPECT_FALSE (session().dirty);
}

// Needs a running JACK server, since the reminder compares the session's audio setup with that of
// an open device. The other tests do without a device.
TEST_F (SessionFlowTest, ASessionOfAnotherAudioSetupGivesTheReminder)
{
    ko::test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256)) << server.log();
    ASSERT_TRUE (server.openWithRetries (
        [this]
        {
            // Each try starts from nothing, with the component taken down before its engine as in
            // TearDown. On the first try both pointers are still null and the resets do nothing.
            main.reset();
            engine.reset();
            make (true);
            return engine->deviceManager.getCurrentAudioDevice() != nullptr;
        }));

    const auto file = savedSession ("Gig", 1);
    const auto root = juce::XmlDocument::parse (file);
    ASSERT_NE (root, nullptr);
    // Swaps what the save recorded about the device for a sample rate of 44100 alone, while the
    // server runs at 48000. The old element goes first, because getChildByName finds the first
    // match and a second DeviceInfo could be overlooked.
    if (auto* info = root->getChildByName ("DeviceInfo"))
        root->removeChildElement (info, true);
    auto* info = root->createNewChildElement ("DeviceInfo");
    info->setAttribute ("sampleRate", "44100");
    ASSERT_TRUE (root->writeTo (file));

    alerts.clear();
    nextChoice = file;
    main->launchOpenChooser();
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return ! alerts.empty(); }, 2000));
    EXPECT_EQ (alerts[0].title, "Session audio reminder");
    EXPECT_TRUE (alerts[0].message.contains ("Sample rate:  44100 Hz")) << alerts[0].message;
    // The session's rate is only reported: the device keeps running at 48000.
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice()->getCurrentSampleRate(), 48000.0);
}

//==============================================================================
// Saving and closing.

TEST_F (SessionFlowTest, AFailedSaveSaysSoAndTheSessionStaysModified)
{
    make();
    const auto file = savedSession ("Gig", 1);
    const auto folder = file.getParentDirectory();
    addChannels (1);
    session().dirty = true;
    const auto savedText = file.loadFileAsString();

    // Mode 0555 lets the folders be read and entered but not changed. The session's own folder is
    // locked so that its file cannot be replaced, and the sessions folder so that save as cannot
    // create "Elsewhere" in it.
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0555), 0);
    ASSERT_EQ (::chmod (parent.getFullPathName().toRawUTF8(), 0555), 0);
    {
        // Root may write whatever the mode bits say, which would let the saves succeed.
        // canWriteInto then checks that the bits really hold for this process.
        const WithoutFileOverride asAUser;
        // GTEST_SKIP returns from the function, so the permissions are put back before it. The
        // entries of a folder left at 0555 could not be deleted by an ordinary user.
        if (canWriteInto (folder))
        {
            ::chmod (folder.getFullPathName().toRawUTF8(), 0755);
            ::chmod (parent.getFullPathName().toRawUTF8(), 0755);
            GTEST_SKIP() << "this process writes whatever the permissions";
        }

        alerts.clear();
        main->saveSessionFlow();
        ASSERT_EQ (alerts.size(), 1u);
        EXPECT_EQ (alerts[0].title, "Could not save");
        EXPECT_TRUE (alerts[0].message.contains (file.getFullPathName())) << alerts[0].message;

        // Save as whose folder cannot be made: the same alert, the session as it was.
        alerts.clear();
        main->saveSessionAs ("Elsewhere");
        ASSERT_EQ (alerts.size(), 1u);
        EXPECT_EQ (alerts[0].title, "Could not save");
    }
    ::chmod (folder.getFullPathName().toRawUTF8(), 0755);
    ::chmod (parent.getFullPathName().toRawUTF8(), 0755);

    // Neither failure may alter the session: it is still modified, still belongs to "Gig", and the
    // text of its file is unchanged.
    EXPECT_TRUE (session().dirty);
    EXPECT_EQ (session().currentFile, file);
    EXPECT_EQ (file.loadFileAsString(), savedText);
    EXPECT_FALSE (parent.getChildFile ("Elsewhere").exists());
}

// Limits the size a file may reach to imitate a full disk, once too small for the new version and
// once too small only for a copy of the old one.
TEST_F (SessionFlowTest, AFullDiskNeverCostsABackupAndWhatCannotBeSavedSaysSo)
{
    make();
    const auto file = savedWithBackups ("Gig", 40);
    ASSERT_TRUE (alerts.empty()) << lastTitle();
    const auto before = versionsOf (file);
    const auto folderBefore = treeOf (file.getParentDirectory());

    // Less room than a copy of the current version takes.
    const auto room = file.getSize() - 100;

    // A new version that does not fit: nothing can be saved, and nothing is lost.
    rack().clearAllChannels();
    // The saved file holds 43 channels and the room is 100 bytes less than its size, so a rack
    // with more channels than that cannot fit.
    addChannels (60);
    session().markDirty();
    {
        // The limit is confined to the save, so the checks after the block run without it.
        const FileSizeLimit full (room);
        main->saveSessionFlow();
    }
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].title, "Could not save");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the full contents of the four
    // files on a mismatch.
    EXPECT_TRUE (versionsOf (file) == before) << "a file or a backup changed";
    // The listing also shows whether a partly written temporary file was left behind by the failed
    // save.
    EXPECT_EQ (treeOf (file.getParentDirectory()), folderBefore);
    EXPECT_TRUE (session().dirty);

    // A new version that fits, with no room for a copy of the version it replaces: that
    // version becomes backup 1 whole, the others move down, the oldest goes.
    alerts.clear();
    rack().clearAllChannels();
    addChannels (10);
    {
        // Ten channels fit into the room, but the 43-channel file does not, so its bytes cannot be
        // copied into a new backup under this limit. The old version has to survive some other
        // way, such as by a rename, which needs no room for its contents.
        const FileSizeLimit full (room);
        main->saveSessionFlow();
    }
    EXPECT_TRUE (alerts.empty()) << lastTitle();
    EXPECT_FALSE (session().dirty);
    // In channels, the file and its backups held 43, 42, 41 and 40 before and should now hold 10,
    // 43, 42 and 41.
    const auto after = versionsOf (file);
    EXPECT_EQ (channelsIn (file), 10);
    EXPECT_TRUE (after[1] == before[0]) << "backup 1 holds " << after[1].size() << " of " << before[0].size() << " bytes";
    EXPECT_TRUE (after[2] == before[1]);
    EXPECT_TRUE (after[3] == before[2]);
    EXPECT_EQ (treeOf (file.getParentDirectory()), folderBefore);
}

TEST_F (SessionFlowTest, SavingWithoutAChangeMovesNoBackup)
{
    make();
    const auto file = savedWithBackups ("Gig", 1);
    ASSERT_TRUE (session().openSession (file));
    // The four versions hold 4, 3, 2 and 1 channels. If an unchanged save rotated them, the
    // backups would read 4, 3, 2 after one press and 4, 4, 4 after three, and the older versions
    // would be lost.
    const auto opened = versionsOf (file);

    // Save pressed four times without a change: the version the session was opened with
    // and the three before it all stay.
    for (int press = 0; press < 4; ++press)
        main->saveSessionFlow();

    EXPECT_TRUE (alerts.empty()) << lastTitle();
    EXPECT_TRUE (versionsOf (file) == opened) << "the backups moved";
    EXPECT_FALSE (session().dirty);

    // A real change still rotates them.
    addChannels (1);
    main->saveSessionFlow();
    EXPECT_TRUE (versionsOf (file)[1] == opened[0]);
}

TEST_F (SessionFlowTest, ASessionBeyondTheChannelCapSaysHowManyChannelsAreNotPlayed)
{
    make();
    const auto file = parent.getChildFile ("Festival").getChildFile ("session.kosn");
    juce::String text ("<Session><Rack schemaVersion=\"1\">");
    // Sixty channels against a cap of 48 leave 60 - 48 = 12, the number the alert has to give.
    for (int i = 0; i < 60; ++i)
        text << "<Channel type=\"mono\" name=\"C" << i << "\"/>";
    text << "</Rack></Session>";
    // File::create also makes the missing "Festival" folder, which replaceWithText needs to be
    // there.
    ASSERT_TRUE (file.create().wasOk() && file.replaceWithText (text));

    nextChoice = file;
    main->launchOpenChooser();
    EXPECT_EQ (rack().channels.size(), ko::RackEngine::maxChannels);
    ASSERT_EQ (alerts.size(), 1u) << "told once";
    EXPECT_EQ (alerts[0].title, "Not every channel is played");
    EXPECT_EQ (alerts[0].message, "This session has 60 channels. The rack plays the first 48; the other 12 are kept in "
                                  "the session as they are and saved with it, but they are not played.");
}

// The start reopens the last session: one that does not open is told as the open flow
// tells it (which file, why, where the copy is), before the welcome panel, which would
// otherwise stand in front of it.
TEST_F (SessionFlowTest, ALastSessionThatDoesNotOpenAtStartIsToldBeforeTheWelcomePanel)
{
    make();
    const juce::String saved ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session schemaVersion=\"2\">"
                              "<Rack><Channel type=\"stereo\" name=\"Vox\"/><Channel type=\"mono\" name=\"Kick\"/>"
                              "</Rack></Session>\n");

    struct Case
    {
        const char* what;
        std::optional<juce::String> content; // none: no such file
        juce::String reason;                 // empty: it opens
        // Whether a ".bad" copy is expected. It applies to a file that exists but cannot be used
        // as a session.
        bool copied;
    };

    // The first text stops before the second Channel, inside an open Rack element, so it is not
    // well-formed XML. The second is well-formed but has another root element, hence the different
    // reason. The sound session comes last, because the checks for the others expect that no
    // session has been opened yet.
    const Case cases[] = {
        { "cut short", saved.substring (0, saved.indexOf ("<Channel type=\"mono\"")),
          "The file is damaged: it is not a session file this program can read.", true },
        { "not a session", juce::String ("<Preset name=\"Vox\"/>"),
          "The file holds no session: it is not a session file.", true },
        { "gone", std::nullopt, "The file was not found.", false },
        { "sound", saved, {}, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case has a folder of its own, so a copy left by one case cannot satisfy the check
        // of another.
        const auto file = parent.getChildFile (c.what).getChildFile ("session.kosn");
        if (c.content.has_value())
        {
            ASSERT_TRUE (file.create().wasOk() && file.replaceWithText (*c.content));
        }
        const auto copy = file.getSiblingFile ("session.kosn.bad");
        alerts.clear();

        main->reopenSessionThenWelcome (file);
        // Long enough for a panel opened too early to appear, which the null check before the
        // answer would then catch.
        ko::test::pumpMessagesFor (50);

        if (c.reason.isEmpty())
        {
            EXPECT_TRUE (alerts.empty());
            EXPECT_EQ (session().currentFile, file);
        }
        else
        {
            ASSERT_EQ (alerts.size(), 1u);
            EXPECT_EQ (alerts[0].title, "Could not open session");
            EXPECT_EQ (alerts[0].message,
                       "Failed to load " + file.getFullPathName() + "\n\n" + c.reason
                           + (c.copied ? "\n\nThe file as it was is kept as:\n" + copy.getFullPathName() : juce::String()));
            EXPECT_EQ (copy.existsAsFile(), c.copied);
            if (c.copied)
            {
                EXPECT_EQ (copy.loadFileAsString(), file.loadFileAsString());
            }
            EXPECT_EQ (session().getSessionName(), "Untitled");

            // The panel waits for the answer.
            EXPECT_EQ (main->welcomePanel.getComponent(), nullptr);
            // Answers the alert. The welcome panel is expected only after this call.
            alerts[0].callback (1);
        }

        ASSERT_TRUE (ko::test::pumpUntil ([this] { return main->welcomePanel.getComponent() != nullptr; }, 5000));
        // Closes the panel and then waits until it has gone, so that the next case does not
        // mistake it for its own.
        main->welcomePanel->exitModalState (0);
        ASSERT_TRUE (ko::test::pumpUntil ([this] { return main->welcomePanel.getComponent() == nullptr; }, 5000));
    }
}

TEST_F (SessionFlowTest, CloseAsksFirstThenEmptiesEverything)
{
    make();
    const auto file = savedSession ("Gig", 2);
    addSnapshot();
    session().markDirty();
    // Checked before closing, so that the empty marker afterwards shows that the close removed it.
    ASSERT_EQ (ko::SessionManager::readLastOpenSessionMarker(), file);

    main->closeSessionFlow();
    ASSERT_EQ (lastTitle(), "Close session?");
    EXPECT_EQ (alerts.back().message, "Close the current session and clear the rack?\nUnsaved changes will be lost.");
    alerts.back().callback (0);
    EXPECT_EQ (rack().channels.size(), 2);
    EXPECT_EQ (session().currentFile, file);

    main->closeSessionFlow();
    alerts.back().callback (1);
    EXPECT_EQ (rack().channels.size(), 0);
    EXPECT_TRUE (snapshots().snapshots.isEmpty());
    EXPECT_EQ (snapshots().currentIndex, -1);
    EXPECT_EQ (session().currentFile, juce::File());
    EXPECT_FALSE (session().dirty || session().dirtySinceAutosave);
    EXPECT_EQ (ko::SessionManager::readLastOpenSessionMarker(), juce::File());
    EXPECT_TRUE (file.existsAsFile()) << "closing deletes no file";

    // Nothing unsaved: the plain question.
    main->closeSessionFlow();
    // The question is asked even with no session open; just the line about unsaved changes is left
    // out.
    EXPECT_EQ (alerts.back().message, "Close the current session and clear the rack?");
}

// Covers the three outcomes of loading the autosave: there is none, it loads, or it is damaged.
TEST_F (SessionFlowTest, LoadLatestAutosave)
{
    make();
    const auto file = savedSession ("Gig", 1);
    const auto autosave = session().getAutosaveFile();

    // No autosave: nothing at all.
    alerts.clear();
    main->loadLatestAutosaveFlow();
    EXPECT_TRUE (alerts.empty());

    // The autosave gets 1 + 3 = 4 channels and the rack then goes back to 1, so a count of 4 below
    // can come only from the autosave.
    addChannels (3);
    ASSERT_TRUE (session().writeRackToFile (autosave, false));
    rack().clearAllChannels();
    addChannels (1);

    // Unsaved changes: asked; Cancel keeps the rack, "Discard and load autosave" loads it.
    session().markDirty();
    main->loadLatestAutosaveFlow();
    ASSERT_EQ (lastTitle(), "Discard unsaved changes?");
    alerts.back().callback (0);
    EXPECT_EQ (rack().channels.size(), 1);
    main->loadLatestAutosaveFlow();
    alerts.back().callback (1);
    EXPECT_EQ (rack().channels.size(), 4);
    EXPECT_TRUE (session().dirty) << "the restored rack is not yet saved";
    // The rack is what the autosave already holds, so there is nothing new to autosave, although
    // session.kosn does not have it yet.
    EXPECT_FALSE (session().dirtySinceAutosave);
    EXPECT_EQ (session().currentFile, file);

    // A damaged autosave: said, with the rack possibly incomplete, and the session counts
    // as modified even when it was not.
    autosave.replaceWithText ("<Session><Rack><Channel");
    session().dirty = false;
    alerts.clear();
    // With the dirty flag cleared no discard question comes first, so the load runs within this
    // call and its failure is the alert checked next.
    main->loadLatestAutosaveFlow();
    ASSERT_EQ (lastTitle(), "Could not load autosave");
    EXPECT_TRUE (alerts.back().message.contains ("incomplete")) << alerts.back().message;
    EXPECT_TRUE (session().dirty);
    EXPECT_EQ (session().currentFile, file);
}
} // namespace
