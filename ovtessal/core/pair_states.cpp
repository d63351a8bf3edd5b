/*
 * Converts the local, remote and pair states to their texts and back, with one constant table per
 * enum as the single source for both directions. Writing a state indexes the table by the enum's
 * integer value, and reading a text searches the same table and casts the matching position back.
 * The order of the strings must therefore follow the numeric order of the enumerators.
 */
#include "ovtessal/core/pair_states.h"

namespace ovtessal {

namespace {

constexpr const char *LOCAL_TEXTS[LOCAL_STATE_COUNT] = {"unknown",  "synchronized",   "created",
                                                        "modified", "moved",          "deleted",
                                                        "resolved", "unsynchronized", "direct"};

constexpr const char *REMOTE_TEXTS[REMOTE_STATE_COUNT] = {"unknown", "synchronized", "created", "modified",
                                                          "moved",   "deleted",      "todo"};

// Here "unknown" sits at 1, not at 0 as in the other two tables, so integer values can't be
// carried from one enum to another.
constexpr const char *PAIR_TEXTS[PAIR_STATE_COUNT] = {"",
                                                      "unknown",
                                                      "synchronized",
                                                      "unsynchronized",
                                                      "conflicted",
                                                      "deleted",
                                                      "locally_created",
                                                      "locally_modified",
                                                      "locally_moved",
                                                      "locally_moved_created",
                                                      "locally_moved_remotely_modified",
                                                      "locally_deleted",
                                                      "locally_resolved",
                                                      "remotely_created",
                                                      "remotely_modified",
                                                      "remotely_moved",
                                                      "remotely_deleted",
                                                      "remotely_moved_deleted",
                                                      "parent_remotely_deleted",
                                                      "deleted_unknown",
                                                      "unknown_deleted",
                                                      "direct_transfer"};

// N is deduced from the array reference, so the search follows the table's size; State can't be
// deduced and must be named by the caller.
template <typename State, int N, typename Text>
std::optional<State> find_text(const char *const (&texts)[N], Text text) {
  // Exact, case-sensitive comparison where the first match wins, so texts must be unique within a
  // table. "moved" in the remote table stops at i = 4 and gives RemoteState(4).
  for (int i = 0; i < N; ++i)
    if (text == QLatin1String(texts[i]))
      return State(i);
  // An unrecognised text gives an empty optional, not the "unknown" state.
  return std::nullopt;
}

} // namespace

// The index isn't range-checked, so the state must be a real enumerator. The result points at a
// string literal and stays valid without a copy.
QLatin1String to_text(LocalState state) {
  return QLatin1String(LOCAL_TEXTS[int(state)]);
}

QLatin1String to_text(RemoteState state) {
  return QLatin1String(REMOTE_TEXTS[int(state)]);
}

QLatin1String to_text(PairState state) {
  return QLatin1String(PAIR_TEXTS[int(state)]);
}

std::optional<LocalState> local_state_from_text(QStringView text) {
  return find_text<LocalState>(LOCAL_TEXTS, text);
}

std::optional<RemoteState> remote_state_from_text(QStringView text) {
  return find_text<RemoteState>(REMOTE_TEXTS, text);
}

std::optional<PairState> pair_state_from_text(QStringView text) {
  return find_text<PairState>(PAIR_TEXTS, text);
}

// The Latin-1 overloads search the same tables without first converting the text to UTF-16.
std::optional<LocalState> local_state_from_text(QLatin1String text) {
  return find_text<LocalState>(LOCAL_TEXTS, text);
}

std::optional<RemoteState> remote_state_from_text(QLatin1String text) {
  return find_text<RemoteState>(REMOTE_TEXTS, text);
}

std::optional<PairState> pair_state_from_text(QLatin1String text) {
  return find_text<PairState>(PAIR_TEXTS, text);
}

} // namespace ovtessal
