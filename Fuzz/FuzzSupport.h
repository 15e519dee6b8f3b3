#pragma once

// Shared by the fuzz targets: the fuzzed bytes reach each reader the way a file or a
// message reaches it in the host, through the same entry point.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace ko::fuzz
{
/** A folder of this process's own, made once and removed at exit, where the targets put
    the fuzzed bytes as the files the readers open. */
inline const juce::File& workFolder()
{
    struct Folder
    {
        juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                             .getChildFile ("ko-fuzz-" + juce::String (static_cast<int> (::getpid())));
        Folder() { dir.deleteRecursively(); dir.createDirectory(); }
        ~Folder() { dir.deleteRecursively(); }
    };
    static Folder folder;
    return folder.dir;
}

/** Writes the fuzzed bytes, as they are, as file, its folder made first; no bytes make an
    empty file (File::replaceWithData would delete it). */
inline juce::File writeFile (const juce::File& file, const uint8_t* data, size_t size)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    file.create();
    if (size > 0)
        file.appendData (data, size);
    return file;
}

/** Writes the fuzzed bytes to the file called name in the work folder. */
inline juce::File writeInput (const juce::String& name, const uint8_t* data, size_t size)
{
    return writeFile (workFolder().getChildFile (name), data, size);
}

/** Points HOME and the XDG folders at home, before anything asks where the settings, the
    Desktop or the log folder are: a target never reaches the user's files. */
inline void pointHomeAt (const juce::File& home)
{
    const auto root = home.getFullPathName();
    ::setenv ("HOME", root.toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", (root + "/.config").toRawUTF8(), 1);
    ::setenv ("XDG_DATA_HOME", (root + "/.local/share").toRawUTF8(), 1);
    ::setenv ("XDG_CACHE_HOME", (root + "/.cache").toRawUTF8(), 1);
}

/** The fuzzed bytes as a text, decoded the way the host decodes a file it read. */
inline juce::String asText (const uint8_t* data, size_t size)
{
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (size));
}

/** Stops the target at once, naming what broke, so libFuzzer keeps the input. */
[[noreturn]] inline void fail (const juce::String& what)
{
    std::fprintf (stderr, "fuzz invariant broken: %s\n", what.toRawUTF8());
    std::fflush (stderr);
    std::abort();
}

#define KO_FUZZ_CHECK(condition, what) \
    do { if (! (condition)) ::ko::fuzz::fail (what); } while (false)
} // namespace ko::fuzz
