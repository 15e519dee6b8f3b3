/*
 * Checks how plugin paths are sorted into heavy and light, using throwaway bundles whose binaries
 * have an exact length. The fixture gives each test a fresh temporary folder and deletes it
 * afterwards; bundle() puts one module into one architecture folder and returns the bundle to
 * classify. The last test touches no disk: it passes made-up descriptions to the check that also
 * looks at the maker.
 */
#include <gtest/gtest.h>

#include "Scanning/HeavyPluginTests.h"

namespace
{
class HeavyShell : public ::testing::Test
{
protected:
    juce::File root {
        juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ko-heavy", "")
    };

    void SetUp() override { ASSERT_TRUE (root.createDirectory()); }
    void TearDown() override { root.deleteRecursively(); }

    static void writeBytes (const juce::File& file, juce::int64 size)
    {
        file.getParentDirectory().createDirectory();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        // Seeking to the last byte and writing only that one gives a file of exactly size bytes,
        // so size must be at least 1.
        ASSERT_TRUE (out.setPosition (size - 1));
        out.writeByte (0);
    }

    juce::File bundle (const juce::String& name, const juce::String& archFolder, juce::int64 size)
    {
        const auto b = root.getChildFile (name + ".vst3");
        writeBytes (b.getChildFile ("Contents").getChildFile (archFolder).getChildFile (name + ".so"), size);
        return b;
    }
};

constexpr juce::int64 mib = 1024 * 1024;
} // namespace

TEST_F (HeavyShell, BundleSizeIsItsLargestArchitectureBinary)
{
    struct Case
    {
        const char* folder;
        juce::int64 size;
        bool heavy;
    };
    // The limit itself counts as heavy: 8388608 bytes is heavy, 8388607 is not. Resources is no
    // architecture folder, so even 20 MiB there gives a size of 0.
    for (const auto& c : { Case { "x86_64-linux", 8 * mib, true }, Case { "aarch64-linux", 10 * mib, true },
                           Case { "i386-linux", 8 * mib - 1, false }, Case { "x86_64-win", 10 * mib, true },
                           Case { "MacOS", 9 * mib, true }, Case { "Resources", 20 * mib, false } })
    {
        SCOPED_TRACE (c.folder);
        const auto b = bundle (juce::String ("P") + c.folder, c.folder, c.size);
        EXPECT_EQ (ko::heavyBundleBinarySize (b), juce::String (c.folder) == "Resources" ? 0 : c.size);
        EXPECT_EQ (ko::isHeavyShellIdentifier (b.getFullPathName()), c.heavy);
    }
}

TEST_F (HeavyShell, ModuleInfoMakesABundleLight)
{
    const auto b = bundle ("Described", "x86_64-linux", 9 * mib);
    // The file is created empty: its presence alone makes the bundle light, whatever the 9 MiB
    // binary weighs.
    b.getChildFile ("Contents/Resources/moduleinfo.json").create();
    EXPECT_EQ (ko::heavyBundleBinarySize (b), 0);
    EXPECT_FALSE (ko::isHeavyShellIdentifier (b.getFullPathName()));
}

TEST_F (HeavyShell, PlainFilesShellNamesAndMissingPaths)
{
    const auto plain = root.getChildFile ("big.so");
    writeBytes (plain, 9 * mib);
    EXPECT_TRUE (ko::isHeavyShellIdentifier (plain.getFullPathName()));
    // Nothing exists at this path, so the name alone decides, in any letter case.
    EXPECT_TRUE (ko::isHeavyShellIdentifier ("/nowhere/wAvEsHeLl-V14.vst3"));
    EXPECT_FALSE (ko::isHeavyShellIdentifier ("/nowhere/Tiny.vst3"));
    EXPECT_FALSE (ko::isHeavyShellIdentifier (""));
    EXPECT_EQ (ko::heavyBundleBinarySize (plain), 0) << "a file is not a bundle";
}

TEST (HeavyOrPace, ShellPathsAndListedVendorsContained)
{
    const auto make = [] (const char* file, const char* maker)
    {
        juce::PluginDescription d;
        d.fileOrIdentifier = file;
        d.manufacturerName = maker;
        return d;
    };
    EXPECT_TRUE (ko::isHeavyOrPace (make ("/p/WaveShell1-VST3 14.vst3", "")));
    EXPECT_TRUE (ko::isHeavyOrPace (make ("/p/a.vst3", "Plugin Alliance")));
    // The vendor's name may stand inside a longer maker text and in lower case.
    EXPECT_TRUE (ko::isHeavyOrPace (make ("/p/a.vst3", "The sound radix people")));
    EXPECT_TRUE (ko::isHeavyOrPace (make ("/p/a.vst3", "dmg audio ltd")));
    EXPECT_FALSE (ko::isHeavyOrPace (make ("/p/a.vst3", "ZamAudio")));
}
