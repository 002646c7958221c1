// Boost.JSON compiled into this build (the Windows build has no Boost libraries, only headers).
#include <boost/json/src.hpp>
