#pragma once
// Once per process, before the first connect and the first core start: a Windows LAN proxy
// left pointing at the program's own ports by an earlier run is switched off.

#include <boost/asio/awaitable.hpp>

namespace velq::clash {

class CoreContext;

// Waits until the clean-up of this process has run, running it when no other caller has.
// Never fails: problems are logged as warnings and the cell is filled all the same. The switch
// is the context's system-proxy seam. Must run in a task of the application's runtime.
boost::asio::awaitable<void> await_startup_proxy_cleanup(CoreContext ctx);

}  // namespace velq::clash
