/*
 * Checks that a ConnectionBudget bounds the open connections and the bytes they hold together,
 * through the tickets that admit hands out. A ticket's end gives back its place and its bytes, and
 * after a large connection it also runs the callback, which Counted counts.
 */
#include "http/connection_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace lumaglot {
namespace {

struct Counted {
  // Must stay above budget: members are built in declaration order, and the initializer of budget
  // copies this pointer into its callback.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<ConnectionBudget> budget;

  explicit Counted(ConnectionLimits limits)
      : budget(ConnectionBudget::create(limits, [calls = calls] { ++*calls; })) {}
};

TEST(ConnectionBudget, AdmitsUpToTheBoundAndAgainOnceOneEnds) {
  Counted counted({.connections = 3, .bytes = MAX_BUFFERED_REQUEST_BYTES});
  std::vector<ConnectionTicket> open;
  for (int i = 0; i < 3; ++i) {
    std::optional<ConnectionTicket> ticket = counted.budget->admit();
    ASSERT_TRUE(ticket.has_value()) << i;
    open.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(counted.budget->admit().has_value());
  EXPECT_EQ(counted.budget->openConnections(), 3u);
  open.erase(open.begin());
  EXPECT_EQ(counted.budget->openConnections(), 2u);
  EXPECT_TRUE(counted.budget->admit().has_value());
}

TEST(ConnectionBudget, BytesAreSharedAndAHoldPastThemKeepsTheOldAmount) {
  Counted counted({.connections = 8, .bytes = 1000});
  std::optional<ConnectionTicket> first = counted.budget->admit();
  std::optional<ConnectionTicket> second = counted.budget->admit();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->hold(600));
  EXPECT_TRUE(second->hold(400));
  // hold sets a ticket's total and does not add to it: 600 + 401 would be 1001, so the call fails
  // and 400 stays held.
  EXPECT_FALSE(second->hold(401));
  EXPECT_EQ(counted.budget->heldBytes(), 1000u);
  EXPECT_TRUE(first->hold(100));  // a buffer given up
  EXPECT_TRUE(second->hold(900));
  EXPECT_EQ(counted.budget->heldBytes(), 1000u);
  first.reset();
  EXPECT_EQ(counted.budget->heldBytes(), 900u);
  second.reset();
  EXPECT_EQ(counted.budget->heldBytes(), 0u);
  EXPECT_EQ(counted.budget->openConnections(), 0u);
}

// Memory is given back after a connection that held more than a mebibyte at
// any time, once per such connection, and not after smaller ones.
TEST(ConnectionBudget, OnlyALargeConnectionGivesMemoryBackWhenItEnds) {
  Counted counted({});
  {
    std::optional<ConnectionTicket> small = counted.budget->admit();
    ASSERT_TRUE(small && small->hold(GIVE_BACK_AFTER_BYTES));
  }
  EXPECT_EQ(*counted.calls, 0);
  {
    std::optional<ConnectionTicket> large = counted.budget->admit();
    ASSERT_TRUE(large && large->hold(GIVE_BACK_AFTER_BYTES + 1));
    // Shrinking to 10 bytes does not undo the mark left by the peak, so the callback still runs at
    // the end.
    ASSERT_TRUE(large->hold(10));
    EXPECT_EQ(*counted.calls, 0);
    ConnectionTicket moved = std::move(*large);
    // Destroys only the emptied ticket; the connection lives on in moved until the block ends.
    large.reset();
    EXPECT_EQ(*counted.calls, 0) << "a ticket moved from holds nothing";
  }
  EXPECT_EQ(*counted.calls, 1);
  EXPECT_EQ(counted.budget->openConnections(), 0u);
}

TEST(ConnectionTicket, OfNoBudgetBoundsNothing) {
  ConnectionTicket ticket;
  EXPECT_TRUE(ticket.hold(MAX_BUFFERED_REQUEST_BYTES * 4));
}

}  // namespace
}  // namespace lumaglot
