/*
 * Tests the hook registry and the string intern table through their C functions. The Hooks fixture
 * starts the registry before each test and shuts it down after. Hooks record a tag into a shared
 * vector or set atomics, so a test can check firing order, what a fire returns and whether detach
 * waits for a hook that is running. The intern test checks that equal text gets one stored
 * address.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "engine/intern.h"
#include "engine/thread.h"

namespace {
class Hooks : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(hooks_init()); }
    void TearDown() override { hooks_shutdown(); }
};

std::vector<int> g_order;
// Every attachment in the first two tests uses this hook. The user pointer carries a small integer
// tag. The hook records the tag and also returns it, so the result of a fire shows which hook ran
// last.
int record(void *, float, void *user) {
    g_order.push_back((int)(intptr_t)user);
    return (int)(intptr_t)user;
}
} // namespace

TEST_F(Hooks, PrioritiesRunAscendingTiesInAttachOrder) {
    int32_t p = hooks_point_register("tick.server.tick");
    ASSERT_GE(p, 0);
    EXPECT_EQ(hooks_point_register("tick.server.tick"), p);
    EXPECT_EQ(hooks_point_find("tick.server.tick"), p);
    g_order.clear();
    // user = tag; priorities 5, 1, 5, 3.
    hooks_attach(p, record, (void *)51, nullptr, 5);
    hooks_attach(p, record, (void *)1, nullptr, 1);
    uint64_t second5 = hooks_attach(p, record, (void *)52, nullptr, 5);
    hooks_attach(p, record, (void *)3, nullptr, 3);
    // Trace: priorities 1 and 3 run first. The two hooks with priority 5 follow in attach order,
    // 51 then 52. The fire returns what the last hook returned, 52.
    EXPECT_EQ(hooks_fire_tick(p, 0.05f), 52);
    EXPECT_EQ(g_order, (std::vector<int>{1, 3, 51, 52}));
    EXPECT_TRUE(hooks_detach(second5));
    // Detaching a handle a second time is refused.
    EXPECT_FALSE(hooks_detach(second5));
    g_order.clear();
    hooks_fire_tick(p, 0.05f);
    EXPECT_EQ(g_order, (std::vector<int>{1, 3, 51}));
}

TEST_F(Hooks, LimitsAndBadInput) {
    int32_t p = hooks_point_register("limits");
    // Priorities 0 to HOOKS_MAX_ATTACHMENTS-1 fill the point. After that, attaching one more,
    // attaching to an unknown point and attaching a null callback all return the zero handle.
    for (int i = 0; i < HOOKS_MAX_ATTACHMENTS; i++) ASSERT_NE(hooks_attach(p, record, nullptr, nullptr, i), 0u);
    EXPECT_EQ(hooks_attach(p, record, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(hooks_attach(99, record, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(hooks_attach(p, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(hooks_point_register(""), -1);
    EXPECT_EQ(hooks_point_register(std::string(48, 'x').c_str()), -1);
    // The count starts at 1 because "limits" already holds one point slot.
    for (int i = 1; i < HOOKS_MAX_POINTS; i++)
        ASSERT_GE(hooks_point_register(("point." + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(hooks_point_register("one.too.many"), -1);
    EXPECT_EQ(hooks_fire_tick(77, 0.0f), 0);
}

namespace {
struct SlowHook {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};
int slow_hook(void *, float, void *user) {
    SlowHook *s = (SlowHook *)user;
    s->entered = true;
    thread_sleep_ms(50);
    s->finished = true;
    return 0;
}
} // namespace

TEST_F(Hooks, DetachWaitsForFireInProgress) {
    int32_t p = hooks_point_register("slow");
    SlowHook s;
    uint64_t h = hooks_attach(p, slow_hook, &s, nullptr, 0);
    ThreadHandle *t = thread_create([](void *a) -> void * {
        hooks_fire_tick((int32_t)(intptr_t)a, 0.0f);
        return nullptr;
    }, (void *)(intptr_t)p);
    while (!s.entered) thread_sleep_ms(1);
    // The other thread is inside slow_hook, so detach has to block until the 50 ms sleep ends and
    // finished is set.
    EXPECT_TRUE(hooks_detach(h));
    EXPECT_TRUE(s.finished) << "detach returned while the hook still ran";
    thread_join(t, nullptr);
}

namespace {
uint64_t g_self_handle;
int detach_self(void *, float, void *) { return hooks_detach(g_self_handle) ? 1 : 0; }
} // namespace

TEST_F(Hooks, HookMayDetachItselfDuringFire) {
    int32_t p = hooks_point_register("self");
    g_self_handle = hooks_attach(p, detach_self, nullptr, nullptr, 0);
    // The hook detaches its own handle during the fire and returns 1. The next fire finds no hook
    // and returns 0.
    EXPECT_EQ(hooks_fire_tick(p, 0.0f), 1);
    EXPECT_EQ(hooks_fire_tick(p, 0.0f), 0);
}

TEST(Intern, SameTextSameAddress) {
    ASSERT_TRUE(intern_init());
    char a[] = "base:stone";
    std::string b = "base:stone";
    const char *ia = intern_get(a);
    EXPECT_EQ(ia, intern_get(b.c_str()));
    EXPECT_NE(ia, a);
    EXPECT_STREQ(ia, "base:stone");
    // Only the first 2 bytes are used, so the result is the same address as interning "ab".
    const char *ab = intern_get_n("abc", 2);
    EXPECT_STREQ(ab, "ab");
    EXPECT_EQ(ab, intern_get("ab"));
    EXPECT_EQ(intern_get(nullptr), nullptr);
    EXPECT_NE(intern_get(""), nullptr);
    intern_shutdown();
    EXPECT_EQ(intern_get("late"), nullptr);
}
