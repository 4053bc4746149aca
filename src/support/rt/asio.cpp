// The one copy of Asio's compiled parts (BOOST_ASIO_SEPARATE_COMPILATION is set for everything that links
// qz_support).
#include <boost/asio/impl/src.hpp>
