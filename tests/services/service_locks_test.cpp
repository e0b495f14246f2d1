#include "services/service_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvo::services {
namespace {

using namespace std::chrono_literals;

// Spins (yielding) until `done` holds or 10 s pass; false on the time-out.
template <typename Pred>
bool Eventually(Pred done) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ServiceLocksTest, ChangesOfOneNameNeverOverlap) {
  ServiceLocks locks(30s);
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = locks.Acquire(Context(), "sample-ms");
        if (!guard) continue;  // counted below as a missing round
        int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::yield();  // give another thread the chance to walk in
        --inside;
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(done.load(), kThreads * kRounds);
  EXPECT_EQ(locks.Entries(), 0u);
}

TEST(ServiceLocksTest, WaitersOfOneNameAreServedInTheirOrderOfArrival) {
  ServiceLocks locks(30s);
  auto first = locks.Acquire(Context(), "sample-ms");
  ASSERT_TRUE(first);
  std::optional<ServiceLocks::Guard> holder(std::move(*first));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  bool queued = true;
  for (int i = 0; i < 4 && queued; ++i) {
    threads.emplace_back([&, i] {
      auto guard = locks.Acquire(Context(), "sample-ms");
      std::lock_guard lock(mu);
      order.push_back(guard ? i : -1);
    });
    // The next waiter arrives only once this one is queued.
    queued = Eventually([&] { return locks.Waiters("sample-ms") == std::size_t(i) + 1; });
    EXPECT_TRUE(queued) << "waiter " << i;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());  // nobody got in while the holder held it
  }
  // A moved-from guard releases nothing; the one it moved to does.
  ServiceLocks::Guard moved = std::move(*holder);
  holder.reset();
  EXPECT_EQ(locks.Waiters("sample-ms"), threads.size());
  { ServiceLocks::Guard gone = std::move(moved); }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(locks.Entries(), 0u);
}

TEST(ServiceLocksTest, DifferentNamesAreHeldSideBySide) {
  // A wait would fail at once: every name below must be free for the taking.
  ServiceLocks locks(0ms);
  auto got_a = locks.Acquire(Context(), "sample-ms");
  ASSERT_TRUE(got_a);
  std::optional<ServiceLocks::Guard> a(std::move(*got_a)), b, c;
  std::thread other([&] {
    auto got_b = locks.Acquire(Context(), "other-ms");
    auto got_c = locks.Acquire(Context(), "installer2");
    ASSERT_TRUE(got_b) << got_b.error().text();
    ASSERT_TRUE(got_c) << got_c.error().text();
    b.emplace(std::move(*got_b));
    c.emplace(std::move(*got_c));
  });
  other.join();
  EXPECT_EQ(locks.Entries(), 3u);
  // The guards may end on a thread other than the one that took them.
  b.reset();
  EXPECT_EQ(locks.Entries(), 2u);
  c.reset();
  EXPECT_EQ(locks.Entries(), 1u);
  a.reset();
  EXPECT_EQ(locks.Entries(), 0u);
  EXPECT_TRUE(locks.Acquire(Context(), "other-ms"));
}

TEST(ServiceLocksTest, AWaitPastTheTimeOutFailsAndLeavesTheHolderAlone) {
  ServiceLocks locks(50ms);
  auto first = locks.Acquire(Context(), "sample-ms");
  ASSERT_TRUE(first);
  std::optional<ServiceLocks::Guard> holder(std::move(*first));
  std::optional<Result<ServiceLocks::Guard>> late;
  std::thread waiter([&] { late.emplace(locks.Acquire(Context(), "sample-ms")); });
  waiter.join();
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(*late);
  EXPECT_TRUE(late->error().Is(ErrorChangeInProgress()));
  EXPECT_EQ(late->error().text(), "sample-ms: another change of this service is in progress");
  // The failed waiter left no ticket behind: the entry is the holder's alone, and it goes with
  // the holder's release.
  EXPECT_EQ(locks.Waiters("sample-ms"), 0u);
  EXPECT_EQ(locks.Entries(), 1u);
  holder.reset();
  EXPECT_EQ(locks.Entries(), 0u);
  auto next = locks.Acquire(Context(), "sample-ms");
  EXPECT_TRUE(next) << (next ? "" : next.error().text());
}

