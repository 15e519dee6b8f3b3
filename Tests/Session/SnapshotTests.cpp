/*
 * Checks how snapshots survive a trip through XML and when listeners hear of a change. The first
 * test feeds small documents to loadFromXml, looks at the resulting list and index, and compares
 * what createXml writes with an exact string. The second counts change callbacks around clear and
 * loadFromXml, pumping messages after each step.
 */
#include "Session/SnapshotManager.h"
#include "Support/MessagePump.h"

#include <gtest/gtest.h>

namespace
{
struct ChangeCounter : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};

TEST (Snapshots, LoadingKeepsTheCurrentIndexInRangeAndWritesBackWhatItRead)
{
    struct Case
    {
        const char* xml;
        int snapshots;
        int currentIndex;
    };

    // An index past the end becomes the last one: 7 with three snapshots gives 2, and 0 with none
    // gives -1. A missing attribute also gives -1, while -3 stays as it is. The last case counts
    // two snapshots because tag names match in any case and other elements are skipped.
    const Case cases[] = {
        { "<Snapshots currentIndex=\"7\"><Snapshot name=\"a\"/><Snapshot name=\"b\"/><Snapshot name=\"c\"/></Snapshots>", 3, 2 },
        { "<Snapshots><Snapshot name=\"a\"/></Snapshots>", 1, -1 },
        { "<Snapshots currentIndex=\"0\"/>", 0, -1 },
        { "<Snapshots currentIndex=\"-3\"><Snapshot/><other/><SNAPSHOT name=\"x\"/></Snapshots>", 2, -3 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.xml);
        ko::SnapshotManager manager (nullptr);
        manager.loadFromXml (*juce::parseXML (c.xml));
        EXPECT_EQ (manager.snapshots.size(), c.snapshots);
        EXPECT_EQ (manager.currentIndex, c.currentIndex);
    }

    ko::SnapshotManager manager (nullptr);
    EXPECT_EQ (manager.createXml(), nullptr) << "no snapshots, no element";

    // The parsed document is destroyed at the end of this statement, so the checks below read what
    // the manager kept for itself.
    manager.loadFromXml (*juce::parseXML ("<Snapshots currentIndex=\"1\"><Snapshot name=\"Intro\"><Rack schemaVersion=\"1\">"
                                          "<Channel type=\"mono\"/></Rack></Snapshot><Snapshot name=\"Bare\"/></Snapshots>"));
    ASSERT_NE (manager.snapshots[0]->rackXml, nullptr);
    EXPECT_EQ (manager.snapshots[1]->rackXml, nullptr);

    const auto written = manager.createXml();
    ASSERT_NE (written, nullptr);
    // An exact comparison, so attribute order counts too. The root gains a schemaVersion the input
    // lacked, and a snapshot without a rack gets no child element.
    EXPECT_EQ (written->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()),
               "<Snapshots schemaVersion=\"1\" currentIndex=\"1\"><Snapshot name=\"Intro\"><Rack schemaVersion=\"1\">"
               "<Channel type=\"mono\"/></Rack></Snapshot><Snapshot name=\"Bare\"/></Snapshots>");
}

TEST (Snapshots, ClearTellsListenersOnlyWhenSomethingWasCleared)
{
    ko::SnapshotManager manager (nullptr);
    ChangeCounter counter;
    manager.addChangeListener (&counter);

    manager.clear();
    // Without this wait a count of 0 would prove nothing, as a change message may still be queued.
    ko::test::pumpMessagesFor (50);
    EXPECT_EQ (counter.count, 0);

    manager.loadFromXml (*juce::parseXML ("<Snapshots currentIndex=\"0\"><Snapshot name=\"a\"/></Snapshots>"));
    ko::test::pumpMessagesFor (50);
    EXPECT_EQ (counter.count, 1);

    manager.clear();
    ko::test::pumpMessagesFor (50);
    EXPECT_EQ (counter.count, 2);
    EXPECT_TRUE (manager.snapshots.isEmpty());
    EXPECT_EQ (manager.currentIndex, -1);

    // The counter is declared after the manager and so is destroyed first; the manager must not
    // keep a pointer to it.
    manager.removeChangeListener (&counter);
}
} // namespace
