// The non-template parts of Boost.URL, built once for the whole tree.
#include <boost/url/src.hpp>
