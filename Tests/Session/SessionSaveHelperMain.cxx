// A stand-in host for the session durability test: processes that save one session file with
// backups, as the host's save does, over and over until they are killed with SIGKILL.
//
//   kill-saves <file> <bytes> <cycles> <snapshots> <seed>
//       <cycles> times: starts a child (fork) that writes versions of <file>, each about <bytes>
//       long, without pause; once the child has completed a save, waits 0 to 12 ms (a random
//       delay drawn from <seed>), kills it with SIGKILL and reaps it, then hard-links the file
//       and its backups as they are into <snapshots>/<cycle>/ for the test to read. The
//       writer only ever replaces files by renaming, so a link keeps what the kill left.
//       Prints "done" and exits 0 when every cycle ran.
//
// Every version is a "Session" element whose "version" attribute is repeated on its last
// child, "End": a file that parses and ends with the right "End" is a complete version.
// Processes start in a few milliseconds this way, where an exec of this executable takes
// tens of them.
#include "Session/SessionFiles.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
int versionIn (const juce::File& file)
{
    const auto root = juce::parseXML (file);
    return root != nullptr ? root->getIntAttribute ("version") : 0;
}

[[noreturn]] void saveUntilKilled (const juce::File& file, int bytes, int announce)
{
    juce::XmlElement session ("Session");

    // Channel-sized pieces, so that the document is written and copied in many chunks.
    const auto payload = juce::String::repeatedString ("0123456789abcdef", 64);
    auto* rack = session.createNewChildElement ("Rack");
    for (int written = 0; written < bytes; written += payload.length() + 40)
        rack->createNewChildElement ("Channel")->setAttribute ("state", payload);
    auto* end = session.createNewChildElement ("End");

    for (int version = versionIn (file) + 1;; ++version)
    {
        session.setAttribute ("version", version);
        end->setAttribute ("version", version);
        if (! ko::SessionFiles::writeDocument (session, file, true))
            _exit (3);

        if (announce >= 0)
        {
            const char saved = 's';
            if (::write (announce, &saved, 1) != 1)
                _exit (4);
            ::close (announce);
            announce = -1;
        }
    }
}

int killSaves (const juce::File& file, int bytes, int cycles, const juce::File& snapshots, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_int_distribution<int> delayUs (0, 12000);

    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        int saved[2];
        if (::pipe (saved) != 0)
            return 5;

        const pid_t child = ::fork();
        if (child < 0)
            return 5;
        if (child == 0)
        {
            ::close (saved[0]);
            saveUntilKilled (file, bytes, saved[1]);
        }

        ::close (saved[1]);
        char byte = 0;
        const bool started = ::read (saved[0], &byte, 1) == 1;
        ::close (saved[0]);

        if (started)
            std::this_thread::sleep_for (std::chrono::microseconds (delayUs (random)));
        ::kill (child, SIGKILL);

        int status = 0;
        if (::waitpid (child, &status, 0) != child || ! started || ! WIFSIGNALED (status))
        {
            std::cout << "cycle " << cycle << ": the saving process ended by itself" << std::endl;
            return 6;
        }

        const auto folder = snapshots.getChildFile (juce::String (cycle));
        if (! folder.createDirectory())
            return 7;
        for (int index = 0; index <= ko::SessionFiles::numBackups; ++index)
        {
            const auto from = index == 0 ? file : ko::SessionFiles::getBackupFile (file, index);
            const auto to = folder.getChildFile (from.getFileName());
            if (from.exists() && ::link (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) != 0)
                return 7;
        }
    }

    std::cout << "done" << std::endl;
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::String mode (argc > 1 ? argv[1] : "");

    if (mode == "kill-saves" && argc > 6)
        return killSaves (juce::File (argv[2]), juce::String (argv[3]).getIntValue(),
                          juce::String (argv[4]).getIntValue(), juce::File (argv[5]),
                          (unsigned) juce::String (argv[6]).getIntValue());
    return 64;
}
