// The bytes a scanner child writes into its pipe: framed by the host's end of the pipe
// and every whole frame handled as the coordinator's reader handles it (an empty frame
// and a ping dropped, anything else parsed as a reply), until the stream ends or breaks.

#include "FuzzSupport.h"

#include "Scanning/ChildMessagePipe.h"
#include "Scanning/ScannerProtocol.h"

#include <fcntl.h>
#include <unistd.h>

namespace
{
const char* const pingMessage = "__ipc_p_";
constexpr size_t specialMessageSize = 8;

/** Writes the bytes into the fifo the host reads; what the fifo cannot hold is cut off. */
void feed (const juce::String& fifo, const uint8_t* data, size_t size)
{
    const int fd = ::open (fifo.toRawUTF8(), O_WRONLY | O_NONBLOCK);
    KO_FUZZ_CHECK (fd >= 0, "the host's end of the pipe is open for the child");

    const int capacity = ::fcntl (fd, F_SETPIPE_SZ, 1 << 20);
    size = std::min (size, (size_t) std::max (capacity, 0));
    for (size_t done = 0; done < size;)
    {
        const auto written = ::write (fd, data + done, size - done);
        if (written <= 0)
            break;
        done += (size_t) written;
    }
    ::close (fd);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static int serial = 0;
    const auto path = ko::fuzz::workFolder().getChildFile ("p" + juce::String (++serial)).getFullPathName();

    // A wait of 0 ms: once the fed bytes are used up, the next read fails at once.
    ko::ChildMessagePipe pipe (ko::ScannerProtocol::maxReplyBytes);
    KO_FUZZ_CHECK (pipe.create (path, 0), "the pipe pair is made");
    feed (path + "_in", data, size);

    size_t consumed = 0;
    for (;;)
    {
        juce::MemoryBlock message;
        const auto received = pipe.receive (message);
        if (received != ko::ChildMessagePipe::Received::message)
        {
            KO_FUZZ_CHECK (received != ko::ChildMessagePipe::Received::closed, "nobody closed the pipe");
            if (received == ko::ChildMessagePipe::Received::tooLarge)
                KO_FUZZ_CHECK (pipe.lastDeclaredSize() > ko::ScannerProtocol::maxReplyBytes, "only an oversized frame is too large");
            if (received == ko::ChildMessagePipe::Received::badMagic)
                KO_FUZZ_CHECK (pipe.lastMagic() != ko::ChildMessagePipe::magicHeader, "only a foreign magic number is refused");
            break;
        }

        consumed += (size_t) ko::ChildMessagePipe::headerBytes + message.getSize();
        KO_FUZZ_CHECK (consumed <= size, "a frame never holds more than was sent");

        if (message.isEmpty()
            || (message.getSize() == specialMessageSize && message.matches (pingMessage, specialMessageSize)))
            continue;

        juce::String error;
        const auto xml = ko::ScannerProtocol::parseReply (message, error);
        KO_FUZZ_CHECK (xml != nullptr || error.isNotEmpty(), "a refused reply says why");
        const auto reply = ko::ScannerProtocol::readReply (xml.get(), "/usr/lib/vst3/ZamComp.vst3", "VST3",
                                                          [] (const juce::String&) {});
        KO_FUZZ_CHECK (! reply.isMalformed() || reply.error.isNotEmpty(), "a malformed reply says why");
    }

    pipe.close();
    return 0;
}
