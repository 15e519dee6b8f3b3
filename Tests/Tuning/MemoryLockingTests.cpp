/*
 * Checks that the module warm-up touches each loaded image's read-only segments once and reports
 * the work in a single log line. The test first brings the process to a state where nothing is
 * left to warm, then loads a real plugin and works out the expected counts itself from the image
 * list. Image keys taken before and after the load decide what counts as new, so the order of
 * snapshot, load and warm-up matters.
 */
#include <gtest/gtest.h>

#include "Support/LogCapture.h"

#include "Platform/LoadedImages.h"
#include "Support/PluginPaths.h"
#include "Tuning/MemoryLocking.h"

#include <dlfcn.h>
#include <set>
#include <unistd.h>

namespace ko
{
namespace
{
using ko::test::LogCapture;


// Megabytes come from integer division and round down: 1048575 bytes print as 0 MB, 1048576 as 1
// MB.
juce::String expectedLine (const MemoryLocking::WarmupResult& r)
{
    return "[Warmup] Touched " + juce::String (r.pagesTouched) + " pages across " + juce::String (r.newImages)
        + " NEW images (of " + juce::String (r.totalImages) + " total, " + juce::String (r.bytesTouched / 1048576u)
        + " MB in read-only segments)";
}

std::set<const void*> imageKeys()
{
    std::set<const void*> keys;
    for (const auto& image : platform::listLoadedImages())
        keys.insert (image.key);
    return keys;
}

// The first call warms what is loaded, a second finds nothing new, and loading
// a plugin makes exactly the images it brought in new.
TEST (MemoryLocking, WarmsEachImageOnceAndOnlyNewlyLoadedOnes)
{
    MemoryLocking::warmupAllProcessModules(); // whatever earlier tests left unwarmed

    {
        LogCapture log;
        const auto again = MemoryLocking::warmupNewImages();

        EXPECT_EQ (again.pagesTouched, 0u);
        EXPECT_EQ (again.newImages, 0u);
        EXPECT_EQ (again.bytesTouched, 0u);
        EXPECT_EQ (again.totalImages, platform::listLoadedImages().size());
        ASSERT_EQ (log.lines.size(), 1);
        EXPECT_EQ (log.lines[0],
                   "[Warmup] Touched 0 pages across 0 NEW images (of " + juce::String (again.totalImages)
                       + " total, 0 MB in read-only segments)");
    }

    const auto library = ko::test::zamPlugin ("ZamComp").getChildFile ("Contents/x86_64-linux/ZamComp.so");
    ASSERT_TRUE (library.existsAsFile()) << library.getFullPathName();

    // Must be taken before dlopen, or the plugin's own images would be skipped as already known.
    const auto before = imageKeys();
    void* handle = ::dlopen (library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (handle, nullptr) << ::dlerror();

    // What the warm-up must touch: the plugin and whatever it pulled in.
    const auto pageSize = static_cast<std::size_t> (::getpagesize());
    MemoryLocking::WarmupResult expected;
    bool pluginIsNew = false;
    const auto images = platform::listLoadedImages();
    expected.totalImages = images.size();

    for (const auto& image : images)
    {
        if (before.count (image.key) != 0)
            continue;

        pluginIsNew = pluginIsNew || image.path == library.getFullPathName();
        ++expected.newImages;

        for (const auto& segment : image.readOnlySegments)
        {
            // Rounds up for each segment separately: with 4096-byte pages, 4097 bytes count as 2
            // pages, and two 1-byte segments also count as 2.
            expected.pagesTouched += (segment.size + pageSize - 1) / pageSize;
            expected.bytesTouched += segment.size;
        }
    }

    // If the plugin was already loaded, the counts above would not describe its load, so the test
    // stops here.
    ASSERT_TRUE (pluginIsNew);

    LogCapture log;
    const auto afterLoad = MemoryLocking::warmupNewImages();

    EXPECT_EQ (afterLoad.newImages, expected.newImages);
    EXPECT_EQ (afterLoad.pagesTouched, expected.pagesTouched);
    EXPECT_EQ (afterLoad.bytesTouched, expected.bytesTouched);
    EXPECT_EQ (afterLoad.totalImages, expected.totalImages);
    EXPECT_GT (afterLoad.pagesTouched, 0u);
    ASSERT_EQ (log.lines.size(), 1);
    EXPECT_EQ (log.lines[0], expectedLine (expected));

    // Comes after the log checks because this call also warms up and logs, which would break the
    // one-line count.
    EXPECT_EQ (MemoryLocking::warmupNewImages().newImages, 0u);

    // The plugin stays loaded: unloading it could let a later image reuse its key.
    (void) handle;
}
} // namespace
} // namespace ko
