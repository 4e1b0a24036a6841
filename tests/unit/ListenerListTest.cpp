/*
 * Checks ListenerList, which keeps callbacks taking a title and a body under handles returned by
 * add(). callAll() calls them in the order they were added, and an exception from one ends the
 * round and reaches the caller. remove() ignores unknown or already removed handles. Removal from
 * another thread waits until a call of that listener under way has returned, while a listener may
 * remove itself from within its own call.
 */
#include "records/ListenerList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ServiceProcess.h"

namespace vt {
namespace {

TEST(ListenerList, CallsInOrderAndSkipsRemovedListeners) {
    ListenerList list;
    std::vector<std::string> heard;
    auto first = list.add([&](std::string title, std::string) { heard.push_back("1" + title); });
    list.add([&](std::string title, std::string body) { heard.push_back("2" + title + body); });
    list.callAll("a", "b");
    list.remove(first);
    list.remove(first);  // a second removal, or an unknown handle, does nothing
    list.remove(999);
    list.callAll("c", "d");
    EXPECT_EQ(heard, (std::vector<std::string>{"1a", "2ab", "2cd"}));
    EXPECT_EQ(list.size(), 1u);
}

TEST(ListenerList, AThrowingListenerEndsTheRoundAndReachesTheCaller) {
    ListenerList list;
    int later = 0;
    list.add([](std::string, std::string) { throw std::runtime_error("push failed"); });
    list.add([&](std::string, std::string) { ++later; });
    EXPECT_THROW(list.callAll("t", "b"), std::runtime_error);
    EXPECT_EQ(later, 0);
}

TEST(ListenerList, RemovalWaitsForACallUnderWayOnAnotherThread) {
    ListenerList list;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> callEnded{false};
    auto handle = list.add([&](std::string, std::string) {
        entered.set_value();
        released.wait();
        callEnded = true;
    });
    // The round runs on a second thread. The test waits until the listener is inside it and
    // blocked on the release future.
    auto caller = std::async(std::launch::async, [&] { list.callAll("t", "b"); });
    entered.get_future().wait();

    std::atomic<bool> removed{false};
    auto remover = std::async(std::launch::async, [&] {
        list.remove(handle);
        removed = true;
        // Once remove() has returned, the listener's owner may go: the call must be over.
        return callEnded.load();
    });
    // The listener is held inside its call: the removal cannot have finished.
    EXPECT_FALSE(test::waitUntil([&] { return removed.load(); }, 200));
    release.set_value();
    // remover reports whether the call had ended by the time remove() returned; that must be true.
    EXPECT_TRUE(remover.get());
    caller.get();
}

TEST(ListenerList, AListenerMayRemoveItselfWithoutWaitingForItsOwnCall) {
    ListenerList list;
    // The listener reads self through its reference capture, so the handle assigned from add() is
    // in place before any round calls it.
    ListenerList::Handle self = 0;
    int calls = 0;
    self = list.add([&](std::string, std::string) {
        ++calls;
        list.remove(self);
    });
    auto round = std::async(std::launch::async, [&] { list.callAll("t", "b"); });
    // A self-removal that waited for the very call it is made from could never end, so the round
    // must finish within five seconds.
    ASSERT_EQ(round.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A second round on the test thread finds the list empty, so calls stays at 1.
    list.callAll("t", "b");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vt
