// What Boost.URL's parse leaves to its users: every component that parses
// a URL with it and then hands the URL's text to another program (curl,
// git, the HTTP engine) checks the parse with HostUnambiguous first.
#pragma once

#include <boost/url/url_view_base.hpp>

namespace base {

// Whether u names its host as curl and git read it: an authority followed
// by nothing, "/", "?" or "#". The parser also takes text after a bracketed
// host for a path: "http://[::1]@b.example/" as host "[::1]" with the path
// "@b.example/", where curl and git read user information and the host
// "b.example". A URL without an authority passes.
bool HostUnambiguous(const boost::urls::url_view_base& u);

}  // namespace base
