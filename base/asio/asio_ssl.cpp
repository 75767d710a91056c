// The non-template parts of Asio's TLS streams (over OpenSSL), built once.
#include <boost/asio/ssl/impl/src.hpp>
