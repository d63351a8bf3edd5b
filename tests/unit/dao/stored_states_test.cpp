// A database written before the states became enumerations: every stored state text reads back
// as its state, and the writes store the same texts as before.
#include "dao_support.h"

#include "ovtessal/core/pair_states.h"
#include "ovtessal/dao/engine_dao.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ovtessal;

namespace {

// The States rows as written before: (local_state, remote_state, pair_state).
const char *const WRITTEN[][3] = {
    {"unknown", "unknown", "unknown"},
    {"synchronized", "synchronized", "synchronized"},
    {"created", "unknown", "locally_created"},
    {"unknown", "created", "remotely_created"},
    {"modified", "synchronized", "locally_modified"},
    {"moved", "synchronized", "locally_moved"},
    {"moved", "deleted", "locally_moved_created"},
    {"moved", "modified", "locally_moved_remotely_modified"},
    {"synchronized", "modified", "remotely_modified"},
    {"deleted", "synchronized", "locally_deleted"},
    {"synchronized", "deleted", "remotely_deleted"},
    {"deleted", "deleted", "deleted"},
    {"modified", "modified", "conflicted"},
    {"resolved", "unknown", "locally_resolved"},
    {"unknown", "deleted", "unknown_deleted"},
    {"deleted", "unknown", "deleted_unknown"},
    {"unsynchronized", "synchronized", "unsynchronized"},
    {"synchronized", "deleted", "parent_remotely_deleted"},
    {"direct", "unknown", "direct_transfer"},
    {"direct", "todo", ""},
};

// Stores the WRITTEN rows with ids 1 to 20 in array order. The tests address rows by these ids, so
// new rows belong at the end of the array: one in the middle would shift the ids after it.
class StoredStatesTest : public ::testing::Test {
protected:
  QTemporaryDir dir;
  QString db = dir.filePath("otessal_" + dao_test::ENGINE_UID + ".db");

  // The DAO is only used to create the layout and is closed first. The rows then go in as plain
  // SQL text, so no enumeration conversion has a part in what is stored.
  void SetUp() override {
    // The layout of today's database, then rows as the earlier code stored them.
    { EngineDAO create(db); }
    sqlite::Connection c(db);
    int n = 0;
    for (const auto &row : WRITTEN) {
      ++n;
      // Direct transfer rows get an absolute path outside the synchronized root: row 19 becomes
      // "/abs/f19.txt", whereas row 1 is "/f1.txt". In both cases the name is what follows the
      // last slash.
      const bool direct = QLatin1String(row[0]) == QLatin1String("direct");
      const QString path = direct ? QString("/abs/f%1.txt").arg(n) : QString("/f%1.txt").arg(n);
      c.execute(
          "INSERT INTO States (id, local_path, local_parent_path, local_name, remote_ref, "
          "remote_parent_path, remote_parent_ref, remote_name, folderish, local_state, remote_state, "
          "pair_state, processor, version) VALUES (?, ?, '/', ?, ?, '/root', 'root', ?, 0, ?, ?, ?, 0, 0)",
          {n, path, path.mid(path.lastIndexOf('/') + 1), QString("ref%1").arg(n),
           path.mid(path.lastIndexOf('/') + 1), row[0], row[1], row[2]});
    }
  }

