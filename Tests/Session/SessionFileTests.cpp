/*
 * Saves and loads session files in a test home and checks what is left on disk, in the rack and in
 * the captured log. Many tests use the rack's channel count as the version number of a session:
 * makeChannels sets it, a save writes it, and channelCountIn reads it back from the file or a
 * backup without going through the loader under test. Saves and loads run directly on the
 * fixture's session manager and rack, so state set on them lasts from one step to the next within
 * a test. Failures such as a full disk or an unreadable file are set up in an inner scope, which
 * ends before the results are checked.
 */
#include "Session/SessionFiles.h"

#include "SessionFixture.h"
#include "Support/FileSizeLimit.h"
#include "Support/MessagePump.h"
#include "Support/ThreadRefusal.h"
#include "Support/WithoutFileOverride.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <linux/capability.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
using ko::SessionFiles;

// The trailing underscore keeps the fixture apart from ko::SessionFiles, which the using
// declaration above brings into this same namespace; the tests need both names.
class SessionFiles_ : public ko::test::SessionTest
{
};

// Index 1 is the newest backup; higher numbers are older versions.
juce::File backup (const juce::File& file, int index) { return SessionFiles::getBackupFile (file, index); }

// Gives -1 for a file that does not parse or has no <Rack> under its root, so 0 can only mean a
// rack that was written empty. Counting elements in the XML keeps the result independent of what
// the loader would accept.
int channelCountIn (const juce::File& file)
{
    const auto root = juce::XmlDocument::parse (file);
    if (root == nullptr)
        return -1;
    const auto* rack = root->getChildByName ("Rack");
    return rack == nullptr ? -1 : rack->getNumChildElements();
}

// The file and three backups hold the last four versions. After five saves these are 5, 4, 3 and 2
// channels, and a failing save must not move any of them.
TEST_F (SessionFiles_, BackupsRotateInOrderAndAFailedSaveLeavesThemAllUntouched)
{
    const auto file = sessionFile ("Show");

    // Version n of the file holds n channels.
    makeChannels (1);
    ASSERT_TRUE (sessions().writeRackToFile (file, true));
    EXPECT_FALSE (backup (file, 1).exists()) << "a first save has nothing to back up";

    // Version 1 reaches backup 1 with the save of version 2, backup 3 with the save of version 4,
    // and is dropped by the save of version 5.
    for (int version = 2; version <= 5; ++version)
    {
        makeChannels (version);
        ASSERT_TRUE (sessions().writeRackToFile (file, true));
    }

    EXPECT_EQ (channelCountIn (file), 5);
    EXPECT_EQ (channelCountIn (backup (file, 1)), 4);
    EXPECT_EQ (channelCountIn (backup (file, 2)), 3);
    EXPECT_EQ (channelCountIn (backup (file, 3)), 2) << "the oldest version is dropped";
    EXPECT_FALSE (backup (file, 4).exists());
    EXPECT_FALSE (SessionFiles::getTemporaryFile (file).exists());

    // Root ignores file permissions, but nobody can open a folder as a file: a folder
    // where the temporary file must go makes every write fail.
    juce::StringArray before;
    // The order here must match the loop after the failed saves, which pairs the texts by index.
    for (const auto& f : { file, backup (file, 1), backup (file, 2), backup (file, 3) })
        before.add (f.loadFileAsString());
    ASSERT_TRUE (SessionFiles::getTemporaryFile (file).createDirectory());

    // A sixth channel makes the rack differ from the file, so a write that got through would show
    // in the text.
    makeChannels (6);
    // A rotation done ahead of the failing write would shift the backups by one for each attempt.
    // Three attempts would push out all three old versions, which the comparison below cannot
    // miss.
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_FALSE (sessions().writeRackToFile (file, true));

    int i = 0;
    for (const auto& f : { file, backup (file, 1), backup (file, 2), backup (file, 3) })
        EXPECT_EQ (f.loadFileAsString(), before[i++]) << f.getFileName() << " changed by a failed save";
    EXPECT_TRUE (log.contains ("SessionManager: failed to write "));
}

using ko::test::FileSizeLimit;

