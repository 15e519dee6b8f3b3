/*
 * Compares the list of images mapped into this process with facts the test knows about itself: the
 * addresses of its own function, constant and counter, its path under /proc, and the C library it
 * runs on.
 */
#include <gtest/gtest.h>

#include "Platform/LoadedImages.h"

#include <set>

namespace ko::platform
{
namespace
{
const char constantText[] = "read-only data of the test program";
int writableCounter = 0;

int functionInTheProgram (int x)
{
    return x * 3 + writableCounter;
}

bool liesIn (const LoadedImage& image, const void* address)
{
    const auto* p = static_cast<const char*> (address);

    for (const auto& segment : image.readOnlySegments)
    {
        const auto* start = static_cast<const char*> (segment.start);
        // The end is exclusive, so a segment of size 0 holds no address and the byte just past a
        // segment does not count as part of it.
        if (p >= start && p < start + segment.size)
            return true;
    }

    return false;
}

TEST (LoadedImages, ListsTheProgramAndItsLibraries)
{
    const auto images = listLoadedImages();
    ASSERT_GE (images.size(), 2u);

    // The program itself is expected at the front, ahead of its libraries.
    const auto& program = images.front();
    EXPECT_EQ (program.path, juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName());

    // Code and constants of the program lie in its read-only segments; its
    // writable data does not.
    EXPECT_TRUE (liesIn (program, reinterpret_cast<const void*> (&functionInTheProgram)));
    EXPECT_TRUE (liesIn (program, constantText));
    EXPECT_FALSE (liesIn (program, &writableCounter));

    std::set<const void*> keys;
    bool sawLibc = false;

    for (const auto& image : images)
    {
        EXPECT_NE (image.key, nullptr);
        // The insertion reports false for a key already in the set, so two images sharing one fail
        // here.
        EXPECT_TRUE (keys.insert (image.key).second) << "duplicate key for " << image.path;
        EXPECT_TRUE (image.is64Bit) << image.path;
        EXPECT_FALSE (image.readOnlySegments.empty()) << image.path;
        sawLibc = sawLibc || image.path.contains ("/libc.so");
    }

    EXPECT_TRUE (sawLibc);
}
} // namespace
} // namespace ko::platform
