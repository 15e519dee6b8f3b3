// A scanner child that misbehaves on demand, for the host side's tests: it speaks the
// real protocol (a juce::ChildProcessWorker and the shared request and reply encoding)
// and decides what to do from the requested file's name, so one scan list can hold an
// answering file, a crashing one and a hanging one at once.
//
//   ok.vst3          one LIST with one plugin described for the file
//   crash.vst3       dies by SIGSEGV without answering
//   hang.vst3        never answers
//   stale.vst3       a LIST for another file first, then the real one
//   garbage.vst3     a reply that is not XML
//   exit.vst3        the LIST, then the process ends at once
//   probe.vst3       SCANPROBE: LIST, one LAT, DONE with dbKnown 3
//   probehang.vst3   SCANPROBE: LIST, one LAT, then never anything more
//   oversize.vst3    a frame header declaring 1 GiB, then nothing
//   overcap.vst3     a frame header declaring one byte more than a reply may hold
//   badmagic.vst3    a whole LIST frame whose header has another magic number
//   atcap.vst3       the LIST padded with blanks to exactly the largest reply size
#include <juce_events/juce_events.h>

#include "Platform/ParentWatch.h"
#include "Scanning/ChildMessagePipe.h"
#include "Scanning/ScannerProtocol.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// The pipe path from the command line: the framing tests write raw bytes into the
// coordinator's end, past the worker's own framing.
juce::String pipePath;

// Writes one frame header (and payload) in a single write, so it cannot interleave with
// the worker's pings.
void writeRawFrame (juce::uint32 magic, juce::uint32 declaredSize, const juce::MemoryBlock& payload = {})
{
    const juce::uint32 header[2]
        = { juce::ByteOrder::swapIfBigEndian (magic), juce::ByteOrder::swapIfBigEndian (declaredSize) };
    juce::MemoryBlock frame (header, sizeof (header));
    frame.append (payload.getData(), payload.getSize());

    const int fd = ::open ((pipePath + "_in").toRawUTF8(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write (fd, frame.getData(), frame.getSize()) != (ssize_t) frame.getSize())
        std::_Exit (4);
    ::close (fd);
}

class FakeWorker : public juce::ChildProcessWorker
{
public:
    void handleMessageFromCoordinator (const juce::MemoryBlock& message) override
    {
        const auto request = ko::ScannerProtocol::readRequest (message);
        const auto& file = request.fileOrIdentifier;
        const auto behaviour = juce::File (file).getFileNameWithoutExtension();

        if (behaviour == "crash")
            ::raise (SIGSEGV);
        if (behaviour == "hang")
            return;
        if (behaviour == "garbage")
        {
            send ("<LIST file=\"unterminated");
            return;
        }
        if (behaviour == "oversize" || behaviour == "overcap")
        {
            writeRawFrame (ko::ChildMessagePipe::magicHeader,
                           behaviour == "oversize" ? (juce::uint32) 1 << 30
                                                   : (juce::uint32) ko::ScannerProtocol::maxReplyBytes + 1);
            return;
        }
        if (behaviour == "badmagic" || behaviour == "atcap")
        {
            auto reply = ko::ScannerProtocol::toMessage (
                *ko::ScannerProtocol::listReply (file, describe (file, request.formatName), false));
            if (behaviour == "badmagic")
            {
                writeRawFrame (0xdeadbeef, (juce::uint32) reply.getSize(), reply);
                return;
            }
            const auto used = reply.getSize();
            reply.setSize (ko::ScannerProtocol::maxReplyBytes);
            std::memset (static_cast<char*> (reply.getData()) + used, ' ', reply.getSize() - used);
            sendMessageToCoordinator (reply);
            return;
        }
        if (behaviour == "stale")
            sendXml (*ko::ScannerProtocol::listReply ("/elsewhere/other.vst3",
                                                      describe ("/elsewhere/other.vst3", request.formatName), false));

        sendXml (*ko::ScannerProtocol::listReply (file, describe (file, request.formatName), false));

        if (behaviour == "exit")
            std::_Exit (0);

        if (request.getCommand() == ko::ScannerProtocol::Command::scanProbe)
        {
            sendXml (*ko::ScannerProtocol::latReply (file, "VST3-Fake-1-2", 64, 0, "Look-Ahead = 0.0"));
            if (behaviour == "probehang")
                return;
            sendXml (*ko::ScannerProtocol::doneReply (file, 3));
        }
    }

    void handleConnectionLost() override { std::_Exit (0); }

private:
    static juce::OwnedArray<juce::PluginDescription> describe (const juce::String& file, const juce::String& format)
    {
        juce::OwnedArray<juce::PluginDescription> plugins;
        auto* d = plugins.add (new juce::PluginDescription());
        d->name = "Fake";
        d->pluginFormatName = format;
        d->fileOrIdentifier = file;
        d->manufacturerName = "KO Tests";
        d->uniqueId = 1;
        d->deprecatedUid = 2;
        return plugins;
    }

    void sendXml (const juce::XmlElement& xml) { sendMessageToCoordinator (ko::ScannerProtocol::toMessage (xml)); }
    void send (const char* text) { sendMessageToCoordinator (juce::MemoryBlock (text, std::strlen (text))); }
};
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::String commandLine;
    const auto prefix = "--" + juce::String (ko::ScannerProtocol::uniqueId) + ":";
    for (int i = 1; i < argc; ++i)
    {
        const juce::String argument (juce::CharPointer_UTF8 (argv[i]));
        commandLine << argument << " ";
        if (argument.startsWith (prefix))
            pipePath = argument.substring (prefix.length());
    }

    FakeWorker worker;
    if (! worker.initialiseFromCommandLine (commandLine, ko::ScannerProtocol::uniqueId))
        return 3;

    ko::installParentDeathWatchOnce();
    for (;;)
        ::pause();
}
