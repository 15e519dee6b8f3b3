#include "Platform/JackWakeUp.h"

#include <fstream>
#include <sstream>
#include <string>

namespace ko::platform
{
JackWakeUp::Answer JackWakeUp::check (const juce::String& clientName)
{
    // libjack's form of the name in the file's name.
    const auto suffix = ("_" + clientName.replaceCharacter ('/', '_').replaceCharacter ('\\', '_')).toStdString();
    const std::string futexPrefix = "jack_sem.", deleted = " (deleted)";

    std::ifstream maps ("/proc/self/maps");
    if (! maps)
        return Answer::unknown;

    bool anyFutex = false;
    std::string line;
    while (std::getline (maps, line))
    {
        // "start-end perms offset device inode path": the path is the rest of the line.
        std::istringstream fields (line);
        std::string range, perms, offset, device, inode;
        if (! (fields >> range >> perms >> offset >> device >> inode))
            continue;
        std::string path;
        std::getline (fields >> std::ws, path);

        const auto slash = path.rfind ('/');
        if (slash == std::string::npos || path.compare (slash + 1, futexPrefix.size(), futexPrefix) != 0)
            continue;
        anyFutex = true;

        // A futex the server unlinked since it was mapped belongs to a client that has
        // gone, also one of this name (the server makes a new one for each client).
        const auto ends = [&path] (const std::string& end)
        { return path.size() >= end.size() && path.compare (path.size() - end.size(), end.size(), end) == 0; };
        if (! ends (deleted) && ends (suffix))
            return Answer::own;
    }
    return anyFutex ? Answer::another : Answer::unknown;
}
} // namespace ko::platform
