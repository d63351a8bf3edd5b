// Comparison of version texts of the application and of the server.
//
// A version is dot-separated numbers, optionally followed by a pre-release mark ("a1", "b2",
// "rc1", "dev3", "-SNAPSHOT", "-I<build>") and/or a hotfix mark ("-HF12"). Missing numbers count
// as 0 ("5.4" equals "5.4.0"); a pre-release comes before its release
// (dev < alpha < beta < rc < release); a hotfix comes after its release and a hotfix snapshot
// before that hotfix: 10.3-SNAPSHOT < 10.3 < 10.3-HF01-SNAPSHOT < 10.3-HF01 < 10.4.
#pragma once

#include <QString>

namespace orvane {

// True when version x is strictly older than version y.
bool version_lt(const QString &x, const QString &y);

// True when version x is older than or the same as version y.
bool version_le(const QString &x, const QString &y);

// -1, 0 or 1 as x is older than, the same as or newer than y.
int version_compare(const QString &x, const QString &y);

} // namespace orvane
