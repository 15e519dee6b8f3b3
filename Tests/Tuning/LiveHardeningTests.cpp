/*
 * Checks that listed background programs are stopped with SIGSTOP and later continued from records
 * in the settings file. A pause stores the pids and, for each one, a line with its start time and
 * executable; a resume continues only processes that still match and then removes both keys. The
 * fixture points the one shared LiveHardening object at settings in a test home and starts copies
 * of sleep named like listed programs. Tests that pause for real are skipped if an unrelated
 * listed program of this user is running.
 */
#include <gtest/gtest.h>

#include "Foundation/SettingsOptions.h"
#include "Support/LogCapture.h"
#include "Support/WaitFor.h"

#include "Platform/ProcessTable.h"
#include "Support/HomeTest.h"
#include "Support/Subprocess.h"
#include "Tuning/LiveHardening.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ko
{
namespace
{
using ko::test::LogCapture;
using ko::test::waitFor;

// The two values belong together. The first holds the pids as in 12,34; the second has one line
// for each pid, with pid, start time and executable path separated by tabs.
const char* const pidsKey = "harden.procs.suspendedPids";
const char* const identitiesKey = "harden.procs.suspendedIdentities";

TEST (LiveHardening, PauseListMatchesExactNamesAndPrefixes)
{
    // The names are in lower case, the form that othersOnTheListRun() also passes. A helper
    // matches only with the space after the program's name: spotify helper is listed, while
    // spotifywebhelper and slackware are not, although they begin with a listed name.
    const struct
    {
        const char* name;
        bool listed;
    } cases[] = {
        { "slack", true },
        { "slack helper (gpu)", true },
        { "slackware", false },
        { "spotify", true },
        { "spotifywebhelper", false },
        { "spotify helper", true },
        { "google chrome", true },
        { "google chrome helper (renderer)", true },
        { "google chrome canary", false },
        { "battle.net", true },
        { "steam_osx", true },
        { "firefox-bin", false },
        { "googlesoftwareupdateagent", true },
        { "microsoft teams helper (plugin)", true },
        { "", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (LiveHardening::isPausableName (c.name), c.listed) << '"' << c.name << '"';
}



// Gives the state letter as the kernel reports it: T for stopped, S for sleeping, R for running. A
// question mark stands for a process that cannot be described, so it equals none of these.
char stateOf (int pid)
{
    const auto info = platform::describe (pid);
    return info ? info->state : '?';
}

// A signal takes effect some time after it was sent, so the state is polled and not read just
// once.
bool becomesStopped (int pid)
{
    return waitFor ([pid] { return stateOf (pid) == 'T'; });
}
// A continued sleep soon goes back to S, but it can be caught in R while it wakes up, so both
// count as running.
bool becomesRunning (int pid)
{
    return waitFor (
        [pid]
        {
            const char s = stateOf (pid);
            return s == 'S' || s == 'R';
        });
}

// Programs for the test processes live here, readable by every user so that
// one can also be started as another user.
struct ProgramFolder
{
    ProgramFolder()
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array. It
        // creates the folder with mode 0700, which is why the mode is widened afterwards.
        char pattern[] = "/tmp/ko-pause-XXXXXX";
        folder = juce::File (::mkdtemp (pattern));
        ::chmod (folder.getFullPathName().toRawUTF8(), 0755);
    }

    ~ProgramFolder() { folder.deleteRecursively(); }

    juce::File folder;
};

// Pausing sends SIGSTOP to whatever listed program runs as this user. The tests
// therefore start their own listed programs (copies of sleep) and run the
// real pause only when nothing else on the list runs as this user; a lock keeps
// two such tests (in different test processes) from stopping each other's.
class PauseProcessesTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        // O_CLOEXEC keeps the programs started later from inheriting the descriptor. A flock lock
        // lasts until all copies of the descriptor are closed, so an inherited copy could hold it
        // beyond this test.
        lockFd = ::open ("/tmp/ko-stagebay-process-pausing.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE (lockFd, 0);
        ASSERT_EQ (::flock (lockFd, LOCK_EX), 0);

        properties.setStorageParameters (ko::settingsOptions());
        ASSERT_NE (properties.getUserSettings(), nullptr);
        // Makes sure that the settings lie in the test's own home before anything is written to
        // them.
        ASSERT_EQ (properties.getUserSettings()->getFile(), home.settingsFile());
        // LiveHardening is one object shared by all tests in the process. TearDown() clears this
        // pointer, since properties is destroyed with the fixture soon after.
        LiveHardening::get().settings = &properties;
    }

    void TearDown() override { LiveHardening::get().settings = nullptr; }

    // Members are destroyed only after this body has run. Without the explicit clear, the lock
    // would be released while the children still existed, and another test process could find them
    // or stop them.
    ~PauseProcessesTest() override
    {
        children.clear(); // killed (stopped ones too) and reaped before the lock goes
        if (lockFd >= 0)
            ::close (lockFd);
    }


    juce::PropertiesFile& settings() { return *properties.getUserSettings(); }

    // Starts a copy of sleep whose executable file has the given name and
    // returns its pid once it runs that file.
    int startNamed (const juce::String& fileName, std::vector<std::string> launcher = {})
    {
        const auto program = programs.folder.getChildFile (fileName);

        // A later start under the same name uses the copy that is already there.
        if (! program.existsAsFile())
        {
            EXPECT_TRUE (juce::File ("/bin/sleep").copyFileTo (program));
            ::chmod (program.getFullPathName().toRawUTF8(), 0755);
        }

        return startProgram (program.getFullPathName(), std::move (launcher));
    }

    int startProgram (const juce::String& path, std::vector<std::string> launcher = {})
    {
        // The launcher's words come first, followed by the program and its argument. A launcher
        // such as setpriv replaces itself with the program, so the pid stays the same.
        launcher.push_back (path.toStdString());
        launcher.push_back ("300");

        auto child = std::make_unique<ko::test::Subprocess>();
        EXPECT_TRUE (child->start (launcher));
        const int pid = child->pid();
        children.push_back (std::move (child));

        // The path reported for a process has its links resolved, while /bin is a link to /usr/bin
        // on many systems. The expected path is therefore resolved too.
        char resolved[PATH_MAX];
        const juce::String target (::realpath (path.toRawUTF8(), resolved) != nullptr ? resolved : "");
        // Right after the start the pid may still show the launcher or this test's own image. A
        // pause at that moment would judge the process by the wrong name.
        EXPECT_TRUE (waitFor (
            [&]
            {
                const auto info = platform::describe (pid);
                return info && info->executablePath == target;
            }));
        return pid;
    }

    // Throws for a pid that this test did not start, because a reference cannot stand for none;
    // gtest reports the exception as a failure.
    ko::test::Subprocess& child (int pid)
    {
        for (auto& c : children)
            if (c->pid() == pid)
                return *c;

        throw std::logic_error ("not a child of this test");
    }

    // True when a listed program other than ours runs as this user.
    bool othersOnTheListRun() const
    {
        for (const int pid : platform::listAllPids())
        {
            const bool ours
                = std::any_of (children.begin(), children.end(), [pid] (auto& c) { return c->pid() == pid; });
            const auto info = platform::describe (pid);

            // A process can end between the listing and the query, so one without a description is
            // passed over. So are those of other users and those whose path cannot be read.
            if (ours || ! info || info->uid != ::getuid() || info->executablePath.isEmpty())
                continue;

            // Takes off the mark of a deleted executable first, then keeps what follows the last
            // slash in lower case: /opt/app/Slack becomes slack, the form isPausableName()
            // expects.
            const auto name = platform::withoutDeletedMarker (info->executablePath)
                                  .fromLastOccurrenceOf ("/", false, false)
                                  .toLowerCase();
            if (LiveHardening::isPausableName (name))
                return true;
        }

        return false;
    }

    // Builds the line a pause is expected to store. The process must still exist, because its
    // description is used without a check.
    static juce::String identityLine (int pid)
    {
        const auto info = platform::describe (pid);
        return juce::String (pid) + "\t" + juce::String (info->startTime) + "\t" + info->executablePath;
    }

    // Sorts by number before turning the pids into text: 9 and 10 give 9,10, where sorting as text
    // would put 10 first. The list is a copy, so the caller's order is kept.
    static juce::String joined (std::vector<int> pids)
    {
        std::sort (pids.begin(), pids.end());
        juce::StringArray parts;
        for (const int pid : pids)
            parts.add (juce::String (pid));
        return parts.joinIntoString (",");
    }

    juce::ApplicationProperties properties;
    LogCapture log;

private:
    int lockFd = -1;
    ProgramFolder programs;
    std::vector<std::unique_ptr<ko::test::Subprocess>> children;
};

// This is a macro because GTEST_SKIP returns from the function it stands in, which has to be the
// test itself. It must come before the first applyPauseProcesses(), which would otherwise stop
// programs the user is working with.
#define SKIP_IF_OTHERS_ON_THE_LIST_RUN()                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        if (othersOnTheListRun())                                                                                      \
            GTEST_SKIP() << "another listed program runs as this user; pausing it is not this test's to do";           \
    } while (false)

TEST_F (PauseProcessesTest, StopsListedProgramsOfThisUserAndAStartAfterACrashResumesThem)
{
    const int slack = startNamed ("slack");
    // Capital letters and the bracketed ending show that the real file name is lowered and then
    // matched by its prefix.
    const int helper = startNamed ("Google Chrome Helper (Renderer)");
    const int notListed = startNamed ("spotifywebhelper");

    // The same listed program as another user is left alone.
    int otherUsers = -1;
    // Starting a program as another user needs root. Otherwise the pid stays -1 and the check for
    // it is left out.
    if (::getuid() == 0 && juce::File ("/usr/bin/setpriv").existsAsFile())
        otherUsers = startNamed ("discord", { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" });

    SKIP_IF_OTHERS_ON_THE_LIST_RUN();

    LiveHardening::get().applyPauseProcesses();

    EXPECT_TRUE (becomesStopped (slack));
    EXPECT_TRUE (becomesStopped (helper));
    EXPECT_NE (stateOf (notListed), 'T');
    if (otherUsers > 0)
    {
        EXPECT_NE (stateOf (otherUsers), 'T');
    }
    EXPECT_NE (stateOf (static_cast<int> (::getpid())), 'T');

    EXPECT_EQ (settings().getValue (pidsKey), joined ({ slack, helper }));
    // The lines are expected in ascending order of pid, and which of the two children got the
    // lower one is not known beforehand.
    EXPECT_EQ (juce::StringArray::fromLines (settings().getValue (identitiesKey)),
               juce::StringArray (identityLine (std::min (slack, helper)), identityLine (std::max (slack, helper))));
    EXPECT_TRUE (log.lines.contains ("[Harden] Suspended 2 background app(s)"));

    // The host did not shut down: the next start reads the records from the file.
    juce::ApplicationProperties nextStart;
    // A second settings object loads its values from disk and knows nothing of what the first
    // holds in memory. The resume can therefore only work if the pause has already saved its
    // records.
    nextStart.setStorageParameters (ko::settingsOptions());
    LiveHardening::get().settings = &nextStart;
    LiveHardening::get().restorePauseProcesses();

    EXPECT_TRUE (becomesRunning (slack));
    EXPECT_TRUE (becomesRunning (helper));
    EXPECT_TRUE (log.lines.contains ("[Harden] Background apps resumed"));

    // Read through yet another object, to see that the removal of the keys reached the disk as
    // well.
    juce::PropertiesFile onDisk (home.settingsFile(), ko::settingsOptions());
    EXPECT_FALSE (onDisk.containsKey (pidsKey));
    EXPECT_FALSE (onDisk.containsKey (identitiesKey));
}

TEST_F (PauseProcessesTest, PauseThatFindsNothingStoresEmptyAndTheNextResumeDoesNothing)
{
    SKIP_IF_OTHERS_ON_THE_LIST_RUN();

    LiveHardening::get().applyPauseProcesses();

    EXPECT_TRUE (settings().containsKey (pidsKey));
    // The fallback tells an empty value from a missing key: a pause that finds nothing still
    // writes the key.
    EXPECT_EQ (settings().getValue (pidsKey, "absent"), "");
    EXPECT_EQ (log.lines, juce::StringArray ("[Harden] Suspended 0 background app(s)"));

    log.lines.clear();
    LiveHardening::get().restorePauseProcesses();

    // With an empty list the resume ends early, so it logs nothing and leaves the key in place.
    EXPECT_TRUE (log.lines.isEmpty());
    EXPECT_TRUE (settings().containsKey (pidsKey));
}

TEST_F (PauseProcessesTest, ResumeTakesTheNumbersOfTheListAndSkipsTheRest)
{
    // Resuming goes by the records and not by the pause list, so plain copies of sleep will do.
    // Nothing is paused by name here, and so the check for other listed programs is not needed.
    const int first = startProgram ("/bin/sleep");
    const int second = startProgram ("/bin/sleep");
    const int ended = startProgram ("/bin/sleep");

    // The lines are made while all three processes are alive, since one that has ended can no
    // longer be described.
    juce::StringArray identities (identityLine (first), identityLine (second), identityLine (ended));
    child (ended).sendSignal (SIGKILL);
    ASSERT_TRUE (child (ended).waitForExit (5000).has_value());

    for (const int pid : { first, second })
    {
        ::kill (pid, SIGSTOP);
        ASSERT_TRUE (becomesStopped (pid));
    }

    // Between the two stopped processes stand a word, pid 1, for which there is no identity line,
    // and at the end a process that is gone. They must be passed over without stopping the walk
    // and, as the exact log check below shows, without a message.
    settings().setValue (pidsKey,
                         juce::String (first) + ",abc,1," + juce::String (second) + "," + juce::String (ended));
    settings().setValue (identitiesKey, identities.joinIntoString ("\n"));

    LiveHardening::get().restorePauseProcesses();

    EXPECT_TRUE (becomesRunning (first));
    EXPECT_TRUE (becomesRunning (second));
    EXPECT_EQ (log.lines, juce::StringArray ("[Harden] Background apps resumed"));
    EXPECT_FALSE (settings().containsKey (pidsKey));
    EXPECT_FALSE (settings().containsKey (identitiesKey));
}

// A recorded pid may by now belong to another process. Only a process whose
// start time and executable still match its record is continued.
TEST_F (PauseProcessesTest, ResumeLeavesAloneWhatItCannotVerify)
{
    // Each of the three is to fail the check in its own way: by its start time, by having no
    // record, and by its executable path.
    const int restarted = startNamed ("slack");
    const int unrecorded = startNamed ("discord");
    const int otherProgram = startNamed ("telegram");

    SKIP_IF_OTHERS_ON_THE_LIST_RUN();

    LiveHardening::get().applyPauseProcesses();
    for (const int pid : { restarted, unrecorded, otherProgram })
        ASSERT_TRUE (becomesStopped (pid));

    juce::StringArray edited;
    for (const auto& line : juce::StringArray::fromLines (settings().getValue (identitiesKey)))
    {
        auto fields = juce::StringArray::fromTokens (line, "\t", {});
        const int pid = fields[0].getIntValue();

        if (pid == unrecorded)
            continue;
        // The same pid with a different start time is what a new process under a reused number
        // looks like.
        if (pid == restarted)
            fields.set (1, juce::String (fields[1].getLargeIntValue() + 1));
        // Here the pid and start time still fit and only the path differs, so the path has to be
        // compared as well.
        if (pid == otherProgram)
            fields.set (2, "/usr/bin/telegram");

        edited.add (fields.joinIntoString ("\t"));
    }
    // Three records less the one left out; any other count would mean that the pause had not
    // recorded all three.
    ASSERT_EQ (edited.size(), 2);
    settings().setValue (identitiesKey, edited.joinIntoString ("\n"));

    log.lines.clear();
    LiveHardening::get().restorePauseProcesses();

    // A signal that is not sent cannot be waited for. The short pause gives a wrong SIGCONT time
    // to show before the states are read.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    for (const int pid : { restarted, unrecorded, otherProgram })
    {
        EXPECT_EQ (stateOf (pid), 'T') << pid;
        EXPECT_TRUE (log.lines.contains ("[Harden] Not resuming pid " + juce::String (pid)
                                         + ": could not verify it is the process that was suspended"))
            << log.lines.joinIntoString ("\n");
    }

    // The closing line is logged and the keys are removed although nothing was continued, so
    // records that cannot be verified are not kept for another try.
    EXPECT_EQ (log.lines[log.lines.size() - 1], "[Harden] Background apps resumed");
    EXPECT_FALSE (settings().containsKey (pidsKey));
    EXPECT_FALSE (settings().containsKey (identitiesKey));
}

TEST_F (PauseProcessesTest, SecondPauseReplacesTheRecords)
{
    const int slack = startNamed ("slack");
    const int discord = startNamed ("discord");

    SKIP_IF_OTHERS_ON_THE_LIST_RUN();

    LiveHardening::get().applyPauseProcesses();
    EXPECT_EQ (settings().getValue (pidsKey), joined ({ slack, discord }));

    // SIGKILL ends a stopped process at once, whereas SIGTERM would stay pending until it was
    // continued.
    child (discord).sendSignal (SIGKILL);
    ASSERT_TRUE (child (discord).waitForExit (5000).has_value());

    // slack is already stopped by now but must be counted and recorded again. The new records
    // replace the old ones, so if stopped processes were passed over, slack would be lost from
    // them and the resume below would not reach it.
    LiveHardening::get().applyPauseProcesses();
    EXPECT_EQ (settings().getValue (pidsKey), juce::String (slack));
    EXPECT_EQ (settings().getValue (identitiesKey), identityLine (slack));
    EXPECT_TRUE (log.lines.contains ("[Harden] Suspended 1 background app(s)"));

    LiveHardening::get().restorePauseProcesses();
    EXPECT_TRUE (becomesRunning (slack));
}
} // namespace
} // namespace ko
