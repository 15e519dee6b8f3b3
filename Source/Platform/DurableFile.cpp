#include "Platform/DurableFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
 #define RENAME_NOREPLACE (1 << 0)
#endif

namespace ko::platform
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

bool replaceDurably (const juce::File& temporary, const juce::File& target, const std::string& bytes,
                     juce::String& failedAt)
{
    if (! writeAndSync (temporary, bytes, failedAt))
    {
        temporary.deleteFile();
        return false;
    }

    // rename(2) replaces the target in one step: a reader sees the old or the new file.
    if (std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        failedAt = "rename";
        temporary.deleteFile();
        return false;
    }

    syncFolder (target.getParentDirectory());
    return true;
}

bool keepUnderSecondName (const juce::File& file, const juce::File& copy, juce::String& failedAt)
{
    const auto* from = file.getFullPathName().toRawUTF8();
    const auto* to = copy.getFullPathName().toRawUTF8();

    if (::link (from, to) == 0)
        return true;

    // Only a file system without hard links is worth a copy; any other refusal (the name
    // taken, no file, no room for a name) would refuse the copy as well.
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK && errno != EXDEV)
    {
        failedAt = "link: " + juce::String (std::strerror (errno));
        return false;
    }

    juce::MemoryBlock content;
    if (! file.loadFileAsData (content))
    {
        failedAt = "read";
        return false;
    }

    // A copy that reports success may still be short (a full disk found at the last
    // write-back): what is on disk is read back and compared before it counts.
    const std::string bytes (static_cast<const char*> (content.getData()), content.getSize());
    juce::MemoryBlock written;
    if (! writeAndSync (copy, bytes, failedAt) || ! copy.loadFileAsData (written) || written != content)
    {
        if (failedAt.isEmpty())
            failedAt = "verify";
        copy.deleteFile();
        return false;
    }

    return true;
}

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
