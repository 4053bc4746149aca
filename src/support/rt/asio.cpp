// The one copy of Asio's compiled parts (BOOST_ASIO_SEPARATE_COMPILATION is set for everything that links
// qz_support). The scheduler comes first from the build's changed copy (src/CMakeLists.txt says what
// differs); its include guard then keeps Boost's own out.
#include QZ_ASIO_SCHEDULER
#include <boost/asio/impl/src.hpp>
