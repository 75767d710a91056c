// Stable machine codes carried by daemon errors.
//
// A code is an upper-case text such as "TUNNEL_EXPIRED" or
// "PLUGIN_INSTANCE_EXITED"; the empty text means "no code". Codes ride on
// base::Error nodes: a sentinel is a coded leaf made once with `New`, and a
// typed error (a class derived from base::ErrorNode) carries its code by
// passing it to the ErrorNode constructor.
//
// The code of an error is the first non-empty code met when its chain is
// walked depth first in pre-order: the error itself, then each cause it
// wraps in order (a joined error's members included). Callers may still
// compare a sentinel by identity with base::Is.
//
// Thread safety: everything here works on immutable values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orveldaemon::errcode {

using Code = std::string;

// A coded sentinel whose text is `message` alone. Declare once:
//   inline const base::Error ErrTunnelExpired =
//       errcode::New("TUNNEL_EXPIRED", "tunnel: expired");
base::Error New(std::string_view code, std::string_view message);

// The first non-empty code in walk order; empty when there is none or err
// is nil.
Code Of(const base::Error& err);

// Whether the walk finds any code; same walk as Of.
inline bool Found(const base::Error& err) { return !Of(err).empty(); }

// Every distinct non-empty code in walk order, each once at the place of
// its first occurrence; empty for nil.
std::vector<Code> Codes(const base::Error& err);

}  // namespace orveldaemon::errcode