TEST(ServiceLocksTest, AWaiterThatGaveUpDoesNotHoldUpTheNextOne) {
  // A ticket left in the queue by a waiter that timed out would stand first forever, and the
  // next waiter would time out too.
  ServiceLocks locks(1s);
  auto first_holder = locks.Acquire(Context(), "sample-ms");
  ASSERT_TRUE(first_holder);
  std::optional<ServiceLocks::Guard> holder(std::move(*first_holder));
  std::optional<Result<ServiceLocks::Guard>> first;
  std::thread early([&] { first.emplace(locks.Acquire(Context(), "sample-ms")); });
  ASSERT_TRUE(Eventually([&] { return locks.Waiters("sample-ms") == 1; }));
  early.join();  // timed out behind the holder
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  std::atomic<bool> got{false};
  std::thread second([&] {
    auto guard = locks.Acquire(Context(), "sample-ms");
    got = guard.has_value();
  });
  ASSERT_TRUE(Eventually([&] { return locks.Waiters("sample-ms") == 1; }));
  holder.reset();
  second.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(locks.Entries(), 0u);
}

}  // namespace
}  // namespace tarvo::services

namespace tarvo::services {
namespace {

TEST(ServiceLocksCancelTest, TheEndOfTheContextEndsTheWaitAndOnlyThatWait) {
  struct Case {
    const char* name;
    bool deadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceLocks locks(30s);
    auto first = locks.Acquire(Context(), "sample-ms");
    ASSERT_TRUE(first);
    std::optional<ServiceLocks::Guard> holder(std::move(*first));

    // A patient waiter behind the one that gives up is still served in its turn.
    std::optional<Result<ServiceLocks::Guard>> patient;
    auto [ctx, cancel] = c.deadline ? Context::WithTimeout(Context::Background(), 100ms)
                                    : Context::WithCancel(Context::Background());
    std::optional<Result<ServiceLocks::Guard>> leaving;
    std::thread leaver([&, ctx = ctx] { leaving.emplace(locks.Acquire(ctx, "sample-ms")); });
    ASSERT_TRUE(Eventually([&] { return locks.Waiters("sample-ms") == 1; }));
    std::thread waiter([&] { patient.emplace(locks.Acquire(Context(), "sample-ms")); });
    ASSERT_TRUE(Eventually([&] { return locks.Waiters("sample-ms") == 2; }));
    if (!c.deadline) cancel();
    leaver.join();
    cancel();
    ASSERT_TRUE(leaving.has_value());
    ASSERT_FALSE(*leaving);
    EXPECT_TRUE(Is(leaving->error(), c.deadline ? DeadlineExceeded() : ContextCanceled()))
        << leaving->error().text();
    EXPECT_FALSE(Is(leaving->error(), ErrorChangeInProgress()));
    EXPECT_EQ(leaving->error().text(),
              std::string("sample-ms: waiting for the change in progress: ") +
                  (c.deadline ? "context deadline exceeded" : "context canceled"));
    EXPECT_EQ(locks.Waiters("sample-ms"), 1u);

    holder.reset();
    waiter.join();
    ASSERT_TRUE(patient.has_value());
    EXPECT_TRUE(*patient);
    patient.reset();
    EXPECT_EQ(locks.Entries(), 0u);
  }
}

TEST(ServiceLocksCancelTest, AnEndedContextTakesNothingEvenWhenFree) {
  ServiceLocks locks(30s);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto guard = locks.Acquire(ctx, "sample-ms");
  ASSERT_FALSE(guard);
  EXPECT_TRUE(Is(guard.error(), ContextCanceled()));
  EXPECT_EQ(locks.Entries(), 0u);
}

}  // namespace
}  // namespace tarvo::services
