// The modules' precompiled header: the heavy system and library headers most module files
// include (Boost.Asio and Boost.Thread through the web, device and NMOS layers, RapidJSON
// through tools/json.h), parsed once per build instead of once per file. Only headers of
// the system: the modules' own headers still compile on their own (the header check builds
// without it), and the header's bytes must not depend on the checkout (see
// cmake/pch_compile.sh). RapidJSON is read here after tools/rapidjson_config.h, which every
// C++ file is compiled with.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/function.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/future.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
