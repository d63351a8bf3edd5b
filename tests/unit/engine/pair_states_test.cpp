// The state table's properties: conflicts need changes on both sides, every state the watchers
// write reaches a handler or rests, every handler names a state; and the stored texts of the
// states read back as the same states.
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/pair_states.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/processor.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace ovtessal;

namespace {

bool local_changed(LocalState s) {
  return s == LocalState::Created || s == LocalState::Modified || s == LocalState::Moved ||
         s == LocalState::Deleted || s == LocalState::Resolved;
}

bool remote_changed(RemoteState s) {
  return s == RemoteState::Created || s == RemoteState::Modified || s == RemoteState::Moved ||
         s == RemoteState::Deleted || s == RemoteState::Unknown;
}

} // namespace

TEST(PairStateTable, ConflictedOnlyWhenBothSidesChanged) {
  int conflicts = 0;
  for (const PairStateRule &rule : PAIR_STATE_RULES) {
    const std::string at = std::string(to_text(rule.local).data()) + "/" + to_text(rule.remote).data();
    if (rule.pair == PairState::Conflicted) {
      ++conflicts;
      EXPECT_TRUE(local_changed(rule.local) && remote_changed(rule.remote)) << at;
    }
    // One side as synchronized as the other: never a conflict.
    if (rule.local == LocalState::Synchronized || rule.remote == RemoteState::Synchronized) {
      EXPECT_NE(rule.pair, PairState::Conflicted) << at;
    }
  }
  EXPECT_GT(conflicts, 0);
}

TEST(PairStateTable, EveryStateAWatcherWritesHasAHandlerOrRests) {
  const std::vector<PairState> handled = Processor::handled_states();
  const auto has_handler = [&](PairState s) {
    return std::find(handled.begin(), handled.end(), s) != handled.end();
  };
  // A pair in one of these waits for a change: the queue does not take it.
  const auto rests = [](PairState s) { return s == PairState::Unknown || s == PairState::Deleted; };
  std::vector<PairState> written = {PairState::ParentRemotelyDeleted}; // a deleted folder's content
  for (const PairStateRule &rule : PAIR_STATE_RULES)
    if (rule.local != LocalState::Direct) // Direct Transfer items have their own road
      written.push_back(rule.pair);
  for (const PairState state : written)
    EXPECT_TRUE(has_handler(state) || Processor::skips(state) || rests(state)) << to_text(state).data();
}

TEST(PairStateTable, EveryHandlerNamesAKnownStateAndTakesItsQueue) {
  const std::vector<PairState> handled = Processor::handled_states();
  ASSERT_FALSE(handled.empty());
  for (const PairState state : handled) {
    // A named state with its stored text, reached through one of the queues or the conflicts.
    EXPECT_EQ(pair_state_from_text(QString(to_text(state))), state);
    EXPECT_FALSE(Processor::skips(state)) << to_text(state).data();
    // Direct Transfer items go through the local queues.
    EXPECT_TRUE(is_local_change(state) || is_remote_change(state) || state == PairState::Conflicted ||
                state == PairState::DeletedUnknown || state == PairState::UnknownDeleted ||
                state == PairState::DirectTransfer)
        << to_text(state).data();
  }
  EXPECT_TRUE(Processor::skips(PairState::Synchronized));
  EXPECT_TRUE(Processor::skips(PairState::Unsynchronized));
}

TEST(PairStateTable, CombinationsOutsideTheTableAreErrors) {
  for (int l = 0; l < LOCAL_STATE_COUNT; ++l)
    for (int r = 0; r < REMOTE_STATE_COUNT; ++r) {
      const auto local = LocalState(l);
      const auto remote = RemoteState(r);
      const std::optional<PairState> state = pair_state_of(local, remote);
      int rules = 0;
      for (const PairStateRule &rule : PAIR_STATE_RULES)
        rules += rule.local == local && rule.remote == remote;
      EXPECT_LE(rules, 1) << "twice in the table";
      if (!state) {
        EXPECT_EQ(rules, 0);
        EXPECT_THROW(EngineDAO::get_pair_state(local, remote), UnknownPairState);
      } else {
        EXPECT_EQ(EngineDAO::get_pair_state(local, remote), *state);
      }
    }
  // Texts that are none of the states are not read as one.
  EXPECT_FALSE(remote_state_from_text(u"renamed"));
  EXPECT_FALSE(local_state_from_text(u""));
}

TEST(PairStateTexts, EveryStateReadsBackFromItsText) {
  for (int i = 0; i < LOCAL_STATE_COUNT; ++i)
    EXPECT_EQ(local_state_from_text(QString(to_text(LocalState(i)))), LocalState(i));
  for (int i = 0; i < REMOTE_STATE_COUNT; ++i)
    EXPECT_EQ(remote_state_from_text(QString(to_text(RemoteState(i)))), RemoteState(i));
  for (int i = 0; i < PAIR_STATE_COUNT; ++i)
    EXPECT_EQ(pair_state_from_text(QString(to_text(PairState(i)))), PairState(i));
  EXPECT_EQ(pair_state_from_text(QString()), PairState::None);
  EXPECT_FALSE(local_state_from_text(u"Synchronized"));
  EXPECT_FALSE(pair_state_from_text(u"locally"));
}