  // Fetches the raw text of one column, bypassing the DAO's conversion, so the tests compare what
  // is really stored. A column name cannot be a bound parameter and is put into the statement, so
  // pass literals only.
  QString stored(qint64 id, const char *column) const {
    return dao_test::scalar(db, QString("SELECT %1 FROM States WHERE id = ?").arg(column), {id}).toString();
  }
};

// Checks both directions for each row: the stored text gives the expected state, and that state
// turns back into the same text. The second check also catches two texts that read as one state.
TEST_F(StoredStatesTest, EveryStoredStateReadsBackAsItsState) {
  EngineDAO dao(db);
  qint64 id = 0;
  for (const auto &row : WRITTEN) {
    // The id is incremented before use, so the first array row is read as id 1, matching SetUp.
    const std::optional<DocPair> pair = dao.get_state_from_id(++id);
    ASSERT_TRUE(pair) << id;
    EXPECT_EQ(pair->local_state, local_state_from_text(QLatin1String(row[0]))) << id;
    EXPECT_EQ(pair->remote_state, remote_state_from_text(QLatin1String(row[1]))) << id;
    EXPECT_EQ(pair->pair_state, pair_state_from_text(QLatin1String(row[2]))) << id;
    EXPECT_EQ(to_text(pair->local_state), QLatin1String(row[0]));
    EXPECT_EQ(to_text(pair->remote_state), QLatin1String(row[1]));
    EXPECT_EQ(to_text(pair->pair_state), QLatin1String(row[2]));
  }
  // Read together, as one result: each row's states, not those of the row before.
  const DocPairs all = dao.get_states_after(0, 100);
  // The limit of 100 is above the 20 stored rows, so all come back. They are expected in id order,
  // which makes all[i] the row with id i + 1.
  ASSERT_EQ(all.size(), qsizetype(std::size(WRITTEN)));
  for (int i = 0; i < all.size(); ++i) {
    EXPECT_EQ(to_text(all[i].local_state), QLatin1String(WRITTEN[i][0])) << i + 1;
    EXPECT_EQ(to_text(all[i].remote_state), QLatin1String(WRITTEN[i][1])) << i + 1;
    EXPECT_EQ(to_text(all[i].pair_state), QLatin1String(WRITTEN[i][2])) << i + 1;
  }
  // The table derives the stored pair state wherever it holds one for the two sides.
  EXPECT_EQ(pair_state_of(LocalState::Moved, RemoteState::Deleted), PairState::LocallyMovedCreated);
  EXPECT_EQ(pair_state_of(LocalState::Direct, RemoteState::Todo), PairState::None);
}

// First the states are derived for each row without touching the database, then selected rows are
// changed through the DAO and their stored texts are read back.
TEST_F(StoredStatesTest, WritesStoreTheSameTexts) {
  EngineDAO dao(db);
  // Unchanged pairs written back through the table keep their row's texts.
  qint64 id = 0;
  for (const auto &row : WRITTEN) {
    ++id;
    // Dereferencing relies on each text in WRITTEN being a known state; an unknown one would give
    // an empty optional.
    const LocalState local = *local_state_from_text(QLatin1String(row[0]));
    const RemoteState remote = *remote_state_from_text(QLatin1String(row[1]));
    // Row 18 has the sides synchronized and deleted, exactly like row 11, which is
    // remotely_deleted. The same two sides cannot yield both, so this state is left out.
    if (QLatin1String(row[2]) == QLatin1String("parent_remotely_deleted"))
      continue; // not derived from the two sides
    EXPECT_EQ(to_text(EngineDAO::get_pair_state(local, remote)), QLatin1String(row[2])) << id;
  }

  DocPair conflict = *dao.get_state_from_id(5); // locally_modified
  ASSERT_TRUE(dao.set_conflict_state(conflict));
  EXPECT_EQ(stored(5, "pair_state"), "conflicted");

  // With Ignore the local state becomes unsynchronized together with the pair state. The call on
  // row 8 below uses the default and leaves its local state at "moved".
  DocPair ignored = *dao.get_state_from_id(9);
  dao.unsynchronize_state(ignored, "READONLY", EngineDAO::UnsyncLocal::Ignore);
  EXPECT_EQ(stored(9, "pair_state"), "unsynchronized");
  EXPECT_EQ(stored(9, "local_state"), "unsynchronized");
  DocPair kept = *dao.get_state_from_id(8);
  dao.unsynchronize_state(kept, "READONLY");
  EXPECT_EQ(stored(8, "pair_state"), "unsynchronized");
  EXPECT_EQ(stored(8, "local_state"), "moved");

  // From synchronized on both sides, deleting the local one gives deleted / synchronized, the
  // sides of row 10, hence locally_deleted.
  DocPair synced = *dao.get_state_from_id(2);
  dao.delete_local_state(synced);
  EXPECT_EQ(stored(2, "local_state"), "deleted");
  EXPECT_EQ(stored(2, "pair_state"), "locally_deleted");

  // Row 4 is already remotely created, so the write has to leave the same two texts in place.
  DocPair created = *dao.get_state_from_id(4);
  dao.mark_descendants_remotely_created(created);
  EXPECT_EQ(stored(4, "remote_state"), "created");
  EXPECT_EQ(stored(4, "pair_state"), "remotely_created");

  // Deleting the remote side gives moved / deleted, the sides of row 7, and so
  // locally_moved_created rather than a deletion.
  DocPair gone = *dao.get_state_from_id(6); // moved / synchronized
  dao.delete_remote_state(gone);
  EXPECT_EQ(stored(6, "remote_state"), "deleted");
  EXPECT_EQ(stored(6, "pair_state"), "locally_moved_created");

  DocPair modified = *dao.get_state_from_id(1);
  // Sets the states on the record; the database row is checked only after synchronize_state has
  // been given that record.
  modified.update_state(LocalState::Synchronized, RemoteState::Synchronized);
  ASSERT_TRUE(dao.synchronize_state(modified));
  EXPECT_EQ(stored(1, "pair_state"), "synchronized");
}

// A state column left NULL, or holding a text that is none of the states, reads as the record's
// default, also between rows of valid states in one result.
TEST_F(StoredStatesTest, NullsAndUnknownTextsReadAsTheDefaults) {
  {
    sqlite::Connection c(db);
    // Removes the SetUp rows, so the result below holds exactly the five rows inserted here, at
    // indexes 0 to 4.
    c.execute("DELETE FROM States");
    // The order matters. A bogus row after a valid one shows whether a state is carried over from
    // the row before, the repeated bogus row shows whether the same unknown text reads the same
    // twice, and the NULL row again follows a valid one.
    const char *const rows[][3] = {{"moved", "created", "conflicted"},
                                   {"bogus", "bogus", "bogus"},
                                   {"bogus", "bogus", "bogus"},
                                   {"moved", "created", "conflicted"}};
    for (const auto &row : rows)
      c.execute("INSERT INTO States (local_path, local_parent_path, local_state, remote_state, pair_state) "
                "VALUES ('/x', '/', ?, ?, ?)",
                {row[0], row[1], row[2]});
    c.execute("INSERT INTO States (local_path, local_parent_path, local_state, remote_state, pair_state) "
              "VALUES ('/y', '/', NULL, NULL, NULL)");
  }
  EngineDAO dao(db);
  const DocPairs pairs = dao.get_states_after(0, 10);
  ASSERT_EQ(pairs.size(), 5);
  // Expected values come from a default-built record, so the test keeps holding if the defaults of
  // DocPair change.
  const DocPair defaults;
  for (int i : {0, 3}) {
    EXPECT_EQ(pairs[i].local_state, LocalState::Moved) << i;
    EXPECT_EQ(pairs[i].remote_state, RemoteState::Created) << i;
    EXPECT_EQ(pairs[i].pair_state, PairState::Conflicted) << i;
  }
  // Indexes 1 and 2 are the bogus texts, index 4 is the row of NULLs.
  for (int i : {1, 2, 4}) {
    EXPECT_EQ(pairs[i].local_state, defaults.local_state) << i;
    EXPECT_EQ(pairs[i].remote_state, defaults.remote_state) << i;
    EXPECT_EQ(pairs[i].pair_state, defaults.pair_state) << i;
  }
}

} // namespace
