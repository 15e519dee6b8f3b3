#include "Session/SessionFiles.h"
#include "Support/HomeTest.h"
#include "Support/Subprocess.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace
{
using ko::SessionFiles;

/** The version a file written by the save helper holds: 0 when it is missing, -1 when it
    is not a complete version (does not parse, or does not end with its own "End"). */
int completeVersion (const juce::File& file)
{
    if (! file.exists())
        return 0;

    const auto root = juce::parseXML (file);
    if (root == nullptr || ! root->hasTagName ("Session"))
        return -1;

    const auto* end = root->getChildElement (root->getNumChildElements() - 1);
    const auto version = root->getIntAttribute ("version", -1);
    return end != nullptr && end->hasTagName ("End") && end->getIntAttribute ("version") == version ? version : -1;
}

class SessionDurability : public ko::test::HomeTest
{
};

// A helper process starts a saving process 200 times over the same folder and kills it with
// SIGKILL at a random moment after its first save: each kill lands somewhere in a save (the
// new version's write, the backup rotation or the final rename). What each kill left is
// then read: the file and every backup that exists must be a complete version, none newer
// than the one before (a kill between the backup copy and the final rename keeps one
// version twice, which the next saves then rotate along).
TEST_F (SessionDurability, KillsDuringSavesLeaveTheFileAndEveryBackupACompleteOlderVersion)
{
    const auto file = home.root().getChildFile ("Show").getChildFile ("session.kosn");
    const auto snapshots = home.root().getChildFile ("after-each-kill");
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    constexpr int cycles = 200;

    ko::test::Subprocess helper;
    ASSERT_TRUE (helper.start ({ KO_SESSION_SAVE_HELPER, "kill-saves", file.getFullPathName().toStdString(), "131072",
                                 std::to_string (cycles), snapshots.getFullPathName().toStdString(), "20240611" },
                               home.environment()));
    ASSERT_EQ (helper.waitForExit (60000), 0) << helper.output();

    int damagedCycles = 0;
    juce::String firstDamage;

    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        const auto folder = snapshots.getChildFile (juce::String (cycle));
        juce::String damage;
        int newer = std::numeric_limits<int>::max();

        for (int index = 0; index <= SessionFiles::numBackups; ++index)
        {
            const auto name = index == 0 ? file.getFileName() : SessionFiles::getBackupFile (file, index).getFileName();
            const auto f = folder.getChildFile (name);
            const auto version = completeVersion (f);

            if (index == 0 && version == 0)
                damage << f.getFileName() << " is missing; ";
            else if (version < 0)
                damage << f.getFileName() << " is incomplete (" << (int) f.getSize() << " bytes); ";
            else if (version > newer)
                damage << f.getFileName() << " holds version " << version << " after " << newer << "; ";

            if (version > 0)
                newer = version;
        }

        if (damage.isNotEmpty() && damagedCycles++ == 0)
            firstDamage = "cycle " + juce::String (cycle) + ": " + damage;
    }

    EXPECT_EQ (damagedCycles, 0) << "first: " << firstDamage;

    // Each cycle completed at least one save of its own before its kill.
    EXPECT_GE (completeVersion (file), cycles);
}
} // namespace