// Compares versions by their exact bytes, where a channel count would miss a changed attribute. A
// file that cannot be read gives an empty block, so one side of a comparison should be known to
// exist.
juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes;
}

// Backup 1 is the version a save replaces. When it cannot be made (a file system out of
// inodes refuses even the hard link; one without links has no room for the copy), the
// save still writes the session, says so in the log and leaves no part of a backup.
TEST_F (SessionFiles_, ABackupThatCannotBeMadeNeverStopsTheSave)
{
    // The error decides the way taken: after EPERM the save falls back to a copy, while after
    // ENOSPC no backup is made even though there would be room for one.
    const struct
    {
        const char* what;
        int linkError;
        bool roomForACopy, backupMade;
    } cases[] = {
        { "no inode left for the link", ENOSPC, true, false },
        { "no hard links, a verified copy instead", EPERM, true, true },
        { "no hard links and no room for a whole copy", EPERM, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = sessionFile ("Show");
        // All cases use the same path. Without an empty start, a backup 2 from an earlier case
        // would upset the list of names at the end.
        file.getParentDirectory().deleteRecursively();

        // The version before (6 channels, now backup 1) and the one the save replaces (5).
        for (const int channels : { 6, 5 })
        {
            makeChannels (channels);
            ASSERT_TRUE (sessions().writeRackToFile (file, true));
        }
        const auto older = bytesOf (backup (file, 1));
        const auto replaced = bytesOf (file);
        ASSERT_EQ (channelCountIn (backup (file, 1)), 6);

        makeChannels (1);
        // Marks where this save's log lines begin. The first case logs the same failure line that
        // the second must not have, so older lines have to be left out.
        const auto logged = log.snapshot().size();
        bool saved = false;
        {
            // Room for the new version (1 channel) but not for a copy of the replaced one.
            std::optional<FileSizeLimit> full;
            // The limit is one byte under the size of the replaced file: the new one-channel
            // version fits, but a copy falls short just at its end, when there is most to leave
            // behind. The optional applies the limit in this case alone and lifts it when the
            // block ends.
            if (! c.roomForACopy)
                full.emplace ((rlim_t) replaced.getSize() - 1);

            // The return value tells whether the call could be run with failing links, not whether
            // the save worked; that result comes out through the captured flag.
            const auto ran = ko::test::runWhereHardLinksFail (c.linkError, [&] {
                saved = sessions().writeRackToFile (file, true);
            });
            if (! ran)
                GTEST_SKIP() << "the kernel takes no system call filter here";
        }

        EXPECT_TRUE (saved);
        EXPECT_EQ (channelCountIn (file), 1) << "the new session is written";

        juce::StringArray lines;
        for (int i = logged; i < log.snapshot().size(); ++i)
            lines.add (log.snapshot()[i]);
        // StringArray::contains compares whole entries, so this text must match the complete log
        // line.
        const bool snapshotFailed = lines.contains ("[SessionBackup] failed to snapshot current session to session.kosn.bak1");
        EXPECT_EQ (snapshotFailed, ! c.backupMade) << lines.joinIntoString ("\n");

        if (c.backupMade)
        {
            // The rotation goes one step: the replaced version (5 channels) is now backup 1 and
            // the one before it (6 channels) backup 2.
            EXPECT_TRUE (bytesOf (backup (file, 1)) == replaced);
            EXPECT_TRUE (bytesOf (backup (file, 2)) == older);
        }
        else
        {
            // Nothing short or half-made: the older backup stays as it was and nothing
            // else is left beside the session.
            EXPECT_TRUE (bytesOf (backup (file, 1)) == older);
            EXPECT_FALSE (backup (file, 2).exists());
        }

        // Listing the whole folder also catches leftovers under names no check above asks for,
        // such as a temporary file. The names are sorted because a folder is not read in a fixed
        // order.
        juce::StringArray names;
        for (const auto& f : file.getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false))
            names.add (f.getFileName());
        names.sort (false);
        EXPECT_EQ (names.joinIntoString (" "), c.backupMade ? "session.kosn session.kosn.bak1 session.kosn.bak2"
                                                            : "session.kosn session.kosn.bak1");
    }
}

