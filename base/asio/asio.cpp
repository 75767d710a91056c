// The non-template parts of Asio (with its TLS layer) and Beast, built once
// for the whole tree.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
