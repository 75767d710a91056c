// Boost.URL is compiled into this component (Debian's Boost ships no
// separate library for it).
#include <boost/url/src.hpp>