TEST_F (SessionFiles_, RefusesToSaveWhileAPluginIsLoading)
{
    const auto file = sessionFile ("Show");
    makeChannels (2);
    ASSERT_TRUE (sessions().writeRackToFile (file, true));
    const auto before = file.loadFileAsString();

    makeChannels (3);
    // Set by hand, as no plugin is really loading: the count alone must stop the save, and its
    // value appears in the log line checked below.
    rack().pluginsLoading = 1;
    EXPECT_FALSE (sessions().writeRackToFile (file, true));
    rack().pluginsLoading = 0;

    EXPECT_TRUE (log.contains ("SessionManager: refusing to save - 1 plugin(s) still loading"));
    EXPECT_EQ (file.loadFileAsString(), before);
    // The save was asked to make backups, so the absence of backup 1 shows that the refusal came
    // before any rotation.
    EXPECT_FALSE (backup (file, 1).exists());
}

TEST_F (SessionFiles_, WrittenSessionReadsBackWithItsChannelsAndSnapshots)
{
    const auto file = sessionFile ("Show");
    makeChannels (3);
    rack().pathBMaterialised = true;
    rack().channels[1]->setFirstInputChannel (7);
    rack().channels[2]->name = "Vox"; // a routing-only writer would drop it
    rack().channels[2]->colourTag = 0xff00ff00u;

    // One snapshot holds a rack and the other none. Both forms must survive, and a null rackXml
    // has to come back as null, not as an empty rack.
    auto& snapshots = engine->snapshotManager;
    auto* stored = snapshots.snapshots.add (new ko::SnapshotManager::Snapshot());
    stored->name = "Verse";
    stored->rackXml = SessionFiles::createRackXml (rack());
    snapshots.snapshots.add (new ko::SnapshotManager::Snapshot())->name = "Empty";
    snapshots.currentIndex = 1;

    ASSERT_TRUE (sessions().writeRackToFile (file, false));

    const auto text = file.loadFileAsString();
    // The first line ends in "\r\n", JUCE's default line end for XML, which loadFileAsString
    // leaves as it is.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")) << text;
    EXPECT_FALSE (text.contains ("DeviceInfo")) << "no device, no device note";

    // Rack and snapshots are emptied first, so that whatever is found after the load can only have
    // come from the file.
    rack().clearAllChannels();
    snapshots.clear();
    ASSERT_TRUE (sessions().loadRackFromFile (file));

    ASSERT_EQ (rack().channels.size(), 3);
    EXPECT_EQ (rack().channels[0]->type, ko::RackChannel::stereo);
    EXPECT_EQ (rack().channels[1]->type, ko::RackChannel::mono);
    EXPECT_EQ (rack().channels[1]->getFirstInputCh(), 7);
    EXPECT_EQ (rack().channels[2]->name, "Vox");
    EXPECT_EQ (rack().channels[2]->colourTag, 0xff00ff00u);
    EXPECT_TRUE (rack().pathBMaterialised);

    ASSERT_EQ (snapshots.snapshots.size(), 2);
    EXPECT_EQ (snapshots.snapshots[0]->name, "Verse");
    ASSERT_NE (snapshots.snapshots[0]->rackXml, nullptr);
    EXPECT_EQ (snapshots.snapshots[0]->rackXml->getNumChildElements(), 3);
    EXPECT_EQ (snapshots.snapshots[1]->name, "Empty");
    EXPECT_EQ (snapshots.snapshots[1]->rackXml, nullptr);
    EXPECT_EQ (snapshots.currentIndex, 1);
    EXPECT_EQ (sessions().lastDeviceInfo, nullptr);
}

