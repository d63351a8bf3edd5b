// The states of a synchronization pair: what the local side and the server side each saw
// (LocalState, RemoteState) and what the pair has to do next (PairState), with the table that
// derives the second from the first two. Rows of the States table hold them as text; the texts
// below are the stored values and must not change.
#pragma once

#include <QLatin1String>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>

namespace ovtessal {

enum class LocalState : std::uint8_t {
  Unknown,
  Synchronized,
  Created,
  Modified,
  Moved,
  Deleted,
  Resolved,
  Unsynchronized,
  Direct, // a Direct Transfer item
};
inline constexpr int LOCAL_STATE_COUNT = 9;

enum class RemoteState : std::uint8_t {
  Unknown,
  Synchronized,
  Created,
  Modified,
  Moved,
  Deleted,
  Todo, // a Direct Transfer item waiting for its upload
};
inline constexpr int REMOTE_STATE_COUNT = 7;

enum class PairState : std::uint8_t {
  None, // stored as empty text: nothing to do (a Direct Transfer item in its session)
  Unknown,
  Synchronized,
  Unsynchronized,
  Conflicted,
  Deleted,
  LocallyCreated,
  LocallyModified,
  LocallyMoved,
  LocallyMovedCreated,
  LocallyMovedRemotelyModified,
  LocallyDeleted,
  LocallyResolved,
  RemotelyCreated,
  RemotelyModified,
  RemotelyMoved,
  RemotelyDeleted,
  RemotelyMovedDeleted,
  ParentRemotelyDeleted,
  DeletedUnknown,
  UnknownDeleted,
  DirectTransfer,
};
inline constexpr int PAIR_STATE_COUNT = 22;

// The stored texts.
QLatin1String to_text(LocalState state);
QLatin1String to_text(RemoteState state);
QLatin1String to_text(PairState state);

// From stored text; nothing for a text that is none of the states.
std::optional<LocalState> local_state_from_text(QStringView text);
std::optional<RemoteState> remote_state_from_text(QStringView text);
std::optional<PairState> pair_state_from_text(QStringView text);
// The same from the bytes of a stored value.
std::optional<LocalState> local_state_from_text(QLatin1String text);
std::optional<RemoteState> remote_state_from_text(QLatin1String text);
std::optional<PairState> pair_state_from_text(QLatin1String text);

// One line of the state table: the pair state that follows from the two sides' states.
struct PairStateRule {
  LocalState local;
  RemoteState remote;
  PairState pair;
};

// Every combination the watchers and the processors can write; any other is an error.
inline constexpr PairStateRule PAIR_STATE_RULES[] = {
    {LocalState::Unknown, RemoteState::Unknown, PairState::Unknown},
    {LocalState::Synchronized, RemoteState::Synchronized, PairState::Synchronized},
    {LocalState::Created, RemoteState::Unknown, PairState::LocallyCreated},
    {LocalState::Unknown, RemoteState::Created, PairState::RemotelyCreated},
    {LocalState::Modified, RemoteState::Synchronized, PairState::LocallyModified},
    {LocalState::Moved, RemoteState::Synchronized, PairState::LocallyMoved},
    {LocalState::Moved, RemoteState::Deleted, PairState::LocallyMovedCreated},
    {LocalState::Moved, RemoteState::Modified, PairState::LocallyMovedRemotelyModified},
    {LocalState::Synchronized, RemoteState::Modified, PairState::RemotelyModified},
    {LocalState::Modified, RemoteState::Unknown, PairState::LocallyModified},
    {LocalState::Unknown, RemoteState::Modified, PairState::RemotelyModified},
    {LocalState::Deleted, RemoteState::Synchronized, PairState::LocallyDeleted},
    {LocalState::Synchronized, RemoteState::Deleted, PairState::RemotelyDeleted},
    {LocalState::Deleted, RemoteState::Deleted, PairState::Deleted},
    {LocalState::Synchronized, RemoteState::Unknown, PairState::Synchronized},
    {LocalState::Created, RemoteState::Deleted, PairState::LocallyCreated},
    {LocalState::Deleted, RemoteState::Created, PairState::RemotelyCreated},
    {LocalState::Modified, RemoteState::Deleted, PairState::RemotelyDeleted},
    {LocalState::Deleted, RemoteState::Modified, PairState::RemotelyCreated},
    {LocalState::Deleted, RemoteState::Moved, PairState::RemotelyCreated},
    {LocalState::Modified, RemoteState::Created, PairState::Conflicted},
    {LocalState::Modified, RemoteState::Modified, PairState::Conflicted},
    {LocalState::Created, RemoteState::Created, PairState::Conflicted},
    {LocalState::Created, RemoteState::Modified, PairState::Conflicted},
    {LocalState::Moved, RemoteState::Unknown, PairState::Conflicted},
    {LocalState::Moved, RemoteState::Moved, PairState::Conflicted},
    {LocalState::Moved, RemoteState::Created, PairState::Conflicted},
    {LocalState::Resolved, RemoteState::Modified, PairState::Conflicted},
    {LocalState::Resolved, RemoteState::Unknown, PairState::LocallyResolved},
    {LocalState::Resolved, RemoteState::Synchronized, PairState::Synchronized},
    {LocalState::Created, RemoteState::Synchronized, PairState::Synchronized},
    {LocalState::Unknown, RemoteState::Synchronized, PairState::Synchronized},
    {LocalState::Unknown, RemoteState::Deleted, PairState::UnknownDeleted},
    {LocalState::Deleted, RemoteState::Unknown, PairState::DeletedUnknown},
    {LocalState::Unsynchronized, RemoteState::Unknown, PairState::Unsynchronized},
    {LocalState::Unsynchronized, RemoteState::Created, PairState::Unsynchronized},
    {LocalState::Unsynchronized, RemoteState::Modified, PairState::Unsynchronized},
    {LocalState::Unsynchronized, RemoteState::Moved, PairState::Unsynchronized},
    {LocalState::Unsynchronized, RemoteState::Synchronized, PairState::Unsynchronized},
    {LocalState::Unsynchronized, RemoteState::Deleted, PairState::RemotelyDeleted},
    {LocalState::Direct, RemoteState::Unknown, PairState::DirectTransfer},
    {LocalState::Direct, RemoteState::Todo, PairState::None},
};

namespace detail {
using PairStateGrid = std::array<std::array<std::optional<PairState>, REMOTE_STATE_COUNT>, LOCAL_STATE_COUNT>;
constexpr PairStateGrid make_pair_state_grid() {
  PairStateGrid grid{};
  for (const PairStateRule &rule : PAIR_STATE_RULES)
    grid[std::size_t(rule.local)][std::size_t(rule.remote)] = rule.pair;
  return grid;
}
inline constexpr PairStateGrid PAIR_STATE_GRID = make_pair_state_grid();
} // namespace detail

// The pair state for the two sides' states; nothing for a combination outside the table.
constexpr std::optional<PairState> pair_state_of(LocalState local, RemoteState remote) {
  return detail::PAIR_STATE_GRID[std::size_t(local)][std::size_t(remote)];
}

// A change to apply on the server ("locally_…" and Direct Transfer items) or on this side.
constexpr bool is_local_change(PairState state) {
  return state >= PairState::LocallyCreated && state <= PairState::LocallyResolved;
}
constexpr bool is_remote_change(PairState state) {
  return state >= PairState::RemotelyCreated && state <= PairState::ParentRemotelyDeleted;
}

} // namespace ovtessal
