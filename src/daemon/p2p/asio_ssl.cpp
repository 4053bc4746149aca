// The one copy of Asio's compiled TLS parts, which the relay client uses (Asio is built separately).
#include <boost/asio/ssl/impl/src.hpp>
