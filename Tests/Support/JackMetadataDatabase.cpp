/*
 * Decides from /proc whether a running JACK server is stuck on its metadata database, and renames
 * the database folder if so. One look reads the server's memory map, then each thread's state,
 * system call and stack, and yields the ids of threads waiting in the database. Two looks are
 * intersected, and a scan of other processes' open files can still overturn the result. The
 * outcome travels as text: an empty string means not shown, anything else is the reason that goes
 * into the log. No state is kept between calls, so the server must still be running when it is
 * asked about.
 */
#include "Support/JackMetadataDatabase.h"

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ko::test
{
namespace
{
using FileId = std::pair<dev_t, ino_t>;

// One line of /proc/<pid>/maps. The path stays empty for anonymous memory.
struct Mapping
{
    std::uintptr_t start = 0, end = 0;
    bool executable = false;
    juce::String path;

    // The end is exclusive, as in the maps file: 1000-3000 holds 2fff but not 3000, which may
    // already belong to the next mapping.
    bool contains (std::uintptr_t address) const { return address >= start && address < end; }
};

// Files are known by device and inode rather than by path, so that a descriptor found under
// /proc/<pid>/fd can be matched whatever its link is called. A missing folder gives an empty set.
std::set<FileId> filesOf (const juce::File& folder)
{
    std::set<FileId> ids;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false))
    {
        struct stat info {};
        if (::stat (file.getFullPathName().toRawUTF8(), &info) == 0)
            ids.insert ({ info.st_dev, info.st_ino });
    }
    return ids;
}

std::vector<Mapping> mappingsOf (int pid)
{
    std::vector<Mapping> mappings;
    const auto lines = juce::StringArray::fromLines (
        juce::File ("/proc/" + juce::String (pid) + "/maps").loadFileAsString());
    for (const auto& line : lines)
    {
        juce::StringArray fields;
        fields.addTokens (line, " ", {});
        fields.removeEmptyStrings();
        // Address range, permissions, offset, device and inode are there even for anonymous
        // memory; a shorter line, such as the empty one at the end, is no mapping.
        if (fields.size() < 5)
            continue;
        Mapping mapping;
        mapping.start = (std::uintptr_t) fields[0].upToFirstOccurrenceOf ("-", false, false).getHexValue64();
        mapping.end = (std::uintptr_t) fields[0].fromFirstOccurrenceOf ("-", false, false).getHexValue64();
        mapping.executable = fields[1].containsChar ('x');
        // Cut from the line, not taken from the field, because a path with spaces was split into
        // several fields.
        if (fields.size() >= 6)
            mapping.path = line.substring (line.indexOf (fields[5]));
        mappings.push_back (mapping);
    }
    return mappings;
}

// The pointer points into the vector passed in, so it is valid only while that vector lives
// unchanged.
const Mapping* mappingAt (const std::vector<Mapping>& mappings, std::uintptr_t address)
{
    for (const auto& mapping : mappings)
        if (mapping.contains (address))
            return &mapping;
    return nullptr;
}

// The threads of `pid` that sleep inside Berkeley DB: in a futex wait on the database's
// shared memory (a lock held by another process), or in any wait with a return address into
// Berkeley DB's code on the live part of their stack (its retries while the database is
// being made). Reading another process's registers and stack takes what a debugger takes:
// this process started the server, so it may.
std::set<int> threadsAsleepInDatabase (int pid, const juce::File& folder)
{
    const auto mappings = mappingsOf (pid);
    std::vector<Mapping> code, shared;
    // The closing slash keeps out siblings that share the beginning of the name, such as a
    // database set aside earlier as "jack_db-1000.stuck-...".
    const auto prefix = folder.getFullPathName() + "/";
    for (const auto& mapping : mappings)
    {
        if (mapping.executable && mapping.path.fromLastOccurrenceOf ("/", false, false).startsWith ("libdb-"))
            code.push_back (mapping);
        if (mapping.path.startsWith (prefix))
            shared.push_back (mapping);
    }

    std::set<int> asleep;
    // A server that has not loaded Berkeley DB cannot be waiting inside it.
    if (code.empty())
        return asleep;

    const auto procFolder = juce::File ("/proc/" + juce::String (pid));
    // If this cannot be opened, the futex test below still works and only the stack search is left
    // out.
    const int memory = ::open ((procFolder.getFullPathName() + "/mem").toRawUTF8(), O_RDONLY | O_CLOEXEC);
    for (const auto& task : procFolder.getChildFile ("task").findChildFiles (juce::File::findDirectories, false))
    {
        const auto stat = task.getChildFile ("stat").loadFileAsString();
        // The thread's name stands in parentheses and may itself hold spaces or parentheses, so
        // the state is read after the last one: "71 (jackd) S 1" gives "S".
        const auto state = stat.fromLastOccurrenceOf (") ", false, false).substring (0, 1);
        if (state != "S" && state != "D")
            continue;

        juce::StringArray call;
        call.addTokens (task.getChildFile ("syscall").loadFileAsString().trim(), " ", {});
        if (call.size() < 9)
            continue; // running, or not readable
        // The nine words are the call's number, its six arguments, the stack pointer and the
        // program counter, hence index 1 for the futex address and 7 for the stack.
        const auto number = call[0].getIntValue();
        const auto firstArgument = (std::uintptr_t) call[1].getHexValue64();
        const auto stackPointer = (std::uintptr_t) call[7].getHexValue64();

        bool inside = number == SYS_futex && mappingAt (shared, firstArgument) != nullptr;
        const auto* stack = mappingAt (mappings, stackPointer);
        if (! inside && memory >= 0 && stack != nullptr)
        {
            // Reads from the stack pointer towards the stack's base, at most 8192 words (64 KiB).
            // With 4096 bytes left in the mapping it is 512 words. The mapping contains the
            // pointer, so the difference is never negative.
            std::vector<std::uintptr_t> words (std::min<std::size_t> (8192, (stack->end - stackPointer) / 8));
            const auto bytes
                = ::pread (memory, words.data(), words.size() * sizeof (std::uintptr_t), (off_t) stackPointer);
            // Only words really read count: a failed read gives -1, which must be ruled out before
            // the cast to an unsigned size.
            for (std::size_t i = 0; bytes > 0 && i < (std::size_t) bytes / sizeof (std::uintptr_t) && ! inside; ++i)
                inside = mappingAt (code, words[i]) != nullptr;
        }
        if (inside)
            asleep.insert (task.getFileName().getIntValue());
    }
    if (memory >= 0)
        ::close (memory);
    return asleep;
}