TEST_F (SessionFiles_, WhatIsKeptAsReadIsWrittenSoThatItReadsBackTheSame)
{
    // A slot of a plugin this machine lacks and a snapshot's rack are written back as they
    // were read. A carriage return in a text ("&#13;") is one thing JUCE cannot write so
    // that it reads back: it writes it bare, and a reader takes a bare one for a line end.
    const auto missingSlot = juce::String (
        "<Slot index=\"0\" bypassed=\"0\">"
        "<PLUGIN name=\"Gone\" format=\"VST3\" file=\"/nowhere/Gone.vst3\" uniqueId=\"1\"/>"
        "<State>QUJD&#13;REVG&#13;&#10;R0hJ</State><Note>one&#13;two</Note></Slot>");
    // The same rack is placed in the session and inside a snapshot, since both are kept as read
    // and both have to survive the save.
    const auto rackText = "<Rack schemaVersion=\"1\"><Channel schemaVersion=\"1\" type=\"stereo\">" + missingSlot
                          + "</Channel></Rack>";

    const auto file = sessionFile ("Shared");
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (file.replaceWithText ("<Session schemaVersion=\"2\">" + rackText
                                       + "<Snapshots currentIndex=\"0\"><Snapshot name=\"Verse\">" + rackText
                                       + "</Snapshot></Snapshots></Session>"));

    // The wait matters: the slot may become missing only once messages are pumped, and a save is
    // refused while a plugin is still loading. A failed ASSERT in here ends the lambda only, not
    // the test.
    const auto readAndSave = [this] (const juce::File& from, const juce::File& to)
    {
        ASSERT_TRUE (sessions().loadRackFromFile (from));
        ASSERT_TRUE (ko::test::pumpUntil ([this] { return rack().channels[0]->slots[0].isMissing(); }, 5000));
        ASSERT_TRUE (sessions().writeRackToFile (to, false));
    };

    // The hand-written file is laid out differently from what the writer produces, so the
    // comparison is between two saves: what the first wrote must come through a load and a second
    // save unchanged.
    const auto first = sessionFile ("First"), second = sessionFile ("Second");
    readAndSave (file, first);
    readAndSave (first, second);

    const auto firstText = first.loadFileAsString();
    EXPECT_EQ (firstText, second.loadFileAsString());
    EXPECT_TRUE (firstText.contains ("<Note>one")) << "the slot is kept whole: " << firstText;
    // "REVG" is 4 characters long, so a distance of 5 leaves exactly one line-end character before
    // "R0hJ". The source has a carriage return and a line feed there; had they become two line
    // ends, the distance would be 6.
    EXPECT_EQ (firstText.indexOf ("R0hJ"), firstText.indexOf ("REVG") + 5) << "its state's lines stay as they were";
}

