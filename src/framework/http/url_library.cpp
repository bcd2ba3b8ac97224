// Boost.URL's compiled part, built into the program rather than loaded as a shared library: the
// program keeps only what it calls, and start-up maps and relocates one library fewer.
#include <boost/url/src.hpp>
