/*
 * Builds the VST3 search path from default and custom folders, lists the .vst3 entries below it
 * and fingerprints a plugin file or bundle by size and modification time. The listing runs through
 * a recursive walk that hands each child to a visitor, whose answer decides whether the walk goes
 * deeper. The walk remembers canonical folder paths in a set the caller owns, so sharing one set
 * across several roots keeps a folder from being walked twice. Disk failures raise no error here:
 * they come back as empty lists, empty strings or the missing kind.
 */
#include "Catalogue/PluginFolders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace ko
{
namespace
{
juce::int64 modificationMsOf (const struct stat& info)
{
    // Seconds are widened to 64 bits before the multiplication, and the nanoseconds are cut to
    // whole milliseconds: 12 s and 345678901 ns give 12345.
    return (juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) info.st_mtim.tv_nsec / 1000000;
}

// The child of a folder by a name as the file system gives it. getChildFile would take a
// name starting with '~' for a path in the home folder.
juce::File childOf (const juce::File& folder, const juce::String& name)
{
    const auto base = folder.getFullPathName();
    return juce::File (base.endsWithChar ('/') ? base + name : base + "/" + name);
}

// The names in a folder as the file system lists them, without "." and "..".
std::vector<juce::String> childNames (const juce::File& folder)
{
    std::vector<juce::String> names;
    // The deleter closes the folder on every return path, and is not called when opendir gave
    // null.
    std::unique_ptr<DIR, int (*) (DIR*)> dir (opendir (folder.getFullPathName().toRawUTF8()), closedir);
    if (dir == nullptr)
        return names;

    while (const auto* entry = readdir (dir.get()))
    {
        // Copied at once, because the next readdir call may overwrite the entry.
        const juce::String name (juce::CharPointer_UTF8 (entry->d_name));
        if (name != "." && name != "..")
            names.push_back (name);
    }
    return names;
}
} // namespace

juce::FileSearchPath PluginFolders::getDefaultVst3SearchPaths()
{
    juce::FileSearchPath path;
    path.add (juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3"));
    path.add (juce::File ("/usr/lib/vst3"));
    path.add (juce::File ("/usr/local/lib/vst3"));
    return path;
}

juce::StringArray PluginFolders::getCustomSearchFolders (juce::PropertiesFile* settings)
{
    juce::StringArray folders;
    if (settings == nullptr)
        return folders;

    // Lines end at line feeds, with or without a carriage return before them.
    for (auto line : juce::StringArray::fromTokens (settings->getValue ("vst3SearchPaths"), "\n", {}))
    {
        line = line.trim();
        if (line.isNotEmpty())
            folders.addIfNotAlreadyThere (line, true);
    }

    // Trimming from the end keeps the first two distinct folders in the order they were written.
    while (folders.size() > 2)
        folders.remove (folders.size() - 1);
    return folders;
}

juce::FileSearchPath PluginFolders::getConfiguredSearchPaths (bool includeDefaults,
                                                              const juce::StringArray& customFolders)
{
    juce::FileSearchPath path;
    if (includeDefaults)
    {
        const auto defaults = getDefaultVst3SearchPaths();
        for (int i = 0; i < defaults.getNumPaths(); ++i)
            path.addIfNotAlreadyThere (defaults[i]);
    }

    for (const auto& folder : customFolders)
    {
        // A relative text would depend on the folder the host happened to start in.
        const auto text = folder.trim();
        if (text.isNotEmpty() && juce::File::isAbsolutePath (text))
            path.addIfNotAlreadyThere (juce::File (text));
    }
    return path;
}

juce::StringArray PluginFolders::listVst3EntriesOnDisk (const juce::FileSearchPath& path)
{
    juce::StringArray entries;
    // Shared by all roots, so a folder reached from two of them, or through a link, contributes
    // its entries once.
    std::unordered_set<std::string> visited;

    for (int i = 0; i < path.getNumPaths(); ++i)
    {
        const auto folder = path[i];
        if (! folder.isDirectory())
            continue;

        walkFolder (
            folder,
            [&entries] (const juce::File& child, bool isFolder)
            {
                // A match may be a single file or a bundle folder. Returning false keeps the walk
                // out of the bundle, so nothing inside it is listed as a plugin of its own.
                if (child.getFileName().endsWithIgnoreCase (".vst3"))
                {
                    entries.add (child.getFullPathName());
                    return false;
                }
                return isFolder;
            },
            visited);
    }
    return entries;
}

juce::String PluginFolders::bundleArchitectureFolder()
{
#if defined(__aarch64__)
    return "aarch64-linux";
#elif defined(__i386__)
    return "i386-linux";
#else
    return "x86_64-linux";
#endif
}

FileFingerprint PluginFolders::fingerprintOfFile (const juce::String& path)
{
    if (! juce::File::isAbsolutePath (path))
        return {};

    const juce::File f (path);
    FileFingerprint fingerprint;
    const auto kind = kindOf (f.getFullPathName(), &fingerprint.size, &fingerprint.modificationTime);
    if (kind == Kind::missing)
        return {};

    if (kind == Kind::folder)
    {
        // A folder's own time does not change when a file deeper inside is rewritten, so a bundle
        // is represented by the binary in its architecture folder.
        const auto binaries = f.getChildFile ("Contents").getChildFile (bundleArchitectureFolder());
        if (kindOf (binaries.getFullPathName()) == Kind::folder)
        {
            juce::StringArray candidates;
            // The expected binary comes first: Foo.vst3 looks for Foo.so.
            candidates.add (childOf (binaries, f.getFileNameWithoutExtension() + ".so").getFullPathName());

            juce::StringArray others;
            for (const auto& name : childNames (binaries))
                if (! name.startsWithChar ('.'))
                    others.add (childOf (binaries, name).getFullPathName());
            // Sorting makes the fallback independent of the order in which the file system lists
            // names.
            others.sort (true);
            if (! others.isEmpty())
                candidates.add (others[0]);

            for (const auto& candidate : candidates)
            {
                FileFingerprint binary;
                if (kindOf (candidate, &binary.size, &binary.modificationTime) == Kind::file)
                    return binary;
            }
        }
    }

    // Reached by a plain file, and by a bundle with no usable binary, which then keeps the
    // folder's own values.
    return fingerprint;
}

//==============================================================================
PluginFolders::Kind PluginFolders::kindOf (const juce::String& path, juce::int64* size, juce::int64* modificationMs)
{
    struct stat info
    {
    };
    // stat follows links, so a link to a folder counts as a folder and a dangling link as missing.
    // The outputs stay untouched in that case.
    if (path.isEmpty() || ::stat (path.toRawUTF8(), &info) != 0)
        return Kind::missing;

    if (size != nullptr)
        *size = (juce::int64) info.st_size;
    if (modificationMs != nullptr)
        *modificationMs = modificationMsOf (info);
    return S_ISDIR (info.st_mode) ? Kind::folder : Kind::file;
}

std::string PluginFolders::canonicalPath (const juce::File& folder)
{
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype (&std::free)> resolved (::realpath (folder.getFullPathName().toRawUTF8(), nullptr),
                                                           &std::free);
    return resolved != nullptr ? std::string (resolved.get()) : std::string();
}

void PluginFolders::walkFolder (const juce::File& folder, const Visitor& visit,
                                std::unordered_set<std::string>& visited, const std::function<bool()>& shouldStop)
{
    const auto canonical = canonicalPath (folder);
    // This also ends link cycles: if /a/b/up points to /a, the second arrival at /a resolves to a
    // path already in the set.
    if (canonical.empty() || ! visited.insert (canonical).second)
        return;

    for (const auto& name : childNames (folder))
    {
        // Asked before each child at every level. A stop deep in the tree only returns one level,
        // so the callback must keep answering true for the whole walk to end.
        if (shouldStop && shouldStop())
            return;

        const auto child = childOf (folder, name);
        const bool isFolder = kindOf (child.getFullPathName()) == Kind::folder;
        if (visit (child, isFolder) && isFolder)
            walkFolder (child, visit, visited, shouldStop);
    }
}
} // namespace ko