// Before each case the rack gets 4 channels and one snapshot. A refused file must leave both as
// they are; an accepted one replaces them.
TEST_F (SessionFiles_, ReaderAcceptsSessionsAndBareRacksAndRefusesTheRestLeavingTheRackAsItWas)
{
    const auto good = sessionFile ("Good");
    makeChannels (2);
    ASSERT_TRUE (sessions().writeRackToFile (good, false));
    const auto goodText = good.loadFileAsString().toStdString();

    const auto scratch = home.root().getChildFile ("case.kosn");
    // Returns a maker, not a file: the cases share one scratch path, so each file may be created
    // only when its turn comes. The bytes travel as std::string because some are not valid UTF-8,
    // and create() makes the file even when there is nothing to append.
    const auto withBytes = [scratch] (std::string bytes)
    {
        return [scratch, bytes]
        {
            scratch.deleteRecursively();
            EXPECT_TRUE (scratch.create().wasOk() && scratch.appendData (bytes.data(), bytes.size()));
            return scratch;
        };
    };

    // At 6 bytes a tag this is 1,200,000 bytes, far below the size bound, so the depth is what
    // gets it refused. The tags are never closed, yet the log must name the nesting and not the
    // lacking end tags.
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "<Rack>";

    // Larger than the bound without writing its bytes: the size is refused before any read.
    const auto huge = [scratch]
    {
        scratch.deleteRecursively();
        juce::FileOutputStream (scratch).setPosition (0);
        // truncate lengthens the file without storing data. One byte over the bound is the
        // smallest size that has to be refused.
        EXPECT_EQ (::truncate (scratch.getFullPathName().toRawUTF8(), ko::SessionManager::maxSessionFileBytes + 1), 0);
        return scratch;
    };
    // Opening a pipe for reading normally blocks until a writer comes, so the loader has to find
    // out what kind of file it is first; otherwise the test hangs here.
    const auto fifo = [scratch]
    {
        scratch.deleteRecursively();
        EXPECT_EQ (::mkfifo (scratch.getFullPathName().toRawUTF8(), 0600), 0);
        return scratch;
    };
    // Reading /dev/zero never reaches an end, so this too must be refused by its kind and not by
    // what it contains.
    const auto device = [] { return juce::File ("/dev/zero"); };

    struct Case
    {
        const char* what;
        std::function<juce::File()> make;
        bool accepted;
        int channelsAfter;
        juce::String logLine; // "%f" stands for the file's full path
    };

    // The bare rack's root tag is in lower case and is accepted all the same. The device setup
    // case must stay last, because the checks after the loop read the device note it leaves
    // behind.
    const Case cases[] = {
        { "truncated", withBytes (goodText.substr (0, goodText.size() / 2)), false, 4,
          "SessionManager: failed to parse XML from %f - is not valid XML" },
        { "empty", withBytes (""), false, 4, "SessionManager: failed to parse XML from %f" },
        { "junk", withBytes ("\x7f" "ELF\x02\x01\x01\xff\xfe <<>> &&"), false, 4,
          "SessionManager: session file '%f' is not valid UTF-8 text - not loaded" },
        { "invalid UTF-8", withBytes ("<Session><Rack name=\"\xc3\x28\"/></Session>"), false, 4,
          "SessionManager: session file '%f' is not valid UTF-8 text - not loaded" },
        { "200,000 deep", withBytes (deep), false, 4,
          "SessionManager: failed to parse XML from %f - is nested deeper than 256 levels" },
        { "larger than the bound", huge, false, 4, "SessionManager: session file '%f' is larger than 67108864 bytes" },
        { "named pipe", fifo, false, 4, "SessionManager: session file '%f' is not a regular file - not loaded" },
        { "device", device, false, 4, "SessionManager: session file '/dev/zero' is not a regular file - not loaded" },
        { "channel root", withBytes ("<Channel type=\"mono\"/>"), false, 4,
          "SessionManager: unrecognised root element 'Channel' in %f" },
        { "no rack", withBytes ("<Session schemaVersion=\"2\"/>"), false, 4,
          "SessionManager: <Session> file has no <Rack> child" },
        { "bare rack", withBytes ("<rack schemaVersion=\"1\"><Channel type=\"mono\"/></rack>"), true, 1, {} },
        { "device setup",
          withBytes ("<Session><Rack/><DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"\" "
                     "audioInputDeviceName=\"\" audioDeviceRate=\"48000.0\" audioDeviceBufferSize=\"128\"/></Session>"),
          true, 0, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        makeChannels (4);
        engine->snapshotManager.clear();
        engine->snapshotManager.snapshots.add (new ko::SnapshotManager::Snapshot());
        engine->snapshotManager.currentIndex = 0;
        // Copies kept by earlier cases are removed, so one found below belongs to this case.
        for (const auto& copy : home.root().findChildFiles (juce::File::findFiles, false, "case.kosn.bad*"))
            copy.deleteFile();
        const auto file = c.make();
        // existsAsFile is true for anything that exists and is not a folder, pipes and devices
        // included, so those two cases are ruled out by name. The std::string makes the comparison
        // one of text, not of pointers.
        const bool regular = file.existsAsFile() && file != juce::File ("/dev/zero") && c.what != std::string ("named pipe");
        log.lines.clear();

        EXPECT_EQ (sessions().loadRackFromFile (file), c.accepted);
        EXPECT_EQ (rack().channels.size(), c.channelsAfter);

        // A damaged file stays where it was, and a copy of its bytes is kept aside.
        const auto copy = scratch.getSiblingFile ("case.kosn.bad");
        if (! c.accepted && regular)
        {
            EXPECT_TRUE (file.existsAsFile());
            EXPECT_TRUE (copy.existsAsFile() && copy.hasIdenticalContentTo (file));
            EXPECT_TRUE (log.contains ("did not load - a copy is kept as case.kosn.bad"));
        }
        else
        {
            EXPECT_FALSE (copy.exists());
        }

        if (c.logLine.isNotEmpty())
        {
            EXPECT_TRUE (log.contains (c.logLine.replace ("%f", file.getFullPathName())))
                << log.snapshot().joinIntoString ("\n");
        }
        EXPECT_FALSE (log.contains ("CRASH")) << "our own parser never runs under the fault guard";

        // A file without snapshots clears them; a refused one leaves them.
        EXPECT_EQ (engine->snapshotManager.snapshots.size(), c.accepted ? 0 : 1);
    }

    // The DEVICESETUP element is turned into a device note with other attribute names: deviceType
    // becomes driver, audioDeviceRate sampleRate and audioDeviceBufferSize bufferSize. The rate
    // keeps its text, "48000.0".
    ASSERT_NE (sessions().lastDeviceInfo, nullptr);
    EXPECT_EQ (sessions().lastDeviceInfo->getStringAttribute ("driver"), "JACK");
    EXPECT_EQ (sessions().lastDeviceInfo->getStringAttribute ("sampleRate"), "48000.0");
    EXPECT_EQ (sessions().lastDeviceInfo->getStringAttribute ("bufferSize"), "128");
}

TEST_F (SessionFiles_, ChannelsBeyondTheCapAreNotPlayedButSavedBackUnchanged)
{
    // Channels the rack cannot read back the same way (an unknown plugin, an attribute of
    // a later version) show that the ones not played are written as they were read.
    juce::String text ("<Session><Rack schemaVersion=\"1\">");
    // With a cap of 48 this writes 60 channels, C0 to C59. The checks below use 48, 12 and 60 as
    // plain numbers, so they have to change along with the cap.
    for (int i = 0; i < ko::RackEngine::maxChannels + 12; ++i)
        text << "<Channel type=\"mono\" name=\"C" << i << "\" laterVersion=\"" << i << "\">"
             << "<Slot index=\"2\" bypassed=\"1\"><PLUGIN name=\"Gone\" format=\"VST3\" file=\"/nowhere/Gone.vst3\"/>"
             << "</Slot></Channel>";
    text << "</Rack></Session>";

    const auto file = sessionFile ("Many");
    ASSERT_TRUE (file.create().wasOk() && file.replaceWithText (text));
    // Parsed from the text and not from the file, which the save below overwrites.
    const auto original = juce::parseXML (text);

    // Collects every call, so that telling the user twice about one load would fail the comparison
    // as well.
    std::vector<std::pair<int, int>> told;
    sessions().onChannelsNotPlayed = [&told] (int played, int notPlayed) { told.emplace_back (played, notPlayed); };

    ASSERT_TRUE (sessions().loadRackFromFile (file));
    ASSERT_EQ (rack().channels.size(), 48);
    EXPECT_EQ (rack().channels[47]->name, "C47") << "the first 48, in file order";
    EXPECT_EQ (told, (std::vector<std::pair<int, int>> { { 48, 12 } }));
    const juce::String notPlayed ("RackEngine: the rack holds at most 48 channels - 12 more in the restored rack are not "
                                  "played (kept as they are and saved with it)");
    // Counts the matches because one line has to cover all 12 channels; a line for each would also
    // satisfy a plain contains.
    int said = 0;
    for (const auto& line : log.snapshot())
        said += line.contains (notPlayed) ? 1 : 0;
    EXPECT_EQ (said, 1) << log.snapshot().joinIntoString ("\n");

    ASSERT_TRUE (sessions().writeRackToFile (file, true));
    const auto saved = juce::parseXML (file);
    ASSERT_NE (saved, nullptr);
    const auto* rackElement = saved->getChildByName ("Rack");
    ASSERT_NE (rackElement, nullptr);
    ASSERT_EQ (rackElement->getNumChildElements(), 60);
    const auto* originalRack = original->getChildByName ("Rack");
    // The channels must come back at their old places, 48 to 59. The false argument makes the
    // order of attributes count too.
    for (int i = 48; i < 60; ++i)
        EXPECT_TRUE (rackElement->getChildElement (i)->isEquivalentTo (originalRack->getChildElement (i), false))
            << "channel " << i + 1 << " changed: " << rackElement->getChildElement (i)->toString();

    // A new rack has none of them.
    rack().clearAllChannels();
    // Channels left in this list would be written into whatever session is saved next.
    EXPECT_TRUE (rack().channelsNotPlayed.isEmpty());
}

using ko::test::WithoutFileOverride;

TEST_F (SessionFiles_, AnUnreadableSessionIsLoggedAsAPermissionErrorNotAsBadXml)
{
    const auto file = sessionFile ("Locked");
    makeChannels (2);
    ASSERT_TRUE (sessions().writeRackToFile (file, false));
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0), 0);

    {
        const WithoutFileOverride asAUser;
        // Tries the open directly first. If it succeeds, the load would succeed too and prove
        // nothing about permissions, so the test is skipped once the mode is put back.
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY);
        if (fd >= 0)
        {
            ::close (fd);
            ::chmod (file.getFullPathName().toRawUTF8(), 0644);
            GTEST_SKIP() << "this process reads files whatever their permissions";
        }

        EXPECT_FALSE (sessions().loadRackFromFile (file));
    }
    ::chmod (file.getFullPathName().toRawUTF8(), 0644);

    EXPECT_TRUE (log.contains ("SessionManager: session file '" + file.getFullPathName()
                               + "' cannot be read: Permission denied - not loaded"))
        << log.snapshot().joinIntoString ("\n");
    EXPECT_FALSE (log.contains ("failed to parse XML"));
    EXPECT_EQ (rack().channels.size(), 2);
}

