// The tests' precompiled header: the heavy system headers most test files include, parsed
// once per build instead of once per file. Only headers of the system: the header's bytes
// must not depend on the checkout (see cmake/pch_compile.sh).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
