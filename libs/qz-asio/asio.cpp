// The single translation unit that compiles Asio (and its TLS part).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