// Every process but `serverPid` with one of the database's files open, as "pid (name)".
juce::StringArray otherProcessesWithFilesOpen (const std::set<FileId>& files, int serverPid)
{
    juce::StringArray holders;
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        const auto pid = entry.getFileName().getIntValue();
        // The digits are checked too, since getIntValue() would take a leading number from a name
        // that is not a pid.
        if (pid <= 0 || pid == serverPid || ! entry.getFileName().containsOnly ("0123456789"))
            continue;
        for (const auto& descriptor : entry.getChildFile ("fd").findChildFiles (juce::File::findFilesAndDirectories
                                                                                    | juce::File::ignoreHiddenFiles,
                                                                                false))
        {
            struct stat info {};
            // stat follows the descriptor's link to the open file itself, which gives the same
            // device and inode as in filesOf().
            if (::stat (descriptor.getFullPathName().toRawUTF8(), &info) == 0
                && files.count ({ info.st_dev, info.st_ino }) > 0)
            {
                holders.add (juce::String (pid) + " ("
                             + entry.getChildFile ("comm").loadFileAsString().trim() + ")");
                // One open file is enough, and a process is named only once.
                break;
            }
        }
    }
    return holders;
}
} // namespace

juce::File JackMetadataDatabase::folder()
{
    return juce::File ("/dev/shm/jack_db-" + juce::String ((int) ::getuid()));
}

juce::String JackMetadataDatabase::heldByAnEndedProcess (int serverPid)
{
    const auto database = folder();
    const auto files = filesOf (database);
    if (serverPid <= 0 || files.empty())
        return {};

    auto asleep = threadsAsleepInDatabase (serverPid, database);
    if (asleep.empty())
        return {};
    // Database calls also sleep briefly in normal work. Only a thread found in both looks counts:
    // {101, 102} and then {102, 103} leaves 102.
    std::this_thread::sleep_for (std::chrono::seconds (2));
    std::set<int> still;
    for (const auto thread : threadsAsleepInDatabase (serverPid, database))
        if (asleep.count (thread) > 0)
            still.insert (thread);
    if (still.empty())
        return {};

    // Looked at last: a process that opened the database meanwhile keeps it.
    if (! otherProcessesWithFilesOpen (files, serverPid).isEmpty())
        return {};

    return "thread " + juce::String (*still.begin()) + " of the server waits inside JACK's metadata database, "
           + "which no other process has open";
}

// launchServer() calls this before it ends the server, because the threads can be read from /proc
// only while it runs.
bool JackMetadataDatabase::setAsideIfHeldByAnEndedProcess (int serverPid)
{
    const auto database = folder();
    if (! database.isDirectory())
        return false;

    const auto evidence = heldByAnEndedProcess (serverPid);
    if (evidence.isEmpty())
    {
        // Asked again only to word the log line; the decision to leave the database is already
        // made.
        const auto users = otherProcessesWithFilesOpen (filesOf (database), serverPid);
        juce::Logger::writeToLog ("JackServer: a server ran without answering; JACK's metadata database stays: "
                                  + (users.isEmpty() ? juce::String ("the server does not wait for it")
                                                     : "in use by " + users.joinIntoString (", ")));
        return false;
    }

    // A sibling stays on the same file system, so the move is a plain rename. Time and pid
    // together keep the names of two test processes apart.
    const auto aside = database.getSiblingFile (database.getFileName() + ".stuck-"
                                                + juce::String (juce::Time::currentTimeMillis()) + "-"
                                                + juce::String ((int) ::getpid()));
    if (! database.moveFileTo (aside))
        return false;
    juce::Logger::writeToLog ("JackServer: a server ran without answering (" + evidence
                              + "); JACK's metadata database is set aside as " + aside.getFullPathName());
    return true;
}
} // namespace ko::test
