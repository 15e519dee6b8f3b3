#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

namespace ko::platform
{

/** One mapped, readable and non-writable range of an image. */
struct ImageSegment
{
    const void* start = nullptr;
    std::size_t size = 0;
};

/** One executable image (the program, a shared library, the vDSO) mapped into
    this process. */
struct LoadedImage
{
    /** The address of the image's first loadable segment: unique among the
        images mapped at one time. */
    const void* key = nullptr;

    /** The file the image came from; the program's own path for the main
        executable, the kernel's name for the vDSO. */
    juce::String path;

    /** True for an ELF64 image (read from the ELF header when it is mapped). */
    bool is64Bit = false;

    /** Loadable segments that are readable and not writable: code and read-only
        data, in program-header order. */
    std::vector<ImageSegment> readOnlySegments;
};

/** Every image currently loaded in this process, in the dynamic linker's order
    (the main program first). */
std::vector<LoadedImage> listLoadedImages();

} // namespace ko::platform
