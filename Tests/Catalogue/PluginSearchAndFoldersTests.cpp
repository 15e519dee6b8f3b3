// Plugin search ranking, the VST3 folders and their listing, file fingerprints and the
// file warm-up threads.
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Catalogue/FileCacheWarmer.h"
#include "Catalogue/PluginFolders.h"
#include "Catalogue/PluginRanking.h"
#include "Catalogue/PluginScanManager.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/PluginPaths.h"
#include "Support/WaitFor.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace
{
using ko::PluginScanManager;

// The default maker lets queries such as "vor" and "wick" hit the manufacturer while a row spells
// out just the plugin name.
juce::PluginDescription plugin (const juce::String& name, const juce::String& maker = "Vornwick")
{
    juce::PluginDescription d;
    d.name = name;
    d.manufacturerName = maker;
    return d;
}

// The rows spell out the tiers: 0 when the name starts with the query, 1 when the manufacturer
// does, 2 when the name contains it, 3 when the manufacturer contains it, and 4 when the separate
// words of a longer query are each found in one or the other. Position is the offset of the hit in
// the name, or outsideName when the manufacturer alone matched.
TEST (PluginRanking, TiersAndPositions)
{
    constexpr int outside = ko::PluginSearchRank::outsideName;
    struct Case
    {
        juce::PluginDescription plugin;
        juce::String query;
        bool matched;
        int tier, position;
    };
    // In tier 4 the earliest hit in the name counts: "comp  MULTI vornwick" finds comp at 5 and
    // multi at 0, so the position is 0. A blank query matches everything at tier 0. In the last
    // row the first letter takes two bytes in UTF-8, so counting bytes would give 6 instead of 5.
    const Case cases[] = {
        { plugin ("Compressor"), "  comp  ", true, 0, 0 },  // trimmed prefix, case ignored
        { plugin ("MultiComp"), "comp", true, 2, 5 },       // inside the name
        { plugin ("MultiComp"), "vor", true, 1, outside },  // manufacturer prefix ...
        { plugin ("Flavor", "Aldous"), "vor", true, 2, 3 }, // ... outranks the name's middle
        { plugin ("Delay"), "wick", true, 3, outside },     // inside the manufacturer
        { plugin ("Delay"), "vornwick delay", true, 4, 0 },
        { plugin ("MultiComp"), "vornwick comp", true, 4, 5 },
        { plugin ("MultiComp"), "comp  MULTI vornwick", true, 4, 0 },
        { plugin ("Filter"), "vornwick  eq", false, 0, 0 },    // eq is nowhere
        { plugin ("Reverb"), "delay", false, 0, 0 },           // one word never reaches tier 4
        { plugin ("Delay"), "vornwick\tdelay", false, 0, 0 },  // a tab does not separate words
        { plugin ("Delay"), "vornwick \t delay", true, 4, 0 }, // a lone tab is no word
        { plugin ("Reverb"), "", true, 0, 0 },
        { plugin ("Reverb"), " \t ", true, 0, 0 },
        { plugin (juce::String (juce::CharPointer_UTF8 ("\xc3\x9c"
                                                        "ber Comp"))),
          "COMP", true, 2, 5 }, // code points
    };

    for (const auto& c : cases)
    {
        const auto rank = ko::rankPlugin (c.plugin, c.query);
        const auto what = c.plugin.name + " / '" + c.query + "'";
        EXPECT_EQ (rank.matched, c.matched) << what;
        // An unmatched plugin must carry noMatch in both fields, so the zeros in the unmatched
        // rows are placeholders that are not compared.
        EXPECT_EQ (rank.tier, c.matched ? c.tier : ko::PluginSearchRank::noMatch) << what;
        EXPECT_EQ (rank.position, c.matched ? c.position : ko::PluginSearchRank::noMatch) << what;
    }
}

//==============================================================================
class FoldersTest : public ko::test::HomeTest
{
protected:
    // Prepares the settings but no manager, so a test can write files and settings before it calls
    // start.
    void SetUp() override
    {
        properties = std::make_unique<juce::ApplicationProperties>();
        properties->setStorageParameters (ko::settingsOptions());
    }

    void TearDown() override
    {
        // The manager was built on *properties, so it is destroyed before them.
        manager.reset();
        properties.reset();
    }

    // Builds the manager on the settings as they are at this moment; a second call would replace
    // the first manager and leave old references dangling.
    PluginScanManager& start()
    {
        manager = std::make_unique<PluginScanManager> (formats, *properties);
        return *manager;
    }

    // Writes the letter x the given number of times. Each takes one byte, so the argument is the
    // exact file size that fingerprints and read totals are compared with.
    juce::File makeFile (const juce::String& relativePath, int bytes = 16)
    {
        const auto f = home.root().getChildFile (relativePath);
        f.getParentDirectory().createDirectory();
        f.replaceWithText (juce::String::repeatedString ("x", bytes));
        return f;
    }

    // The target is stored as written and need not exist. A relative one is resolved from the
    // folder that holds the link, not from the home root.
    juce::File makeLink (const juce::String& relativePath, const juce::String& target)
    {
        const auto link = home.root().getChildFile (relativePath);
        link.getParentDirectory().createDirectory();
        EXPECT_EQ (::symlink (target.toRawUTF8(), link.getFullPathName().toRawUTF8()), 0) << relativePath;
        return link;
    }

    juce::AudioPluginFormatManager formats;
    std::unique_ptr<juce::ApplicationProperties> properties;
    std::unique_ptr<PluginScanManager> manager;
};

TEST_F (FoldersTest, SearchPathIsTheDefaultsThenAtMostTwoDistinctCustomFolders)
{
    auto& settings = *properties->getUserSettings();
    // Both CRLF and LF end a line, and blank lines and surrounding whitespace are dropped.
    // "/opt/a" counts as a repeat of "/opt/A" and the first spelling stays, which leaves room for
    // "/opt/B" as the second folder. A third distinct folder is ignored.
    const std::pair<const char*, juce::StringArray> customCases[] = {
        { "/opt/A\r\n/opt/a\n/opt/B", { "/opt/A", "/opt/B" } },
        { "/opt/A\n/opt/B\n/opt/C", { "/opt/A", "/opt/B" } },
        { "  \n\t/opt/X  \n\n", { "/opt/X" } },
        { "", {} },
    };
    for (const auto& [stored, expected] : customCases)
    {
        settings.setValue ("vst3SearchPaths", stored);
        EXPECT_EQ (ko::PluginFolders::getCustomSearchFolders (&settings), expected) << stored;
    }
    EXPECT_TRUE (ko::PluginFolders::getCustomSearchFolders (nullptr).isEmpty());

    auto& m = start();
    // The first default lies in the user's home, which the fixture redirects, so it is compared
    // with the test's root instead of a fixed path.
    const auto defaults = PluginScanManager::getDefaultVST3SearchPaths();
    ASSERT_EQ (defaults.getNumPaths(), 3);
    EXPECT_EQ (defaults[0], home.root().getChildFile (".vst3"));
    EXPECT_EQ (defaults[1], juce::File ("/usr/lib/vst3"));
    EXPECT_EQ (defaults[2], juce::File ("/usr/local/lib/vst3"));

    // A custom folder that is a default one appears once; a relative one not at all.
    settings.setValue ("vst3SearchPaths", "/usr/lib/vst3\n/opt/Mine");
    // Three defaults and one new folder make four: the repeated /usr/lib/vst3 adds nothing, and
    // /opt/Mine lands after the defaults.
    auto path = m.getConfiguredSearchPaths();
    ASSERT_EQ (path.getNumPaths(), 4);
    EXPECT_EQ (path[3], juce::File ("/opt/Mine"));

    settings.setValue ("vst3SearchPaths", "relative/plugins");
    // With the default folders switched off the relative entry is the sole candidate, so a count
    // of 0 shows that it is rejected rather than resolved against the working directory.
    m.scanDefaultVst3Folder.store (false);
    EXPECT_EQ (m.getConfiguredSearchPaths().getNumPaths(), 0);
}

TEST_F (FoldersTest, ListingFindsEveryBundleOnceAndEndsInLinkCycles)
{
    makeFile ("root/Vendor/Sub/Comp.VST3/Contents/x86_64-linux/Comp.so");
    makeFile ("root/Vendor/Sub/Comp.VST3/Contents/Resources/Inner.vst3"); // inside a bundle: not entered
    makeFile ("root/Plain.vst3");
    makeFile ("root/.hidden/Hidden.vst3");
    makeFile ("root/notes.txt");
    makeFile ("elsewhere/Linked.vst3/Contents/x86_64-linux/Linked.so");
    // This link and the next lead back to root, and "up" leads back to Vendor. A walk that did not
    // remember visited folders would list Plain.vst3 again under root/loop, and so on at every
    // turn.
    makeLink ("root/loop", home.root().getChildFile ("root").getFullPathName());
    makeLink ("root/Vendor/back", "..");
    makeLink ("root/Vendor/Sub/up", "../../Vendor");
    // A link to a folder not yet visited is followed, and what it holds is reported under the
    // link's own path: /outside/Linked.vst3, not /elsewhere.
    makeLink ("root/outside", home.root().getChildFile ("elsewhere").getFullPathName());
    makeLink ("root/dangling", "/nonexistent/folder");

    juce::FileSearchPath path;
    path.add (home.root().getChildFile ("root"));
    path.add (home.root().getChildFile ("missing"));

    auto entries = PluginScanManager::listVst3EntriesOnDisk (path);
    // The order of the listing is not part of the check. Sorting by letter case puts "/V" before
    // "/o", as in the expected list below.
    entries.sort (false);

    const auto root = home.root().getChildFile ("root").getFullPathName();
    juce::StringArray expected;
    for (const auto* relative :
         { "/.hidden/Hidden.vst3", "/Plain.vst3", "/Vendor/Sub/Comp.VST3", "/outside/Linked.vst3" })
        expected.add (root + relative);
    EXPECT_EQ (entries, expected);
}

TEST_F (FoldersTest, ZamFolderListsItsSeventeenBundlesWithTheirBinariesFingerprinted)
{
    juce::FileSearchPath path;
    path.add (ko::test::zamPluginFolder());
    const auto entries = PluginScanManager::listVst3EntriesOnDisk (path);
    ASSERT_EQ (entries.size(), 17) << entries.joinIntoString ("\n");

    for (const auto& entry : entries)
    {
        const juce::File bundle (entry);
        const auto binary
            = bundle.getChildFile ("Contents/x86_64-linux/" + bundle.getFileNameWithoutExtension() + ".so");
        ASSERT_TRUE (binary.existsAsFile()) << entry;

        struct stat info
        {
        };
        // Size and time are read again through stat so the expected values do not come from the
        // code under test.
        ASSERT_EQ (::stat (binary.getFullPathName().toRawUTF8(), &info), 0);
        const auto fingerprint = PluginScanManager::fingerprintOfFile (entry);
        EXPECT_EQ (fingerprint.size, binary.getSize()) << entry;
        // Seconds times 1000 plus nanoseconds divided by 1000000, both as whole numbers, gives the
        // time in milliseconds.
        EXPECT_EQ (fingerprint.modificationTime,
                   (juce::int64) info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000)
            << entry;
    }
}

TEST_F (FoldersTest, FingerprintTakesTheBundleBinaryOrTheFileItself)
{
    // aaa.so sorts before Comp.so, so getting 300 bytes rather than 10 proves that the binary
    // named after its bundle is preferred over the first in order.
    const auto named = makeFile ("b/Comp.vst3/Contents/x86_64-linux/Comp.so", 300);
    makeFile ("b/Comp.vst3/Contents/x86_64-linux/aaa.so", 10);
    makeFile ("b/Other.vst3/Contents/x86_64-linux/Y.so", 20);
    makeFile ("b/Other.vst3/Contents/x86_64-linux/x.so", 40);
    makeFile ("b/Other.vst3/Contents/x86_64-linux/.hidden", 80);
    makeFile ("b/Bare.vst3/Contents/Resources/readme.txt", 5);
    const auto plain = makeFile ("b/Plain.vst3", 77);

    // Nanoseconds are cut to whole milliseconds.
    const timespec times[2] = { { 1700000000, 0 }, { 1700000000, 123456789 } };
    // times[1] is the modification time. 1700000000 s and 123456789 ns become 1700000000123 ms,
    // and the remaining 456789 ns are lost.
    ASSERT_EQ (::utimensat (AT_FDCWD, named.getFullPathName().toRawUTF8(), times, 0), 0);

    const auto fingerprintOf = [this] (const char* relative)
    { return PluginScanManager::fingerprintOfFile (home.root().getChildFile (relative).getFullPathName()); };

    EXPECT_EQ (fingerprintOf ("b/Comp.vst3"), (ko::FileFingerprint { 300, 1700000000123LL }));
    EXPECT_EQ (fingerprintOf ("b/Other.vst3").size, 40); // first by path ignoring case, hidden ones left out
    struct stat bare
    {
    }; // a bundle without a binary folder: the folder itself
    // A folder's own size depends on the file system, so it is asked for instead of written as a
    // constant.
    ASSERT_EQ (::stat (home.root().getChildFile ("b/Bare.vst3").getFullPathName().toRawUTF8(), &bare), 0);
    EXPECT_EQ (fingerprintOf ("b/Bare.vst3").size, (juce::int64) bare.st_size);
    EXPECT_EQ (fingerprintOf ("b/Plain.vst3").size, 77);
    EXPECT_EQ (fingerprintOf ("b/Missing.vst3"), ko::FileFingerprint {});

    // Recording keeps the lower-cased path and queues it for the journal; a missing file changes nothing.
    auto& m = start();
    m.recordScannedFileFingerprint (home.root().getChildFile ("b/Missing.vst3").getFullPathName());
    m.recordScannedFileFingerprint (plain.getFullPathName());
    const auto key = plain.getFullPathName().toLowerCase().toStdString();
    // The manager's lists are read directly here, so the mutex that guards them is held until the
    // end of the test.
    const std::lock_guard<std::mutex> lock (m.listMutex);
    // The count comes before the lookup because operator[] on a map inserts a missing key.
    EXPECT_EQ (m.scannedFileFingerprints.size(), 1u);
    EXPECT_EQ (m.scannedFileFingerprints[key].size, 77);
    ASSERT_EQ (m.journalFingerprints.size(), 1u);
    EXPECT_EQ (m.journalFingerprints[0].path, key);
}

//==============================================================================
// Which files of the watched folders were opened, by name.
class OpenWatch
{
public:
    // IN_NONBLOCK makes a read with no waiting events return at once, which is what ends the loop
    // in opened.
    OpenWatch()
        : fd (inotify_init1 (IN_NONBLOCK | IN_CLOEXEC))
    {
    }
    ~OpenWatch() { ::close (fd); }

    // Reports opens of files directly inside the folder. Subfolders are not covered, so each one
    // of interest needs its own call, made before the opens it should catch.
    void watch (const juce::File& folder) { inotify_add_watch (fd, folder.getFullPathName().toRawUTF8(), IN_OPEN); }

    // Drains the waiting events and returns all names seen so far. The kernel hands out an event
    // once, so the names are kept between calls and a test can poll repeatedly without losing
    // earlier ones.
    juce::StringArray opened()
    {
        // The buffer is read through inotify_event pointers, so it needs that type's alignment.
        alignas (inotify_event) char buffer[8192];
        for (;;)
        {
            const auto n = ::read (fd, buffer, sizeof (buffer));
            if (n <= 0)
                break;
            for (ssize_t offset = 0; offset < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + offset);
                // Events about the watched folder itself carry no name and have a length of 0.
                if (event->len > 0)
                    names.addIfNotAlreadyThere (juce::String (event->name));
                // Records vary in size: a fixed header followed by len bytes that hold the name
                // and its padding. Stepping by the header alone would land inside a name.
                offset += (ssize_t) sizeof (inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int fd;
    juce::StringArray names;
};

TEST_F (FoldersTest, SecondWarmFilesCallReplacesTheFirstList)
{
    const auto old1 = makeFile ("old/one.so", 3000);
    const auto old2 = makeFile ("old/two.so", 3000);
    const auto fresh = makeFile ("new/fresh.so", 3 << 20);
    const auto inBundle = makeFile ("new/Bundle.vst3/Contents/x86_64-linux/Bundle.so", 5000);

    // Watching starts after the files were written, so the opens made by makeFile are not counted,
    // and before warmFiles, so none of its opens are missed.
    OpenWatch watch;
    watch.watch (old1.getParentDirectory());
    watch.watch (fresh.getParentDirectory());
    watch.watch (inBundle.getParentDirectory());

    auto& m = start();
    m.warmFiles ({ old1.getFullPathName(), old2.getFullPathName() });
    // The list mixes in a blank, a duplicate and a missing path, none of which may stop the work.
    // The bundle is given as a folder, so its binary has to be found inside it.
    m.warmFiles ({ fresh.getFullPathName(), "", fresh.getFullPathName(),
                   home.root().getChildFile ("new/Bundle.vst3").getFullPathName(), "/nonexistent/file.so" });

    // Bundle.so comes after fresh.so in the list, so once it has been opened the checks below can
    // run without waiting again.
    EXPECT_TRUE (ko::test::waitFor ([&watch] { return watch.opened().contains ("Bundle.so"); }, 10000))
        << watch.opened().joinIntoString (",");
    EXPECT_TRUE (watch.opened().contains ("fresh.so"));
    // Neither old file may have been opened, so the first call must not have begun reading before
    // the second replaced its list.
    EXPECT_FALSE (watch.opened().contains ("one.so"));
    EXPECT_FALSE (watch.opened().contains ("two.so"));
}

TEST_F (FoldersTest, WarmReadsEveryFileBeneathAFolderOnceAndStopsOnRequest)
{
    makeFile ("tree/a.so", 1000);
    makeFile ("tree/sub/.b", 2000);
    makeFile ("tree/sub/deeper/c.so", (1 << 20) + 10); // two chunks
    makeLink ("tree/sub/loop", "..");

    std::atomic<bool> stop { false };
    const juce::StringArray paths { home.root().getChildFile ("tree").getFullPathName() };
    // The total is exact: 1000 + 2000 + 1048586 = 1051586 bytes. The hidden file counts, and
    // following the loop link back to tree would add the same bytes again.
    EXPECT_EQ (ko::FileCacheWarmer::readAll (paths, stop, 0), 1000 + 2000 + (1 << 20) + 10);

    // With the flag set beforehand nothing is read, and the wait reports false because it was
    // stopped.
    stop.store (true);
    EXPECT_EQ (ko::FileCacheWarmer::readAll (paths, stop, 0), 0);
    EXPECT_FALSE (ko::FileCacheWarmer::waitUnlessStopped (40, 100, stop));
}

TEST (FileCacheWarmer, BackgroundThreadRunsAtIdlePriority)
{
    bool lowered = false;
    int policy = -1, nice = 0;
    // Lowering the priority on a thread of its own keeps the rest of the test run at normal speed.
    // The join comes before the captured results are read, so they need no lock.
    std::thread (
        [&]
        {
            lowered = ko::FileCacheWarmer::lowerCurrentThreadToBackground();
            policy = sched_getscheduler (0);
            // On Linux the nice value belongs to the thread, so the kernel's thread id is passed
            // rather than the process id.
            nice = getpriority (PRIO_PROCESS, (id_t)::syscall (SYS_gettid));
        })
        .join();

    ASSERT_TRUE (lowered);
    // Either the idle scheduling policy or the weakest nice value, 19, is accepted.
    EXPECT_TRUE (policy == SCHED_IDLE || nice == 19) << "policy " << policy << ", nice " << nice;
}
} // namespace
