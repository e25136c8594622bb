/*
 * Tests the event system, where types are registered by name to get numeric ids and listeners
 * attach to a type. Dispatch copies the payload into a queue that is delivered in FIFO order away
 * from the calling thread. events_flush waits until the queued events are delivered and returns at
 * once when called from the delivery thread. The fixture pairs events_init with events_shutdown,
 * and shutdown delivers everything still queued before it returns. Log locks its vector because
 * handlers append from the delivery thread while the test reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/events.h"
#include "engine/thread.h"

namespace {
class Events : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(events_init(), nullptr); }
    void TearDown() override { events_shutdown(); }
};

struct Log {
    std::mutex m;
    std::vector<std::string> entries;
    void add(std::string s) {
        std::lock_guard<std::mutex> g(m);
        entries.push_back(std::move(s));
    }
};

void record_payload(const Event *e, void *user) {
    Log *log = (Log *)user;
    log->add(e->data ? std::string((const char *)e->data, e->size) : std::string("<none>"));
}
} // namespace

TEST_F(Events, TypeIdsAreStableAndNotReused) {
    uint32_t a = events_type_register("a:b");
    EXPECT_EQ(events_type_register("a:b"), a);
    uint32_t c = events_type_register("c:d");
    EXPECT_NE(c, a);
    EXPECT_TRUE(events_type_unregister(a));
    EXPECT_FALSE(events_type_unregister(a));
    // Ids are not reused: the id given again to a name after unregistering is larger than any
    // earlier id. Empty names, 64-character names and null names give EVENT_TYPE_INVALID.
    uint32_t again = events_type_register("a:b");
    EXPECT_GT(again, c);
    EXPECT_EQ(events_type_register(""), EVENT_TYPE_INVALID);
    EXPECT_EQ(events_type_register(std::string(64, 'x').c_str()), EVENT_TYPE_INVALID);
    EXPECT_EQ(events_type_register(nullptr), EVENT_TYPE_INVALID);
}

TEST_F(Events, PayloadIsCopiedAndOrderIsFifo) {
    uint32_t t = events_type_register("test:order");
    Log log;
    ASSERT_NE(events_listen(t, record_payload, &log), 0u);
    char buf[8];
    std::strcpy(buf, "one");
    // The payload is copied at dispatch, so overwriting buf right after does not change the first
    // event. A dispatch to an unknown type returns false.
    ASSERT_TRUE(events_dispatch(t, buf, 3));
    std::strcpy(buf, "two"); // the caller's buffer may be reused at once
    ASSERT_TRUE(events_dispatch(t, buf, 3));
    ASSERT_TRUE(events_dispatch(t, buf, 0)); // size 0: data is null
    events_flush();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"one", "two", "<none>"}));
    EXPECT_FALSE(events_dispatch(9999, buf, 1));
}

namespace {
struct Chain {
    uint32_t type;
    Log *log;
};
void chain_handler(const Event *e, void *user) {
    Chain *c = (Chain *)user;
    std::string payload((const char *)e->data, e->size);
    c->log->add(payload);
    // The event queued from inside a handler goes behind "second", which was already waiting, so
    // FIFO order puts it last.
    if (payload == "first") events_dispatch(c->type, "from-handler", 12);
    events_flush(); // on the event thread: returns at once instead of deadlocking
}
} // namespace

TEST_F(Events, EventFromHandlerRunsAfterQueuedOnes) {
    uint32_t t = events_type_register("test:chain");
    Log log;
    Chain chain{t, &log};
    events_listen(t, chain_handler, &chain);
    events_dispatch(t, "first", 5);
    events_dispatch(t, "second", 6);
    events_flush();
    // The second flush makes sure the event queued by the handler during the first delivery is
    // also delivered before the check.
    events_flush();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"first", "second", "from-handler"}));
}

TEST_F(Events, ListenersInOrderAndUnlistenTwiceWarns) {
    uint32_t t = events_type_register("test:listeners");
    Log log;
    auto a = [](const Event *, void *u) { ((Log *)u)->add("a"); };
    auto b = [](const Event *, void *u) { ((Log *)u)->add("b"); };
    // Listeners run in the order they were added and get distinct ids. After the first is removed
    // only the second runs, so the log reads a, b, b.
    uint64_t la = events_listen(t, a, &log);
    uint64_t lb = events_listen(t, b, &log);
    EXPECT_NE(la, lb);
    events_dispatch(t, nullptr, 0);
    events_flush();
    EXPECT_TRUE(events_unlisten(la));
    EXPECT_FALSE(events_unlisten(la));
    events_dispatch(t, nullptr, 0);
    events_flush();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"a", "b", "b"}));
    // An unknown type or a null handler gives listener id 0.
    EXPECT_EQ(events_listen(9999, a, &log), 0u);
    EXPECT_EQ(events_listen(t, nullptr, &log), 0u);
}

namespace {
struct Slow {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};
void slow_handler(const Event *, void *user) {
    Slow *s = (Slow *)user;
    s->entered = true;
    thread_sleep_ms(50);
    s->finished = true;
}
} // namespace

TEST_F(Events, UnlistenWaitsForRunningDelivery) {
    uint32_t t = events_type_register("test:slow");
    Slow slow;
    uint64_t id = events_listen(t, slow_handler, &slow);
    events_dispatch(t, nullptr, 0);
    while (!slow.entered) thread_sleep_ms(1);
    EXPECT_TRUE(events_unlisten(id));
    EXPECT_TRUE(slow.finished) << "unlisten returned while the handler still ran";
}

TEST(EventsLifecycle, ShutdownDeliversQueuedEvents) {
    ASSERT_NE(events_init(), nullptr);
    uint32_t t = events_type_register("test:shutdown");
    Log log;
    events_listen(t, [](const Event *, void *u) {
        // Each handler sleeps 2 ms, so most of the ten events are still queued when shutdown is
        // called, and all ten must still be delivered.
        thread_sleep_ms(2);
        ((Log *)u)->add("x");
    }, &log);
    for (int i = 0; i < 10; i++) events_dispatch(t, nullptr, 0);
    events_shutdown();
    EXPECT_EQ(log.entries.size(), 10u);
    // After shutdown, dispatch fails and events_get returns null.
    EXPECT_FALSE(events_dispatch(t, nullptr, 0));
    EXPECT_EQ(events_get(), nullptr);
}
