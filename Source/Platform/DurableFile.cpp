#include "Platform/DurableFile.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
 #define RENAME_NOREPLACE (1 << 0)
#endif

namespace ko::platform
{
namespace
{
void syncFolder (const juce::File& folder)
{
    const auto fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync (fd);
        ::close (fd);
    }
}
} // namespace

bool writeAndSync (const juce::File& file, const std::string& bytes, juce::String& failedAt)
{
    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        failedAt = "open";
        return false;
    }

    std::size_t done = 0;
    while (done < bytes.size())
    {
        const auto n = ::write (fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
        {
            ::close (fd);
            failedAt = "write";
            return false;
        }

        done += static_cast<std::size_t> (n);
    }

    const auto synced = ::fsync (fd) == 0;
    const auto closed = ::close (fd) == 0;

    if (! synced || ! closed)
    {
        failedAt = "sync";
        return false;
    }

    return true;
}

MoveResult moveWithoutReplacing (const juce::File& from, const juce::File& to)
{
    const auto* src = from.getFullPathName().toRawUTF8();
    const auto* dst = to.getFullPathName().toRawUTF8();

    if (::renameat2 (AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE) == 0)
    {
        syncFolder (to.getParentDirectory());
        return MoveResult::moved;
    }

    if (errno == EEXIST)
        return MoveResult::targetExists;

    // A file system without the no-replace rename: a hard link fails just the same when
    // the name is taken, and the temporary name goes afterwards.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
    {
        if (::link (src, dst) == 0)
        {
            ::unlink (src);
            syncFolder (to.getParentDirectory());
            return MoveResult::moved;
        }

        if (errno == EEXIST)
            return MoveResult::targetExists;
    }

    return MoveResult::failed;
}
} // namespace ko::platform
