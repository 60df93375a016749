#pragma once
// The shared error kinds. Producers throw them bare (base::Error(ErrNotFound)) or with detail
// (base::Error(ErrNotFound, "no plan for " + key) reads "not found: no plan for ..."); callers test
// them with base::is, never by text.

#include "base/error.h"

namespace emberline::model {

/// What was asked for does not exist (a live session, a plan, a rule).
inline constexpr base::ErrorKind ErrNotFound{"not found"};
/// An argument or setting out of range.
inline constexpr base::ErrorKind ErrInvalid{"invalid"};
/// A configuration key locked by the install profile or the administrator.
inline constexpr base::ErrorKind ErrLocked{"this setting is locked"};
/// The request clashes with the current state.
inline constexpr base::ErrorKind ErrConflict{"conflict"};
/// No way to deliver into the session.
inline constexpr base::ErrorKind ErrUnreachable{"session cannot be reached"};
/// The session's process now serves another conversation.
inline constexpr base::ErrorKind ErrMoved{"the process moved to another conversation"};
/// A feature that this installation does not offer.
inline constexpr base::ErrorKind ErrUnavailable{"not available in this installation"};

}  // namespace emberline::model