// JUCE reads a name starting with "~" as a path from the home folder (or, with no such
// user, from the working directory): every file a save makes beside the session must
// still land in the session's own folder.
TEST_F (SessionFiles_, NamesStartingWithATildeKeepEverySaveFileInTheSessionsFolder)
{
    // This empty folder becomes the working directory, so a file whose name was resolved against
    // it turns up here, where the last check expects nothing.
    const auto elsewhere = home.root().getChildFile ("working");
    ASSERT_TRUE (elsewhere.createDirectory());
    const auto previousDirectory = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE (elsewhere.setAsCurrentWorkingDirectory());

    // Joined as text: getChildFile would itself take these names as paths from elsewhere.
    const auto inFolder = [] (const juce::File& folder, const juce::String& name)
    { return juce::File (folder.getFullPathName() + "/" + name); };
    const auto folder = inFolder (home.root(), "~gig");
    const auto file = inFolder (folder, "~show.kosn");
    for (int version = 1; version <= 3; ++version)
    {
        makeChannels (version);
        // An ASSERT would return from here and leave the whole process in the other working
        // directory; EXPECT lets the test go on to restore it.
        EXPECT_TRUE (sessions().writeRackToFile (file, true));
    }

    // Sets up what an autosave needs, a current file and unsaved changes, and calls the timer's
    // function directly instead of waiting for it. The settings are undone right after, so a later
    // tick does not write here again.
    sessions().currentFile = file;
    sessions().autoSaveEnabled = true;
    sessions().dirtySinceAutosave = true;
    sessions().timerCallback();
    sessions().autoSaveEnabled = false;
    sessions().currentFile = juce::File();

    previousDirectory.setAsCurrentWorkingDirectory();

    EXPECT_EQ (channelCountIn (file), 3);
    EXPECT_EQ (channelCountIn (inFolder (folder, "~show.kosn.bak1")), 2);
    EXPECT_EQ (channelCountIn (inFolder (folder, "~show.kosn.bak2")), 1);
    // The autosave is named after the session's folder, not its file: "~gig" plus "
    // AutoSave.kosn". It holds the 3 channels that were in the rack at that moment.
    EXPECT_EQ (channelCountIn (inFolder (folder, "~gig AutoSave.kosn")), 3);
    EXPECT_EQ (elsewhere.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0)
        << elsewhere.findChildFiles (juce::File::findFilesAndDirectories, false).getFirst().getFileName();
}
} // namespace
